// CFTDIUSB: a controller behind an FTDI USB-serial converter, driven through the D2XX driver
// library: a link made of its port (CFtdiPort, FtdiPort.h), read in the caller's thread. The
// link adds what is no port slot: the device-change watch, the reconnect by serial number,
// the clearing by purge, and the driver's device list.
//
// CUniqueSerNumber: a controller's decimal serial number and the 7-character base-32 text the
// converter carries as its serial-number string (followed by "!").
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "interfaces/FtdiPort.h"
#include "interfaces/LinkReconnect.h"
#include "interfaces/PortLink.h"
#include "interfaces/RS232.h"

class CUniqueSerNumber {
public:
    static constexpr int kTextLength = 7;
    // The current time in seconds, taken after waiting 1000 ms (two made in a row differ).
    CUniqueSerNumber();
    explicit CUniqueSerNumber(int64_t number) : m_Number(number), m_bValid(number >= 0) {}
    // From the 7-character text: exactly 7 characters of the digit set, else not valid.
    explicit CUniqueSerNumber(const char* text);

    bool IsValid() const { return m_bValid; }
    int64_t Number() const { return m_Number; }
    std::string Text() const;           // 7 characters, highest 5 bits first (35 bits)
    std::string DeviceSerial() const;   // Text() + "!"
    std::string Decimal() const;        // 10 digits, zero-padded

private:
    int64_t m_Number = 0;
    bool m_bValid = false;
};

// One converter as the enumeration found it.
struct FTDIDeviceInfo {
    std::string description;
    std::string serialString;   // as the device reports it (empty when it could not be read)
    std::string serialNumber;   // the decimal serial number, or serialString when not convertible
};

class CFTDIUSB : public CPortLink, public CObserver {
public:
    enum OpenFlags : int { OPEN_BY_SERIAL_NUMBER = CFtdiPort::OPEN_BY_SERIAL_NUMBER, OPEN_BY_DESCRIPTION = CFtdiPort::OPEN_BY_DESCRIPTION };

    // By serial number (flags has OPEN_BY_SERIAL_NUMBER; text is the decimal serial number)
    // or by description. settings null: the device keeps its configuration. On failure
    // GetPortError tells why (-34 to -51 from the driver, -32, -4) and no handle stays open.
    CFTDIUSB(const char* text, int flags, const RS232Settings* settings);
    // By description, looked up in the list of attached devices and opened by its index:
    // -4 when no device has it.
    CFTDIUSB(const char* description, const RS232Settings* settings);
    ~CFTDIUSB() override;

    bool IsOpen() const { return m_Ftdi.IsOpen(); }
    const std::string& Description() const { return m_Ftdi.Description(); }

    int GetInterfaceType() override { return IF_TYPE_FTDIUSB; }
    // Owed answers are read in step, then the driver's input is purged and the device reset.
    bool ClearBuffers(int* pError) override;
    bool IsConnected() override;   // the driver still reads the device's status
    int SerialPoll(int* status) override;                  // -11
    void CloseInterface() override;

    // Device change: closes the interface when its device has gone; with reconnect on, the
    // device is looked for by its serial number every second instead (wherever it is plugged
    // in again), and a device that arrives starts an attempt at once.
    void Update(CObservable* observable, int userValue, int event) override;
    bool EnableReconnect(bool enable) override;
    bool IsReconnecting() override { return m_pReconnect && m_pReconnect->Running(); }

    // ---- the driver library, process-wide ----
    // Loads it once (later calls only say whether it is there); false when it is missing or
    // lacks one of the functions the link needs.
    static bool LoadFTDIDLL();
    // 0 when the driver library can be used, else -34 (its calls then report status 1).
    static int CheckDriverLibrary();
    // Whether a driver library file is installed at all (it may still be unusable).
    static bool DriverLibraryInstalled();
    // D2XX status -> library code: 0 -> 0, 1..17 -> -34..-50, any other -> -51.
    static int TranslateFTStatus(unsigned long status);

    // ---- enumeration ----
    // The devices as "<description> SN <serial number>" lines, each ended by "\n", into buffer
    // (null buffer: only the count). filter: a text the description must contain (null or
    // empty: all). vids/vidCount: vendor IDs of which one must match, pid: the product ID
    // that must match (vidCount 0 / pid < 0: any). list, when given, receives the entries.
    // Returns the number of entries, -5 when the text does not fit, or the driver's code.
    static int EnumerateDevicesWithSerNR_VID_PID(char* buffer, int size, std::vector<FTDIDeviceInfo>* list,
                                                 const char* filter, const int* vids, int vidCount, int pid);
    static int EnumerateDevices(char* buffer, int size, const char* filter);
    static int EnumerateDevices_VID_PID(char* buffer, int size, const char* filter, int vid, int pid);

protected:
    bool PortUsable() override;   // also -4 (or the session's refusal) while a reconnect holds the link

private:
    explicit CFTDIUSB(CFtdiPort* port);   // takes the port
    void Start(const std::string& text, int flags, int index, const RS232Settings* settings);
    bool ReopenBySerial();   // one attempt of the reconnect run
    void LoseDevice();       // the handle goes; the link stays

    CFtdiPort& m_Ftdi;   // the port the engine drives (owned by CPortLink)
    std::unique_ptr<CLinkReconnect> m_pReconnect;
};
