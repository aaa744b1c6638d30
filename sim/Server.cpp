/*
 * Serves simulated controllers over TCP, pseudo-terminals, a control port and UDP discovery. Run
 * opens the listeners and starts detached threads: ListenLoop accepts TCP clients, and each
 * connection gets a ServeConn thread that cuts the byte stream into lines and single-character
 * commands for HandleLine and HandleChar. Those run the command on a Device, or take the answer
 * from a Replay, under mu_, then send it through SendAnswer, which applies the connection's
 * Faults. Control serves "#SIM" lines and the control port and can change devices, faults,
 * listeners and connections. mu_ guards devices, connections, faults and listener state; sleeps
 * and most blocking I/O run outside it.
 */
#include "Server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "SimUtil.h"

namespace kelsim {

// State of one client connection, shared between its ServeConn thread and Control. retired is
// atomic because ServeConn reads it without mu_; recv, faults, held, releases and releasedSent are
// read and written under mu_.
struct Conn {
  int id = 0;
  int fd = -1;
  bool socket = true;
  std::string kind;
  std::string peer;
  bool open = true;
  // Capped at kMaxRecvLog entries; past that, the oldest line is dropped.
  std::deque<std::string> recv;  // received lines, escaped
  Faults faults;
  bool streaming = false;  // an endless answer is being continued
  // A rate is appended only when it differs from lastLineRate. LINERATES? empties this list but
  // leaves lastLineRate, so an unchanged rate is not listed again.
  std::vector<int> lineRates;  // pty: the line speeds its client used, each change once
  int lastLineRate = -1;        // pty: the speed last recorded (reading the list keeps it)
  std::atomic<bool> retired{false};  // pty: replaced by a new one (PTY NEW); its master closes
  int held = 0;              // answers waiting for a RELEASE now
  // HoldAnswer keeps the value it saw on entry and waits until this counter moves.
  uint64_t releases = 0;     // RELEASEs so far: a held answer goes at the next one
  int64_t releasedSent = 0;  // released answers written (on TCP: and taken by the client's kernel)
};

namespace {

constexpr size_t kMaxRecvLog = 100000;
// At 1 MiB the pending line is thrown away and the first device gets kCommandTooLong.
constexpr size_t kMaxLine = 1 << 20;

// Steady-clock milliseconds, the same scale as downUntilMs_.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Inside a line, ServeConn treats 0x09 as ordinary text; the other bytes here are handled as soon
// as they arrive.
bool IsCharCommand(unsigned char c) {
  return c == 0x04 || c == 0x05 || c == 0x06 || c == 0x07 || c == 0x08 || c == 0x09 || c == 0x0B || c == 0x18;
}

// "<target> <sender> <rest>" of a daisy-chain line; `rest` may be empty.
bool SplitChainPrefix(const std::string& line, int& target, std::string& rest) {
  // Each number has 1 to 3 digits, so stoi cannot overflow. Example: "2 0 POS? A" gives target 2
  // and rest "POS? A"; "2 0 " gives an empty rest; "1234 0 X" and "2 0X" fail. The sender is
  // parsed but not returned.
  size_t i = 0;
  auto number = [&](int& v) {
    size_t s = i;
    while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
    if (i == s || i - s > 3) return false;
    v = std::stoi(line.substr(s, i - s));
    return true;
  };
  int sender;
  if (!number(target) || i >= line.size() || line[i] != ' ') return false;
  while (i < line.size() && line[i] == ' ') ++i;
  if (!number(sender)) return false;
  if (i < line.size() && line[i] != ' ') return false;
  while (i < line.size() && line[i] == ' ') ++i;
  rest = line.substr(i);
  return true;
}

// Faults apply in a fixed order. LONGLINE overrides GARBAGE, and both replace the whole body
// before the per-line changes. The chain prefix is added by the caller in front of the result, so
// NUL bytes land after the prefix.
std::string TransformAnswer(const Faults& f, std::string body) {
  if (f.garbage) body = "~#G@rb4ge!*%$&?\n";
  if (f.longLine) body = std::string(3000, 'X') + "\n";
  if (f.wrongKeys || f.badNumbers) {
    std::string out;
    size_t start = 0;
    while (start < body.size()) {
      size_t nl = body.find('\n', start);
      if (nl == std::string::npos) nl = body.size();
      std::string line = body.substr(start, nl - start);
      // A trailing blank marks a line that has more lines after it. It is removed so the edits see
      // the bare line, and put back after them.
      const bool cont = !line.empty() && line.back() == ' ';
      if (cont) line.pop_back();
      const size_t eq = line.find('=');
      if (f.wrongKeys && eq != std::string::npos) line = "X" + line;
      // Example: "1=2.5 \n2=3\n" becomes "1=1,5 \n2=1,5\n"; with WRONGKEYS as well it becomes
      // "X1=1,5 \n...". A line without '=' turns wholly into "1,5".
      if (f.badNumbers) {
        const size_t e2 = line.find('=');
        line = e2 == std::string::npos ? "1,5" : line.substr(0, e2 + 1) + "1,5";
      }
      out += line;
      out += cont ? " \n" : "\n";
      start = nl + 1;
    }
    body = out;
  }
  // With ENDLESS the last line also gets the continuation blank, so the answer never appears
  // finished.
  if (f.endless && !body.empty()) {
    if (body.back() == '\n') body.pop_back();
    body += " \n";
  }
  if (f.nul) body = std::string(4, '\0') + body;
  return body;
}

}  // namespace

// Uses the same keywords ApplyFault accepts, separated by blanks, or "NONE". A negative closeAfter
// counts as off and is left out.
std::string Faults::Describe() const {
  std::string s;
  auto add = [&](const std::string& t) { s += (s.empty() ? "" : " ") + t; };
  if (delayMs > 0) add("DELAY " + std::to_string(delayMs));
  if (lateOnceMs > 0) add("LATE " + std::to_string(lateOnceMs));
  if (silent) add("SILENT");
  if (closeAfter >= 0) add("CLOSEAFTER " + std::to_string(closeAfter));
  if (closeMid) add("CLOSEMID");
  if (garbage) add("GARBAGE");
  if (nul) add("NUL");
  if (longLine) add("LONGLINE");
  if (endless) add(endlessIntervalMs > 0 ? "ENDLESS " + std::to_string(endlessIntervalMs) : "ENDLESS");
  if (wrongKeys) add("WRONGKEYS");
  if (badNumbers) add("BADNUMBERS");
  if (hold) add("HOLD");
  return s.empty() ? "NONE" : s;
}

// startSettings_ is what RESET restores. When the pty follows the baud rate and a served rate is
// given, the current and start device rates are both set to it, so the line and the devices begin
// in step.
Simulator::Simulator(Options opt) : opt_(std::move(opt)), startSettings_(opt_.settings) {
  if (opt_.ptyFollowsBaud && opt_.ptyOnlyBaud > 0) opt_.settings.baudRate = startSettings_.baudRate = opt_.ptyOnlyBaud;
  BuildDevicesLocked();
  refuse_ = opt_.refuse;
}

// The devices as the options describe them at power-on (non-volatile memory included).
void Simulator::BuildDevicesLocked() {
  devices_.clear();
  // A chain count of zero or less still builds one device, numbered 1.
  const int n = opt_.chain > 0 ? opt_.chain : 1;
  const Preset* p = FindPreset(opt_.preset);
  for (int i = 1; i <= n; ++i) {
    auto d = std::make_unique<Device>(i, opt_.settings);
    // Order matters: the preset comes first, so an explicit identification and axis list override
    // it. The cold option makes servo off and unreferenced the power-on state.
    if (p) d->ApplyPreset(*p);
    if (!opt_.idn.empty()) d->SetIdn(opt_.idn);
    if (!opt_.axisNames.empty()) d->SetAxes(opt_.axisNames);
    if (opt_.cold) d->SetAxisState(false, false);
    devices_.push_back(std::move(d));
  }
}

// Back to the state right after startup, between tests: devices, settings, faults and the
// refusal as the options set them, received lines forgotten, a pending reboot over.
// Open connections stay open so that the caller can go on at once.
void Simulator::ResetLocked() {
  // startFaults_ holds the faults from the command-line options, so RESET restores those rather
  // than none.
  opt_.settings = startSettings_;
  BuildDevicesLocked();
  globalFaults_ = startFaults_;
  for (auto& [id, c] : conns_) {
    c->faults = startFaults_;
    c->recv.clear();
  }
  // Ending the downtime lets ListenLoop and the pty paths serve again at once.
  downUntilMs_ = 0;
  if (replay_) replay_->Rewind();
  refuse_ = opt_.refuse;
  if (refuse_) {
    StopListeningLocked();
  } else if (listenFd_ < 0) {
    // Reopens on the port first bound (port_), so clients keep the same address.
    listenFd_ = OpenListener(port_);
  }
}

int Simulator::OpenListener(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  // opt_.bind must be a dotted IPv4 address. On any failure -1 is returned and the socket is
  // closed.
  if (::inet_pton(AF_INET, opt_.bind.c_str(), &a.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

namespace {
// Reads back the port the kernel assigned, which matters when port 0 was asked for.
int BoundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}
}  // namespace

std::shared_ptr<Conn> Simulator::AddConn(int fd, bool socket, const std::string& kind, const std::string& peer) {
  std::lock_guard<std::mutex> lk(mu_);
  return AddConnLocked(fd, socket, kind, peer);
}

// Ids only increase here. A new connection copies globalFaults_, which is how "FAULT *" reaches
// connections opened later. Entries stay in conns_ after closing, marked open=false.
std::shared_ptr<Conn> Simulator::AddConnLocked(int fd, bool socket, const std::string& kind, const std::string& peer) {
  auto c = std::make_shared<Conn>();
  c->fd = fd;
  c->socket = socket;
  c->kind = kind;
  c->peer = peer;
  c->id = nextConnId_++;
  c->faults = globalFaults_;
  conns_[c->id] = c;
  return c;
}

// Picks up listener changes made under mu_ by other threads: it closes retired sockets and reopens
// once no refusal is set and the reboot delay has passed.
void Simulator::ListenLoop() {
  for (;;) {
    int lfd;
    {
      // Only this loop closes listening sockets, and only here, so the one it polls below is
      // never closed under it.
      std::lock_guard<std::mutex> lk(mu_);
      for (int old : retiredListeners_) ::close(old);
      retiredListeners_.clear();
      if (listenFd_ < 0 && !refuse_ && NowMs() >= downUntilMs_.load()) listenFd_ = OpenListener(port_);
      lfd = listenFd_;
    }
    if (lfd < 0) {
      // No listener yet (refusing or rebooting): look again in 10 ms.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    pollfd p{lfd, POLLIN, 0};
    // The 20 ms timeout brings the loop back to the locked section, so a retired listener is never
    // polled for long.
    if (::poll(&p, 1, 20) <= 0) continue;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&a), &len, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char ip[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    auto c = AddConn(fd, true, "tcp", std::string(ip) + ":" + std::to_string(ntohs(a.sin_port)));
    // The thread holds its own shared_ptr, so the Conn lives as long as its thread.
    std::thread([this, c] { ServeConn(c); }).detach();
  }
}

bool Simulator::WriteAll(Conn& c, const char* p, size_t n) {
  while (n > 0) {
    // Writes loop over partial writes. MSG_NOSIGNAL, together with SIGPIPE being ignored in Run,
    // turns a lost TCP peer into an error return instead of a signal.
    ssize_t w = c.socket ? ::send(c.fd, p, n, MSG_NOSIGNAL) : ::write(c.fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    // A pseudo-terminal whose client has gone: the answer is lost, as on a line nobody reads.
    if (w < 0 && !c.socket && errno == EIO) return true;
    // A zero-byte write is treated as a failed connection.
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Sends one answer through the connection's faults. Returns false when the connection must close.
bool Simulator::SendAnswer(Conn& c, const std::string& body, const std::string& prefix) {
  // The faults are copied under mu_. CLOSEMID and LATE are cleared in the same step, so each acts
  // on exactly one answer.
  Faults f;
  {
    std::lock_guard<std::mutex> lk(mu_);
    f = c.faults;
    c.faults.closeMid = false;
    c.faults.lateOnceMs = 0;
  }
  if (f.silent) return true;
  // Without body-changing faults or a prefix, the body is sent as is, without a copy.
  const bool plain = !f.garbage && !f.longLine && !f.wrongKeys && !f.badNumbers && !f.endless && !f.nul;
  std::string transformed;
  const std::string* out = &body;
  if (!plain || !prefix.empty()) {
    transformed = prefix + TransformAnswer(f, body);
    out = &transformed;
  }
  // Example: DELAY 100 with LATE 500 waits 600 ms for this answer and 100 ms for each later one.
  if (f.delayMs + f.lateOnceMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(f.delayMs + f.lateOnceMs));
  // When the peer has gone, true is returned and nothing is written; the next recv in ServeConn
  // then ends the connection.
  if (f.hold && !HoldAnswer(c)) return true;  // the connection went while the answer waited
  if (f.closeMid) {
    // Example: a 11-byte answer writes 5 bytes, then the connection closes.
    WriteAll(c, out->data(), out->size() / 2);
    return false;
  }
  // CLOSEAFTER is a byte budget across answers. Example: 10 with a 6-byte answer writes 6 and
  // leaves 4; the next 6-byte answer writes 4 and closes. CLOSEAFTER 0 closes without writing.
  if (f.closeAfter >= 0) {
    const size_t n = std::min<size_t>(out->size(), static_cast<size_t>(f.closeAfter));
    const bool ok = WriteAll(c, out->data(), n);
    std::lock_guard<std::mutex> lk(mu_);
    c.faults.closeAfter -= static_cast<int64_t>(n);
    if (c.faults.closeAfter <= 0) return false;
    return ok;
  }
  // ServeConn sees this flag and keeps sending continuation lines at the interval.
  if (f.endless && f.endlessIntervalMs > 0) c.streaming = true;
  const bool ok = WriteAll(c, out->data(), out->size());
  if (f.hold) CountReleasedAnswer(c);
  return ok;
}

// A held answer waits for the next RELEASE of its connection; false when the connection was
// dropped (shut down) meanwhile.
bool Simulator::HoldAnswer(Conn& c) {
  // wait_for releases mu_ while waiting. Every 50 ms it checks a socket peer for hang-up; a pty is
  // never taken as gone. held counts the waiters so HELD? can report them.
  std::unique_lock<std::mutex> lk(mu_);
  const uint64_t release = c.releases;
  ++c.held;
  bool gone = false;
  while (c.releases == release && !gone) {
    released_.wait_for(lk, std::chrono::milliseconds(50));
    pollfd p{c.fd, POLLRDHUP, 0};
    gone = c.socket && ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLRDHUP | POLLNVAL)) != 0;
  }
  --c.held;
  return !gone;
}

// Counts a released answer once the client's kernel has it all (on TCP: acknowledged, bounded
// by 5 s), so that "HELD?" tells a test the answer is there to be read.
void Simulator::CountReleasedAnswer(Conn& c) {
  // SIOCOUTQ gives the socket's unacknowledged bytes. The loop waits 1 ms at a time, up to 5000
  // times, until that reaches zero; on a pty it does not run.
  int unacknowledged = 0;
  for (int i = 0; i < 5000 && c.socket && ::ioctl(c.fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::lock_guard<std::mutex> lk(mu_);
  ++c.releasedSent;
}

bool Simulator::HandleChar(Conn& c, unsigned char ch, int device) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // The logged form carries the "<n> 0 " prefix when the byte was addressed to a device, so
    // RECV? shows it as the line looked.
    std::string rec = device > 0 && opt_.chain > 0 ? std::to_string(device) + " 0 " : std::string();
    c.recv.push_back(Escape(rec + std::string(1, static_cast<char>(ch))));
    if (c.recv.size() > kMaxRecvLog) c.recv.pop_front();
  }
  // Echo mode sends the byte back through the faults and bypasses the devices.
  if (opt_.echo) return SendAnswer(c, std::string(1, static_cast<char>(ch)) + "\n", "");
  // A pty during reboot downtime ignores input. TCP connections were already shut down by the
  // power cycle.
  if (!c.socket && NowMs() < downUntilMs_.load()) return true;
  if (replay_) {
    const std::string answer = ReplayAnswer(std::string(1, static_cast<char>(ch)));
    // An empty replay answer means nothing is sent and the connection stays open.
    return answer.empty() || SendAnswer(c, answer, "");
  }
  Reply r;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Device 0, meaning unaddressed, goes to the first device. A number past the chain is met with
    // silence.
    const int idx = device > 0 ? device : 1;
    if (idx > static_cast<int>(devices_.size())) return true;
    if (devices_[static_cast<size_t>(idx - 1)]->Silent()) return true;
    r = devices_[static_cast<size_t>(idx - 1)]->ExecuteChar(ch);
  }
  if (r.empty()) return true;
  // Answers use the form "0 <device> " (to sender 0, from the addressed device), as on the daisy
  // chain.
  const std::string prefix = device > 0 && opt_.chain > 0 ? "0 " + std::to_string(device) + " " : std::string();
  return SendAnswer(c, *r.text, prefix);
}

bool Simulator::HandleLine(Conn& c, const std::string& raw) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // The raw line is logged, carriage returns included; the command itself uses the stripped
    // text.
    c.recv.push_back(Escape(raw));
    if (c.recv.size() > kMaxRecvLog) c.recv.pop_front();
  }
  std::string line = raw;
  while (!line.empty() && line.back() == '\r') line.pop_back();
  // Echo writes directly, so faults do not touch echoed lines.
  if (opt_.echo) return WriteAll(c, (line + "\n").data(), line.size() + 1);
  if (!c.socket && NowMs() < downUntilMs_.load()) return true;  // rebooting: the serial line is dead

  int target = 0;
  std::string cmd = line;
  if (opt_.chain > 0) {
    std::string rest;
    // When the prefix does not parse, the whole line goes to device 1 unprefixed.
    if (SplitChainPrefix(line, target, rest)) cmd = rest;
  }
  // In-band control works in replay mode too, and answers "OK <count>" followed by that many
  // lines, or "ERROR <message>".
  if (cmd.rfind("#SIM ", 0) == 0 || cmd == "#SIM") {
    std::vector<std::string> out;
    const bool ok = Control(cmd.size() > 5 ? cmd.substr(5) : std::string(), &c, out);
    std::vector<std::string> lines;
    if (ok) {
      lines.push_back("OK " + std::to_string(out.size()));
      lines.insert(lines.end(), out.begin(), out.end());
    } else {
      lines.push_back("ERROR " + (out.empty() ? std::string() : out[0]));
    }
    return SendAnswer(c, JoinAnswer(lines), target > 0 ? "0 " + std::to_string(target) + " " : std::string());
  }

  // Replay matches the line as received, chain prefix included, against the recording.
  if (replay_) {
    const std::string answer = ReplayAnswer(line);
    return answer.empty() || SendAnswer(c, answer, "");
  }

  Reply r;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Target 255 reaches every device. Their answers are discarded and only a reboot request is
    // kept.
    if (target == 255) {
      for (auto& d : devices_) {
        Reply x = d->Execute(cmd);
        r.reboot = r.reboot || x.reboot;
      }
    } else {
      const int idx = target > 0 ? target : 1;
      if (idx > static_cast<int>(devices_.size())) return true;  // nobody there: silence
      if (devices_[static_cast<size_t>(idx - 1)]->Silent(cmd)) return true;
      r = devices_[static_cast<size_t>(idx - 1)]->Execute(cmd);
    }
  }
  // Reboot takes mu_ itself, so it runs after the lock is released. A TCP connection ends here,
  // since the power cycle has shut it down; a pty stays open.
  if (r.reboot) {
    Reboot();
    return c.socket ? false : true;
  }
  if (r.empty()) return true;
  const std::string prefix = target > 0 && target != 255 ? "0 " + std::to_string(target) + " " : std::string();
  return SendAnswer(c, *r.text, prefix);
}

// Prints the departure only once, on the command that caused it.
std::string Simulator::ReplayAnswer(const std::string& command) {
  std::lock_guard<std::mutex> lk(mu_);
  std::string answer;
  const bool wasDeparted = replay_->Departed();
  if (!replay_->Next(command, answer) && !wasDeparted) {
    std::fprintf(stderr, "kelsim: replay: %s\n", replay_->Departure().c_str());
    std::fflush(stderr);
  }
  return answer;
}

void Simulator::ServeConn(std::shared_ptr<Conn> cp) {
  Conn& c = *cp;
  std::string pending;
  std::vector<char> buf(1 << 16);
  bool alive = true;
  while (alive) {
    // While streaming, each quiet interval sends another continuation line. Any incoming data, or
    // clearing the fault or its interval, ends the stream.
    if (c.streaming) {
      int interval;
      {
        std::lock_guard<std::mutex> lk(mu_);
        interval = c.faults.endless ? c.faults.endlessIntervalMs : 0;
      }
      if (interval <= 0) {
        c.streaming = false;
      } else {
        pollfd p{c.fd, POLLIN, 0};
        if (::poll(&p, 1, interval) == 0) {
          static const char more[] = "1=0 \n";
          if (!WriteAll(c, more, sizeof more - 1)) break;
          continue;
        }
        c.streaming = false;
      }
    }
    // The 50 ms poll lets a retired pty leave within that time even when nothing arrives.
    if (!c.socket) {  // a pty looks at its retirement between reads
      pollfd p{c.fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, 50);
      if (c.retired) break;
      if (ready == 0) continue;
    }
    ssize_t n = c.socket ? ::recv(c.fd, buf.data(), buf.size(), 0) : ::read(c.fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The master reads EIO while no client holds the slave; it retries every 20 ms until one
      // opens it.
      if (!c.socket && n < 0 && errno == EIO) {  // no client on the slave side yet
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      break;
    }
    // At another rate than the one it was told to serve, a real line carries only garbage:
    // what arrives is dropped unanswered.
    const int rate = c.socket ? 0 : PtyLineSpeed(c.fd);
    if (!c.socket) {
      std::lock_guard<std::mutex> lk(mu_);
      if (c.lastLineRate != rate) c.lineRates.push_back(rate);
      c.lastLineRate = rate;
    }
    // The whole chunk and any partial line are dropped, as a wrong-rate line would deliver only
    // garbage.
    if (!c.socket && opt_.ptyOnlyBaud > 0 && rate != ServedPtyRate()) {
      pending.clear();
      continue;
    }
    for (ssize_t i = 0; i < n && alive; ++i) {
      const unsigned char b = static_cast<unsigned char>(buf[static_cast<size_t>(i)]);
      if (b == '\n') {
        std::string line;
        line.swap(pending);
        alive = HandleLine(c, line);
        continue;
      }
      // A command byte on an empty line runs at once. After a bare chain prefix such as "2 0 " it
      // goes to that device. Inside other text every command byte except 0x09 runs at once and is
      // kept out of the line, while 0x09 becomes part of the line.
      if (IsCharCommand(b)) {
        int target = 0;
        std::string rest;
        if (pending.empty()) {
          alive = HandleChar(c, b, 0);
          continue;
        }
        if (opt_.chain > 0 && pending.back() == ' ' && SplitChainPrefix(pending, target, rest) && rest.empty()) {
          pending.clear();
          alive = HandleChar(c, b, target);
          continue;
        }
        if (b != 0x09) {
          alive = HandleChar(c, b, 0);
          continue;
        }
      }
      // The overflowing byte still starts the new pending line.
      if (pending.size() >= kMaxLine) {
        pending.clear();
        std::lock_guard<std::mutex> lk(mu_);
        devices_.front()->SetError(kCommandTooLong);
      }
      pending.push_back(static_cast<char>(b));
    }
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Marked closed before the descriptor goes, so DROP and PowerCycleLocked skip it.
    c.open = false;
  }
  if (c.socket) {
    ::shutdown(c.fd, SHUT_RDWR);
    ::close(c.fd);
  } else if (c.retired) {
    ::close(c.fd);  // the slave goes with it: its client sees the line hang up
  }
}

// A new pseudo-terminal served like the first; its slave path, or empty.
std::string Simulator::OpenPtyLocked() {
  // The caller holds mu_, as AddConnLocked requires. An empty path means the pty could not be
  // opened or unlocked.
  int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0 || ::grantpt(m) != 0 || ::unlockpt(m) != 0) {
    if (m >= 0) ::close(m);
    return std::string();
  }
  const std::string path = ::ptsname(m);
  // The slave side is left to the clients: a client that wants the port to itself finds
  // no other holder. Between clients the master reads and writes fail with EIO (see
  // ServeConn and WriteAll).
  auto c = AddConnLocked(m, false, "pty", path);
  std::thread([this, c] { ServeConn(c); }).detach();
  return path;
}

int Simulator::ServedPtyRate() {
  std::lock_guard<std::mutex> lk(mu_);
  // The devices start at the served rate; a rate command moves the line with them.
  return opt_.ptyFollowsBaud ? opt_.settings.baudRate : opt_.ptyOnlyBaud;
}

void Simulator::Reboot() {
  std::lock_guard<std::mutex> lk(mu_);
  PowerCycleLocked();
}

// Devices start over; the TCP server goes away at once (the listening socket stops listening
// before any client sees its connection drop) and comes back after the reboot delay.
void Simulator::PowerCycleLocked() {
  // The listener stops before any client connection is shut down, so a client reconnecting at once
  // is refused. Example: with rbtDelayMs 1000, ListenLoop reopens the listener at least 1 s later.
  for (auto& d : devices_) d->Reboot();
  downUntilMs_ = NowMs() + opt_.settings.rbtDelayMs;
  StopListeningLocked();
  for (auto& [id, c] : conns_)
    if (c->open && c->socket) ::shutdown(c->fd, SHUT_RDWR);
}

// Shutting the socket down makes new connects fail now; the listen loop closes it. A new
// listener may be opened at once (REFUSE OFF): the old one no longer listens.
void Simulator::StopListeningLocked() {
  // The descriptor is not closed here because ListenLoop may be polling it. It is queued in
  // retiredListeners_, and ListenLoop closes it on its next turn.
  if (listenFd_ >= 0) {
    ::shutdown(listenFd_, SHUT_RDWR);
    retiredListeners_.push_back(listenFd_);
    listenFd_ = -1;
  }
}

// ---- control channel ----

bool Simulator::ApplyFault(Faults& f, const std::vector<std::string>& args, std::string& err) {
  // The caller ensures args is not empty. A count must be a non-negative integer; anything else
  // counts as missing, so "DELAY -5" fails. Faults add up one field per call, and only NONE clears
  // them.
  const std::string kind = Upper(args[0]);
  int64_t n = 0;
  const bool hasN = args.size() > 1 && ParseInt(args[1], n) && n >= 0;
  if (kind == "NONE") {
    f = Faults{};
  } else if (kind == "DELAY" && hasN) {
    f.delayMs = static_cast<int>(n);
  } else if (kind == "LATE" && hasN) {
    f.lateOnceMs = static_cast<int>(n);
  } else if (kind == "SILENT") {
    f.silent = true;
  } else if (kind == "CLOSEAFTER" && hasN) {
    f.closeAfter = n;
  } else if (kind == "CLOSEMID") {
    f.closeMid = true;
  } else if (kind == "GARBAGE") {
    f.garbage = true;
  } else if (kind == "NUL") {
    f.nul = true;
  } else if (kind == "LONGLINE") {
    f.longLine = true;
  } else if (kind == "ENDLESS") {
    f.endless = true;
    // ENDLESS without a number only adds the trailing blank and starts no stream.
    f.endlessIntervalMs = hasN ? static_cast<int>(n) : 0;
  } else if (kind == "WRONGKEYS") {
    f.wrongKeys = true;
  } else if (kind == "BADNUMBERS") {
    f.badNumbers = true;
  } else if (kind == "HOLD") {
    f.hold = true;
  } else {
    err = "unknown fault or missing number: " + args[0];
    return false;
  }
  return true;
}

// Takes a leading "DEV=<n>" from args; no selector means every device.
std::vector<Device*> Simulator::SelectDevices(std::vector<std::string>& args, std::string& err) {
  // The selector is removed from args, so later code reads the command's own arguments from index
  // 0. An empty result means error and comes with a message in err.
  std::vector<Device*> out;
  if (!args.empty() && Upper(args[0]).rfind("DEV=", 0) == 0) {
    int64_t n;
    if (!ParseInt(args[0].substr(4), n) || n < 1 || n > static_cast<int64_t>(devices_.size())) {
      err = "no such device: " + args[0];
      return out;
    }
    args.erase(args.begin());
    out.push_back(devices_[static_cast<size_t>(n - 1)].get());
    return out;
  }
  for (auto& d : devices_) out.push_back(d.get());
  return out;
}

// The whole command runs under mu_, so callers must not hold it. self is null on the control port,
// where SELF selects nothing.
bool Simulator::Control(const std::string& line, Conn* self, std::vector<std::string>& out) {
  out.clear();
  std::vector<std::string> tok = Tokens(line);
  auto fail = [&](const std::string& m) {
    out.assign(1, m);
    return false;
  };
  if (tok.empty()) return fail("empty command");
  const std::string cmd = Upper(tok[0]);
  std::vector<std::string> args(tok.begin() + 1, tok.end());
  std::lock_guard<std::mutex> lk(mu_);
  std::string err;

  // connection selector: a number, "*" (all current and future) or "SELF" (in-band only)
  auto selectConns = [&](const std::string& sel, std::vector<Conn*>& cs) {
    // "*" includes connections already closed.
    if (sel == "*") {
      for (auto& [id, c] : conns_) cs.push_back(c.get());
      return true;
    }
    if (Upper(sel) == "SELF") {
      if (!self) return false;
      cs.push_back(self);
      return true;
    }
    int64_t id;
    if (!ParseInt(sel, id) || !conns_.count(static_cast<int>(id))) return false;
    cs.push_back(conns_[static_cast<int>(id)].get());
    return true;
  };

  if (cmd == "HELP") {
    out = {"IDN [DEV=n] <text>", "IDN? [DEV=n]", "PRESET [DEV=n] <name>", "PRESETS?",
           "AXES [DEV=n] <count> | <name> <name> ...", "AXES? [DEV=n]", "AXISSTATE [DEV=n] <servo 0|1> <referenced 0|1>",
           "ERROR [DEV=n] <code>", "ERROR? [DEV=n]", "SILENT [DEV=n] ON|OFF [<command>]", "FAULT <conn|*|SELF> <kind> [n]", "FAULTS? [conn]",
           "REFUSE ON|OFF", "RECV? <conn|*>", "TAKE? <conn|*>", "CLEAR [conn|*]", "RELEASE [conn|*]", "HELD? [conn|*]", "CONNS?", "DROP <conn|*>", "PTY NEW", "REG ON|OFF",
           "RBTDELAY <ms>", "DRRLEN <n>", "REBOOT", "PORT?", "MODE INSTANT|REALTIME", "MODE?", "RESET", "REPLAY?"};
    return true;
  }
  if (cmd == "IDN" || cmd == "PRESET" || cmd == "AXES" || cmd == "AXISSTATE" || cmd == "ERROR" || cmd == "IDN?" ||
      cmd == "AXES?" || cmd == "ERROR?" || cmd == "SILENT") {
    std::vector<Device*> ds = SelectDevices(args, err);
    if (ds.empty()) return fail(err);
    if (cmd == "IDN?") {
      for (Device* d : ds) out.push_back(d->Idn());
      return true;
    }
    if (cmd == "AXES?") {
      for (Device* d : ds) {
        std::string s;
        for (const std::string& n : d->AxisNames()) s += (s.empty() ? "" : " ") + n;
        out.push_back(s);
      }
      return true;
    }
    if (cmd == "ERROR?") {
      for (Device* d : ds) out.push_back(std::to_string(d->LastError()));
      return true;
    }
    if (args.empty()) return fail("missing argument");
    if (cmd == "IDN") {
      // the text as written after the keyword (and the selector)
      size_t pos = line.find(args[0], line.find_first_not_of(" \t", line.find_first_of(" \t")));
      const std::string text = Trim(line.substr(pos));
      for (Device* d : ds) d->SetIdn(text);
    } else if (cmd == "PRESET") {
      const Preset* p = FindPreset(args[0]);
      if (!p) return fail("unknown preset: " + args[0]);
      for (Device* d : ds) d->ApplyPreset(*p);
    } else if (cmd == "AXES") {
      std::vector<std::string> names = args;
      int64_t n;
      // A single number is a count. "AXES 3" names the axes "1", "2" and "3".
      if (args.size() == 1 && ParseInt(args[0], n)) {
        if (n < 1 || n > 1024) return fail("axis count must be 1 to 1024");
        names.clear();
        for (int i = 1; i <= n; ++i) names.push_back(std::to_string(i));
      }
      if (names.size() > 1024) return fail("at most 1024 axes");
      for (Device* d : ds) d->SetAxes(names);
    } else if (cmd == "SILENT") {
      // Any word other than ON turns silence off.
      for (Device* d : ds) d->SetSilent(Upper(args[0]) == "ON", args.size() > 1 ? args[1] : std::string());
    } else if (cmd == "AXISSTATE") {
      if (args.size() != 2) return fail("AXISSTATE <servo> <referenced>");
      // Only "1" counts as true; "0", "on" and everything else are false.
      for (Device* d : ds) d->SetAxisState(args[0] == "1", args[1] == "1");
    } else {
      int64_t e;
      if (!ParseInt(args[0], e)) return fail("bad error code");
      for (Device* d : ds) d->SetError(static_cast<int>(e));
    }
    return true;
  }
  if (cmd == "PRESETS?") {
    for (const Preset& p : Presets()) out.push_back(std::string(p.name) + " " + p.model + ", " + p.firmware);
    return true;
  }
  if (cmd == "FAULT") {
    if (args.size() < 2) return fail("FAULT <conn|*|SELF> <kind> [n]");
    std::vector<Conn*> cs;
    if (!selectConns(args[0], cs)) return fail("no such connection: " + args[0]);
    std::vector<std::string> fault(args.begin() + 1, args.end());
    // "*" also changes globalFaults_, so connections opened later get the fault too. A bad fault
    // fails before any connection is touched.
    if (args[0] == "*" && !ApplyFault(globalFaults_, fault, err)) return fail(err);
    for (Conn* c : cs)
      if (!ApplyFault(c->faults, fault, err)) return fail(err);
    return true;
  }
  if (cmd == "FAULTS?") {
    if (args.empty()) {
      // Without an argument this lists the "*" faults and only the open connections.
      out.push_back("* " + globalFaults_.Describe());
      for (auto& [id, c] : conns_)
        if (c->open) out.push_back(std::to_string(id) + " " + c->faults.Describe());
      return true;
    }
    std::vector<Conn*> cs;
    if (!selectConns(args[0], cs)) return fail("no such connection: " + args[0]);
    for (Conn* c : cs) out.push_back(c->faults.Describe());
    return true;
  }
  if (cmd == "REFUSE") {
    if (args.size() != 1) return fail("REFUSE ON|OFF");
    refuse_ = Upper(args[0]) == "ON";
    if (refuse_) {
      StopListeningLocked();
    } else if (listenFd_ < 0 && NowMs() >= downUntilMs_.load()) {
      // When a reboot is still pending, ListenLoop reopens the listener once the delay ends.
      listenFd_ = OpenListener(port_);  // listening again before the reply goes out
    }
    return true;
  }
  if (cmd == "RECV?" || cmd == "TAKE?") {
    // TAKE? hands the lines out and forgets them in one step, so that nothing arriving between
    // a read and a CLEAR is lost.
    const bool take = cmd == "TAKE?";
    if (args.size() != 1) return fail(cmd + " <conn|*>");
    if (args[0] == "*") {
      for (auto& [id, c] : conns_) {
        // With "*" each line is prefixed by its connection id; for a single connection the lines
        // come bare.
        for (const std::string& l : c->recv) out.push_back(std::to_string(id) + " " + l);
        if (take) c->recv.clear();
      }
      return true;
    }
    std::vector<Conn*> cs;
    if (!selectConns(args[0], cs)) return fail("no such connection: " + args[0]);
    out.assign(cs[0]->recv.begin(), cs[0]->recv.end());
    if (take) cs[0]->recv.clear();
    return true;
  }
  if (cmd == "CLEAR") {
    std::vector<Conn*> cs;
    if (!selectConns(args.empty() ? "*" : args[0], cs)) return fail("no such connection: " + args[0]);
    for (Conn* c : cs) c->recv.clear();
    return true;
  }
  if (cmd == "LINERATES?") {
    for (auto& [id, c] : conns_) {
      if (c->socket) continue;
      for (int r : c->lineRates) out.push_back(std::to_string(r));
      c->lineRates.clear();
    }
    return true;
  }
  if (cmd == "RELEASE") {
    std::vector<Conn*> cs;
    if (!selectConns(args.empty() ? "*" : args[0], cs)) return fail("no such connection: " + args[0]);
    // A RELEASE with nothing held still moves the counter. An answer held later records the new
    // value and is not let through early.
    for (Conn* c : cs) ++c->releases;
    released_.notify_all();
    return true;
  }
  if (cmd == "HELD?") {
    std::vector<Conn*> cs;
    if (!selectConns(args.empty() ? "*" : args[0], cs)) return fail("no such connection: " + args[0]);
    int held = 0;
    int64_t sent = 0;
    for (Conn* c : cs) {
      held += c->held;
      sent += c->releasedSent;
    }
    // Answers "<answers waiting> <released answers sent>", summed over the selected connections.
    out.push_back(std::to_string(held) + " " + std::to_string(sent));
    return true;
  }
  if (cmd == "CONNS?") {
    for (auto& [id, c] : conns_)
      out.push_back(std::to_string(id) + " " + c->kind + " " + c->peer + " " + (c->open ? "open" : "closed"));
    return true;
  }
  if (cmd == "DROP") {
    std::vector<Conn*> cs;
    if (args.size() != 1 || !selectConns(args[0], cs)) return fail("DROP <conn|*>");
    for (Conn* c : cs)
      if (c->open && c->socket) ::shutdown(c->fd, SHUT_RDWR);
    return true;
  }
  if (cmd == "PTY") {
    // The serial line goes away (its device node with it) and comes back under a new name.
    if (args.size() != 1 || Upper(args[0]) != "NEW") return fail("PTY NEW");
    // Retired ptys close their masters from their own threads within about 50 ms.
    for (auto& [id, c] : conns_)
      if (!c->socket && c->open) c->retired = true;
    const std::string path = OpenPtyLocked();
    if (path.empty()) return fail("cannot open a pseudo-terminal");
    out.push_back(path);
    return true;
  }
  if (cmd == "REG") {
    if (args.size() != 1) return fail("REG ON|OFF");
    opt_.settings.regEnabled = Upper(args[0]) == "ON";
    return true;
  }
  if (cmd == "RBTDELAY" || cmd == "DRRLEN") {
    int64_t n;
    if (args.size() != 1 || !ParseInt(args[0], n) || n < 0) return fail(cmd + " <n>");
    if (cmd == "RBTDELAY") {
      opt_.settings.rbtDelayMs = static_cast<int>(n);
    } else {
      // DRRLEN 0 passes the check above but is refused here.
      if (n < 1 || n > 100000000) return fail("length must be 1 to 100000000");
      opt_.settings.drrLength = static_cast<int>(n);
      // Cached array answers depend on the length, so they are discarded.
      for (auto& d : devices_) d->InvalidateCache();
    }
    return true;
  }
  if (cmd == "PORT?") {
    out.push_back(std::to_string(port_));
    return true;
  }
  if (cmd == "REBOOT") {
    PowerCycleLocked();
    return true;
  }
  if (cmd == "MODE") {
    const std::string m = args.size() == 1 ? Upper(args[0]) : std::string();
    if (m != "INSTANT" && m != "REALTIME") return fail("MODE INSTANT|REALTIME");
    opt_.settings.instant = m == "INSTANT";
    return true;
  }
  if (cmd == "MODE?") {
    out.push_back(opt_.settings.instant ? "INSTANT" : "REALTIME");
    return true;
  }
  if (cmd == "RESET") {
    ResetLocked();
    return true;
  }
  if (cmd == "REPLAY?") {
    if (!replay_) return fail("not replaying a trace");
    out = replay_->Status();
    return true;
  }
  return fail("unknown control command: " + tok[0]);
}

// Same framing as in-band control: a line ends at a line feed, one trailing carriage return is
// dropped, and a partial line waits for more data. The session ends when the peer closes or a
// reply cannot be sent.
void Simulator::ControlSession(int fd) {
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::vector<std::string> out;
      std::string reply;
      if (Control(line, nullptr, out)) {
        reply = "OK " + std::to_string(out.size()) + "\n";
        for (const std::string& l : out) reply += l + "\n";
      } else {
        reply = "ERROR " + (out.empty() ? std::string() : out[0]) + "\n";
      }
      if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
    }
  }
  ::close(fd);
}

