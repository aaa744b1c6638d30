/*
 * Implements a blocking IPv4 TCP client whose failures are reported as the library's error codes.
 * Connect resolves the host, connects in non-blocking mode under its own deadline and abort flag,
 * then switches the socket back to blocking. Send and Read rely on the kernel's SO_SNDTIMEO and
 * SO_RCVTIMEO. ApplyTimeout sets these only when they differ from the cached m_AppliedTimeoutMs,
 * and ResumeWait shortens them after a signal so a wait still ends at its deadline. Reads, sends
 * and drains hold m_useMutex shared, Connect and Close hold it exclusively, and m_closeMutex lets
 * only one Connect or Close run at a time.
 */
#include "interfaces/QXSocket.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/ConnectFailure.h"
#include "common/ErrorCodes.h"
#include "common/Hot.h"
#include "logging/QXLogger.h"
#include "platform/Thread.h"

namespace {

// Only O_NONBLOCK is changed, so the descriptor's other flags are kept; false if either fcntl call
// fails.
bool SetBlocking(int fd, bool blocking) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return false;
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return fcntl(fd, F_SETFL, flags) == 0;
}

// A failed connect to where (host:port) in the words a user looks for, for QX_GetLastConnectError.
void RecordConnectError(int osError, const std::string& where) {
    // Refusal and the system's time-out get their own wording and code; for ETIMEDOUT the recorded
    // code is COM_TIMEOUT, whereas ConvertOSError would give COM_SOCKET_NO_RESPONSE.
    switch (osError) {
    case ECONNREFUSED:
        qx::RecordConnectFailure(qx::COM_SOCKET_NO_RESPONSE, "connection refused by " + where);
        break;
    case ETIMEDOUT:
        qx::RecordConnectFailure(qx::COM_TIMEOUT, "no connection to " + where + ": the system's connect time-out passed");
        break;
    default:
        qx::RecordConnectFailure(QXSocket::ConvertOSError(osError), "no connection to " + where + ": " + std::strerror(osError));
        break;
    }
}

} // namespace

// Closing here ends any thread still blocked on the socket before the object goes.
QXSocket::~QXSocket() { Close(); }

// Several errno values collapse into one code, and any value not listed becomes COM_ERROR;
// kHostNotFound is negative, outside the errno range, so it can share this switch.
int QXSocket::ConvertOSError(int error) {
    QXLOG_DEBUG("QXSocket::ConvertOSError() error = %d", error);
    switch (error) {
    case 0: return qx::COM_NO_ERROR;
    case EINTR: return qx::COM_SOCKET_INTERRUPTED;
    case EBADF:
    case ENOTSOCK:
    case ENOTCONN: return qx::COM_SOCKET_NOT_CONNECTED;
    // On platforms where EAGAIN equals EWOULDBLOCK, a second case label would not compile, hence
    // the guard.
    case EWOULDBLOCK:
#if EAGAIN != EWOULDBLOCK
    case EAGAIN:
#endif
    case EINPROGRESS:
    case EALREADY: return qx::COM_SOCKET_NOT_READY;
    case EMSGSIZE: return qx::COM_BUFFER_OVERFLOW;
    case EADDRINUSE: return qx::COM_SOCKET_PORT_IN_USE;
    case ENETDOWN: return qx::COM_INTERNAL_RESOURCES_ERROR;
    case ECONNABORTED:
    case ECONNRESET:
    case EPIPE: return qx::COM_SOCKET_TERMINATED;
    case ETIMEDOUT:
    case ECONNREFUSED: return qx::COM_SOCKET_NO_RESPONSE;
    case kHostNotFound: return qx::COM_HOST_NOT_FOUND;
    default: return qx::COM_ERROR;
    }
}

// A negative value is clamped to 0 (unbounded). The socket option is not touched here: the next
// Send or Read applies the new value through ApplyTimeout, and the log line appears only when the
// value changes.
void QXSocket::SetTimeoutInMs(Direction direction, int ms) {
    if (ms < 0) ms = 0;
    if (m_TimeoutMs[direction].exchange(ms) != ms)
        QXLOG_DEBUG("QXSocket::SetTimeoutInMs(%s, %d)", direction == kSend ? "send" : "receive", ms);
}

