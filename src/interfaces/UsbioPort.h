// The USB I/O port: a controller with its own USB device interface (two bulk endpoints), driven
// through libusb-1.0. Writes leave in chunks of the endpoint's packet size; a read waits for
// one bulk transfer of at most a short slice (a bulk transfer cannot be woken: the engine reads
// again for the time that is left).
//
// Only devices of the table below are taken. The port finds its device on a bus (UsbioBus:
// libusb, or a test's stand-in) and moves bytes through the device's pipes (UsbioPipes), so
// that a test can drive the chunking, error and reconnect paths without a device. Once it has
// opened a device, every later Open looks for that device by its serial number alone, wherever
// it is plugged in again and whatever address and handle it gets; a device of another serial
// number is never taken.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "interfaces/Port.h"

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

// Where devices are found and opened.
class UsbioBus {
public:
    virtual ~UsbioBus() = default;
    // Opens the first supported device whose serial number equals serial or, failing that,
    // whose description equals description (an empty text is not looked for), and claims its
    // interface: 0 with its pipes, row and info; -4 when none is attached, -52 when another
    // process holds it. quiet: the search's notes go to the trace at DEBUG only.
    virtual int Open(const std::string& description, const std::string& serial, bool quiet,
                     std::unique_ptr<UsbioPipes>& pipes, UsbioDeviceRow& row, UsbioDeviceInfo& info) = 0;
    // The supported devices attached now; false when the bus cannot be asked at all.
    virtual bool List(std::vector<UsbioDeviceInfo>& devices) = 0;
};

// The machine's USB devices through libusb (one bus object for the process).
std::shared_ptr<UsbioBus> LibusbBus();

class CUsbioPort : public LinkPort {
public:
    // Finds its device on bus by serial number, else by description, at Open.
    CUsbioPort(std::shared_ptr<UsbioBus> bus, std::string description, std::string serialNumber);
    // On pipes already open; bus (may be null: no reopening) finds the device again by the
    // serial number of info.
    CUsbioPort(std::unique_ptr<UsbioPipes> pipes, const UsbioDeviceRow& row, UsbioDeviceInfo info,
               std::shared_ptr<UsbioBus> bus = nullptr);
    ~CUsbioPort() override;

    int Open() override { return Open(false); }
    int Open(bool quiet);
    void Close() override;
    int Write(const unsigned char* data, int count, int timeoutMs) override;
    int Read(int timeoutMs, const InputSink& sink) override;
    bool Wake() override { return false; }   // a bulk transfer cannot be woken
    int Usable() override;
    // "USB - <product> SN <serial> (USB driver, VID:PID)", " - not connected" when closed.
    int Describe(char* buffer, int size) override;
    bool ReopenParameters(InterfaceParameterRecord& record) override;

    bool IsOpen();
    // The device still answers a status request (asked again once after a time-out).
    bool DeviceAnswers();
    // The device opened last (its serial number finds it again).
    UsbioDeviceInfo Info();
    // A libusb status as the library's code.
    static int TranslateStatus(int status);

private:
    // The serial number that finds the device again: the device's own once one was opened.
    std::string WantedSerial() const;

    std::shared_ptr<UsbioBus> m_Bus;
    std::string m_Description, m_Serial;   // what the port was asked for
    std::unique_ptr<UsbioPipes> m_Pipes;
    UsbioDeviceRow m_Row{};
    UsbioDeviceInfo m_Info;
    bool m_bKnown = false;      // m_Info is that of a device opened (under m_PipesMutex)
    std::mutex m_PipesMutex;    // the pipes against their close
};
