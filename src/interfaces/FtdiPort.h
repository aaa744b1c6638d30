// The D2XX port: a controller behind a USB-serial converter, reached through the D2XX driver
// library loaded at run time ("libftd2xx.so", or the file QX_FTD2XX_LIB names). The reader
// sleeps on the driver's receive notification (the condition it signals when characters
// arrive), in the caller's thread; a wake-up or a close ends that sleep.
//
// A port opened once knows the serial string of its converter when asked to remember it
// (RememberSerial): every later Open finds the converter by that string, wherever it is
// plugged in again and whatever handle the driver gives it.
#pragma once
#include <pthread.h>

#include <atomic>
#include <mutex>
#include <string>

#include "interfaces/FtdiDriver.h"
#include "interfaces/Port.h"
#include "interfaces/SerialLinePort.h"
#include "platform/DriverLibrary.h"

namespace ftdi {

// The driver library, process-wide; loaded at its first use.
qx::platform::DriverLibrary& Library();
// Loads the library if it is not loaded yet: whether it can be used.
bool LibraryReady();

} // namespace ftdi

// A driver call through the loaded table; without the library every call reports status 1.
#define FT_CALL(name, ...) \
    (ftdi::LibraryReady() ? ftdi::Library().Get<name##_t>(ftdi::fn_##name)(__VA_ARGS__) : ftdi::FT_INVALID_HANDLE)

class CFtdiPort : public LinkPort {
public:
    enum OpenFlags : int { OPEN_BY_SERIAL_NUMBER = 1, OPEN_BY_DESCRIPTION = 2 };

    CFtdiPort();
    ~CFtdiPort() override;
    CFtdiPort(const CFtdiPort&) = delete;
    CFtdiPort& operator=(const CFtdiPort&) = delete;

    // What Open opens: by serial number (flags has OPEN_BY_SERIAL_NUMBER; text is the decimal
    // serial number), by description, or (index >= 0) by the driver's index of a device
    // found by its description. settings null: the device keeps its configuration.
    void SetTarget(const std::string& text, int flags, int index, const RS232Settings* settings);

    // Opens the converter (its configuration, the smallest latency timer, the receive
    // notification, purge and reset); 0 or the failure (-34 to -51 from the driver, -32).
    int Open() override;
    // Closes the handle; a Read waiting on it ends now. Idempotent.
    void Close() override;
    // The timeouts are the driver's (set at the open); timeoutMs is not used.
    int Write(const unsigned char* data, int count, int timeoutMs) override;
    int Read(int timeoutMs, const InputSink& sink) override;
    bool Wake() override;
    int Usable() override;   // 0 while open, else -4
    // "USB - <description>"; -4 when closed.
    int Describe(char* buffer, int size) override;
    bool ReopenParameters(InterfaceParameterRecord& record) override;

    bool IsOpen() const { return m_hDevice.load() != nullptr; }
    const std::string& Description() const { return m_Description; }
    // The driver still reads the device's status.
    bool DeviceAnswers();
    // Drops received input (the driver's queue) and resets the device: 0 or the failure.
    int PurgeInput();
    // Reads the open converter's serial string: later opens find it by that string. False
    // when it cannot be read (the port keeps opening by its target).
    bool RememberSerial();
    std::string SerialString() const;

private:
    struct DriverEvent;
    int OpenOnce(bool quiet);
    bool Configure(const RS232Settings& settings);
    void ReleaseDevice();
    // Under m_DeviceMutex: what the driver holds now, handed to sink; bytes read or the failure.
    int TakeWaiting(const InputSink& sink);

    std::atomic<void*> m_hDevice{nullptr};   // D2XX handle; null: closed
    std::mutex m_DeviceMutex;                // the handle against its close
    DriverEvent* m_pEvent;                   // made with the port, kept until destruction
    std::string m_Text;                      // what SetTarget named
    int m_Flags = OPEN_BY_DESCRIPTION;
    int m_Index = -1;
    std::string m_Description;   // the text the device was opened with
    int m_OpenFlags = OPEN_BY_DESCRIPTION;
    RS232Settings m_Settings;
    bool m_bHaveSettings = false;
    mutable std::mutex m_SerialMutex;   // m_SerialString: read by the device-change watcher's thread
    std::string m_SerialString;   // the converter's serial string (RememberSerial)
    bool m_bOpenedOnce = false;
    int m_ConfigureError = 0;   // the failure of the last Configure
};
