/*
 * Implements the libusb bus and the USB I/O port built on it. Devices are found by walking
 * libusb's device list, keeping table rows only, opening them and reading their strings.
 * Libusb::Open picks a device by serial number, else by description, claims its interface and
 * wraps handle and context in LibusbPipes. CUsbioPort holds those pipes under m_PipesMutex: Write
 * sends packet-sized bulk chunks, Read takes one time-sliced bulk transfer, and Close moves the
 * pipes out under the same lock. Each reopen goes through the bus again with the serial number
 * remembered from the last open.
 */
#include "interfaces/UsbioPort.h"

#include <libusb.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/ErrorCodes.h"
#include "interfaces/Interface.h"
#include "logging/QXLogger.h"
#include "platform/Thread.h"

namespace {

// Stands for any string descriptor that is absent or unreadable; WantedSerial refuses it as a
// serial number to search by.
constexpr const char* kNotAvailable = "not available";
// A read asks for whole packets: a device may send up to this much in one transfer.
constexpr int kReadSize = 4096;
// One transfer waits at most this long, so that a close never waits longer for a reader (a
// bulk transfer cannot be cut short); the engine goes on for the time that is left.
constexpr int kReadSliceMs = 250;

// The vendor ID of the controllers; one product ID per controller family with its endpoints.
const std::vector<UsbioDeviceRow> kTable = {
    {0x1A5E, 0x1001, 0x81, 0x02, 64, 1, 0},  {0x1A5E, 0x1002, 0x81, 0x02, 64, 1, 0},
    {0x1A5E, 0x1003, 0x81, 0x01, 64, 1, 0},  {0x1A5E, 0x1004, 0x82, 0x02, 64, 1, 0},
    {0x1A5E, 0x1005, 0x82, 0x01, 64, 1, 0},  {0x1A5E, 0x1006, 0x81, 0x02, 512, 1, 0},
    {0x1A5E, 0x1007, 0x81, 0x02, 512, 1, 0}, {0x1A5E, 0x1008, 0x83, 0x04, 512, 1, 1},
    {0x1A5E, 0x1009, 0x81, 0x02, 64, 1, 0},  {0x1A5E, 0x100A, 0x81, 0x02, 512, 1, 0},
    {0x1A5E, 0x2001, 0x86, 0x02, 64, 1, 0},  {0x1A5E, 0x2002, 0x86, 0x02, 512, 1, 0},
};

using Context = std::unique_ptr<libusb_context, decltype(&libusb_exit)>;
using Handle = std::unique_ptr<libusb_device_handle, decltype(&libusb_close)>;

// A failed libusb_init yields a Context holding null, which tests false; both the bus and the
// availability probe rely on that.
Context NewContext() {
    libusb_context* ctx = nullptr;
    int rc = libusb_init(&ctx);
    if (rc != 0) {
        QXLOG_DEBUG("QX_USBIO: libusb cannot be used: %s", libusb_error_name(rc));
        return Context(nullptr, &libusb_exit);
    }
    return Context(ctx, &libusb_exit);
}

std::string StringDescriptor(libusb_device_handle* h, uint8_t index) {
    unsigned char text[256] = {};
    // Index 0 means the device offers no such string.
    if (index == 0) return kNotAvailable;
    int n = libusb_get_string_descriptor_ascii(h, index, text, sizeof text);
    // A negative count is a libusb error; otherwise exactly n bytes are taken, without relying on
    // a terminating NUL.
    return n < 0 ? std::string(kNotAvailable) : std::string(reinterpret_cast<char*>(text), static_cast<size_t>(n));
}

// Descriptors of an open device; false when the device descriptor cannot be read.
bool ReadDescription(libusb_device* dev, libusb_device_handle* h, UsbioDeviceInfo& info) {
    libusb_device_descriptor d{};
    // The device descriptor needs no handle, but the strings are read through the open handle h.
    if (libusb_get_device_descriptor(dev, &d) != 0) return false;
    info.vendorId = d.idVendor;
    info.productId = d.idProduct;
    info.busNumber = libusb_get_bus_number(dev);
    info.address = libusb_get_device_address(dev);
    info.manufacturer = StringDescriptor(h, d.iManufacturer);
    info.product = StringDescriptor(h, d.iProduct);
    info.serialNumber = StringDescriptor(h, d.iSerialNumber);
    QXLOG_DEBUG("QX_USBIO::ReadDescription(): VID/PID: 0x%04X/0x%04X", info.vendorId, info.productId);
    QXLOG_DEBUG("     manufacturer: %s", info.manufacturer.c_str());
    QXLOG_DEBUG("     product: %s", info.product.c_str());
    QXLOG_DEBUG("     serialNumber: %s", info.serialNumber.c_str());
    return true;
}

// The pipes of a claimed interface. Owns its context, so a device outlives every list.
class LibusbPipes : public UsbioPipes {
public:
    // The context is declared before the handle, so on destruction the handle closes before
    // libusb_exit runs on its context.
    LibusbPipes(Context ctx, Handle handle, const UsbioDeviceRow& row)
        : m_Ctx(std::move(ctx)), m_Handle(std::move(handle)), m_Row(row) {}
    // Close may run twice: the second call finds a null handle and only resets an already empty
    // context.
    ~LibusbPipes() override { Close(); }

