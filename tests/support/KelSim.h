// Test fixture: runs the kelsim controller simulator as a child process on free loopback ports.
// Uses no library code, so that tests of the library meet an independent reading of the protocol.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kelsim_test {

class KelSim {
public:
  // Starts KELSIM_PATH with "--port 0 --control-port 0" and `extraArgs`; waits (at most 10 s)
  // for its startup lines. Throws std::runtime_error when it does not come up.
  explicit KelSim(std::vector<std::string> extraArgs = {});
  ~KelSim();
  KelSim(const KelSim&) = delete;
  KelSim& operator=(const KelSim&) = delete;

  int Port() const { return m_Port; }
  int ControlPort() const { return m_ControlPort; }
  // Slave path of the pseudo-terminal when started with "--pty", else empty.
  const std::string& PtyPath() const { return m_PtyPath; }
  // UDP discovery port when started with "--udp-port", else -1.
  int UdpPort() const { return m_UdpPort; }

  // One control command (see `kelsim --help`); returns its data lines, each followed by "\n".
  // Throws std::runtime_error when the simulator answers "ERROR ..." or cannot be reached.
  std::string Control(const std::string& line);

  // SIGTERM, SIGKILL after 2 s; the ports become free.
  void Stop();
  // Starts again on the same ports.
  void Restart();

private:
  void Start(const std::vector<std::string>& args);
  void CloseControl();

  std::vector<std::string> m_ExtraArgs;
  pid_t m_Pid = -1;
  int m_Port = 0;
  int m_ControlPort = 0;
  int m_UdpPort = -1;
  std::string m_PtyPath;
  int m_ControlFd = -1;
  std::string m_ControlBuffer;
};

}  // namespace kelsim_test
