#include "platform/WakeSignal.h"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/Thread.h"

namespace qx::platform {

WakeSignal::WakeSignal() : m_fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WakeSignal::~WakeSignal() {
    if (m_fd >= 0) ::close(m_fd);
}

void WakeSignal::Signal() {
    if (m_fd < 0) return;
    const uint64_t one = 1;
    // A full counter (never in practice) is still signalled: the error can be ignored.
    [[maybe_unused]] ssize_t n = ::write(m_fd, &one, sizeof one);
}

void WakeSignal::Clear() {
    if (m_fd < 0) return;
    uint64_t value;
    [[maybe_unused]] ssize_t n = ::read(m_fd, &value, sizeof value);
}

WakeSignal::Result WakeSignal::WaitForInput(int portFd, int timeoutMs) {
    const long long deadline = TickMs() + (timeoutMs > 0 ? timeoutMs : 0);
    for (;;) {
        pollfd fds[2] = {{portFd, POLLIN, 0}, {m_fd, POLLIN, 0}};
        int wait = -1;
        if (timeoutMs >= 0) {
            const long long left = deadline - TickMs();
            wait = left > 0 ? static_cast<int>(left) : 0;
        }
        const int rc = ::poll(fds, m_fd >= 0 ? 2 : 1, wait);
        if (rc < 0) {
            if (errno == EINTR) continue;   // the wait goes on for the time left
            return Result::Error;
        }
        if (rc == 0) return Result::TimedOut;
        if (fds[1].revents & POLLIN) {
            Clear();
            return Result::Woken;
        }
        if (fds[0].revents & POLLNVAL) {
            errno = EBADF;
            return Result::Error;
        }
        return Result::Input;   // readable, hung up or failed: the read tells which
    }
}

} // namespace qx::platform
