#ifndef UART_H
#define UART_H

#include <mutex>
#include <termios.h>

// One serial port of the SoC ("/dev/ttyAMA<n>") in raw mode, for byte
// traffic with the camera module. Any thread may use it: the mutex guards
// every use of the descriptor.
class CUart {
public:
    enum { PARITY_NONE = 0, PARITY_EVEN = 1, PARITY_ODD = 2 };
    enum { OPEN_UNUSED = 0 };   // Open's second argument

    CUart();
    virtual ~CUart();

    // Opens port n at the speed with parity (PARITY_*), data
    // bits (7 or 8, else 5) and stop bits (2, else 1). A speed the line does
    // not know is refused, since setting none would hang the line up. The
    // second argument is not used. 0, or -1.
    int Open(int port, int unused, int speed, int parity, int dataBits, int stopBits);
    // Restores the settings saved at open and closes; an adopted descriptor
    // is only given back. 0.
    int Close();
    // Up to count bytes, polling 20 ms per attempt for up to count + extraTries
    // attempts: the number of bytes read (0 when none came before the time
    // ran out), or -1 when the line failed and nothing was read.
    int Read(unsigned char* buf, int count, int extraTries);
    // Writes the whole buffer, going on after a partial write, and waits
    // until it left; tries + 1 attempts (at most 100) that move no byte,
    // 20 ms apart. The number of bytes written, or -1 when none could be.
    int Write(const unsigned char* buf, int len, int tries);

    // The raw settings of a port; -1 for a speed the line does not know.
    static int MakeSettings(int speed, int parity, int dataBits, int stopBits, struct termios* tio);

    // Uses a descriptor opened by another port object, without owning it.
    void Adopt(int fd);
    // Gives an adopted descriptor back without closing it.
    void Release();
    int GetFd();

protected:
    std::mutex m_mutex;
    int m_nFd;
    int m_fAdopted;     // the descriptor belongs to another port object
    struct termios m_tioSaved;

private:
    CUart(const CUart&) = delete;
    CUart& operator=(const CUart&) = delete;
};

#endif
