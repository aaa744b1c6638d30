// QX_USBIO: a controller with its own USB device interface: a link made of its port
// (CUsbioPort, UsbioPort.h), read in the caller's thread. The link adds what is no port slot:
// the device-change watch, the reconnect (the device found again by its serial number) and the
// clearing by draining. The list of attached devices is the process's, not the link's:
// UsbioDevices.h.
#pragma once
#include <memory>
#include <string>

#include "interfaces/LinkReconnect.h"
#include "interfaces/PortLink.h"
#include "interfaces/UsbioPort.h"

class QX_USBIO : public CPortLink, public CObserver {
public:
    // Opens the first supported device whose serial number equals serialNumber or, failing
    // that, whose description equals description (either may be null or empty). On failure
    // GetPortError tells why: -4 none found, -52 claimed by another process.
    QX_USBIO(const char* description, const char* serialNumber);
    // The same on another bus (a test's stand-in for libusb).
    QX_USBIO(std::shared_ptr<UsbioBus> bus, const char* description, const char* serialNumber);
    // On pipes already open (tests); bus, when given, finds the device again.
    QX_USBIO(std::unique_ptr<UsbioPipes> pipes, const UsbioDeviceRow& row, UsbioDeviceInfo info,
             std::shared_ptr<UsbioBus> bus = nullptr);
    ~QX_USBIO() override;

    int GetInterfaceType() override { return IF_TYPE_USBIO; }
    // Received input is dropped and what the device still sends is drained (no clearing command).
    bool ClearBuffers(int* pError) override;
    bool IsConnected() override;   // the device answers a status request
    int SerialPoll(int* status) override;
    void CloseInterface() override;

    // Device change: closes the interface when its device has gone; with reconnect on, the
    // device is looked for by its serial number every second instead (on any bus position,
    // under any address), and a device that arrives starts an attempt at once.
    void Update(CObservable* observable, int userValue, int event) override;
    bool EnableReconnect(bool enable) override;
    bool IsReconnecting() override { return m_pReconnect && m_pReconnect->Running(); }

    UsbioDeviceInfo Info() { return m_Usbio.Info(); }

protected:
    bool PortUsable() override;   // also -4 (or the session's refusal) while a reconnect holds the link

private:
    explicit QX_USBIO(CUsbioPort* port);   // takes the port
    void Start();   // after the port opened
    bool ReopenBySerial();   // one attempt of the reconnect run
    void LoseDevice();       // the pipes go; the link stays

    CUsbioPort& m_Usbio;   // the port the engine drives (owned by CPortLink)
    std::unique_ptr<CLinkReconnect> m_pReconnect;
};