    int WriteSync(const unsigned char* data, int count, int timeoutMs, int* written) override {
        *written = 0;
        if (!m_Handle) return LIBUSB_ERROR_NO_DEVICE;
        // libusb takes a non-const buffer even for OUT transfers, hence the cast; a negative
        // timeout becomes 0, which libusb reads as no limit.
        return libusb_bulk_transfer(m_Handle.get(), m_Row.outEndpoint, const_cast<unsigned char*>(data), count,
                                    written, static_cast<unsigned>(std::max(timeoutMs, 0)));
    }
    int ReadSync(unsigned char* buffer, int size, int timeoutMs, int* received) override {
        *received = 0;
        if (!m_Handle) return LIBUSB_ERROR_NO_DEVICE;
        // libusb's 0 means no limit; a poll (0 ms asked) waits 1 ms.
        unsigned t = timeoutMs < 0 ? 0u : static_cast<unsigned>(std::max(timeoutMs, 1));
        return libusb_bulk_transfer(m_Handle.get(), m_Row.inEndpoint, buffer, size, received, t);
    }
    int GetStatus() override {
        if (!m_Handle) return LIBUSB_ERROR_NO_DEVICE;
        unsigned char status[2] = {};
        // A standard GET_STATUS request to the IN endpoint with a 500 ms limit; the two status
        // bytes are not looked at, only whether the request succeeds.
        int rc = libusb_control_transfer(m_Handle.get(), static_cast<uint8_t>(LIBUSB_ENDPOINT_IN) | static_cast<uint8_t>(LIBUSB_RECIPIENT_ENDPOINT),
                                         LIBUSB_REQUEST_GET_STATUS, 0, m_Row.inEndpoint, status, sizeof status, 500);
        return rc < 0 ? rc : 0;
    }
    void Close() override {
        if (m_Handle) {
            // The interface is released before the handle closes, and the context goes last.
            libusb_release_interface(m_Handle.get(), m_Row.interfaceNumber);
            m_Handle.reset();
        }
        m_Ctx.reset();
    }

private:
    Context m_Ctx;
    Handle m_Handle;
    UsbioDeviceRow m_Row;
};

// Claims the row's interface on an open device: 0, or the library's code.
int Init(libusb_device_handle* h, const UsbioDeviceRow& row) {
    QXLOG_DEBUG("QX_USBIO::Init(%d, )", row.interfaceNumber);
    int current = 0;
    int rc = libusb_get_configuration(h, &current);
    // A failing query is reported as CONNECTION_FAILED rather than as the libusb code.
    if (rc != 0) {
        QXLOG_ERROR("QX_USBIO::Init() GetConfiguration() failed with error %d", rc);
        return qx::CONNECTION_FAILED;
    }
    // Lets libusb detach a kernel driver bound to the interface when it is claimed.
    libusb_set_auto_detach_kernel_driver(h, 1);
    // The configuration is set only when it differs from the active one.
    if (current != row.configuration) {
        rc = libusb_set_configuration(h, row.configuration);
        // BUSY here and at the claim both become COM_PORT_ALREADY_OPEN, which Libusb::Open counts
        // as a busy device.
        if (rc == LIBUSB_ERROR_BUSY) {
            QXLOG_ERROR("QX_USBIO::Init() device already configured!");
            return qx::COM_PORT_ALREADY_OPEN;
        }
        if (rc != 0) {
            QXLOG_ERROR("QX_USBIO::Init() SetConfiguration failed with error %d", rc);
            return qx::CONNECTION_FAILED;
        }
    }
    rc = libusb_claim_interface(h, row.interfaceNumber);
    if (rc == LIBUSB_ERROR_BUSY) {
        // Another process holds the interface: its connection, not ours to take over.
        QXLOG_ERROR("QX_USBIO::Init() device already configured!");
        return qx::COM_PORT_ALREADY_OPEN;
    }
    if (rc != 0) {
        QXLOG_ERROR("m_Reader.Bind() failed with status 0x%X", static_cast<unsigned>(rc));
        QXLOG_ERROR("QX_USBIO::Init() end point config failed");
        return qx::CONNECTION_FAILED;
    }
    QXLOG_DEBUG("QX_USBIO::Init() OK - no thread comm");
    return 0;
}

// Calls visit(device, open handle, info, row) for each supported device that opens.
template <class Visit>
bool ForEachSupported(libusb_context* ctx, Visit&& visit) {
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(ctx, &list);
    // The caller takes false as a bus that cannot be listed; nothing was allocated to free.
    if (n < 0) return false;
    for (ssize_t i = 0; i < n; ++i) {
        QXLOG_DEBUG("ListAndFindDevices() - checking dev %d", static_cast<int>(i));
        libusb_device_descriptor d{};
        // A device whose descriptor cannot be read is skipped.
        if (libusb_get_device_descriptor(list[i], &d) != 0) continue;
        const UsbioDeviceRow* row = nullptr;
        for (const auto& r : kTable)
            if (r.vendorId == d.idVendor && r.productId == d.idProduct) row = &r;
        if (!row) continue;   // not ours; no log line for every hub and mouse
        libusb_device_handle* raw = nullptr;
        UsbioDeviceInfo info;
        int rc = libusb_open(list[i], &raw);
        if (rc != 0) {
            QXLOG_DEBUG("UsbDev.Open for dev %d returned with error 0x%X", static_cast<int>(i), static_cast<unsigned>(rc));
            // Listed with empty strings rather than dropped: it is there, only not for us now.
            info.vendorId = d.idVendor;
            info.productId = d.idProduct;
            // The visitor gets a null handle and the IDs only; a false return from visit ends the
            // walk.
            if (!visit(list[i], Handle(nullptr, &libusb_close), info, *row)) break;
            continue;
        }
        // Owned from here: unless the visitor moves the handle out, it closes when the visitor
        // returns.
        Handle h(raw, &libusb_close);
        // A device whose descriptor read fails here is dropped, and h closes its handle.
        if (!ReadDescription(list[i], h.get(), info)) continue;
        if (!visit(list[i], std::move(h), info, *row)) break;
    }
    // Also reached after a break; the 1 unreferences every listed device, while a handle opened
    // from one holds its own reference.
    libusb_free_device_list(list, 1);
    return true;
}

class Libusb : public UsbioBus {
public:
    int Open(const std::string& desc, const std::string& ssn, bool quiet, std::unique_ptr<UsbioPipes>& pipes,
             UsbioDeviceRow& chosenRow, UsbioDeviceInfo& chosenInfo) override {
        QXLOG_DEBUG("QX_USBIO::ListAndFindDevices(, , \"%s\", \"%s\")", desc.c_str(), ssn.c_str());
        // Each Open makes its own context; on success it moves into the pipes, so it outlives the
        // handle.
        Context ctx = NewContext();
        if (!ctx) {
            if (!quiet) QXLOG_ERROR("QX_USBIO::QX_USBIO(%s) - Unable to build a device list!", desc.c_str());
            return qx::NOT_CONNECTED_ERROR;
        }
        // Serial number first: it names one device, a description perhaps several.
        Handle chosen(nullptr, &libusb_close);
        bool busy = false;
        // Pass 0 searches by serial number, pass 1 by description, and the loop ends once a device
        // is chosen. Example: serial "" and description "X" skip pass 0, and pass 1 takes the
        // first supported device whose product is "X".
        for (int pass = 0; pass < 2 && !chosen; ++pass) {
            const std::string& wanted = pass == 0 ? ssn : desc;
            if (wanted.empty()) continue;
            bool ok = ForEachSupported(ctx.get(), [&](libusb_device*, Handle h, const UsbioDeviceInfo& info,
                                                      const UsbioDeviceRow& row) {
                // A device that does not match keeps the walk going.
                if ((pass == 0 ? info.serialNumber : info.product) != wanted) return true;
                if (!h) {
                    busy = true;
                    return true;
                }
                // If the claim fails with anything but BUSY, the handle closes as the lambda
                // returns and the walk goes on to the next device.
                int rc = Init(h.get(), row);
                if (rc == qx::COM_PORT_ALREADY_OPEN) {
                    QXLOG_DEBUG("ListAndFindDevices() device already configured - connected?");
                    busy = true;
                    return true;
                }
                if (rc != 0) return true;
                QXLOG_DEBUG(pass == 0 ? "ListAndFindDevices() - found device by SSN and returning %d"
                                      : "ListAndFindDevices() - found device and returning %d",
                            info.address);
                chosenRow = row;
                chosenInfo = info;
                chosen = std::move(h);
                // Returning false stops the walk, with the handle kept in chosen.
                return false;
            });
            // A device list that cannot be had ends both passes.
            if (!ok) {
                if (!quiet) QXLOG_ERROR("QX_USBIO::QX_USBIO(%s) - Unable to build a device list!", desc.c_str());
                break;
            }
        }
        QXLOG_DEBUG("QX_USBIO::QX_USBIO(%s) - call CloseDeviceList()", desc.c_str());
        if (!chosen) {
            QXLOG_DEBUG("ListAndFindDevices() - no device found and returning NOT_CONNECTED_ERROR(%d)",
                        static_cast<int>(qx::NOT_CONNECTED_ERROR));
            // Example: the wanted device is attached but its interface is claimed elsewhere, which
            // gives COM_PORT_ALREADY_OPEN; nothing matching gives NOT_CONNECTED_ERROR.
            return busy ? qx::COM_PORT_ALREADY_OPEN : qx::NOT_CONNECTED_ERROR;
        }
        pipes = std::make_unique<LibusbPipes>(std::move(ctx), std::move(chosen), chosenRow);
        return 0;
    }

