#ifndef DATAGRAMPEER_H
#define DATAGRAMPEER_H

#include <string>
#include <vector>

// An independent AF_UNIX datagram socket standing for a sibling process
// ("Log", "Mai", ...) or a sender: bound at a path, it receives with a
// time-out and sends raw bytes.
class CDatagramPeer {
public:
    explicit CDatagramPeer(const std::string& path = "");
    ~CDatagramPeer();

    // The next datagram, or an empty vector after timeoutMs.
    std::vector<unsigned char> Receive(int timeoutMs = 2000);
    int SendTo(const std::string& path, const void* data, size_t len);
    int Fd() const { return m_nFd; }

private:
    int m_nFd;
    std::string m_strPath;
};

#endif
