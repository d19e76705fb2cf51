#include "SysPath.h"

#include <cstdlib>

const char* CSysPath::Root()
{
    const char* root = getenv("ORVIX_ROOT");
    return (root && *root) ? root : nullptr;
}

CSysPath::CSysPath(const char* path)
{
    if (!path) return;
    const char* root = Root();
    if (root && path[0] == '/') {
        m_strPath = root;
        while (!m_strPath.empty() && m_strPath.back() == '/') m_strPath.pop_back();
    }
    m_strPath += path;
}