    bool List(std::vector<UsbioDeviceInfo>& devices) override {
        // Cleared first, so after a failure the vector is empty rather than stale.
        devices.clear();
        Context ctx = NewContext();
        if (!ctx) return false;
        // Devices that could not be opened are listed with their IDs and empty strings; each
        // handle closes as its visit returns.
        return ForEachSupported(ctx.get(), [&](libusb_device*, Handle, const UsbioDeviceInfo& info, const UsbioDeviceRow&) {
            devices.push_back(info);
            return true;
        });
    }
};

[[maybe_unused]] const bool g_ProbeRegistered = [] {
    // Runs during static initialization; the probe counts USB I/O as available when a libusb
    // context can be created, and frees that context at once.
    SetInterfaceAvailabilityProbe(IF_TYPE_USBIO, [] { return static_cast<bool>(NewContext()); });
    return true;
}();

} // namespace

const std::vector<UsbioDeviceRow>& UsbioDeviceTable() { return kTable; }

// A linear search of kTable; the first row with both IDs wins.
const UsbioDeviceRow* g_QX_USBIO_DeviceInList(uint16_t vendorId, uint16_t productId) {
    for (const auto& r : kTable)
        if (r.vendorId == vendorId && r.productId == productId) return &r;
    QXLOG_DEBUG("g_QX_USBIO_DeviceInList(0x%04X, 0x%04X) device not found!", vendorId, productId);
    return nullptr;
}

