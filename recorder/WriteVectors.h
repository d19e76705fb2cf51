#ifndef WRITEVECTORS_H
#define WRITEVECTORS_H

// The one way recording files are written: the pieces of a record go out in
// one writev, continued after a partial write, up to 3 attempts in all.

#include <cerrno>
#include <cstddef>
#include <sys/types.h>
#include <sys/uio.h>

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

#endif
