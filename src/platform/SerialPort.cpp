#include "platform/SerialPort.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <grp.h>
#include <mutex>

#include "common/ErrorCodes.h"
#include "platform/SerialSpeed.h"

namespace qx::platform {

namespace {

long long NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch()).count();
}

// poll() for one event until the deadline (negative: no bound); an interrupted wait goes on
// for the time left. Returns the revents, 0 at the deadline, -1 on a poll failure.
int PollUntil(int fd, short events, long long deadline) {
    for (;;) {
        long long left = deadline < 0 ? -1 : deadline - NowMs();
        pollfd p{fd, events, 0};
        int rc = ::poll(&p, 1, deadline < 0 ? -1 : left > 0 ? static_cast<int>(left) : 0);
        if (rc > 0) return p.revents;
        if (rc == 0) return 0;
        if (errno != EINTR) return -1;
        if (deadline >= 0 && left <= 0) return 0;
    }
}

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return s;
}

std::string ErrnoText(int e) { return std::string(std::strerror(e)) + " (errno " + std::to_string(e) + ")"; }

// What to do about EACCES: the group that owns the device, and that membership needs a new login.
std::string AccessAdvice(const std::string& path) {
    std::string groupName = "dialout";
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (const struct group* g = ::getgrgid(st.st_gid)) groupName = g->gr_name;
    }
    return "no permission to open " + path + ": add the user to the group '" + groupName +
           "' of the device (for example: sudo usermod -aG " + groupName +
           " $USER), then log in again for the membership to take effect";
}

bool ApplyHandshake(termios& t, const std::string& handshake) {
    const std::string h = Lower(handshake);
    t.c_cflag &= ~CRTSCTS;
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    if (h == "rtscts") t.c_cflag |= CRTSCTS;
    if (h == "xonxoff") {
        t.c_iflag |= IXON | IXOFF;
        t.c_cc[VSTART] = 0x11;
        t.c_cc[VSTOP] = 0x13;
    }
    // "dtrdsr": termios has no DSR flow control; DTR is raised (as for every handshake) and
    // output is not held back by DSR.
    return h == "dtrdsr";
}

} // namespace

std::string SerialPort::PathForComPort(int n) {
    if (n < 1) return {};
    const std::string name = "QX_COM" + std::to_string(n);
    if (const char* env = std::getenv(name.c_str()); env && *env) return env;
    return "/dev/ttyS" + std::to_string(n - 1);
}

int SerialPort::CheckDataStopBits(int dataBits, int stopBits) {
    if ((dataBits == 5 && stopBits == 2) || (dataBits >= 6 && dataBits <= 8 && stopBits == 1))
        return qx::RS232_INVALID_DATA_STOP_BITS;
    return 0;
}

bool SerialPort::IsBaudRateSupported(int baudRate) { return baudRate > 0 && baudRate <= 4000000; }

std::string SerialPort::DescribeHolders(const std::string& path, int ownFd) {
    char real[PATH_MAX] = {};
    if (!::realpath(path.c_str(), real)) return {};
    const std::string target = real;
    const pid_t self = ::getpid();
    std::string result;
    bool selfHolds = false;
    DIR* proc = ::opendir("/proc");
    if (!proc) return {};
    int scanned = 0;
    while (dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        if (++scanned > 100000) break;
        const std::string fdDir = std::string("/proc/") + e->d_name + "/fd";
        DIR* fds = ::opendir(fdDir.c_str());
        if (!fds) continue;   // another user's process: not ours to see
        bool holds = false;
        const std::string own = pid == self && ownFd >= 0 ? std::to_string(ownFd) : std::string();
        while (dirent* f = ::readdir(fds)) {
            if (f->d_name[0] == '.' || own == f->d_name) continue;
            char link[PATH_MAX] = {};
            ssize_t n = ::readlink((fdDir + "/" + f->d_name).c_str(), link, sizeof link - 1);
            if (n > 0 && target == std::string(link, static_cast<size_t>(n))) {
                holds = true;
                break;
            }
        }
        ::closedir(fds);
        if (!holds) continue;
        if (pid == self) {
            selfHolds = true;
            continue;
        }
        std::string comm;
        std::ifstream in(std::string("/proc/") + e->d_name + "/comm");
        std::getline(in, comm);
        if (!result.empty()) result += ", ";
        result += (comm.empty() ? std::string("?") : comm) + " (pid " + std::to_string(pid) + ")";
    }
    ::closedir(proc);
    if (selfHolds) result += result.empty() ? "this process" : ", this process";
    return result;
}

namespace {

// The opens and closes of this process one at a time: an open never sees the descriptor of a
// port another thread is closing (unlocked, not yet closed) as a holder.
std::mutex g_OpenCloseMutex;

// Gives up the exclusive use of a descriptor and closes it.
void CloseExclusive(int fd) {
    ::ioctl(fd, TIOCNXCL);   // the flag outlives this descriptor where others keep the tty open
    ::flock(fd, LOCK_UN);
    ::close(fd);
}

std::string HeldBy(const std::string& path, const std::string& holders) {
    return path + " is held by " + (holders.empty() ? std::string("another program") : holders);
}

} // namespace

