#include "SysPath.h"

#include <cstdlib>
#include <cstring>

const char* CSysPath::Root()
{
    const char* root = getenv("ORVIX_ROOT");
    return (root && *root) ? root : nullptr;
}

// "/proc" belongs to the kernel: the process table, routes and mounts are
// read from the real one even in the simulated camera.
bool CSysPath::IsKernelPath(const char* path)
{
    return strncmp(path, "/proc", 5) == 0 && (path[5] == '\0' || path[5] == '/');
}

CSysPath::CSysPath(const char* path)
{
    if (!path) return;
    const char* root = Root();
    if (root && path[0] == '/' && !IsKernelPath(path)) {
        m_strPath = root;
        while (!m_strPath.empty() && m_strPath.back() == '/') m_strPath.pop_back();
    }
    m_strPath += path;
}
