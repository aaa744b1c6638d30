// Line speed of the pseudo-terminal as its client set it: the master end reads the terminal
// settings of the other end. Apart from Server.cpp because the termios2 header clashes with
// <termios.h>.
#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace kelsim {

int PtyLineSpeed(int masterFd) {
  struct termios2 t {};
  if (::ioctl(masterFd, TCGETS2, &t) != 0) return -1;
  return static_cast<int>(t.c_ospeed);
}

}  // namespace kelsim
