/*
 * Opens communication links of several kinds and enters each one that opens in the process-wide
 * interface collection. Each opener first checks its type against the availability switches: the
 * mask for most types, IsInterfaceTypeAvailable for TCP/IP. It then builds the link, opening a
 * separate port object first where one exists, and passes the result to Admit, which keeps the
 * link only when it reports no port error and is connected. Failures return null and, when pError
 * is given, store an error code there. OpenNew turns a stored parameter record into the matching
 * opener call, and ReadRecord fills such a record from raw bytes up to the groups its version
 * holds.
 */
#include "interfaces/InterfaceFactory.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/ErrorCodes.h"
#include "interfaces/DaisyChain.h"
#include "interfaces/FTDIUSB.h"
#include "interfaces/FtdiDevices.h"
#include "interfaces/IEEE488.h"
#include "interfaces/PCI_SPI.h"
#include "interfaces/PortLink.h"
#include "interfaces/TCP_IP.h"
#include "interfaces/USBIO.h"
#include "logging/QXLogger.h"

namespace {

// Takes a newly made link: entered in the collection when it opened, else destroyed.
std::shared_ptr<CInterface> Admit(CInterface* made, int* pError) {
    // Ownership is taken at once, so every failing return below destroys the half-made link when
    // iface leaves scope.
    std::shared_ptr<CInterface> iface(made);
    int error = iface->GetPortError();
    if (error != 0 || !iface->IsConnected()) {
        // A link that reports no error but is not connected still fails, with CONNECTION_FAILED as
        // its code.
        if (error == 0) error = qx::CONNECTION_FAILED;
        if (pError) *pError = error;
        return nullptr;
    }
    if (pError) *pError = 0;
    // The returned ID is not used here; the collection holds only a weak reference, so the
    // caller's pointer is what keeps the link alive.
    CInterfaceCollection::Instance().AddInterface(iface);
    return iface;
}

// The type's bit in the availability mask; the link itself tells whether its library loads.
bool Allowed(int typeCode, int* pError) {
    // Only the mask is consulted here, not the probes, so a type whose bit is set passes even if
    // its library would not load.
    if (GetInterfaceTypeMask() & typeCode) return true;
    if (pError) *pError = qx::COM_NOT_IMPLEMENTED;
    return false;
}

// A serial number as the enumeration lists it (zero-padded decimal, or the converter's own
// string) against one a caller gives: the same string, or the same decimal number.
bool SameSerialNumber(const FTDIDeviceInfo& device, const std::string& serial) {
    // A device with an empty serial number never matches, whatever the caller passes.
    if (device.serialNumber.empty()) return false;
    if (device.serialNumber == serial || device.serialString == serial) return true;
    auto number = [](const std::string& text) -> long long {
        // The 18-digit cap keeps stoll inside the long long range. Text holding any non-digit
        // yields -1, which can never equal a wanted value that passed the check below.
        if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) return -1;
        return std::stoll(text);
    };
    const long long wanted = number(serial);
    // For example, a listed "00001234" and a given "1234" differ as strings but both read as 1234,
    // so they match.
    return wanted >= 0 && number(device.serialNumber) == wanted;
}

} // namespace

InterfaceParameterRecord CInterfaceFactory::GpibRecord(int board, int device) {
    InterfaceParameterRecord record;
    // snprintf truncates to the field and terminates it; every other field keeps its default.
    std::snprintf(record.typeName, sizeof record.typeName, "%s", "IEEE488");
    record.gpibBoard = board;
    record.gpibDevice = device;
    return record;
}

InterfaceParameterRecord CInterfaceFactory::PciSpiRecord(int cardNumber) {
    InterfaceParameterRecord record;
    std::snprintf(record.typeName, sizeof record.typeName, "%s", "PCI_SPI");
    // The card number goes into the second pci element; the other elements keep their defaults.
    record.pci[1] = cardNumber;
    return record;
}

std::shared_ptr<CInterface> CInterfaceFactory::OpenNewGPIB(const InterfaceParameterRecord& record, int* pError) {
    if (!Allowed(IF_TYPE_GPIB, pError)) return nullptr;
    auto port = std::make_unique<CGpibPort>(CGpibPort::SettingsFromRecord(record));
    // The port is opened before it is wrapped; on failure its own code is returned and the
    // unique_ptr destroys it.
    if (int rc = port->Open(); rc != 0) {
        if (pError) *pError = rc;
        return nullptr;
    }
    return Admit(new C_NI_IEEE488(std::move(port)), pError);
}

