/*
 * Reads small files up to a size limit and replaces them through a temporary file. Replace writes,
 * syncs, closes and renames in that order; a failure on the way skips the rename and removes the
 * temporary file.
 */
#include "TextFile.h"
#include "SysPath.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int CTextFile::Read(const char* path, std::string* out, size_t maxBytes)
{
    out->clear();
    int fd = open(CSysPath(path), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ReadFrom(fd, out, maxBytes);
    close(fd);
    return 0;
}

int CTextFile::ReadFrom(int fd, std::string* out, size_t maxBytes)
{
    out->clear();
    char buf[4096];
    while (out->size() < maxBytes) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        out->append(buf, (size_t)n);
    }
    // Blocks are appended whole and may overshoot: a limit of 5000 can gather 8192 bytes, cut back
    // here.
    if (out->size() > maxBytes) out->resize(maxBytes);
    return 0;
}

int CTextFile::Replace(const char* path, const std::string& text, mode_t mode, bool durable)
{
    std::string target = CSysPath(path).c_str();
    std::string temp = target + ".XXXXXX";
    int fd = mkostemp(&temp[0], O_CLOEXEC);
    if (fd < 0) return -1;
    bool ok = fchmod(fd, mode) == 0;
    size_t done = 0;
    while (ok && done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += (size_t)n;
    }
    ok = ok && (!durable || fsync(fd) == 0);
    // close stands first in the expression so that it runs even after an earlier failure.
    ok = close(fd) == 0 && ok;
    ok = ok && rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) unlink(temp.c_str());
    return ok ? 0 : -1;
}
