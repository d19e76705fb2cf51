/*
 * Bind a Unix datagram socket to an optional path, wait on it with poll and send raw bytes to
 * other paths. One descriptor serves both directions from construction to destruction.
 */
#include "DatagramPeer.h"

#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

socklen_t Addr(const std::string& path, sockaddr_un* a)
{
    memset(a, 0, sizeof(*a));
    a->sun_family = AF_UNIX;
    // The zeroed struct and the limit of one byte less keep sun_path terminated.
    strncpy(a->sun_path, path.c_str(), sizeof(a->sun_path) - 1);
    return sizeof(sockaddr_un);
}

} // namespace

CDatagramPeer::CDatagramPeer(const std::string& path) : m_strPath(path)
{
    m_nFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (!path.empty()) {
        // bind fails when the path already exists, so a socket file left behind is removed first.
        unlink(path.c_str());
        sockaddr_un a;
        socklen_t len = Addr(path, &a);
        bind(m_nFd, (sockaddr*)&a, len);
    }
}

CDatagramPeer::~CDatagramPeer()
{
    close(m_nFd);
    if (!m_strPath.empty()) unlink(m_strPath.c_str());
}

std::vector<unsigned char> CDatagramPeer::Receive(int timeoutMs)
{
    pollfd p = {m_nFd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return {};
    std::vector<unsigned char> buf(65536);
    ssize_t n = recv(m_nFd, buf.data(), buf.size(), 0);
    // A zero-length datagram or a failed recv looks the same as a time-out.
    buf.resize(n > 0 ? n : 0);
    return buf;
}

int CDatagramPeer::SendTo(const std::string& path, const void* data, size_t len)
{
    sockaddr_un a;
    socklen_t alen = Addr(path, &a);
    return (int)sendto(m_nFd, data, len, 0, (sockaddr*)&a, alen);
}
