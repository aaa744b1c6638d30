// A serial port through termios: exclusive open (flock and TIOCEXCL against later opens, and
// no open while another holder is there), raw mode, line settings, bounded reads and writes.
// Results are the library's error codes; what the caller should log goes to the note sink.
#pragma once
#include <atomic>
#include <functional>
#include <string>

namespace qx::platform {

struct SerialSettings {
    int baudRate = 57600;
    int parity = 0;     // 0 none, 1 odd, 2 even, 3 mark, 4 space
    int dataBits = 8;   // 5 to 8
    int stopBits = 0;   // 0 one, 1 one and a half, 2 two
    std::string handshake = "none";   // "none", "XONXOFF", "RTSCTS", "DTRDSR" (any case)
};

class SerialPort {
public:
    // warning = something the user should act on (access, a holder, an unsupported setting).
    using NoteSink = std::function<void(bool warning, const std::string& text)>;

    SerialPort() = default;
    ~SerialPort() { Close(); }
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // The device of COM port n: env QX_COM<n>, else /dev/ttyS<n-1>; empty for n < 1.
    static std::string PathForComPort(int n);
    // -30 for 5 data bits with two stop bits or 6 to 8 with one and a half, else 0.
    static int CheckDataStopBits(int dataBits, int stopBits);
    // Whether termios can be given this rate (standard rates and, on Linux, any positive one).
    static bool IsBaudRateSupported(int baudRate);
    // "comm (pid n)" for each process other than the caller that has path open, and "this
    // process" when the caller has it open on a descriptor other than ownFd; empty when /proc
    // shows none. Processes of other users are seen only by root.
    static std::string DescribeHolders(const std::string& path, int ownFd = -1);

    // 0, or -30 (checked before anything is opened), -60 no such device, -52 held by another
    // open (a lock, TIOCEXCL, or any other holder /proc shows), -6 other open failures, -31 a
    // setting the port refuses.
    int Open(const std::string& path, const SerialSettings& settings, const NoteSink& note = {});
    // Whether path opens as Open would (0, -60, -52, -6), without touching its line settings.
    static int Probe(const std::string& path);
    int Configure(const SerialSettings& settings);   // 0 or -31
    int SetHandshake(const std::string& handshake);  // 0 or -31
    bool IsOpen() const { return m_fd >= 0; }
    int Handle() const { return m_fd; }
    const std::string& Path() const { return m_path; }

    // Waits up to timeoutMs (0: no wait, negative: no bound) for input and reads what is there,
    // at most n bytes.
    // > 0 bytes read, 0 nothing within the time, < 0 an error code (-3: read failed or hang-up).
    int Read(void* buffer, int n, int timeoutMs);
    // Writes all n bytes within timeoutMs (negative: no bound): 0, -7 when the line does not
    // take them in time, -2 on a write error or hang-up.
    int Write(const void* data, int n, int timeoutMs);
    bool Purge();                  // drops unsent output and unread input
    bool SetDTR(bool on);
    // False once the device node is gone or the line has hung up.
    bool StillPresent() const;
    void Close();

private:
    std::atomic<int> m_fd{-1};   // read by IsOpen from any thread
    std::string m_path;
    NoteSink m_note;
};

} // namespace qx::platform
