// QX_USBIO: a controller with its own USB device interface (two bulk endpoints), driven
// through libusb-1.0. A polled link: writes leave in chunks of the endpoint's packet size and
// reads wait in the caller's thread with the time-out; the base's engine does the rest.
//
// Only devices of the table below are taken. The transfers go through UsbioPipes, so that a
// test can drive the chunking and error paths without a device.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "interfaces/Interface.h"

// One supported device: its IDs and the endpoint layout of its controller interface.
struct UsbioDeviceRow {
    uint16_t vendorId;
    uint16_t productId;
    uint8_t inEndpoint;      // address of the bulk IN endpoint (bit 7 set)
    uint8_t outEndpoint;     // address of the bulk OUT endpoint
    int maxPacketSize;       // write chunk
    int configuration;       // bConfigurationValue to select
    int interfaceNumber;     // interface to claim
};

// The fixed table of supported devices.
const std::vector<UsbioDeviceRow>& UsbioDeviceTable();
// The row of a device, or null (logged: "device not found!").
const UsbioDeviceRow* g_QX_USBIO_DeviceInList(uint16_t vendorId, uint16_t productId);

// The two pipes of an open device. Results are libusb status codes (0, LIBUSB_ERROR_*).
class UsbioPipes {
public:
    virtual ~UsbioPipes() = default;
    // One synchronous bulk write of count bytes; *written gets what went out.
    virtual int WriteSync(const unsigned char* data, int count, int timeoutMs, int* written) = 0;
    // One synchronous bulk read of up to size bytes; *received gets what came.
    virtual int ReadSync(unsigned char* buffer, int size, int timeoutMs, int* received) = 0;
    // Whether the device still answers on its endpoint (a control request).
    virtual int GetStatus() = 0;
    virtual void Close() = 0;
};

// What a device says about itself ("not available" where a string cannot be read).
struct UsbioDeviceInfo {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    std::string manufacturer;
    std::string product;        // the description
    std::string serialNumber;
    uint8_t busNumber = 0;
    uint8_t address = 0;
};

class QX_USBIO : public CInterface, public CObserver {
public:
    // Opens the first supported device whose serial number equals serialNumber or, failing
    // that, whose description equals description (either may be null or empty). On failure
    // GetPortError tells why: -4 none found, -52 claimed by another process.
    QX_USBIO(const char* description, const char* serialNumber);
    // On pipes already open (tests, and the constructor above).
    QX_USBIO(std::unique_ptr<UsbioPipes> pipes, const UsbioDeviceRow& row, UsbioDeviceInfo info);
    ~QX_USBIO() override;

    bool GetConnectParameters(InterfaceParameterRecord& record) override;
    int GetInterfaceType() override { return IF_TYPE_USBIO; }
    bool ClearBuffers(int* pError) override;
    bool IsConnected() override;
    int GetDescription(char* buffer, int size) override;
    int SerialPoll(int* status) override;
    void CloseInterface() override;

    // Device change: closes the interface when its device has gone.
    void Update(CObservable* observable, int userValue, int event) override;

    const UsbioDeviceInfo& Info() const { return m_Info; }

    // The supported devices attached now; false when libusb cannot be used at all.
    static bool ListDevices(std::vector<UsbioDeviceInfo>& devices);
    // Entries "<description> SN <serial>" of the supported devices whose description contains
    // filter (null: all), joined by "\n"; the count, -5 when the text does not fit into size
    // (the NUL counted), -1 when libusb cannot be used.
    static int EnumerateDevices(char* buffer, int size, const char* filter);

protected:
    bool PortWrite(const unsigned char* data, int count) override;
    bool PortRead(int timeoutMs) override;
    bool PortUsable() override;

private:
    // A libusb status as the library's code.
    static int TranslateStatus(int status);

    std::unique_ptr<UsbioPipes> m_Pipes;
    UsbioDeviceRow m_Row{};
    UsbioDeviceInfo m_Info;
    std::mutex m_PipesMutex;   // the pipes against their close
};
