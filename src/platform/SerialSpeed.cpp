#include "platform/SerialSpeed.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace qx::platform {

bool SetLineSpeed(int fd, int baudRate) {
    if (baudRate <= 0) return false;
    struct termios2 t {};
    if (::ioctl(fd, TCGETS2, &t) != 0) return false;
    t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    t.c_ispeed = t.c_ospeed = static_cast<speed_t>(baudRate);
    if (::ioctl(fd, TCSETS2, &t) != 0) return false;
    // A driver may round to what its clock can make; more than 3 % off is not the rate asked for.
    struct termios2 check {};
    if (::ioctl(fd, TCGETS2, &check) != 0) return false;
    const long diff = static_cast<long>(check.c_ospeed) - baudRate;
    return diff * 100 <= 3L * baudRate && -diff * 100 <= 3L * baudRate;
}

int GetLineSpeed(int fd) {
    struct termios2 t {};
    if (::ioctl(fd, TCGETS2, &t) != 0) return -1;
    return static_cast<int>(t.c_ospeed);
}

} // namespace qx::platform