// Opens path for reading and writing, exclusively: 0 with the descriptor, or the open's code.
// The lock keeps out every later open that locks (this library in any process, root's too);
// TIOCEXCL keeps out later opens of programs that do not lock, unless they run as root. What
// neither can stop, a program that had the port open before, is looked for in /proc: any
// other holder would read answers meant for this link, so the open is refused (-52).
static int OpenExclusive(const std::string& path, const SerialPort::NoteSink& tell, int& fdOut) {
    fdOut = -1;
    if (path.empty()) return qx::COM_NO_DEVICE;
    std::lock_guard<std::mutex> lk(g_OpenCloseMutex);
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        tell(true, "cannot open " + path + ": " + ErrnoText(e));
        switch (e) {
        case ENOENT:
        case ENXIO:
        case ENODEV:
        case ENOTDIR:
            return qx::COM_NO_DEVICE;
        case EBUSY:
            tell(true, HeldBy(path, SerialPort::DescribeHolders(path)));
            return qx::COM_PORT_ALREADY_OPEN;
        case EACCES:
        case EPERM:
            tell(true, AccessAdvice(path));
            return qx::CONNECTION_FAILED;
        default:
            return qx::CONNECTION_FAILED;
        }
    }
    if (!::isatty(fd)) {
        tell(true, path + " is not a serial port");
        ::close(fd);
        return qx::CONNECTION_FAILED;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        ::close(fd);
        if (e == EWOULDBLOCK) {
            tell(true, HeldBy(path, SerialPort::DescribeHolders(path)));
            return qx::COM_PORT_ALREADY_OPEN;
        }
        tell(true, "cannot lock " + path + ": " + ErrnoText(e));
        return qx::CONNECTION_FAILED;
    }
    if (::ioctl(fd, TIOCEXCL) != 0) tell(false, "TIOCEXCL on " + path + " failed: " + ErrnoText(errno));
    const std::string holders = SerialPort::DescribeHolders(path, fd);
    if (!holders.empty()) {
        CloseExclusive(fd);
        tell(true, HeldBy(path, holders) + ": not opened, the answers would be shared");
        return qx::COM_PORT_ALREADY_OPEN;
    }
    fdOut = fd;
    return 0;
}

int SerialPort::Probe(const std::string& path) {
    int fd = -1;
    int rc = OpenExclusive(path, [](bool, const std::string&) {}, fd);
    if (fd >= 0) {
        std::lock_guard<std::mutex> lk(g_OpenCloseMutex);
        CloseExclusive(fd);
    }
    return rc;
}

int SerialPort::Open(const std::string& path, const SerialSettings& settings, const NoteSink& note) {
    Close();
    m_note = note;
    auto tell = [&](bool warning, const std::string& text) {
        if (m_note) m_note(warning, text);
    };
    if (int rc = CheckDataStopBits(settings.dataBits, settings.stopBits)) return rc;
    int fd = -1;
    if (int rc = OpenExclusive(path, tell, fd)) return rc;
    m_fd = fd;
    m_path = path;

    // Low latency: without it a USB adapter holds each answer up to its latency timer.
    serial_struct ss {};
    if (::ioctl(fd, TIOCGSERIAL, &ss) == 0) {
        if (!(ss.flags & ASYNC_LOW_LATENCY)) {
            ss.flags |= ASYNC_LOW_LATENCY;
            if (::ioctl(fd, TIOCSSERIAL, &ss) != 0)
                tell(false, "low latency not set on " + path + ": " + ErrnoText(errno) + "; carrying on");
        }
    } else {
        tell(false, "low latency not supported by the driver of " + path + "; carrying on");
    }

    if (int rc = Configure(settings)) {
        Close();
        return rc;
    }
    Purge();
    return 0;
}

namespace {

// For a tty whose driver (or an emulation of it) does not serve termios2: the rates that have
// a termios constant still go through the classic call.
bool SetClassicLineSpeed(int fd, int baudRate) {
    static const std::pair<int, speed_t> kRates[] = {
        {1200, B1200},     {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},
        {38400, B38400},   {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800},
        {500000, B500000}, {921600, B921600}, {1000000, B1000000}};
    for (const auto& [rate, constant] : kRates) {
        if (rate != baudRate) continue;
        termios t {};
        if (::tcgetattr(fd, &t) != 0 || ::cfsetispeed(&t, constant) != 0 || ::cfsetospeed(&t, constant) != 0)
            return false;
        if (::tcsetattr(fd, TCSANOW, &t) != 0) return false;
        termios check {};
        return ::tcgetattr(fd, &check) == 0 && ::cfgetospeed(&check) == constant;
    }
    return false;
}

} // namespace

