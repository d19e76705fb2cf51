#ifndef SYSPATH_H
#define SYSPATH_H

#include <string>

// The one place where a path, as the system writes it, meets the system call.
// When ORVIX_ROOT is set, an absolute path is taken under that folder (the
// simulated camera and the tests); otherwise, as on the camera, it stands as
// written. "/proc" is the kernel's and is never redirected. Relative paths
// (endpoint sockets, "vuzedi.db") are never changed.
// Build, compare and cut paths with the system's own names; wrap them only
// in the argument of open, stat, mkdir, bind and the like.
class CSysPath {
public:
    explicit CSysPath(const char* path);
    operator const char*() const { return m_strPath.c_str(); }
    const char* c_str() const { return m_strPath.c_str(); }

    // The folder that absolute paths are taken under, or null on the camera.
    static const char* Root();
    // "/proc" and what lies below it stay as written even under the root.
    static bool IsKernelPath(const char* path);

private:
    std::string m_strPath;
};

#endif