std::shared_ptr<CInterface> CInterfaceFactory::OpenNewPCISPI(const InterfaceParameterRecord& record, int* pError) {
    if (!Allowed(IF_TYPE_PCI_SPI, pError)) return nullptr;
    auto port = std::make_unique<CPciSpiPort>(CPciSpiPort::SettingsFromRecord(record));
    if (int rc = port->Open(); rc != 0) {
        if (pError) *pError = rc;
        return nullptr;
    }
    auto* iface = new QX_PCI_SPI(std::move(port));
    // The timeout is applied only when positive, before admission, so a zero or negative value
    // leaves the link's default.
    if (record.timeoutMs > 0) iface->SetLongWait(record.timeoutMs);
    return Admit(iface, pError);
}

// flags tell CFTDIUSB how to read text, for example as a description or as a serial number.
std::shared_ptr<CInterface> CInterfaceFactory::OpenNewFTDIUSB(const char* text, int flags, const RS232Settings* settings, int* pError) {
    if (!Allowed(IF_TYPE_FTDIUSB, pError)) return nullptr;
    return Admit(new CFTDIUSB(text, flags, settings), pError);
}

std::shared_ptr<CInterface> CInterfaceFactory::OpenNewFTDIUSBByLookup(const char* description, const RS232Settings* settings,
                                                      int* pError) {
    if (!Allowed(IF_TYPE_FTDIUSB, pError)) return nullptr;
    return Admit(new CFTDIUSB(description, settings), pError);
}

std::shared_ptr<CInterface> CInterfaceFactory::OpenNewFTDIUSBByDescriptionSN(const char* description, const char* serialNumber,
                                                                           const RS232Settings* settings, int* pError) {
    // A null description or serial number is treated as empty. With no serial number the device is
    // opened by description, with no description by serial number, and only when both are given is
    // the device list searched.
    const std::string wanted = description ? description : "";
    const std::string serial = serialNumber ? serialNumber : "";
    if (serial.empty()) return OpenNewFTDIUSB(wanted.c_str(), CFTDIUSB::OPEN_BY_DESCRIPTION, settings, pError);
    if (wanted.empty()) return OpenNewFTDIUSB(serial.c_str(), CFTDIUSB::OPEN_BY_SERIAL_NUMBER, settings, pError);
    if (!Allowed(IF_TYPE_FTDIUSB, pError)) return nullptr;
    // Look-alike controllers share their description: the serial number picks one, and must
    // belong to a device with that description.
    std::vector<FTDIDeviceInfo> devices;
    const int n = FtdiDevices::List(nullptr, 0, &devices, nullptr, nullptr, 0, -1);
    if (n < 0) {
        // A negative count from the enumeration is passed through as the error code.
        if (pError) *pError = n;
        return nullptr;
    }
    // The first listed match is taken and opened by its listed serial number, not the caller's
    // text. So a given "1234" opens the device listed as "00001234".
    for (const FTDIDeviceInfo& d : devices)
        if (d.description == wanted && SameSerialNumber(d, serial))
            return OpenNewFTDIUSB(d.serialNumber.c_str(), CFTDIUSB::OPEN_BY_SERIAL_NUMBER, settings, pError);
    QXLOG_ERROR("CInterfaceFactory::OpenNewFTDIUSBByDescriptionSN() no device \"%s\" with serial number \"%s\"",
                wanted.c_str(), serial.c_str());
    // No listed device with both the description and the serial number gives NOT_CONNECTED_ERROR.
    if (pError) *pError = qx::NOT_CONNECTED_ERROR;
    return nullptr;
}

std::shared_ptr<CInterface> CInterfaceFactory::OpenNewUSBIO(const char* description, const char* serialNumber, int* pError) {
    if (!Allowed(IF_TYPE_USBIO, pError)) return nullptr;
    return Admit(new QX_USBIO(description, serialNumber), pError);
}

std::shared_ptr<CInterface> CInterfaceFactory::OpenNewDaisyChainDevice(const std::shared_ptr<CInterface>& link, int deviceNumber,
                                                                       int* pError) {
    if (!link) {
        if (pError) *pError = qx::NOT_CONNECTED_ERROR;
        return nullptr;
    }
    if (link->IsDaisyChainDevice()) {   // a device of a chain carries no chain of its own
        if (pError) *pError = qx::COM_NOT_IMPLEMENTED;
        return nullptr;
    }
    if (deviceNumber < 1 || deviceNumber > 254) {   // 0 is the host, 255 every device
        if (pError) *pError = qx::QX_INVALID_ARGUMENT;
        return nullptr;
    }
    // The parent link is switched to daisy-chain mode before the device is built, and it stays
    // switched if Admit then rejects the device.
    link->SetDaisyChainMode(true);
    return Admit(new CDaisyChainDevice(link, deviceNumber), pError);
}

