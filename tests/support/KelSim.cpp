/*
 * Runs the simulator as a child process. Start forks and execs it with its stdout on a pipe, then
 * reads startup lines (PORT, CONTROL, PTY, UDP) until READY, all within 10 s, and then closes the
 * pipe. Stop terminates and reaps the child, and Restart starts it again with the ports the last
 * start reported. Control keeps one loopback TCP connection to the control port across calls,
 * together with m_ControlBuffer, which holds bytes read past the last line. Any transport failure
 * closes that connection, so the next call reconnects. ReadLine takes a deadline from its caller,
 * so a multi-line exchange shares one time limit.
 */
#include "support/KelSim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#ifndef KELSIM_PATH
// execv does not search PATH, so a name without a slash is taken relative to the working
// directory.
#define KELSIM_PATH "kelsim"
#endif

namespace kelsim_test {

namespace {

using Clock = std::chrono::steady_clock;

// A passed deadline becomes 0 rather than a negative value, which poll would treat as waiting
// forever.
int RemainingMs(Clock::time_point deadline) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return ms < 0 ? 0 : static_cast<int>(ms);
}

// Reads one line from fd into `line` (without "\n"), keeping surplus bytes in `buffer`.
bool ReadLine(int fd, std::string& buffer, std::string& line, Clock::time_point deadline) {
  // Lines already buffered are returned without reading: one read of "OK 2\na\nb\n" serves three
  // calls.
  for (;;) {
    size_t nl = buffer.find('\n');
    if (nl != std::string::npos) {
      line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return true;
    }
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, RemainingMs(deadline));
    if (r < 0 && errno == EINTR) continue;
    // 0 means the deadline passed; a partial line stays in buffer.
    if (r <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of file (0) also fails, for example when the child has exited.
    if (n <= 0) return false;
    buffer.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

KelSim::KelSim(std::vector<std::string> extraArgs) : m_ExtraArgs(std::move(extraArgs)) {
  // Port 0 lets the simulator choose free ports, which it then reports on stdout.
  std::vector<std::string> args = {"--port", "0", "--control-port", "0"};
  args.insert(args.end(), m_ExtraArgs.begin(), m_ExtraArgs.end());
  Start(args);
}

KelSim::~KelSim() { Stop(); }

void KelSim::Start(const std::vector<std::string>& args) {
  int out[2];
  // O_CLOEXEC closes both pipe ends on exec; the child's dup2 copy on stdout does not carry the
  // flag, so only stdout stays open in the simulator.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("KelSim: pipe failed");
  std::vector<std::string> argv_s = {KELSIM_PATH};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into argv_s, which must stay unchanged until execv.
  for (std::string& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out[0]);
    ::close(out[1]);
    throw std::runtime_error("KelSim: fork failed");
  }
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::execv(argv[0], argv.data());
    // If exec fails, the child exits and the parent reads end of file instead of waiting out the
    // 10 s.
    _exit(127);
  }
  ::close(out[1]);
  // The parent has already closed its write end, so the pipe reaches end of file as soon as the
  // child exits.
  m_Pid = pid;

  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
  std::string buffer, line;
  bool ready = false;
  while (!ready && ReadLine(out[0], buffer, line, deadline)) {
    if (line.rfind("PORT ", 0) == 0) m_Port = std::stoi(line.substr(5));
    else if (line.rfind("CONTROL ", 0) == 0) m_ControlPort = std::stoi(line.substr(8));
    else if (line.rfind("PTY ", 0) == 0) m_PtyPath = line.substr(4);
    else if (line.rfind("UDP ", 0) == 0) m_UdpPort = std::stoi(line.substr(4));
    else if (line == "READY") ready = true;
  }
  // Nothing else comes on stdout; the simulator ignores SIGPIPE.
  ::close(out[0]);
  // READY without a usable PORT line also counts as failure; Stop reaps the child before the
  // throw.
  if (!ready || m_Port <= 0) {
    Stop();
    throw std::runtime_error("KelSim: simulator did not start (" + std::string(KELSIM_PATH) + ")");
  }
}

void KelSim::CloseControl() {
  if (m_ControlFd >= 0) ::close(m_ControlFd);
  m_ControlFd = -1;
  m_ControlBuffer.clear();
}

void KelSim::Stop() {
  CloseControl();
  // m_Pid is -1 after a stop, so a second Stop (or the destructor) only closes the control socket.
  if (m_Pid <= 0) return;
  ::kill(m_Pid, SIGTERM);
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(2);
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(m_Pid, &status, WNOHANG);
    // Ends once the child is reaped or waitpid fails with anything other than EINTR.
    if (r == m_Pid || (r < 0 && errno != EINTR)) break;
    // After 2 s the child is killed and waited for without a time limit.
    if (Clock::now() >= deadline) {
      ::kill(m_Pid, SIGKILL);
      while (::waitpid(m_Pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  m_Pid = -1;
}

void KelSim::Restart() {
  Stop();
  // Reusing the reported numbers means clients reconnect to the same ports after a restart.
  std::vector<std::string> args = {"--port", std::to_string(m_Port), "--control-port", std::to_string(m_ControlPort)};
  args.insert(args.end(), m_ExtraArgs.begin(), m_ExtraArgs.end());
  // The old process is gone, so its ports are free; a short retry covers a slow kernel.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    try {
      Start(args);
      return;
    } catch (const std::runtime_error&) {
      // After 10 s of failed starts, the last error is rethrown.
      if (Clock::now() >= deadline) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

std::string KelSim::Control(const std::string& line) {
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
  // The connection is opened on first use and kept open until a failure or Stop.
  if (m_ControlFd < 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(m_ControlPort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (fd >= 0) ::close(fd);
      throw std::runtime_error("KelSim: cannot reach the control port");
    }
    // TCP_NODELAY sends each short command at once rather than letting it wait to be combined with
    // later data.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    m_ControlFd = fd;
  }
  const std::string msg = line + "\n";
  // MSG_NOSIGNAL turns a closed peer into an error return rather than a SIGPIPE for the test
  // process; a partial send also counts as failure.
  if (::send(m_ControlFd, msg.data(), msg.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(msg.size())) {
    CloseControl();
    throw std::runtime_error("KelSim: control send failed");
  }
  std::string status;
  if (!ReadLine(m_ControlFd, m_ControlBuffer, status, deadline)) {
    CloseControl();
    throw std::runtime_error("KelSim: no control reply to \"" + line + "\"");
  }
  // A non-OK status throws but keeps the connection open.
  if (status.rfind("OK ", 0) != 0) throw std::runtime_error("KelSim: \"" + line + "\": " + status);
  // "OK 2" followed by "a" and "b" returns "a\nb\n"; "OK 0" returns "".
  const int count = std::stoi(status.substr(3));
  std::string data, l;
  for (int i = 0; i < count; ++i) {
    if (!ReadLine(m_ControlFd, m_ControlBuffer, l, deadline)) {
      CloseControl();
      throw std::runtime_error("KelSim: control reply cut short");
    }
    data += l + "\n";
  }
  return data;
}

}  // namespace kelsim_test