std::shared_ptr<UsbioBus> LibusbBus() {
    // Created on the first call and shared by every caller for the rest of the process.
    static const std::shared_ptr<UsbioBus> bus = std::make_shared<Libusb>();
    return bus;
}

// ---------------------------------------------------------------- the port

CUsbioPort::CUsbioPort(std::shared_ptr<UsbioBus> bus, std::string description, std::string serialNumber)
    : m_Bus(std::move(bus)), m_Description(std::move(description)), m_Serial(std::move(serialNumber)) {}

// Built on open pipes, so the device already counts as known and the first reopen searches by its
// serial number.
CUsbioPort::CUsbioPort(std::unique_ptr<UsbioPipes> pipes, const UsbioDeviceRow& row, UsbioDeviceInfo info,
                       std::shared_ptr<UsbioBus> bus)
    : m_Bus(std::move(bus)), m_Pipes(std::move(pipes)), m_Row(row), m_Info(std::move(info)), m_bKnown(true) {
    m_Description = m_Info.product;
    m_Serial = m_Info.serialNumber;
}

CUsbioPort::~CUsbioPort() { Close(); }

std::string CUsbioPort::WantedSerial() const {
    // Example: a port asked for serial "" and description "X" that opened a device with serial
    // "123" later searches for "123"; if that device's serial was empty or "not available", the
    // requested serial stays in use.
    if (m_bKnown && !m_Info.serialNumber.empty() && m_Info.serialNumber != kNotAvailable) return m_Info.serialNumber;
    return m_Serial;
}