std::shared_ptr<CInterface> CInterfaceFactory::OpenNewTCPIP(const char* host, int port, int connectTimeoutMs, int* pError) {
    // IsInterfaceTypeAvailable reports TCP/IP as available whenever its mask bit is set; no probe
    // runs for it.
    if (!IsInterfaceTypeAvailable(IF_TYPE_TCPIP)) {
        if (pError) *pError = qx::COM_NOT_IMPLEMENTED;
        return nullptr;
    }
    // Only a negative time-out is replaced by the default; zero is passed on as given.
    return Admit(new CTCP_IP(host, port, connectTimeoutMs < 0 ? IF_DEFAULT_TIMEOUT_MS : connectTimeoutMs), pError);
}

// Wraps a port made by the caller. A null port gives COM_ERROR, and no availability check is made
// for typeCode.
std::shared_ptr<CInterface> CInterfaceFactory::OpenOnPort(std::unique_ptr<LinkPort> port, int typeCode, const char* name,
                                                      int* pError) {
    if (!port) {
        if (pError) *pError = qx::COM_ERROR;
        return nullptr;
    }
    if (int rc = port->Open(); rc != 0) {
        if (pError) *pError = rc;
        return nullptr;
    }
    return Admit(new CPortLink(std::move(port), typeCode, name), pError);
}

std::shared_ptr<CInterface> CInterfaceFactory::OpenNewTCPIPByDescription(const char* description, int* pError) {
    if (!IsInterfaceTypeAvailable(IF_TYPE_TCPIP)) {
        if (pError) *pError = qx::COM_NOT_IMPLEMENTED;
        return nullptr;
    }
    return Admit(new CTCP_IP(description), pError);
}

std::shared_ptr<CInterface> CInterfaceFactory::OpenNewRS232(const RS232Settings& settings, bool clearControllerError, int* pError) {
    if ((GetInterfaceTypeMask() & IF_TYPE_RS232) == 0) {   // the mask only: a device path need not be enumerated
        if (pError) *pError = qx::COM_NOT_IMPLEMENTED;
        return nullptr;
    }
    C_RS232* iface;
    // The threaded flag selects C_RS232SyncCom, otherwise C_RS232NoThread; either must be
    // initialised before Admit reads its error and connected state.
    if (settings.threaded) {
        QXLOG_DEBUG("C_RS232::CreateNewCRS232() starting synchronous communication");
        iface = new C_RS232SyncCom();
    } else {
        QXLOG_DEBUG("C_RS232::CreateNewCRS232()");
        iface = new C_RS232NoThread();
    }
    iface->Init(settings, clearControllerError);
    return Admit(iface, pError);
}

// Uses XONXOFF handshake and default values for every other setting, and does not clear a
// controller error.
std::shared_ptr<CInterface> CInterfaceFactory::OpenNewRS232(int port, int baudRate, int* pError) {
    QXLOG_DEBUG("C_RS232::CreateNewCRS232(%d, %d)", port, baudRate);
    RS232Settings settings;
    settings.port = port;
    settings.baudRate = baudRate;
    settings.handshake = "XONXOFF";
    return OpenNewRS232(settings, false, pError);
}

// A version field that does not start with "VER" counts as version 1.
int CInterfaceFactory::RecordVersion(const InterfaceParameterRecord& record) {
    if (std::strncmp(record.version, "VER", 3) != 0) return 1;
    // The buffer is one byte longer than the digits copied into it and starts zeroed, so atoi
    // always finds a terminator. "VER6" gives 6; non-numeric digits give 0.
    char digits[sizeof record.version - 2] = {};
    std::memcpy(digits, record.version + 3, sizeof record.version - 3);   // may lack its NUL
    return std::atoi(digits);
}