// Example: 2500 ms becomes timeval {2, 500000}. A cached -1 never equals a clamped time-out, so it
// forces the next call to set the option. On failure the cache keeps its old value and the error
// is stored.
QX_HOT bool QXSocket::ApplyTimeout(int fd, Direction direction) {
    // Reads and sends block in the kernel with these time-outs: one system call per
    // operation, as a plain blocking client has.
    const int ms = m_TimeoutMs[direction];
    if (ms == m_AppliedTimeoutMs[direction]) return true;
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    if (setsockopt(fd, SOL_SOCKET, direction == kSend ? SO_SNDTIMEO : SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        SetError(ConvertOSError(errno));
        return false;
    }
    m_AppliedTimeoutMs[direction] = ms;
    return true;
}

// Example: 3000 ms at tick 10000 gives deadline 13000; 0 gives -1, meaning no limit.
long long QXSocket::DeadlineOf(int timeoutMs) { return timeoutMs == 0 ? -1 : qx::platform::TickMs() + timeoutMs; }

// Example: deadline 13000 and tick 12250 leave 750 ms, so the option becomes {0, 750000}. The
// cache is set to -1 because the socket now holds a value other than m_TimeoutMs.
bool QXSocket::ResumeWait(int fd, int option, long long deadline) {
    if (deadline < 0) return true;   // no time limit: the socket's setting is "unbounded" still
    const long long left = deadline - qx::platform::TickMs();
    if (left <= 0) return false;
    timeval tv{static_cast<time_t>(left / 1000), static_cast<suseconds_t>((left % 1000) * 1000)};
    if (setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return false;
    m_AppliedTimeoutMs[option == SO_SNDTIMEO ? kSend : kReceive] = -1;   // the next operation sets its own again
    return true;
}

bool QXSocket::Connect(const char* host, int port, int connectTimeoutMs, bool useNoDelay,
                       const std::atomic<bool>* abort) {
    // The exclusive lock waits for every read, send or drain in progress to finish before the
    // descriptor may be replaced.
    std::lock_guard<std::mutex> closing(m_closeMutex);
    std::unique_lock<std::shared_mutex> lk(m_useMutex);
    // An empty or null host reports COM_HOST_NOT_FOUND; a port outside 0..65535 reports COM_ERROR.
    if (host == nullptr || *host == 0 || port < 0 || port > 65535) {
        SetError(host == nullptr || *host == 0 ? qx::COM_HOST_NOT_FOUND : qx::COM_ERROR);
        qx::RecordConnectFailure(GetLastError(), host == nullptr || *host == 0 ? std::string("no host name given")
                                                                               : "no TCP port " + std::to_string(port));
        return false;
    }
    const std::string where = std::string(host) + ":" + std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_INET;   // the link is IPv4; a name with only IPv6 addresses is not found
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &result);
    if (rc != 0 || result == nullptr) {
        QXLOG_WARN("QXSocket::Connect(): host \"%s\" not found (%s)", host, gai_strerror(rc));
        if (result) freeaddrinfo(result);
        // EAI_SYSTEM carries its cause in errno, EAI_MEMORY is a resource failure, and every other
        // lookup error counts as an unknown host.
        SetError(rc == EAI_SYSTEM ? ConvertOSError(errno)
                 : rc == EAI_MEMORY ? static_cast<int>(qx::COM_INTERNAL_RESOURCES_ERROR)
                                    : static_cast<int>(qx::COM_HOST_NOT_FOUND));
        qx::RecordConnectFailure(GetLastError(), "host \"" + std::string(host) + "\" not found (" + gai_strerror(rc) + ")");
        return false;
    }
    sockaddr_in address{};
    // Only the first address of the lookup is tried. The port is set after the copy because the
    // lookup was made without a service.
    std::memcpy(&address, result->ai_addr, sizeof address);
    freeaddrinfo(result);
    address.sin_port = htons(static_cast<uint16_t>(port));

    // A descriptor that is already open is reused. A new one has the kernel's default time-outs,
    // so the applied-timeout cache is cleared.
    int fd = m_socket.load();
    if (fd < 0) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            RecordConnectError(errno, where);
            SetError(ConvertOSError(errno));
            return false;
        }
        ForgetAppliedTimeouts();
    }
    // Used on every path that fails after the descriptor exists, whether it was new or reused.
    auto fail = [&](int code) {
        // A socket whose connect failed cannot be used again: the next Connect makes a new one.
        ::close(fd);
        m_socket = -1;
        SetError(code);
        return false;
    };
    // Non-blocking mode makes connect return at once with EINPROGRESS, so the wait below can be
    // bounded and abandoned.
    if (!SetBlocking(fd, false)) QXLOG_WARN("QXSocket::SetSocketBlockingMode() failed, error %d", errno);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS) {
            const int e = errno;
            QXLOG_WARN("QXSocket::CheckIfWSAEWOULDBLOCKErrorIsSet() failed, error %d", e);
            RecordConnectError(e, where);
            return fail(ConvertOSError(e));
        }
        // 0: no time limit (the system's own connect time-out still ends a hopeless try).
        const long long deadline =
            connectTimeoutMs == 0 ? -1 : qx::platform::TickMs() + (connectTimeoutMs < 0 ? 0 : connectTimeoutMs);
        int ready = 0;
        for (;;) {
            // The poll runs in slices of at most 50 ms so the abort flag is checked that often;
            // for example, 120 ms polls for 50, 50, then 20 ms.
            long long left = deadline < 0 ? 50 : deadline - qx::platform::TickMs();
            if (left <= 0 || (abort && *abort)) break;
            pollfd p{fd, POLLOUT, 0};
            ready = ::poll(&p, 1, static_cast<int>(left < 50 ? left : 50));
            if (ready < 0 && errno == EINTR) continue;   // a signal: wait on for the time left
            if (ready != 0) break;
        }
        // poll failed for a reason other than a signal.
        if (ready < 0) {
            const int e = errno;
            RecordConnectError(e, where);
            return fail(ConvertOSError(e));
        }
        // Deadline passed or abort set: either way the stored code is ConvertOSError(ETIMEDOUT);
        // only the recorded text tells them apart.
        if (ready == 0) {
            QXLOG_WARN("QXSocket::CheckStateAndTimeoutOfSocket() failed, error %d", ETIMEDOUT);
            if (abort && *abort)
                qx::RecordConnectFailure(qx::COM_SOCKET_NO_RESPONSE, "connection to " + where + " abandoned");
            else
                qx::RecordConnectFailure(qx::COM_TIMEOUT, "no connection to " + where + " within " +
                                                              std::to_string(connectTimeoutMs) + " ms");
            return fail(ConvertOSError(ETIMEDOUT));
        }
        // POLLOUT only says the attempt has finished; SO_ERROR says whether it succeeded. If
        // getsockopt itself fails, its errno is taken as the result.
        int soError = 0;
        socklen_t len = sizeof soError;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) soError = errno;
        if (soError != 0) {
            QXLOG_WARN("QXSocket::RunGetSockOptAndCheckError() failed, error %d", soError);
            RecordConnectError(soError, where);
            return fail(ConvertOSError(soError));
        }
    }
    // Back to blocking, so Send and Read wait in the kernel under SO_SNDTIMEO and SO_RCVTIMEO. A
    // failure to set TCP_NODELAY is ignored.
    SetBlocking(fd, true);
    QXLOG_DEBUG("QXSocket::Connect(): do %suse TCP_NODELAY", useNoDelay ? "" : " not");
    if (useNoDelay) {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    m_socket = fd;
    SetError(qx::COM_NO_ERROR);
    return true;
}