void Simulator::ControlLoop(int lfd) {
  for (;;) {
    // Accept errors are ignored and the loop tries again.
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread([this, fd] { ControlSession(fd); }).detach();
  }
}

// Discovery: a datagram "QX" is answered with "<identification> -- listening on port <n> --".
void Simulator::UdpLoop(int fd) {
  char buf[1024];
  for (;;) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    // Only a datagram of exactly the two bytes "QX" is answered.
    if (n != 2 || buf[0] != 'Q' || buf[1] != 'X') continue;
    std::string idn;
    {
      std::lock_guard<std::mutex> lk(mu_);
      idn = devices_.front()->Idn();
    }
    std::vector<std::string> f;
    size_t s = 0;
    for (size_t i = 0; i <= idn.size(); ++i)
      if (i == idn.size() || idn[i] == ',') {
        f.push_back(Trim(idn.substr(s, i - s)));
        s = i + 1;
      }
    // The identification is split at commas. Example: "A, M, 123, 1.0" with port 50000 gives "QX M
    // SN 123 -- listening on port 50000 --". With fewer fields, the model is the whole
    // identification and the serial is "0".
    const std::string model = f.size() > 1 ? f[1] : idn;
    const std::string serial = f.size() > 2 ? f[2] : "0";
    const std::string answer =
        "QX " + model + " SN " + serial + " -- listening on port " + std::to_string(port_) + " --";
    ::sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

int Simulator::Run() {
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // The signals are blocked before any thread starts. Threads inherit the mask, so only sigwait
  // below receives them.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // threads inherit the mask; main waits below

  for (const std::string& fault : opt_.faults) {
    std::string err;
    std::vector<std::string> t = Tokens(fault);
    if (t.empty() || !ApplyFault(globalFaults_, t, err)) {
      std::fprintf(stderr, "kelsim: bad --fault \"%s\": %s\n", fault.c_str(), err.c_str());
      return 2;
    }
  }
  // Taken after the --fault options, as the state RESET restores.
  startFaults_ = globalFaults_;
  if (!opt_.replay.empty()) {
    replay_ = std::make_unique<Replay>();
    std::string err;
    if (!replay_->Load(opt_.replay, err)) {
      std::fprintf(stderr, "kelsim: --replay: %s\n", err.c_str());
      return 2;
    }
  }

  // The listener opens even when refusing, so port_ is known, including the one assigned for port
  // 0, and later reopening reuses it.
  listenFd_ = OpenListener(opt_.port);
  if (listenFd_ < 0) {
    std::fprintf(stderr, "kelsim: cannot listen on %s:%d: %s\n", opt_.bind.c_str(), opt_.port, std::strerror(errno));
    return 1;
  }
  port_ = BoundPort(listenFd_);
  if (refuse_) {
    ::close(listenFd_);
    listenFd_ = -1;
  }
  // stdout carries "PORT", then "CONTROL", "PTY" and "UDP" when enabled, and finally "READY".
  // Nothing is flushed until READY.
  std::printf("PORT %d\n", port_);

  if (opt_.controlPort >= 0) {
    int cfd = OpenListener(opt_.controlPort);
    if (cfd < 0) {
      std::fprintf(stderr, "kelsim: cannot listen on control port %d: %s\n", opt_.controlPort, std::strerror(errno));
      return 1;
    }
    std::printf("CONTROL %d\n", BoundPort(cfd));
    std::thread([this, cfd] { ControlLoop(cfd); }).detach();
  }

  if (opt_.pty) {
    std::string path;
    {
      std::lock_guard<std::mutex> lk(mu_);
      path = OpenPtyLocked();
    }
    if (path.empty()) {
      std::fprintf(stderr, "kelsim: cannot open a pseudo-terminal: %s\n", std::strerror(errno));
      return 1;
    }
    std::printf("PTY %s\n", path.c_str());
  }

  if (opt_.udpPort >= 0) {
    int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(u, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(opt_.udpPort));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (u < 0 || ::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      std::fprintf(stderr, "kelsim: cannot bind UDP port %d: %s\n", opt_.udpPort, std::strerror(errno));
      return 1;
    }
    std::printf("UDP %d\n", BoundPort(u));
    std::thread([this, u] { UdpLoop(u); }).detach();
  }

  std::printf("READY\n");
  std::fflush(stdout);
  // TCP clients are accepted only after READY is printed.
  std::thread([this] { ListenLoop(); }).detach();

  int sig = 0;
  sigwait(&set, &sig);
  if (replay_) {
    std::lock_guard<std::mutex> lk(mu_);
    std::fprintf(stderr, "kelsim: replay: served %zu of %zu recorded commands%s\n", replay_->Served(),
                 replay_->Recorded(), replay_->Departed() ? "; departed" : "");
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // _exit skips destructors and atexit handlers, which is why both streams are flushed first.
  _exit(0);  // serving threads are detached; nothing to unwind
}

}  // namespace kelsim