bool CInterfaceFactory::ReadRecord(const void* data, size_t size, InterfaceParameterRecord& record) {
    using R = InterfaceParameterRecord;
    // Where the groups of each version end.
    static const size_t ends[] = {
        0,
        offsetof(R, timeoutMs) + sizeof(R::timeoutMs),             // 1: RS-232, GPIB, type, time-out
        offsetof(R, usbHandshake) + sizeof(R::usbHandshake),       // 2: USB
        offsetof(R, tcpValue) + sizeof(R::tcpValue),               // 3: TCP/IP
        offsetof(R, dcDeviceNumber) + sizeof(R::dcDeviceNumber),   // 4: daisy-chain link
        offsetof(R, text5b) + sizeof(R::text5b),                   // 5
        sizeof(R),                                                 // 6: PCI card
    };
    // The record is reset first, so after a failure it is all defaults, and after success every
    // field past the version's groups keeps its default.
    record = InterfaceParameterRecord();
    // At least the version field must be present before the version can be read.
    if (data == nullptr || size < sizeof record.version) return false;
    InterfaceParameterRecord header;
    std::memcpy(header.version, data, sizeof header.version);
    int version = RecordVersion(header);
    // A version of 0 or less, for example "VER" followed by non-digits, is rejected.
    if (version < 1) return false;
    // Newer versions are read as version 6, so only the groups known here are copied.
    if (version > 6) version = 6;
    // The buffer must cover every group of its version. For example, a version 3 record needs
    // bytes up to the end of tcpValue, and any bytes after that are ignored.
    if (size < ends[version]) return false;
    std::memcpy(static_cast<void*>(&record), data, ends[version]);
    return true;
}

std::shared_ptr<CInterface> CInterfaceFactory::OpenNew(const InterfaceParameterRecord& record, int* pError) {
    const int version = RecordVersion(record);
    // The name is copied into a buffer one byte longer and zero-filled, so the comparisons below
    // work even when the name fills its field.
    char typeName[sizeof record.typeName + 1] = {};
    std::memcpy(typeName, record.typeName, sizeof record.typeName);
    QXLOG_DEBUG("CInterfaceFactory::OpenNew() record version %d, type \"%s\"", version, typeName);
    if (std::strcmp(typeName, "TCPIP") == 0) {
        if (version < 3) {   // the TCP/IP group came with version 3
            if (pError) *pError = qx::COM_ERROR;
            return nullptr;
        }
        char host[sizeof record.tcpHost + 1] = {};
        std::memcpy(host, record.tcpHost, sizeof record.tcpHost);
        std::shared_ptr<CInterface> iface = OpenNewTCPIP(host, record.tcpPort, -1, pError);
        // The record's timeout is applied only after the link has opened, and only when positive.
        if (iface != nullptr && record.timeoutMs > 0) iface->SetLongWait(record.timeoutMs);
        return iface;
    }
    if (std::strcmp(typeName, "RS232") == 0) {
        RS232Settings settings;
        settings.port = record.rsPort;
        settings.baudRate = record.rsBaudRate;
        settings.parity = record.rsParity;
        settings.dataBits = record.rsDataBits;
        settings.stopBits = record.rsStopBits;
        char handshake[sizeof record.rsHandshake + 1] = {};
        std::memcpy(handshake, record.rsHandshake, sizeof record.rsHandshake);
        settings.handshake = handshake;
        if (version >= 5) {   // a link opened by device path keeps it here
            char device[sizeof record.text5a + 1] = {};
            std::memcpy(device, record.text5a, sizeof record.text5a);
            settings.device = device;
        }
        std::shared_ptr<CInterface> iface = OpenNewRS232(settings, false, pError);
        if (iface != nullptr && record.timeoutMs > 0) iface->SetLongWait(record.timeoutMs);
        return iface;
    }
    if (std::strcmp(typeName, "IEEE488") == 0) return OpenNewGPIB(record, pError);
    if (std::strcmp(typeName, "FTDIUSB") == 0) {
        if (version < 2) {   // the USB group came with version 2
            if (pError) *pError = qx::COM_ERROR;
            return nullptr;
        }
        char text[sizeof record.usbDescription + 1] = {};
        std::memcpy(text, record.usbDescription, sizeof record.usbDescription);
        char handshake[sizeof record.usbHandshake + 1] = {};
        std::memcpy(handshake, record.usbHandshake, sizeof record.usbHandshake);
        RS232Settings settings;
        settings.baudRate = record.usbBaudRate;
        settings.parity = record.usbParity;
        settings.dataBits = record.usbDataBits;
        settings.stopBits = record.usbStopBits;
        settings.handshake = handshake;
        // usbFlag is passed as the flags that tell the link how to read text.
        std::shared_ptr<CInterface> iface = OpenNewFTDIUSB(text, record.usbFlag, &settings, pError);
        if (iface != nullptr && record.timeoutMs > 0) iface->SetLongWait(record.timeoutMs);
        return iface;
    }
    if (std::strcmp(typeName, "PCI_SPI") == 0) {
        if (version < 6) {   // the PCI group came with version 6
            if (pError) *pError = qx::COM_ERROR;
            return nullptr;
        }
        return OpenNewPCISPI(record, pError);
    }
    // Any other type name, including an empty one, gives COM_NOT_IMPLEMENTED.
    if (pError) *pError = qx::COM_NOT_IMPLEMENTED;
    return nullptr;
}
