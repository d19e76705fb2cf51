/*
 * Drives a scheduler step by step for the fuzz targets, cuts their input into pieces or records,
 * and carries datagrams over loopback UDP. A target typically sends one piece, then calls Steps so
 * that the loop handles it before the next.
 */
#include "FuzzLoop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

CFuzzLoop::CFuzzLoop()
    : m_pScheduler(BasicTaskScheduler::createNew()), m_pEnv(BasicUsageEnvironment::createNew(*m_pScheduler))
{
}

CFuzzLoop::~CFuzzLoop()
{
    // The environment holds a reference to the scheduler, so it goes first.
    m_pEnv->Dispose();
    delete m_pScheduler;
}

void CFuzzLoop::Steps(int count)
{
    for (int i = 0; i < count; ++i) {
        // A task due now keeps the step's wait at zero.
        DelayedTaskId nudge = m_pScheduler->AddDelayedTask(0, NothingS, nullptr);
        m_pScheduler->SingleStep();
        m_pScheduler->RemoveDelayedTask(nudge);
    }
}

std::vector<std::string> FuzzPieces(const uint8_t* data, size_t size, uint8_t separator)
{
    // Starting with one piece makes empty input yield one empty string; adjacent separators also
    // yield empty pieces.
    std::vector<std::string> pieces(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == separator)
            pieces.emplace_back();
        else
            pieces.back() += (char)data[i];
    }
    return pieces;
}

std::vector<std::string> FuzzRecords(const uint8_t* data, size_t size, size_t maxLength)
{
    std::vector<std::string> records;
    size_t at = 0;
    while (at + 2 <= size) {
        // The modulo wraps rather than clamps: with maxLength 1500, prefix 05 DC gives 1500 and 05
        // DD gives 0.
        size_t length = ((size_t)data[at] << 8 | data[at + 1]) % (maxLength + 1);
        at += 2;
        if (length > size - at) length = size - at;
        records.emplace_back((const char*)data + at, length);
        at += length;
    }
    return records;
}

CFuzzSender::CFuzzSender() : m_nFd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)), m_uPort(0)
{
    struct sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, which BoundPort then reads back.
    bind(m_nFd, (struct sockaddr*)&local, sizeof(local));
    m_uPort = BoundPort(m_nFd);
}

CFuzzSender::~CFuzzSender()
{
    close(m_nFd);
}

void CFuzzSender::SendTo(uint16_t port, const std::string& datagram)
{
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(m_nFd, datagram.data(), datagram.size(), 0, (struct sockaddr*)&to, sizeof(to));
}

uint16_t BoundPort(int sock)
{
    struct sockaddr_storage ss = {};
    socklen_t length = sizeof(ss);
    if (getsockname(sock, (struct sockaddr*)&ss, &length) != 0) return 0;
    if (ss.ss_family == AF_INET) return ntohs(((struct sockaddr_in*)&ss)->sin_port);
    if (ss.ss_family == AF_INET6) return ntohs(((struct sockaddr_in6*)&ss)->sin6_port);
    return 0;
}

void FuzzDrain(int sock)
{
    char buf[65536];
    // With nothing queued, MSG_DONTWAIT makes recv return -1 instead of blocking; a return of 0
    // ends the loop too.
    while (recv(sock, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
    }
}
