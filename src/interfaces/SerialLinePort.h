// The serial port: a controller on a serial line (a COM port number or a device path such as
// /dev/ttyUSB0), read and written through a file descriptor whose waits a wake-up ends.
#pragma once
#include <atomic>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <memory>
#include <string>

#include "interfaces/Port.h"
#include "platform/SerialPort.h"
#include "platform/WakeSignal.h"

struct RS232Settings {
    int port = 1;                 // COM number; unused when device is given
    std::string device;           // a device path in place of the COM number
    int baudRate = 57600;
    int parity = 0;               // 0 none, 1 odd, 2 even, 3 mark, 4 space
    int dataBits = 8;
    int stopBits = 0;             // 0 one, 1 one and a half, 2 two
    std::string handshake = "none";
    // What the device is when it is more than a serial port (a USB controller reached through
    // the kernel's USB serial driver): leads the interface description.
    std::string origin;
    // The variant, chosen for this open alone: a communication thread reads the port
    // (C_RS232SyncCom, a daisy-chain link) or the caller's thread does (C_RS232NoThread).
    bool threaded = false;
    // Where the device is now, asked at each reopen of a reconnect (a USB converter that the
    // kernel serves: found again through its stable udev link, by its serial number, under
    // whatever tty it came back as); empty: not attached now. Not set: device (or port) again.
    std::function<std::string()> locate;
};

class CSerialLinePort : public LinkPort {
public:
    ~CSerialLinePort() override;

    // What Open opens; path: the device (a COM number resolved already).
    void SetTarget(const RS232Settings& settings, const std::string& path);
    const RS232Settings& Settings() const { return m_Settings; }

    int Open() override { return Open(false); }
    // quiet: the open's notes go to the trace at DEBUG only (a reconnect's attempt each second).
    int Open(bool quiet);
    const std::string& Path() const { return m_Path; }
    // Purges what waits in both directions, then closes; a Read or Write of another thread
    // ends first (Wake), the descriptor never goes under it.
    void Close() override;
    int Write(const unsigned char* data, int count, int timeoutMs) override;
    int Read(int timeoutMs, const InputSink& sink) override;
    bool Wake() override;
    int Usable() override;
    int Describe(char* buffer, int size) override;
    bool ReopenParameters(InterfaceParameterRecord& record) override;

    bool IsOpen() const { return m_Port.IsOpen(); }
    // The warnings of the last Open (what failed, for the connect's failure record); empty
    // when it warned of nothing. Read by the thread that opened.
    std::string OpenWarnings() const { return *m_OpenWarnings; }
    int Handle() const { return m_Port.Handle(); }
    bool WakeUsable() const { return m_Wake.IsValid(); }
    int SetHandshake(const std::string& handshake);
    // Drops input that has arrived and was not read (never output); false when it cannot.
    bool DiscardInput();
    // Whether the far end has hung up (the device has gone, the other side of the line closed),
    // as noted by a failed read or write, or by looking now (look).
    bool HungUp(bool look);
    // The device is still there (udev may have reported a removal).
    bool StillPresent();

private:
    // A read or write failed: notes whether the far end has hung up. Under a share of m_IoMutex.
    void NoteFailure(int code);

    qx::platform::SerialPort m_Port;
    RS232Settings m_Settings;
    std::string m_Path;
    std::mutex m_PortMutex;   // open, close and configuration against each other
    // Reads and writes share it, a close takes it alone: the descriptor never goes (and its
    // number is never reused) under a reader of another thread.
    std::shared_mutex m_IoMutex;
    qx::platform::WakeSignal m_Wake;   // ends the wait of a read (a write for the thread, a close)
    std::atomic<bool> m_bHungUp{false};
    // The port keeps the note sink of an open for later warnings: the text is shared with it.
    std::shared_ptr<std::string> m_OpenWarnings = std::make_shared<std::string>();
};
