// CFTDIUSB: a controller behind an FTDI USB-serial converter, driven through the D2XX driver
// library: a link made of its port (CFtdiPort, FtdiPort.h), read in the caller's thread. The
// link adds what is no port slot: the device-change watch, the reconnect by serial number and
// the clearing by purge. The driver library, its status codes, the device list and the
// serial-number text form are the process's, not the link's: FtdiDevices.h.
#pragma once
#include <memory>
#include <string>

#include "interfaces/FtdiPort.h"
#include "interfaces/LinkReconnect.h"
#include "interfaces/PortLink.h"
#include "interfaces/RS232.h"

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
