// Transports of the simulator (TCP, pseudo-terminal, daisy chain, UDP discovery), the fault
// injection applied to answers, and the control channel.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Device.h"
#include "Replay.h"

namespace kelsim {

struct Faults {
  int delayMs = 0;          // answer late
  int lateOnceMs = 0;       // the next answer only comes this much later (on top of delayMs)
  bool silent = false;      // never answer
  int64_t closeAfter = -1;  // close after this many more answer bytes (-1: off)
  bool closeMid = false;    // close in the middle of the next answer
  bool garbage = false;     // answers replaced by junk text
  bool nul = false;         // NUL bytes in front of every answer
  bool longLine = false;    // answers replaced by one line of 3000 characters
  bool endless = false;     // the last line announces a further line that never comes
  int endlessIntervalMs = 0;  // with endless: keep sending continuation lines at this interval
  bool wrongKeys = false;   // keys of "key=value" lines changed
  bool badNumbers = false;  // values replaced by "1,5"
  bool hold = false;        // answers wait until a RELEASE lets them go
  std::string Describe() const;
};

struct Options {
  int port = 50000;
  int controlPort = -1;  // -1: no control channel
  std::string bind = "127.0.0.1";
  bool pty = false;
  int ptyOnlyBaud = 0;  // > 0: the pty answers only while its client's line runs at this rate
  bool ptyFollowsBaud = false;  // the served rate becomes the devices' rate setting once changed
  int chain = 0;  // 0: a single controller without daisy-chain addressing
  int udpPort = -1;
  bool echo = false;  // line-echo server (benchmark baseline)
  std::string preset = "generic";
  std::string idn;
  std::vector<std::string> axisNames;
  bool cold = false;  // axes start with servo off and unreferenced
  std::vector<std::string> faults;
  bool refuse = false;
  std::string replay;  // trace file whose KEL channel answers the commands
  SimSettings settings;
};

struct Conn;

// Baud rate the client of a pseudo-terminal set on its end (-1 when it cannot be read).
int PtyLineSpeed(int masterFd);

class Simulator {
public:
  explicit Simulator(Options opt);
  // Opens the transports, prints the startup lines and serves until SIGTERM/SIGINT.
  int Run();

  // One control command; returns false with the message in `out[0]` on failure.
  bool Control(const std::string& line, Conn* self, std::vector<std::string>& out);

private:
  int OpenListener(int port);
  void ListenLoop();
  void ControlLoop(int lfd);
  void ControlSession(int fd);
  void UdpLoop(int fd);
  void ServeConn(std::shared_ptr<Conn> c);
  std::shared_ptr<Conn> AddConn(int fd, bool socket, const std::string& kind, const std::string& peer);
  std::shared_ptr<Conn> AddConnLocked(int fd, bool socket, const std::string& kind, const std::string& peer);
  // Handles one complete line or single character; returns false when the connection must close.
  bool HandleLine(Conn& c, const std::string& raw);
  bool HandleChar(Conn& c, unsigned char ch, int device);
  bool SendAnswer(Conn& c, const std::string& body, const std::string& prefix);
  bool HoldAnswer(Conn& c);
  void CountReleasedAnswer(Conn& c);
  // Replay mode: the recorded answer of `command` (empty: none), reporting a departure once.
  std::string ReplayAnswer(const std::string& command);
  bool WriteAll(Conn& c, const char* p, size_t n);
  void Reboot();
  std::string OpenPtyLocked();  // a new pty served as the first one: its slave path, or empty
  int ServedPtyRate();
  void PowerCycleLocked();
  void BuildDevicesLocked();
  void ResetLocked();
  void StopListeningLocked();
  bool ApplyFault(Faults& f, const std::vector<std::string>& args, std::string& err);
  std::vector<Device*> SelectDevices(std::vector<std::string>& args, std::string& err);

  Options opt_;
  SimSettings startSettings_;  // as the options set them: what RESET returns to
  Faults startFaults_;
  std::mutex mu_;
  std::condition_variable released_;  // a RELEASE for held answers (with mu_)
  std::vector<std::unique_ptr<Device>> devices_;
  std::map<int, std::shared_ptr<Conn>> conns_;
  int nextConnId_ = 1;
  Faults globalFaults_;
  bool refuse_ = false;
  std::atomic<int64_t> downUntilMs_{0};  // steady-clock ms until which the TCP server is away
  int port_ = 0;
  int listenFd_ = -1;
  std::vector<int> retiredListeners_;
  std::unique_ptr<Replay> replay_;  // shut down, to be closed by the listen loop
};

}  // namespace kelsim