int CUsbioPort::Open(bool quiet) {
    // Any previous pipes close first, so a failed open leaves the port closed.
    Close();
    // A port built on pipes without a bus cannot reopen.
    if (!m_Bus) return qx::NOT_CONNECTED_ERROR;
    std::string description, serial;
    {
        std::lock_guard<std::mutex> lk(m_PipesMutex);
        serial = WantedSerial();
        // A device known by its serial number is found by it alone: another device of the
        // same description is another controller.
        if (!(m_bKnown && serial == m_Info.serialNumber && !serial.empty())) description = m_Description;
    }
    std::unique_ptr<UsbioPipes> pipes;
    UsbioDeviceRow row{};
    UsbioDeviceInfo info;
    // The bus is searched without the lock, so IsOpen, Info and Describe are not held up by a slow
    // search.
    const int rc = m_Bus->Open(description, serial, quiet, pipes, row, info);
    // On failure m_Info and m_bKnown stay as they were, so the next attempt still looks for the
    // same serial number.
    if (rc != 0) return rc;
    std::lock_guard<std::mutex> lk(m_PipesMutex);
    m_Pipes = std::move(pipes);
    m_Row = row;
    m_Info = std::move(info);
    m_bKnown = true;
    return 0;
}

void CUsbioPort::Close() {
    std::unique_ptr<UsbioPipes> pipes;
    {
        std::lock_guard<std::mutex> lk(m_PipesMutex);
        // Moving and closing the pipes under the lock waits for any Write, Read or DeviceAnswers
        // in progress; the pipes object is destroyed after the lock is released.
        pipes = std::move(m_Pipes);
        if (pipes) pipes->Close();
    }
}

int CUsbioPort::TranslateStatus(int status) {
    switch (status) {
    case LIBUSB_SUCCESS: return 0;
    case LIBUSB_ERROR_TIMEOUT: return qx::COM_TIMEOUT;
    case LIBUSB_ERROR_NO_DEVICE: return qx::NOT_CONNECTED_ERROR;
    case LIBUSB_ERROR_OVERFLOW: return qx::COM_BUFFER_OVERFLOW;
    case LIBUSB_ERROR_BUSY: return qx::COM_PORT_ALREADY_OPEN;
    // Any other libusb status becomes the generic COM_ERROR.
    default: return qx::COM_ERROR;
    }
}

bool CUsbioPort::IsOpen() {
    std::lock_guard<std::mutex> lk(m_PipesMutex);
    // Open means pipes are present, not that the device still answers; DeviceAnswers checks that.
    return m_Pipes != nullptr;
}

int CUsbioPort::Usable() { return IsOpen() ? 0 : qx::NOT_CONNECTED_ERROR; }

UsbioDeviceInfo CUsbioPort::Info() {
    std::lock_guard<std::mutex> lk(m_PipesMutex);
    return m_Info;
}

int CUsbioPort::Write(const unsigned char* data, int count, int timeoutMs) {
    // The lock is held for the whole write, so a Close waits until every chunk has gone or one
    // failed.
    std::lock_guard<std::mutex> lk(m_PipesMutex);
    if (!m_Pipes) return qx::NOT_CONNECTED_ERROR;
    const long long start = qx::platform::TickMs();
    // Example: maxPacketSize 64 and count 150 give transfers of 64, 64 and 22 bytes; a row without
    // a packet size falls back to 64.
    const int chunk = m_Row.maxPacketSize > 0 ? m_Row.maxPacketSize : 64;
    const int ms = timeoutMs < 0 ? 0 : timeoutMs;   // libusb's 0: no limit
    for (int idx = 0; idx < count;) {
        const int len = std::min(chunk, count - idx);
        int written = 0;
        const int rc = m_Pipes->WriteSync(data + idx, len, ms, &written);
        QXLOG_DEBUG("m_Writer.WriteSync(\"%.*s\", %d, %d)", len, reinterpret_cast<const char*>(data + idx), len, ms);
        // A failure stops the loop; the bytes of earlier chunks have already left.
        if (rc != 0 || written != len) {
            QXLOG_ERROR("QX_USBIO::SendString(): m_Writer.WriteSync(pDataToSend+idx, len) failed with error 0x%X",
                        static_cast<unsigned>(rc));
            // A short write without a status is a failed send: the rest never left.
            const int code = rc != 0 ? TranslateStatus(rc) : qx::SEND_ERROR;
            // A time-out while sending is reported as SEND_ERROR; other libusb codes go through
            // TranslateStatus.
            return code == qx::COM_TIMEOUT ? qx::SEND_ERROR : code;
        }
        idx += len;
    }
    QXLOG_DEBUG("QX_USBIO::SendString() returned after %lld msec", qx::platform::TickMs() - start);
    return 0;
}

