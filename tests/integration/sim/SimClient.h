// A plain socket client for the simulator tests: reads answers by the controller's own rule
// (a line that ends with a blank before its line feed announces another line).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelsim_test {

class SimClient {
public:
  using Clock = std::chrono::steady_clock;

  // Connects to 127.0.0.1:port; throws when that fails.
  explicit SimClient(int port) {
    if (!TryConnect(port)) throw std::runtime_error("connect to kelsim failed");
  }
  // For a descriptor opened elsewhere (a pseudo-terminal); the client owns it.
  struct AdoptFd {};
  SimClient(AdoptFd, int fd) : m_fd(fd), m_socket(false) {}
  ~SimClient() {
    if (m_fd >= 0) ::close(m_fd);
  }
  SimClient(const SimClient&) = delete;
  SimClient& operator=(const SimClient&) = delete;

  static bool CanConnect(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }

  void Send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = m_socket ? ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL)
                           : ::write(m_fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) throw std::runtime_error("send to kelsim failed");
      done += static_cast<size_t>(n);
    }
  }

  // One complete answer: lines up to the first that does not end with " \n". Empty on time-out
  // or when the peer closes (then Closed() is true).
  std::string ReadAnswer(int timeoutMs = 5000) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t from = 0;
    for (;;) {
      size_t nl;
      while ((nl = m_buffer.find('\n', from)) != std::string::npos) {
        if (nl == 0 || m_buffer[nl - 1] != ' ') {
          std::string answer = m_buffer.substr(0, nl + 1);
          m_buffer.erase(0, nl + 1);
          return answer;
        }
        from = nl + 1;
      }
      if (!Fill(deadline)) return {};
    }
  }

  // Everything that arrives within `ms` (for checks that nothing comes).
  std::string ReadFor(int ms) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (Fill(deadline)) {
    }
    std::string all;
    all.swap(m_buffer);
    return all;
  }

  std::string Ask(const std::string& command, int timeoutMs = 5000) {
    Send(command + "\n");
    return ReadAnswer(timeoutMs);
  }

  bool Closed() const { return m_closed; }

private:
  static sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }

  bool TryConnect(int port) {
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(port);
    if (m_fd < 0 || ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    int one = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
  }

  bool Fill(Clock::time_point deadline) {
    if (m_closed) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[65536];
    ssize_t n = ::read(m_fd, buf, sizeof buf);
    if (n <= 0) {
      m_closed = true;
      return false;
    }
    m_buffer.append(buf, static_cast<size_t>(n));
    return true;
  }

  int m_fd = -1;
  bool m_socket = true;
  bool m_closed = false;
  std::string m_buffer;
};

}  // namespace kelsim_test
