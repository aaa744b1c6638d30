#include "discovery/USBDevices.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "common/ErrorCodes.h"
#include "interfaces/InterfaceFactory.h"
#include "interfaces/RS232.h"
#include "interfaces/USBIO.h"
#include "interfaces/UsbList.h"
#include "logging/QXLogger.h"
#include "platform/SerialDevices.h"

namespace qx::usb {

namespace {

constexpr uint16_t kConverterVendorId = 0x0403;

bool IsConverter(const qx::platform::SerialDeviceInfo& d) {
    return d.driver == "ftdi_sio" || (d.usbVendorId == kConverterVendorId && !d.usbProduct.empty());
}

// A model named in a description: the name, then no further digit.
bool NamesModel(const std::string& description, const char* model) {
    const size_t n = std::strlen(model);
    for (size_t at = description.find(model); at != std::string::npos; at = description.find(model, at + 1)) {
        const size_t end = at + n;
        if (end >= description.size() || !std::isdigit(static_cast<unsigned char>(description[end]))) return true;
    }
    return false;
}

struct ModelRow {
    std::vector<const char*> models;
    ConnectPlan plan;
};

const std::vector<ModelRow>& ModelTable() {
    static const std::vector<ModelRow> table = {
        {{"K-204", "K-206", "K-209", "K-213", "K-211", "K211", "K-501"}, {true, false, {}}},
        {{"K-216"}, {false, true, {115200}}},
        {{"K-212", "K-102", "K-104", "K-108", "K-103", "K-203"}, {false, false, {9600, 19200, 38400, 115200}}},
        {{"K-101", "K-502"}, {false, false, {115200, 230400, 460800, 57600, 38400, 19200, 9600}}},
        {{"K-219"}, {false, false, {115200}}},
    };
    return table;
}

// The probe of an open converter link: "*IDN?" answered, then "ERR?" to clear what earlier
// traffic left.
bool Answers(CInterface& iface, int timeoutMs) {
    const int previous = iface.SetLongWait(timeoutMs);
    char line[IF_MAX_NUMBER_OF_BYTES];
    iface.ClearBuffers(nullptr);
    int rc = iface.SendStringReadLine("*IDN?", line, 201);
    for (int i = 0; rc == qx::COM_MULTILINE_RESPONSE && i < 100; ++i) rc = iface.readLine(line, sizeof line);
    const bool answered = rc == 0 && line[0] != '\0';
    if (answered) {
        rc = iface.SendStringReadLine("ERR?", line, sizeof line);
        for (int i = 0; rc == qx::COM_MULTILINE_RESPONSE && i < 100; ++i) rc = iface.readLine(line, sizeof line);
    }
    iface.SetLongWait(previous);
    return answered;
}

void Discard(CInterface* iface) {
    if (!iface) return;
    iface->SetNotifyObserversOnClose(false);
    iface->CloseInterface();
    delete iface;
}

// The converter through the kernel's driver, at one rate; null with *error when it cannot open.
CInterface* OpenKernelConverter(const std::string& text, int rate, bool threaded, int* error) {
    std::optional<KernelSerialDevice> dev = FindKernelSerialDevice(text);
    if (!dev) {
        QXLOG_DEBUG("CreateUSBInterface() no USB serial device \"%s\" known to udev", text.c_str());
        *error = qx::NOT_CONNECTED_ERROR;
        return nullptr;
    }
    RS232Settings settings;
    settings.device = dev->devnode;
    settings.baudRate = rate;
    settings.handshake = "NONE";
    settings.origin = "USB - " + dev->description + " SN " + dev->serialNumber + " (kernel driver " + dev->driver + ")";
    const bool previous = C_RS232::UseThreadedCommunication(threaded);
    CInterface* iface = CInterfaceFactory::OpenNewRS232(settings, false, error);
    C_RS232::UseThreadedCommunication(previous);
    return iface;
}

} // namespace

std::optional<std::vector<KernelSerialDevice>> ListKernelSerialDevices() {
    auto ttys = qx::platform::EnumerateSerialDevices();
    if (!ttys) return std::nullopt;
    std::vector<KernelSerialDevice> result;
    for (const auto& d : *ttys) {
        if (!IsConverter(d)) continue;
        result.push_back({d.devnode, d.usbProduct, d.usbSerial, d.driver});
    }
    return result;
}

bool SplitListEntry(const std::string& text, std::string& description, std::string& serialNumber) {
    const size_t at = text.rfind(" SN ");
    if (at == std::string::npos) return false;
    description = text.substr(0, at);
    serialNumber = text.substr(at + 4);
    return true;
}

std::optional<KernelSerialDevice> FindKernelSerialDevice(const std::string& text) {
    if (text.empty()) return std::nullopt;
    auto devices = ListKernelSerialDevices();
    if (!devices) return std::nullopt;
    std::string description, serial;
    const bool entry = SplitListEntry(text, description, serial);
    for (const auto& d : *devices)
        if (!d.serialNumber.empty() && d.serialNumber == (entry ? serial : text)) return d;
    for (const auto& d : *devices)
        if (!d.description.empty() && d.description == (entry ? description : text)) return d;
    return std::nullopt;
}

ConverterPath CurrentConverterPath() {
    return qx::platform::EnumerateSerialDevices() ? ConverterPath::KernelDriver : ConverterPath::Unusable;
}

int EnumerateUSB(char* buffer, int size, const char* filter) {
    QXLOG_DEBUG("QX_EnumerateUSB(..., szFilter = \"%s\")", filter ? filter : "NULL");
    if (buffer == nullptr || size <= 0) return qx::COM_BUFFER_OVERFLOW;
    const std::string wanted = filter ? filter : "";
    auto matches = [&](const std::string& description) {
        return wanted.empty() || description.find(wanted) != std::string::npos;
    };
    // 1. The converter devices.
    UsbList converters;
    bool anyPath = false;
    switch (CurrentConverterPath()) {
    case ConverterPath::D2xx:
    case ConverterPath::Unusable: break;
    case ConverterPath::KernelDriver:
        if (auto devices = ListKernelSerialDevices()) {
            anyPath = true;
            for (const auto& d : *devices)
                if (matches(d.description)) converters.Add(d.description, d.serialNumber);
        }
        break;
    }
    if (converters.text.size() >= static_cast<size_t>(size)) return qx::COM_BUFFER_OVERFLOW;
    // 2. The devices with their own USB interface. Without libusb there are none of them.
    std::vector<UsbioDeviceInfo> own;
    UsbList usbio;
    if (QX_USBIO::ListDevices(own)) {
        anyPath = true;
        for (const auto& d : own)
            if (matches(d.product)) usbio.Add(d.product, d.serialNumber);
    }
    if (!anyPath) {
        QXLOG_ERROR("QX_EnumerateUSB() no way to list USB devices on this machine");
        return kUsbUnusable;
    }
    if (usbio.text.size() >= static_cast<size_t>(size)) return qx::COM_BUFFER_OVERFLOW;
    // 3. Both lists: " \n" between the two kinds.
    UsbList joined = converters;
    if (converters.count > 0 && usbio.count > 0) {
        joined.text += " \n" + usbio.text;
    } else if (usbio.count > 0) {
        joined.text = usbio.text;
    }
    joined.count = converters.count + usbio.count;
    // 4. Into the caller's buffer.
    return joined.CopyTo(buffer, size);
}

ConnectPlan PlanFor(const std::string& description) {
    for (const ModelRow& row : ModelTable())
        for (const char* model : row.models)
            if (NamesModel(description, model)) return row.plan;
    return {false, true, {9600, 19200, 38400, 57600, 115200}};
}

CInterface* CreateUSBInterface(const std::string& text, int baudRate, int connectTimeoutMs, bool baudRateScan,
                               bool threaded, const std::function<bool()>& cancelled) {
    std::string description = text, serial = text;
    SplitListEntry(text, description, serial);
    ConnectPlan plan = PlanFor(description);
    if (plan.usbio || plan.usbioIfPresent) {
        bool present = false;
        std::vector<UsbioDeviceInfo> own;
        if (QX_USBIO::ListDevices(own))
            for (const auto& d : own) present |= d.product == description || d.serialNumber == serial;
        if (plan.usbio || present) {
            if (cancelled()) return nullptr;
            auto* iface = new QX_USBIO(description.c_str(), serial.c_str());
            if (iface->GetPortError() != 0) {
                QXLOG_ERROR("CreateUSBInterface(\"%s\") USB device cannot be opened: %d", text.c_str(),
                            iface->GetPortError());
                delete iface;
                return nullptr;
            }
            CInterfaceCollection::Instance().AddInterface(iface);
            iface->TrimEndOfMsg(true);
            return iface;
        }
    }
    if (CurrentConverterPath() != ConverterPath::KernelDriver) {
        QXLOG_ERROR("CreateUSBInterface(\"%s\") no way to reach USB serial devices", text.c_str());
        return nullptr;
    }
    std::vector<int> rates;
    if (baudRate >= 0) rates.push_back(baudRate);
    for (int r : plan.rates)
        if (r != baudRate) rates.push_back(r);
    const int probeMs = connectTimeoutMs > 0 ? std::min(connectTimeoutMs, 1000) : 1000;
    for (int rate : rates) {
        if (cancelled()) return nullptr;
        int error = 0;
        CInterface* iface = OpenKernelConverter(text, rate, threaded, &error);
        if (!iface) {
            if (!baudRateScan) return nullptr;
            continue;
        }
        iface->TrimEndOfMsg(true);
        if (Answers(*iface, probeMs)) {
            QXLOG_DEBUG("CreateUSBInterface(\"%s\") answered at %d baud", text.c_str(), rate);
            return iface;
        }
        Discard(iface);
    }
    return nullptr;
}

} // namespace qx::usb