int CUsbioPort::Read(int timeoutMs, const InputSink& sink) {
    unsigned char buffer[kReadSize];
    int received = 0;
    int rc;
    {
        std::lock_guard<std::mutex> lk(m_PipesMutex);
        if (!m_Pipes) return qx::NOT_CONNECTED_ERROR;
        QXLOG_DEBUG("QX_USBIO::ReadWithTimeout( ,%d) ticks %lld", timeoutMs, qx::platform::TickMs());
        // Example: timeoutMs 1000 or -1 waits 250 ms and 100 waits 100 ms; the lock is held only
        // for this one transfer.
        const int slice = timeoutMs < 0 || timeoutMs > kReadSliceMs ? kReadSliceMs : timeoutMs;
        rc = m_Pipes->ReadSync(buffer, sizeof buffer, slice, &received);
    }
    // A time-out may still have brought bytes: they count.
    if (received > 0) {
        // The sink is called outside the lock.
        sink(buffer, received);
        return 0;
    }
    if (rc != 0 && rc != LIBUSB_ERROR_TIMEOUT)
        QXLOG_ERROR("QX_USBIO::ReadWithTimeout() ReadSync with error 0x%X, iBytesRead=%d", static_cast<unsigned>(rc),
                    received);
    // A transfer that succeeded without bytes counts as a time-out, as does LIBUSB_ERROR_TIMEOUT
    // through TranslateStatus.
    return rc == 0 ? qx::COM_TIMEOUT : TranslateStatus(rc);
}

bool CUsbioPort::DeviceAnswers() {
    std::lock_guard<std::mutex> lk(m_PipesMutex);
    if (!m_Pipes) {
        QXLOG_DEBUG("QX_USBIO::IsConnected() IsOpen ()!=TRUE");
        return false;
    }
    // Taken under the lock, so it waits for any Read slice in progress.
    int rc = m_Pipes->GetStatus();
    if (rc == LIBUSB_ERROR_TIMEOUT) {
        QXLOG_DEBUG("QX_USBIO::IsConnected() GetStatus() failed with USBIO_ERR_TIMEOUT (%08X), try again",
                    static_cast<unsigned>(rc));
        rc = m_Pipes->GetStatus();
    }
    // Any other error, or a second time-out, counts as no answer.
    return rc == 0;
}

int CUsbioPort::Describe(char* buffer, int size) {
    char text[512];
    int n;
    {
        std::lock_guard<std::mutex> lk(m_PipesMutex);
        // Built under the lock from the info of the device opened last; snprintf cuts text past
        // 511 characters.
        n = std::snprintf(text, sizeof text, "USB - %s SN %s (USB driver, %04X:%04X)%s", m_Info.product.c_str(),
                          m_Info.serialNumber.c_str(), m_Info.vendorId, m_Info.productId,
                          m_Pipes ? "" : " - not connected");
    }
    // Example: a text of 40 characters needs size of at least 41; a null buffer or a size of 0 or
    // less also gives COM_BUFFER_OVERFLOW.
    if (buffer == nullptr || n < 0 || n >= size) return qx::COM_BUFFER_OVERFLOW;
    std::memcpy(buffer, text, static_cast<size_t>(n) + 1);
    return 0;
}

bool CUsbioPort::ReopenParameters(InterfaceParameterRecord& record) {
    // The record is reset first, so fields not set here keep their defaults; snprintf cuts
    // description and serial to the record's field sizes.
    record = InterfaceParameterRecord{};
    std::lock_guard<std::mutex> lk(m_PipesMutex);
    std::snprintf(record.typeName, sizeof record.typeName, "QX_USB");
    std::snprintf(record.usbDescription, sizeof record.usbDescription, "%s", m_Info.product.c_str());
    std::snprintf(record.usbSerialNumber, sizeof record.usbSerialNumber, "%s", m_Info.serialNumber.c_str());
    return true;
}
