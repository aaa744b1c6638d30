/*
 * Finds and opens USB-attached controllers. Some have their own USB interface; others sit behind a
 * serial converter, reached through the D2XX library or through the kernel's serial driver.
 * CurrentConverterPath picks the converter route, and the kernel route matches listed ttys by
 * serial number or description. EnumerateUSB builds the device list handed to callers.
 * CreateUSBInterface turns a list entry, description or serial number into an open link: the model
 * named in the description picks a plan, which either opens the device's own interface or probes
 * the converter rate by rate until "*IDN?" is answered. Each failure is recorded with
 * RecordConnectFailure.
 */
#include "discovery/USBDevices.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "common/ConnectFailure.h"
#include "common/ErrorCodes.h"
#include "interfaces/Exchange.h"
#include "interfaces/FTDIUSB.h"
#include "interfaces/FtdiDevices.h"
#include "interfaces/InterfaceFactory.h"
#include "interfaces/RS232.h"
#include "interfaces/UsbioDevices.h"
#include "interfaces/UsbList.h"
#include "logging/QXLogger.h"
#include "platform/SerialDevices.h"

namespace qx::usb {

namespace {

constexpr uint16_t kConverterVendorId = 0x0403;

// A tty counts as a converter when the ftdi_sio driver serves it, or when its USB vendor ID equals
// kConverterVendorId and it reports a product name.
bool IsConverter(const qx::platform::SerialDeviceInfo& d) {
    return d.driver == "ftdi_sio" || (d.usbVendorId == kConverterVendorId && !d.usbProduct.empty());
}

// A model named in a description: the name, then no further digit.
bool NamesModel(const std::string& description, const char* model) {
    const size_t n = std::strlen(model);
    // Every occurrence is checked, not only the first. With model "K-204", "K-2040 K-204B" fails
    // at the first match (a digit follows) and succeeds at the second (a letter follows).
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
    // Rows are checked top to bottom and the first model found decides, so a description naming
    // models from two rows gets the earlier row's plan.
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
    // SetLongWait returns the old wait, which is restored after the probe, so the link keeps its
    // former timeout.
    const int previous = iface.SetLongWait(timeoutMs);
    char line[IF_MAX_NUMBER_OF_BYTES];
    // Clearing first keeps bytes left from an earlier open or rate from counting as an answer.
    iface.ClearBuffers(nullptr);
    // Only a zero return with a non-empty first line counts as an answer; the result of "ERR?" is
    // ignored.
    const bool answered = qx::link::AskFirstLine(iface, "*IDN?", line, 201) == 0 && line[0] != '\0';
    if (answered) qx::link::AskFirstLine(iface, "ERR?", line, sizeof line);
    iface.SetLongWait(previous);
    return answered;
}

void Discard(const std::shared_ptr<CInterface>& iface) {
    if (!iface) return;
    // The probe link is closed with observer notification switched off, as BeginTry does for a
    // cancelled try.
    iface->SetNotifyObserversOnClose(false);
    iface->CloseInterface();
}

// The converter through the kernel's driver, at one rate; null with *error when it cannot open.
std::shared_ptr<CInterface> OpenKernelConverter(const std::string& text, int rate, bool threaded, int* error) {
    std::optional<KernelSerialDevice> dev = FindKernelSerialDevice(text);
    if (!dev) {
        QXLOG_DEBUG("CreateUSBInterface() no USB serial device \"%s\" known to udev", text.c_str());
        *error = qx::NOT_CONNECTED_ERROR;
        // CreateUSBInterface later compares codes, finds NOT_CONNECTED_ERROR already recorded and
        // keeps this more specific text.
        qx::RecordConnectFailure(qx::NOT_CONNECTED_ERROR, "no USB controller \"" + text + "\" is attached");
        return nullptr;
    }
    RS232Settings settings;
    settings.device = dev->devnode;
    settings.baudRate = rate;
    settings.handshake = "NONE";
    settings.origin = "USB - " + dev->description + " SN " + dev->serialNumber + " (kernel driver " + dev->driver + ")";
    settings.threaded = threaded;
    // A reconnect finds the converter again under whatever tty it comes back as.
    settings.locate = [link = dev->stableLink, serial = dev->serialString] {
        return LocateKernelSerialDevice(link, serial);
    };
    if (!dev->stableLink.empty())
        QXLOG_DEBUG("CreateUSBInterface() %s is %s", dev->devnode.c_str(), dev->stableLink.c_str());
    return CInterfaceFactory::OpenNewRS232(settings, false, error);
}

// The converter through the D2XX library at one rate: by description, else by serial number.
std::shared_ptr<CInterface> OpenD2xxConverter(const std::string& description, const std::string& serial, int rate, int* error) {
    RS232Settings settings;
    settings.baudRate = rate;
    settings.handshake = "NONE";
    std::shared_ptr<CInterface> iface =
        CInterfaceFactory::OpenNewFTDIUSB(description.c_str(), CFTDIUSB::OPEN_BY_DESCRIPTION, &settings, error);
    // A serial is retried only when it is non-empty and all decimal digits: "12345" is retried by
    // serial number after the description fails, "A1B2" is not. *error keeps the last open's code.
    const bool decimal = !serial.empty() && serial.find_first_not_of("0123456789") == std::string::npos;
    if (!iface && decimal)
        iface = CInterfaceFactory::OpenNewFTDIUSB(serial.c_str(), CFTDIUSB::OPEN_BY_SERIAL_NUMBER, &settings, error);
    return iface;
}

// The description of the device a text names as serial number (else the text itself).
std::string DescriptionOf(const std::string& text) {
    std::vector<UsbioDeviceInfo> own;
    // Devices with their own interface are asked first, then the active converter route. Unmatched
    // text comes back unchanged, so PlanFor reads the model from the text itself.
    if (UsbioDevices::List(own))
        for (const auto& d : own)
            if (d.serialNumber == text) return d.product;
    switch (CurrentConverterPath()) {
    case ConverterPath::D2xx: {
        std::vector<FTDIDeviceInfo> list;
        if (FtdiDevices::List(nullptr, 0, &list, nullptr, nullptr, 0, -1) > 0)
            for (const auto& d : list)
                if (d.serialNumber == text || d.serialString == text) return d.description;
        break;
    }
    case ConverterPath::KernelDriver:
        if (auto d = FindKernelSerialDevice(text)) return d->description;
        break;
    default: break;
    }
    return text;
}

// The link that names the device itself (by-id: its serial number), else the one that names
// its USB port (by-path).
std::string StableLink(const std::vector<std::string>& links) {
    // The outer loop runs over the directories, so a by-id link wins wherever it appears in the
    // list udev gives.
    for (const char* dir : {"/dev/serial/by-id/", "/dev/serial/by-path/"})
        for (const auto& l : links)
            if (l.rfind(dir, 0) == 0) return l;
    return {};
}

} // namespace

std::string LocateKernelSerialDevice(const std::string& stableLink, const std::string& serialString) {
    if (auto devices = ListKernelSerialDevices()) {
        // The device that carries the link now, if it has the serial string (a by-path link
        // names a USB port, where another converter may be plugged in now)...
        if (!stableLink.empty())
            for (const auto& d : *devices)
                if (d.stableLink == stableLink && (serialString.empty() || d.serialString == serialString))
                    return d.devnode;
        // ...else the one of the serial string, on whatever port.
        if (!serialString.empty())
            for (const auto& d : *devices)
                if (d.serialString == serialString) return d.devnode;
        // The list was available but matched nothing: the result is empty even if the link still
        // exists on disk.
        return {};
    }
    // udev cannot be asked: the link on disk, where it leads (by-id names the converter itself).
    if (stableLink.rfind("/dev/serial/by-id/", 0) == 0) {
        // realpath allocates its result with malloc, hence std::free; a dangling link gives null
        // and an empty result.
        if (char* real = ::realpath(stableLink.c_str(), nullptr)) {
            std::string path = real;
            std::free(real);
            return path;
        }
    }
    return {};
}

std::optional<std::vector<KernelSerialDevice>> ListKernelSerialDevices() {
    auto ttys = qx::platform::EnumerateSerialDevices();
    // nullopt means enumeration itself failed, unlike an empty list (no converters);
    // CurrentConverterPath uses this to choose between the kernel route and none.
    if (!ttys) return std::nullopt;
    std::vector<KernelSerialDevice> result;
    for (const auto& d : *ttys) {
        if (!IsConverter(d)) continue;
        // The serial number is listed as the D2XX enumeration lists it.
        CUniqueSerNumber number(d.usbSerial.substr(0, CUniqueSerNumber::kTextLength).c_str());
        result.push_back({d.devnode, d.usbProduct, number.IsValid() ? number.Decimal() : d.usbSerial, d.usbSerial,
                          d.driver, StableLink(d.devlinks)});
    }
    return result;
}

bool SplitListEntry(const std::string& text, std::string& description, std::string& serialNumber) {
    // The last " SN " splits: "Box SN 2 SN 77" gives "Box SN 2" and "77". Without a marker the
    // outputs stay untouched; CreateUSBInterface relies on this, having filled both with the text.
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
    const std::string& wanted = entry ? serial : text;
    // Serial matches take precedence over description matches across all devices. Entries without
    // a serial number are skipped in this pass, and plain text is compared with both serial forms.
    for (const auto& d : *devices)
        if (!d.serialNumber.empty() && (d.serialNumber == wanted || d.serialString == wanted)) return d;
    for (const auto& d : *devices)
        if (!d.description.empty() && d.description == (entry ? description : text)) return d;
    return std::nullopt;
}

ConverterPath CurrentConverterPath() {
    // A library that is installed but will not load is reported as BrokenD2xx rather than falling
    // back to the kernel route.
    if (FtdiDevices::LoadDriverLibrary()) return ConverterPath::D2xx;
    if (FtdiDevices::DriverLibraryInstalled()) return ConverterPath::BrokenD2xx;
    return qx::platform::EnumerateSerialDevices() ? ConverterPath::KernelDriver : ConverterPath::None;
}

int EnumerateUSB(char* buffer, int size, const char* filter) {
    QXLOG_DEBUG("QX_EnumerateUSB(..., szFilter = \"%s\")", filter ? filter : "NULL");
    // Checked before any enumeration, so bad arguments never reach the listing code.
    if (buffer == nullptr || size <= 0) return qx::COM_BUFFER_OVERFLOW;
    const std::string wanted = filter ? filter : "";
    // 1. The converter devices, into a list of at most size bytes.
    UsbList converters;
    bool anyPath = true;
    switch (CurrentConverterPath()) {
    case ConverterPath::D2xx: {
        std::vector<char> text(static_cast<size_t>(size));
        // Writes into a scratch buffer of the caller's size; negative results are returned
        // unchanged.
        const int n = FtdiDevices::Enumerate(text.data(), size, filter);
        if (n < 0) return n;
        converters.text = text.data();
        converters.count = n;
        break;
    }
    case ConverterPath::BrokenD2xx:
        QXLOG_ERROR("QX_EnumerateUSB() the D2XX library cannot be used");
        return kUsbUnusable;
    case ConverterPath::KernelDriver:
        if (auto devices = ListKernelSerialDevices()) {
            for (const auto& d : *devices)
                if (wanted.empty() || d.description.find(wanted) != std::string::npos)
                    converters.Add(d.description, d.serialNumber);
        }
        // The text needs one byte more for its NUL: size 10 with a 10-character list overflows.
        if (converters.text.size() >= static_cast<size_t>(size)) return qx::COM_BUFFER_OVERFLOW;
        break;
    case ConverterPath::None: anyPath = false; break;
    }
    // 2. The devices with their own USB interface. Without libusb there are none of them.
    std::vector<char> own(static_cast<size_t>(size));
    int nOwn = UsbioDevices::Enumerate(own.data(), size, filter);
    // COM_ERROR counts as no own devices, and becomes kUsbUnusable only when no converter route
    // exists either.
    if (nOwn == qx::COM_ERROR) {
        nOwn = 0;
        own[0] = '\0';
        if (!anyPath) {
            QXLOG_ERROR("QX_EnumerateUSB() no way to list USB devices on this machine");
            return kUsbUnusable;
        }
    }
    if (nOwn < 0) return nOwn;
    return JoinUsbLists(converters.text, converters.count, own.data(), nOwn, buffer, size);
}

int JoinUsbLists(const std::string& converters, int nConverters, const std::string& own, int nOwn, char* buffer,
                 int size) {
    // Both kinds: a blank before the line feed that ends the last converter line.
    std::string joined = converters;
    // The separator goes in only when both lists have entries: "A SN 1\n" and "B\n" become "A SN 1
    // \nB\n".
    if (nConverters > 0 && nOwn > 0) {
        if (!joined.empty() && joined.back() == '\n') joined.pop_back();
        joined += " \n";
    }
    joined += own;
    // Into the caller's buffer, its NUL included.
    if (buffer == nullptr || size <= 0 || joined.size() >= static_cast<size_t>(size)) return qx::COM_BUFFER_OVERFLOW;
    std::memcpy(buffer, joined.c_str(), joined.size() + 1);
    return nConverters + nOwn;
}

ConnectPlan PlanFor(const std::string& description) {
    for (const ModelRow& row : ModelTable())
        for (const char* model : row.models)
            if (NamesModel(description, model)) return row.plan;
    // No model named: the device's own interface is not used and the converter is probed at these
    // five rates.
    return {false, true, {9600, 19200, 38400, 57600, 115200}};
}

std::shared_ptr<CInterface> CreateUSBInterface(const std::string& text, int baudRate, int connectTimeoutMs, bool baudRateScan,
                               bool threaded, const std::function<bool()>& cancelled) {
    std::string description = text, serial = text;
    const bool entry = SplitListEntry(text, description, serial);
    // The model is named in the device's description, also when the caller gave its serial number.
    ConnectPlan plan = PlanFor(entry ? description : DescriptionOf(text));
    if (plan.usbio || plan.usbioIfPresent) {
        bool present = false;
        std::vector<UsbioDeviceInfo> own;
        if (UsbioDevices::List(own))
            for (const auto& d : own) present |= d.product == description || d.serialNumber == serial;
        // Once this branch is taken, a failed open returns null with no fallback to the converter
        // route.
        if (plan.usbio || present) {
            if (cancelled()) return nullptr;
            int error = 0;
            std::shared_ptr<CInterface> iface = CInterfaceFactory::OpenNewUSBIO(description.c_str(), serial.c_str(), &error);
            if (!iface) {
                QXLOG_ERROR("CreateUSBInterface(\"%s\") USB device cannot be opened: %d", text.c_str(), error);
                qx::RecordConnectFailure(error, "USB controller \"" + text + "\" cannot be opened: " + qx::ErrorText(error));
                return nullptr;
            }
            iface->TrimEndOfMsg(true);
            return iface;
        }
    }
    const ConverterPath path = CurrentConverterPath();
    // Both BrokenD2xx and None end here.
    if (path != ConverterPath::KernelDriver && path != ConverterPath::D2xx) {
        QXLOG_ERROR("CreateUSBInterface(\"%s\") no way to reach USB serial devices", text.c_str());
        qx::RecordConnectFailure(qx::COM_LIBRARY_NOT_LOADED, "USB controller \"" + text +
                                                                 "\": neither the kernel's USB serial driver nor the D2XX library can reach it");
        return nullptr;
    }
    std::vector<int> rates;
    // The given rate goes first, then the plan's rates without it: 38400 with the default plan
    // gives 38400, 9600, 19200, 57600, 115200; a negative rate gives the plan's order.
    if (baudRate >= 0) rates.push_back(baudRate);
    for (int r : plan.rates)
        if (r != baudRate) rates.push_back(r);
    // At most one second per probe: a 7000 ms timeout probes for 1000 ms, 500 ms for 500 ms, and 0
    // or -1 for 1000 ms.
    const int probeMs = connectTimeoutMs > 0 ? std::min(connectTimeoutMs, 1000) : 1000;
    std::string silentAt;   // the rates at which the device opened and said nothing
    for (int rate : rates) {
        if (cancelled()) return nullptr;
        int error = 0;
        std::shared_ptr<CInterface> iface = path == ConverterPath::D2xx ? OpenD2xxConverter(description, serial, rate, &error)
                                                        : OpenKernelConverter(text, rate, threaded, &error);
        if (!iface) {
            // The open's own record says more where it has one (a serial device's open does).
            if (qx::LastConnectFailure().code != error)
                qx::RecordConnectFailure(error, "USB controller \"" + text + "\" cannot be opened: " + qx::ErrorText(error));
            // With the scan off, an open failure ends the search; with it on, the next rate is
            // opened.
            if (!baudRateScan) return nullptr;
            continue;
        }
        iface->TrimEndOfMsg(true);
        if (Answers(*iface, probeMs)) {
            QXLOG_DEBUG("CreateUSBInterface(\"%s\") answered at %d baud", text.c_str(), rate);
            return iface;
        }
        Discard(iface);
        silentAt += (silentAt.empty() ? "" : ", ") + std::to_string(rate);
    }
    // A timeout is recorded only when some rate opened and stayed silent; otherwise the last open
    // failure remains the recorded reason.
    if (!silentAt.empty())
        qx::RecordConnectFailure(qx::COM_TIMEOUT, "USB controller \"" + text + "\" did not answer at " + silentAt + " baud");
    return nullptr;
}

} // namespace qx::usb
