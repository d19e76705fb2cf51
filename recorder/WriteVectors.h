#ifndef WRITEVECTORS_H
#define WRITEVECTORS_H

// The one way recording files are written: the pieces of a record go out in
// one writev, continued after a partial write, up to 3 attempts in all; a
// repair's bytes go to their place whole.

#include <cerrno>
#include <cstddef>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

// The bytes written, less than the total only after an error. The iovecs
// are consumed.
inline size_t WriteVectors(int fd, struct iovec* iov, int n)
{
    size_t done = 0;
    int first = 0;
    for (int attempt = 0; attempt < 3 && first < n; ++attempt) {
        ssize_t w = writev(fd, iov + first, n - first);
        if (w < 0) {
            if (errno == EINTR) continue;
            break;
        }
        done += (size_t)w;
        // Step over what went out, inside the iovecs.
        size_t left = (size_t)w;
        while (first < n && left >= iov[first].iov_len) left -= iov[first++].iov_len;
        if (first < n) {
            iov[first].iov_base = (char*)iov[first].iov_base + left;
            iov[first].iov_len -= left;
        }
    }
    return done;
}

// All length bytes of data at offset, continued after a partial write: 0,
// or -1 with errno (ENOSPC where the file system took none of the rest).
inline int WriteAllAt(int fd, const void* data, size_t length, off_t offset)
{
    const char* p = (const char*)data;
    while (length > 0) {
        const ssize_t w = pwrite(fd, p, length, offset);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (w == 0) errno = ENOSPC;
            return -1;
        }
        p += w;
        length -= (size_t)w;
        offset += w;
    }
    return 0;
}

#endif