int SerialPort::Configure(const SerialSettings& settings) {
    if (m_fd < 0) return qx::NOT_CONNECTED_ERROR;
    termios t {};
    if (::tcgetattr(m_fd, &t) != 0) return qx::RS232_CONFIGURATION_ERROR;
    ::cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB);
    switch (settings.dataBits) {
    case 5: t.c_cflag |= CS5; break;
    case 6: t.c_cflag |= CS6; break;
    case 7: t.c_cflag |= CS7; break;
    case 8: t.c_cflag |= CS8; break;
    default: return qx::RS232_CONFIGURATION_ERROR;
    }
    switch (settings.parity) {
    case 0: break;
    case 1: t.c_cflag |= PARENB | PARODD; break;
    case 2: t.c_cflag |= PARENB; break;
    case 3: t.c_cflag |= PARENB | CMSPAR | PARODD; break;
    case 4: t.c_cflag |= PARENB | CMSPAR; break;
    default: return qx::RS232_CONFIGURATION_ERROR;
    }
    if (settings.parity != 0) t.c_iflag |= INPCK;
    // One and a half stop bits exist only with 5 data bits, where a UART makes them from CSTOPB.
    if (settings.stopBits == 1 || settings.stopBits == 2) t.c_cflag |= CSTOPB;
    else if (settings.stopBits != 0) return qx::RS232_CONFIGURATION_ERROR;
    if (ApplyHandshake(t, settings.handshake) && m_note)
        m_note(false, "DTR/DSR handshake: DSR flow control is not available here; DTR is raised, output is not held by DSR");
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (::tcsetattr(m_fd, TCSANOW, &t) != 0) return qx::RS232_CONFIGURATION_ERROR;
    if (!IsBaudRateSupported(settings.baudRate) ||
        (!SetLineSpeed(m_fd, settings.baudRate) && !SetClassicLineSpeed(m_fd, settings.baudRate))) {
        if (m_note) m_note(true, m_path + " does not take " + std::to_string(settings.baudRate) + " baud");
        return qx::RS232_CONFIGURATION_ERROR;
    }
    SetDTR(true);
    return 0;
}

int SerialPort::SetHandshake(const std::string& handshake) {
    if (m_fd < 0) return qx::NOT_CONNECTED_ERROR;
    termios t {};
    if (::tcgetattr(m_fd, &t) != 0) return qx::RS232_CONFIGURATION_ERROR;
    ApplyHandshake(t, handshake);
    if (::tcsetattr(m_fd, TCSANOW, &t) != 0) return qx::RS232_CONFIGURATION_ERROR;
    return 0;
}

int SerialPort::Read(void* buffer, int n, int timeoutMs) {
    if (m_fd < 0) return qx::NOT_CONNECTED_ERROR;
    if (n <= 0) return 0;
    // Time-out 0 is the caller that has just been told input is there: the descriptor is
    // non-blocking, so read at once instead of asking poll() a second time.
    int ev = 0;
    if (timeoutMs != 0) {
        ev = PollUntil(m_fd, POLLIN, timeoutMs < 0 ? -1 : NowMs() + timeoutMs);
        if (ev == 0) return 0;
        if (ev < 0) return qx::REC_ERROR;
    }
    for (;;) {
        ssize_t got = ::read(m_fd, buffer, static_cast<size_t>(n));
        if (got > 0) return static_cast<int>(got);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (ev & (POLLHUP | POLLERR)) return qx::REC_ERROR;
            return 0;
        }
        return qx::REC_ERROR;   // 0 bytes after a readiness report, or EIO: the line hung up
    }
}

int SerialPort::Write(const void* data, int n, int timeoutMs) {
    if (m_fd < 0) return qx::NOT_CONNECTED_ERROR;
    const auto* p = static_cast<const unsigned char*>(data);
    const long long deadline = timeoutMs < 0 ? -1 : NowMs() + timeoutMs;
    while (n > 0) {
        ssize_t put = ::write(m_fd, p, static_cast<size_t>(n));
        if (put > 0) {
            p += put;
            n -= static_cast<int>(put);
            continue;
        }
        if (put < 0 && errno == EINTR) continue;
        if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            int ev = PollUntil(m_fd, POLLOUT, deadline);
            if (ev == 0) return qx::COM_TIMEOUT;
            if (ev < 0 || (ev & (POLLHUP | POLLERR)) != 0) return qx::SEND_ERROR;
            continue;
        }
        return qx::SEND_ERROR;
    }
    return 0;
}

bool SerialPort::Purge() { return m_fd >= 0 && ::tcflush(m_fd, TCIOFLUSH) == 0; }

bool SerialPort::SetDTR(bool on) {
    if (m_fd < 0) return false;
    int bit = TIOCM_DTR;
    // A pseudo-terminal has no modem lines: that is no failure of the port.
    if (::ioctl(m_fd, on ? TIOCMBIS : TIOCMBIC, &bit) != 0 && errno != ENOTTY && errno != EINVAL) return false;
    return true;
}

bool SerialPort::StillPresent() const {
    if (m_fd < 0) return false;
    struct stat st {};
    if (::stat(m_path.c_str(), &st) != 0) return false;
    pollfd p{m_fd, 0, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLNVAL)) != 0) return false;
    return true;
}

void SerialPort::Close() {
    if (m_fd < 0) return;
    ::tcflush(m_fd, TCIOFLUSH);
    std::lock_guard<std::mutex> lk(g_OpenCloseMutex);
    CloseExclusive(m_fd);
    m_fd = -1;
}

} // namespace qx::platform
