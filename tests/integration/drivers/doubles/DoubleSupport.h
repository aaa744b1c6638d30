// Shared by the driver library doubles: a socket to kelsim, reads with a time-out, and the
// record of calls and the failures asked for by a test.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace double_support {

// A connection to kelsim on 127.0.0.1 at the port in the environment variable; -1 on failure.
inline int ConnectSim(const char* portVariable) {
    const char* port = std::getenv(portVariable);
    if (port == nullptr) return -1;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::atoi(port)));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool SendAll(int fd, const char* data, size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Appends what arrives within timeoutMs (negative: no bound) to into; false when the peer
// closed or nothing came.
inline bool ReadSome(int fd, std::string& into, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    int r;
    do r = ::poll(&p, 1, timeoutMs);
    while (r < 0 && errno == EINTR);
    if (r <= 0) return false;
    char buffer[4096];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    into.append(buffer, static_cast<size_t>(n));
    return true;
}

inline long long NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Calls made ("name(args)" lines) and failures asked for (function -> error number).
class Recorder {
public:
    void Call(const std::string& line) {
        std::lock_guard<std::mutex> lk(m_mutex);
        m_calls += line + "\n";
    }
    // The error number of a failure asked for the next call of function, or -1.
    int TakeFailure(const char* function) {
        std::lock_guard<std::mutex> lk(m_mutex);
        auto it = m_failures.find(function);
        if (it == m_failures.end()) return -1;
        int e = it->second;
        m_failures.erase(it);
        return e;
    }
    void FailNext(const char* function, int error) {
        std::lock_guard<std::mutex> lk(m_mutex);
        m_failures[function] = error;
    }
    int TakeCalls(char* buffer, int size) {
        std::lock_guard<std::mutex> lk(m_mutex);
        int n = static_cast<int>(m_calls.size());
        if (buffer == nullptr || size <= n) return -n - 1;
        std::memcpy(buffer, m_calls.c_str(), m_calls.size() + 1);
        m_calls.clear();
        return n;
    }

private:
    std::mutex m_mutex;
    std::string m_calls;
    std::map<std::string, int> m_failures;
};

} // namespace double_support