bool QXSocket::waitForSocket(bool forRead, bool forWrite) {
    std::shared_lock<std::shared_mutex> lk(m_useMutex);
    const int fd = m_socket.load();
    if (fd < 0) {
        SetError(qx::COM_SOCKET_NOT_CONNECTED);
        return false;
    }
    // Neither or both directions requested means both events are watched.
    short events = forRead && !forWrite ? POLLIN : forWrite && !forRead ? POLLOUT : (POLLIN | POLLOUT);
    pollfd p{fd, events, 0};
    // When forRead is set, the receive time-out applies even if forWrite is set too; 0 leads to a
    // poll with -1, which waits without limit.
    const int ms = m_TimeoutMs[forRead ? kReceive : kSend];
    const long long deadline = ms == 0 ? -1 : qx::platform::TickMs() + ms;
    int rc;
    for (;;) {
        // After EINTR the poll restarts with only the time left, never below 0.
        const long long left = deadline < 0 ? -1 : std::max(0LL, deadline - qx::platform::TickMs());
        rc = ::poll(&p, 1, static_cast<int>(left));
        if (!(rc < 0 && errno == EINTR)) break;
    }
    if (rc < 0) {
        SetError(ConvertOSError(errno));
        return false;
    }
    if (rc == 0) {
        QXLOG_DEBUG("QXSocket::waitForSocket(): COM_TIMEOUT__MINUS7");
        SetError(qx::COM_TIMEOUT);
        return false;
    }
    // POLLHUP or POLLERR count as ready, so the following operation reports the real error; a
    // result such as POLLNVAL alone becomes COM_ERROR.
    if ((p.revents & (events | POLLHUP | POLLERR)) == 0) {
        QXLOG_WARN("QXSocket::waitForSocket() failed on select()");
        SetError(qx::COM_ERROR);
        return false;
    }
    return true;
}

