// Line speed of a tty in bits per second, through the kernel's termios2 call, which takes any
// rate (14400 has no termios constant). Kept apart: its header clashes with <termios.h>.
#pragma once

namespace qx::platform {

bool SetLineSpeed(int fd, int baudRate);   // false when the driver refuses the rate
int GetLineSpeed(int fd);                  // -1 when it cannot be read

} // namespace qx::platform
