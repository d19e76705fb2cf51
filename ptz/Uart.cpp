/*
 * Moves bytes over a serial port whose descriptor is either opened here or borrowed from another
 * object. Open builds the settings with MakeSettings, saves the old ones and then publishes the
 * descriptor. Read and Write work in short attempts and take the mutex anew for each, so Close or
 * Release can come between two attempts and the next one finds -1. m_fAdopted decides whether
 * Close restores and closes the descriptor or just forgets it.
 */
#include "Uart.h"
#include "SysPath.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

speed_t UartSpeed(int baud)
{
    switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    default: return 0;
    }
}

} // namespace

CUart::CUart() : m_nFd(-1), m_fAdopted(0)
{
    memset(&m_tioSaved, 0, sizeof(m_tioSaved));
}

CUart::~CUart()
{
    Close();
}

int CUart::MakeSettings(int speed, int parity, int dataBits, int stopBits, struct termios* tio)
{
    speed_t code = UartSpeed(speed);
    if (code == 0) return -1;
    memset(tio, 0, sizeof(*tio));
    cfsetispeed(tio, code);
    cfsetospeed(tio, code);
    // CREAD turns the receiver on; CLOCAL makes the port ignore modem control lines.
    tio->c_cflag |= CREAD | CLOCAL;
    if (parity == 1) tio->c_cflag |= PARENB;
    else if (parity == 2) tio->c_cflag |= PARENB | PARODD;
    if (stopBits == 2) tio->c_cflag |= CSTOPB;
    tio->c_cflag |= dataBits == 7 ? CS7 : dataBits == 8 ? CS8 : CS5;
    // Raw: no output processing, no canonical input, echo, signals or
    // extended processing; reads return at once with what is there.
    tio->c_cc[VMIN] = 0;
    tio->c_cc[VTIME] = 0;
    return 0;
}

int CUart::Open(int port, int, int speed, int parity, int dataBits, int stopBits)
{
    struct termios tio;
    if (MakeSettings(speed, parity, dataBits, stopBits, &tio) != 0) {
        fprintf(stderr, "[Turret] serial speed %d is not supported\n", speed);
        return -1;
    }
    char dev[32];
    snprintf(dev, sizeof(dev), "/dev/ttyAMA%d", port);

    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_nFd >= 0) return -1;
    int fd = open(CSysPath(dev), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    tcgetattr(fd, &m_tioSaved);
    // Drops input that was received under the old settings.
    tcflush(fd, TCIFLUSH);
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        close(fd);
        return -1;
    }
    m_nFd = fd;
    return 0;
}

int CUart::Close()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_nFd >= 0 && !m_fAdopted) {
        tcsetattr(m_nFd, TCSANOW, &m_tioSaved);
        close(m_nFd);
    }
    m_nFd = -1;
    m_fAdopted = 0;
    return 0;
}

int CUart::Read(unsigned char* buf, int count, int extraTries)
{
    if (count <= 0) return 0;
    int got = 0;
    // With count 1 and extraTries 4, a silent line ends the call after five attempts, about 100
    // ms.
    for (int attempt = 0; attempt < count + extraTries; ++attempt) {
        ssize_t n = 0;
        bool failed = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_nFd < 0) return got > 0 ? got : -1;
            struct pollfd p = {m_nFd, POLLIN, 0};
            int ready = poll(&p, 1, 0);
            if (ready == 0) ready = poll(&p, 1, 20);
            // POLLIN is tested first so that bytes still waiting when the line hangs up are
            // delivered.
            if (ready > 0 && (p.revents & POLLIN)) {
                n = read(m_nFd, buf + got, count - got);
                // Readable but nothing to read is the end of the line.
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) failed = true;
            } else if (ready > 0 || (ready < 0 && errno != EINTR)) {
                // Hang-up or error without data: the line is gone.
                failed = true;
            }
        }
        if (failed) return got > 0 ? got : -1;
        if (n > 0) {
            got += (int)n;
            // Late in the budget any data ends the read: with extraTries 2, bytes arriving on
            // attempt 3 or later are returned even if fewer than count.
            if (got >= count || attempt > extraTries) break;
            usleep(1000);
        }
    }
    return got;
}

int CUart::Write(const unsigned char* buf, int len, int tries)
{
    if (!buf || len <= 0) return -1;
    int attempts = tries + 1 > 100 ? 100 : tries + 1;
    int sent = 0;
    // idle counts attempts that moved nothing and is not reset by progress. tries 2 allows three
    // of them, with two 20 ms pauses between.
    for (int idle = 0; sent < len && idle < attempts;) {
        ssize_t n;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_nFd < 0) break;
            n = write(m_nFd, buf + sent, len - sent);
            // Waiting under the mutex keeps other users of this object off the descriptor until
            // the bytes have left.
            if (n > 0) tcdrain(m_nFd);
            if (n < 0 && errno != EAGAIN && errno != EINTR) break;
        }
        if (n > 0) {
            sent += (int)n;
        } else if (++idle < attempts) {
            usleep(20000);
        }
    }
    return sent > 0 ? sent : -1;
}

// Overwrites the held descriptor without closing it, so this object must not have one of its own
// open.
void CUart::Adopt(int fd)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nFd = fd;
    m_fAdopted = 1;
}

void CUart::Release()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_fAdopted) m_nFd = -1;
    m_fAdopted = 0;
}

int CUart::GetFd()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nFd;
}
