#ifndef I2CDEV_H
#define I2CDEV_H

/*
 * The I2C bus of the camera's system-on-chip as the services reach its
 * chips: the i2c-dev character device ("/dev/i2c-N") opened, a slave
 * addressed with I2C_SLAVE, written, and read in combined transfers with
 * I2C_RDWR (linux/i2c-dev.h). Results as the system calls give them.
 */

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

int I2CDev_Open(const char* path, int flags);
int I2CDev_Ioctl(int fd, unsigned long request, void* arg);
ssize_t I2CDev_Write(int fd, const void* data, size_t len);
int I2CDev_Close(int fd);

#ifdef __cplusplus
}
#endif

#endif
