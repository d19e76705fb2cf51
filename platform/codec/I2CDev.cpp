// The I2C bus of the simulated camera: "/dev/i2c-1" carries the audio codec
// chip at address 0x18, whose registers live in this process. Its input
// selection (register 25) reaches the codec core's audio input. The
// machine's own buses are never opened.
#include "I2CDev.h"
#include "AudioProducer.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <map>
#include <mutex>
#include <unistd.h>

namespace {

const char kBus[] = "/dev/i2c-1";
const int kCodecChip = 0x18;

struct Bus {
    std::mutex mutex;
    std::map<int, int> slaves;     // open descriptor -> addressed slave, -1 none
    uint8_t registers[256] = {};
};

Bus& TheBus()
{
    static Bus bus;
    return bus;
}

void WriteRegister(Bus& bus, uint8_t reg, uint8_t value)
{
    bus.registers[reg] = value;
    if (reg == CAudioProducer::INPUT_SELECT_REGISTER) CAudioProducer::SetInputSelect(value);
}

int Fail(int error)
{
    errno = error;
    return -1;
}

} // namespace

extern "C" {

int I2CDev_Open(const char* path, int flags)
{
    if (!path || strcmp(path, kBus) != 0) return Fail(ENOENT);
    // A descriptor of its own, so that numbers never collide with open files.
    int fd = open("/dev/null", (flags & O_CLOEXEC) | O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    Bus& bus = TheBus();
    std::lock_guard<std::mutex> lock(bus.mutex);
    bus.slaves[fd] = -1;
    return fd;
}

int I2CDev_Ioctl(int fd, unsigned long request, void* arg)
{
    Bus& bus = TheBus();
    std::lock_guard<std::mutex> lock(bus.mutex);
    auto it = bus.slaves.find(fd);
    if (it == bus.slaves.end()) return Fail(EBADF);
    if (request == I2C_SLAVE) {
        long address = (long)(intptr_t)arg;
        if (address != kCodecChip) return Fail(ENXIO);
        it->second = (int)address;
        return 0;
    }
    if (request != I2C_RDWR || !arg) return Fail(EINVAL);
    // Register reads: a one-byte write of the register number, then reads.
    struct i2c_rdwr_ioctl_data* data = (struct i2c_rdwr_ioctl_data*)arg;
    uint8_t reg = 0;
    for (uint32_t i = 0; i < data->nmsgs; ++i) {
        struct i2c_msg& m = data->msgs[i];
        if (m.addr != kCodecChip || (m.len && !m.buf)) return Fail(ENXIO);
        if (m.flags & I2C_M_RD) {
            for (uint16_t k = 0; k < m.len; ++k) m.buf[k] = bus.registers[(uint8_t)(reg + k)];
        } else if (m.len >= 1) {
            reg = m.buf[0];
            for (uint16_t k = 1; k < m.len; ++k) WriteRegister(bus, (uint8_t)(reg + k - 1), m.buf[k]);
        }
    }
    return (int)data->nmsgs;
}

ssize_t I2CDev_Write(int fd, const void* data, size_t len)
{
    Bus& bus = TheBus();
    std::lock_guard<std::mutex> lock(bus.mutex);
    auto it = bus.slaves.find(fd);
    if (it == bus.slaves.end()) return Fail(EBADF);
    if (it->second != kCodecChip) return Fail(ENXIO);
    const uint8_t* p = (const uint8_t*)data;
    for (size_t k = 1; k < len; ++k) WriteRegister(bus, (uint8_t)(p[0] + k - 1), p[k]);
    return (ssize_t)len;
}

int I2CDev_Close(int fd)
{
    Bus& bus = TheBus();
    {
        std::lock_guard<std::mutex> lock(bus.mutex);
        if (bus.slaves.erase(fd) == 0) return Fail(EBADF);
    }
    return close(fd);
}

} // extern "C"