QX_HOT bool QXSocket::Send(const void* data, int length) {
    std::shared_lock<std::shared_mutex> lk(m_useMutex);
    const int fd = m_socket.load();
    if (fd < 0) {
        SetError(qx::COM_SOCKET_NOT_CONNECTED);
        return false;
    }
    if (!ApplyTimeout(fd, kSend)) return false;
    const char* p = static_cast<const char*>(data);
    // A command line fits into the socket's buffer: the first try takes it all without
    // waiting (and without reading the clock). What is left waits in blocking sends.
    ssize_t n = ::send(fd, p, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
        p += n;
        length -= static_cast<int>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        n = 0;
    }
    if (n >= 0 && length > 0) {
        // The deadline is computed only when the blocking path runs.
        const long long deadline = DeadlineOf(m_TimeoutMs[kSend]);
        // A blocking send transfers everything unless a time-out or signal cuts it short; the
        // rest is sent then too, as a command cut in two would be read as two commands.
        while (length > 0) {
            n = ::send(fd, p, static_cast<size_t>(length), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR && ResumeWait(fd, SO_SNDTIMEO, deadline)) continue;
            if (n < 0) break;
            p += n;
            length -= static_cast<int>(n);
        }
    }
    // EAGAIN after a blocking send means SO_SNDTIMEO expired; EINTR reaches here only when
    // ResumeWait found no time left. Both count as COM_TIMEOUT. A generic COM_ERROR is reported as
    // SEND_ERROR.
    if (n < 0) {
        int code = (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? static_cast<int>(qx::COM_TIMEOUT)
                                                                                : ConvertOSError(errno);
        if (code == qx::COM_ERROR) code = qx::SEND_ERROR;
        QXLOG_WARN("QXSocket::Send() FAILED - error %d", code);
        SetError(code);
        return false;
    }
    SetError(qx::COM_NO_ERROR);
    return true;
}

QX_HOT int QXSocket::Read(void* buffer, int capacity) {
    std::shared_lock<std::shared_mutex> lk(m_useMutex);
    const int fd = m_socket.load();
    if (fd < 0) return SetError(qx::COM_SOCKET_NOT_CONNECTED);
    // ApplyTimeout stored the code it failed with, so that code is returned.
    if (!ApplyTimeout(fd, kReceive)) return m_LastError;
    // A signal ends the wait early with COM_SOCKET_INTERRUPTED: the caller's wait, which
    // knows its deadline, goes on for the time left.
    const ssize_t n = ::recv(fd, buffer, static_cast<size_t>(capacity), 0);
    if (n < 0 && errno == EINTR) return SetError(qx::COM_SOCKET_INTERRUPTED);
    // recv returning 0 means the peer closed the stream.
    if (n == 0) return SetError(qx::COM_SOCKET_TERMINATED);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            QXLOG_DEBUG("QXSocket::waitForSocket(): COM_TIMEOUT__MINUS7");
            return SetError(qx::COM_TIMEOUT);
        }
        return SetError(ConvertOSError(errno));
    }
    return static_cast<int>(n);
}

// At most 64 rounds of 2048 bytes, 131072 bytes per call, so a peer that keeps sending cannot hold
// the caller here.
int QXSocket::DiscardReceived() {
    std::shared_lock<std::shared_mutex> lk(m_useMutex);
    const int fd = m_socket.load();
    if (fd < 0) return 0;
    char scratch[2048];
    int total = 0;
    for (int round = 0; round < 64; ++round) {
        ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n <= 0) break;   // nothing more, or closed: the next read reports it
        total += static_cast<int>(n);
    }
    return total;
}

// The shared lock keeps Close from releasing the descriptor during the shutdown call.
void QXSocket::ShutdownRead() {
    std::shared_lock<std::shared_mutex> lk(m_useMutex);
    const int fd = m_socket.load();
    if (fd >= 0) ::shutdown(fd, SHUT_RD);
}

// Threads blocked in recv or send hold m_useMutex shared. The shutdown makes their calls return so
// they release it; otherwise the exclusive lock below would wait for their time-outs.
void QXSocket::Close() {
    std::lock_guard<std::mutex> closing(m_closeMutex);
    const int fd = m_socket.load();
    if (fd < 0) return;
    ::shutdown(fd, SHUT_RDWR);   // ends blocked reads and sends of other threads
    std::unique_lock<std::shared_mutex> lk(m_useMutex);
    ::close(fd);
    m_socket = -1;
    ForgetAppliedTimeouts();
}

// getnameinfo with flags 0 asks for a host name; when that fails, the dotted numeric address is
// used instead.
bool QXSocket::GetPeer(std::string& hostName, int& port) {
    std::shared_lock<std::shared_mutex> lk(m_useMutex);
    const int fd = m_socket.load();
    if (fd < 0) {
        SetError(qx::COM_SOCKET_NOT_CONNECTED);
        return false;
    }
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
        SetError(ConvertOSError(errno));
        return false;
    }
    char host[NI_MAXHOST];
    if (getnameinfo(reinterpret_cast<sockaddr*>(&peer), len, host, sizeof host, nullptr, 0, 0) != 0)
        inet_ntop(AF_INET, &peer.sin_addr, host, sizeof host);
    hostName = host;
    port = ntohs(peer.sin_port);
    return true;
}
