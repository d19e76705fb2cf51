/* Holds a program's reads of one recording in a card work folder: preloaded
 * into a program, the first read of a file named READ_HOLD_NAME in a ".rec"
 * folder makes the file "held" in the folder READ_HOLD_DIR and waits there
 * until a file "go" appears in it; every read after that passes. A test so
 * stops a walk over that file where it wants it, for as long as it wants.
 * With READ_HOLD_OPEN set, the open of that file is held instead: the walk
 * then waits between two files, none of the card's open. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

static int Control(const char* file, char* path, size_t size)
{
    const char* dir = getenv("READ_HOLD_DIR");
    return dir && snprintf(path, size, "%s/%s", dir, file) < (int)size ? 0 : -1;
}

/* path names the file held, at this kind of call (open or read), and the test has not let it go. */
static int Held(const char* path, int atOpen)
{
    const char* name = getenv("READ_HOLD_NAME");
    if (!name || (getenv("READ_HOLD_OPEN") != NULL) != atOpen) return 0;
    const char* base = strrchr(path, '/');
    if (!base || strcmp(base + 1, name) != 0 || base - path < 5 || strncmp(base - 5, "/.rec", 5) != 0) return 0;
    char go[PATH_MAX];
    return Control("go", go, sizeof(go)) == 0 && access(go, F_OK) != 0;
}

static void Hold(const char* path, int atOpen)
{
    char held[PATH_MAX];
    if (!Held(path, atOpen)) return;
    if (Control("held", held, sizeof(held)) == 0) close(open(held, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    struct timespec pause = {0, 5000000};
    while (Held(path, atOpen)) nanosleep(&pause, NULL);
}

static void HoldRead(int fd)
{
    char link[64], target[PATH_MAX];
    if (!getenv("READ_HOLD_NAME") || getenv("READ_HOLD_OPEN")) return;
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof(target) - 1);
    if (n <= 0) return;
    target[n] = '\0';
    Hold(target, 0);
}

ssize_t read(int fd, void* buf, size_t count)
{
    static ssize_t (*real)(int, void*, size_t);
    if (!real) real = (ssize_t(*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
    HoldRead(fd);
    return real(fd, buf, count);
}

ssize_t pread(int fd, void* buf, size_t count, off_t offset)
{
    static ssize_t (*real)(int, void*, size_t, off_t);
    if (!real) real = (ssize_t(*)(int, void*, size_t, off_t))dlsym(RTLD_NEXT, "pread");
    HoldRead(fd);
    return real(fd, buf, count, offset);
}

ssize_t pread64(int fd, void* buf, size_t count, off64_t offset)
{
    static ssize_t (*real)(int, void*, size_t, off64_t);
    if (!real) real = (ssize_t(*)(int, void*, size_t, off64_t))dlsym(RTLD_NEXT, "pread64");
    HoldRead(fd);
    return real(fd, buf, count, offset);
}

int open(const char* path, int flags, ...)
{
    static int (*real)(const char*, int, ...);
    if (!real) real = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
    va_list args;
    va_start(args, flags);
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(args, int) : 0;
    va_end(args);
    Hold(path, 1);
    return real(path, flags, mode);
}
