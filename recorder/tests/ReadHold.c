/* Holds a program's reads of one recording in a card work folder: preloaded
 * into a program, the first read of a file named READ_HOLD_NAME in a ".rec"
 * folder makes the file "held" in the folder READ_HOLD_DIR and waits there
 * until a file "go" appears in it; every read after that passes. A test so
 * stops a walk over that file where it wants it, for as long as it wants. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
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

static int Held(int fd)
{
    const char* name = getenv("READ_HOLD_NAME");
    char link[64], target[PATH_MAX], path[PATH_MAX];
    if (!name || Control("go", path, sizeof(path)) != 0 || access(path, F_OK) == 0) return 0;
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof(target) - 1);
    if (n <= 0) return 0;
    target[n] = '\0';
    const char* base = strrchr(target, '/');
    return base && strcmp(base + 1, name) == 0 && base - target >= 5 && strncmp(base - 5, "/.rec", 5) == 0;
}

static void Hold(int fd)
{
    char path[PATH_MAX];
    if (!Held(fd)) return;
    if (Control("held", path, sizeof(path)) == 0) close(open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    struct timespec pause = {0, 5000000};
    while (Held(fd)) nanosleep(&pause, NULL);
}

ssize_t read(int fd, void* buf, size_t count)
{
    static ssize_t (*real)(int, void*, size_t);
    if (!real) real = (ssize_t(*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
    Hold(fd);
    return real(fd, buf, count);
}

ssize_t pread(int fd, void* buf, size_t count, off_t offset)
{
    static ssize_t (*real)(int, void*, size_t, off_t);
    if (!real) real = (ssize_t(*)(int, void*, size_t, off_t))dlsym(RTLD_NEXT, "pread");
    Hold(fd);
    return real(fd, buf, count, offset);
}

ssize_t pread64(int fd, void* buf, size_t count, off64_t offset)
{
    static ssize_t (*real)(int, void*, size_t, off64_t);
    if (!real) real = (ssize_t(*)(int, void*, size_t, off64_t))dlsym(RTLD_NEXT, "pread64");
    Hold(fd);
    return real(fd, buf, count, offset);
}
