/*
 * Maps integer interface IDs to the collection's interfaces as a flat function API. Each operation
 * looks its ID up in CInterfaceCollection, runs one call on the interface and returns that call's
 * code, or -4 when the ID is unknown. Each connect function builds an interface through
 * CInterfaceFactory and hands it to Connected, which registers it by ID so the returned number
 * stays usable until the collection drops it. Every entry point logs its call with its arguments
 * before acting, and strings pass through Text so a null pointer logs as empty text. The
 * USB-serial converter connects all take their line settings from ConverterSettings and differ
 * only in baud rate.
 */
#include "interfaces/FlatInterface.h"

#include "common/ErrorCodes.h"
#include "interfaces/FTDIUSB.h"
#include "interfaces/InterfaceFactory.h"
#include "interfaces/UsbioDevices.h"
#include "logging/QXLogger.h"

namespace {

// Looks the ID up and runs op on the interface; -4 when there is none.
template <typename Op>
int WithInterface(int id, Op op) {
    // The local shared_ptr keeps the interface alive for the whole of op, even if its ID is
    // removed from the collection meanwhile.
    std::shared_ptr<CInterface> iface = CInterfaceCollection::Instance().Lookup(id);
    if (iface == nullptr) return qx::NOT_CONNECTED_ERROR;
    // op's result is passed back unchanged, so a found ID gives the interface call's own code or
    // value, which may itself be negative.
    return op(*iface);
}

// The ID is the caller's only handle: the collection keeps the link until Delete.
int Connected(const std::shared_ptr<CInterface>& iface, const char* function) {
    // A null iface from a failed open gives -1; for a non-null one the ID is read after KeepByID
    // has stored it.
    CInterfaceCollection::Instance().KeepByID(iface);
    int id = iface ? iface->GetID() : -1;
    QXLOG_INFO("LIBRARY: %s() returned %d", function, id);
    return id;
}

// What a controller behind a USB-serial converter speaks.
RS232Settings ConverterSettings(int baudRate) {
    // Only the baud rate and handshake are set here; data bits, parity and stop bits keep
    // RS232Settings' defaults. "NONE" matches none of the names CFtdiPort::Configure looks for, so
    // flow control ends up off.
    RS232Settings settings;
    settings.baudRate = baudRate;
    settings.handshake = "NONE";
    return settings;
}

// Printing a null pointer with %s is undefined behaviour, so every logged string goes through here
// first.
const char* Text(const char* s) { return s ? s : ""; }

} // namespace

int readDevice(int id, const char* command, char* buffer, int size) {
    QXLOG_INFO("LIBRARY: readDevice(%d, \"%s\", %d)", id, Text(command), size);
    return WithInterface(id, [&](CInterface& i) { return i.SendStringReadLine(command, buffer, size); });
}

int IFwriteDevice(int id, const char* text) {
    QXLOG_INFO("LIBRARY: IFwriteDevice(%d, \"%s\")", id, Text(text));
    return WithInterface(id, [&](CInterface& i) { return i.SendStringCode(text); });
}

int IFwriteDevice(int id, const unsigned char* data, int count) {
    QXLOG_INFO("LIBRARY: IFwriteDevice(%d, %d bytes)", id, count);
    return WithInterface(id, [&](CInterface& i) { return i.SendBinDataCode(data, count); });
}

int IFgetDescription(int id, char* buffer, int size) {
    QXLOG_INFO("LIBRARY: IFgetDescription(%d, %d)", id, size);
    return WithInterface(id, [&](CInterface& i) { return i.GetDescription(buffer, size); });
}

int IFclearComm(int id) {
    QXLOG_INFO("LIBRARY: IFclearComm(%d)", id);
    // ClearBuffers reports only success or failure; on false the port's own error code is fetched,
    // so 0 means cleared and a negative value tells why.
    return WithInterface(id, [](CInterface& i) { return i.ClearBuffers(nullptr) ? 0 : i.GetPortError(); });
}

int IFgetNrBytesInBinaryFIFO(int id) {
    QXLOG_INFO("LIBRARY: IFgetNrBytesInBinaryFIFO(%d)", id);
    return WithInterface(id, [](CInterface& i) { return i.getNrBytesInBinaryFIFO(true); });
}

int IFgetNrLines(int id) {
    QXLOG_INFO("LIBRARY: IFgetNrLines(%d)", id);
    return WithInterface(id, [](CInterface& i) { return i.getNrMessagesInFIFO(true); });
}

int IFsetTimeout(int id, int milliseconds) {
    QXLOG_INFO("LIBRARY: IFsetTimeout(%d, %d)", id, milliseconds);
    return WithInterface(id, [&](CInterface& i) {
        // SetLongWait has no result, so a found ID always gives 0; the value is not range-checked
        // here.
        i.SetLongWait(milliseconds);
        return 0;
    });
}

int IFgetTimeout(int id) {
    QXLOG_INFO("LIBRARY: IFgetTimeout(%d)", id);
    return WithInterface(id, [](CInterface& i) { return i.GetLongWait(); });
}

int IFregisterWindowMessage(int id, void* window, unsigned message, unsigned wParam, unsigned lParam) {
    QXLOG_INFO("LIBRARY: IFregisterWindowMessage(%d, %u, %u, %u)", id, message, wParam, lParam);
    return WithInterface(id, [&](CInterface& i) { return i.RegisterWindowMessage(window, message, wParam, lParam); });
}

int IFunregisterWindowMessage(int id) {
    QXLOG_INFO("LIBRARY: IFunregisterWindowMessage(%d)", id);
    return WithInterface(id, [](CInterface& i) { return i.UnregisterWindowMessage(); });
}

int IFregisterEvent(int id, const char* name) {
    QXLOG_INFO("LIBRARY: IFregisterEvent(%d, \"%s\")", id, Text(name));
    return WithInterface(id, [&](CInterface& i) { return i.RegisterEvent(name); });
}

int IFunregisterEvent(int id) {
    QXLOG_INFO("LIBRARY: IFunregisterEvent(%d)", id);
    return WithInterface(id, [](CInterface& i) { return i.UnregisterEvent(); });
}

int IFregisterCallBack(int id, InterfaceCallback callback, int userValue) {
    QXLOG_INFO("LIBRARY: IFregisterCallBack(%d, %d)", id, userValue);
    return WithInterface(id, [&](CInterface& i) { return i.RegisterCallback(callback, userValue); });
}

int IFunregisterCallBack(int id) {
    QXLOG_INFO("LIBRARY: IFunregisterCallBack(%d)", id);
    return WithInterface(id, [](CInterface& i) { return i.UnregisterCallback(); });
}

int IFenableNotification(int id, bool enable, int binaryThreshold) {
    QXLOG_INFO("LIBRARY: IFenableNotification(%d, %d, %d)", id, enable ? 1 : 0, binaryThreshold);
    return WithInterface(id, [&](CInterface& i) { return i.EnableNotification(enable, binaryThreshold); });
}

int IFisNotificationEnabled(int id) {
    QXLOG_INFO("LIBRARY: IFisNotificationEnabled(%d)", id);
    // The bool becomes 1 or 0 to fit the int return, which also carries -4 for an unknown ID.
    return WithInterface(id, [](CInterface& i) { return i.IsNotificationEnabled() ? 1 : 0; });
}

int IFsendEchoedBinData(int id, const unsigned char* data, int length, int flags) {
    QXLOG_INFO("LIBRARY: IFsendEchoedBinData(%d, %d, %d)", id, length, flags);
    return WithInterface(id, [&](CInterface& i) {
        // As in IFclearComm, a false result is replaced by the port's error code.
        return i.SendEchoedBinData(data, length, flags) ? 0 : i.GetPortError();
    });
}

int connect_tcp_ip(const char* host, int port, int* pError) {
    QXLOG_INFO("LIBRARY: connect_tcp_ip(\"%s\", %d)", Text(host), port);
    return Connected(CInterfaceFactory::OpenNewTCPIP(host, port, -1, pError), "connect_tcp_ip");
}

int connect_rs232(int port, int baudRate, int* pError) {
    QXLOG_INFO("LIBRARY: connect_rs232(%d, %d)", port, baudRate);
    return Connected(CInterfaceFactory::OpenNewRS232(port, baudRate, pError), "connect_rs232");
}

int IFconnectTCPIPByDescription(const char* description, int* pError) {
    QXLOG_INFO("LIBRARY: IFconnectTCPIPByDescription(\"%s\")", Text(description));
    return Connected(CInterfaceFactory::OpenNewTCPIPByDescription(description, pError), "IFconnectTCPIPByDescription");
}

int connect_ni_gpib(int board, int device, int* pError) {
    QXLOG_INFO("LIBRARY: connect_ni_gpib(%d, %d)", board, device);
    return Connected(CInterfaceFactory::OpenNewGPIB(CInterfaceFactory::GpibRecord(board, device), pError),
                     "connect_ni_gpib");
}

int connect_str(const InterfaceParameterRecord* record, int* pError) {
    QXLOG_INFO("LIBRARY: connect_str()");
    // A null record cannot be handed to the factory: the error is set here, and Connected(nullptr)
    // still logs the call and returns -1.
    if (record == nullptr) {
        if (pError) *pError = qx::COM_ERROR;
        return Connected(nullptr, "connect_str");
    }
    return Connected(CInterfaceFactory::OpenNew(*record, pError), "connect_str");
}

int IFconnectRS_FTDIUSBbySerNumber(const char* serialNumber, int baudRate, int* pError) {
    QXLOG_INFO("LIBRARY: IFconnectRS_FTDIUSBbySerNumber(\"%s\", %d)", Text(serialNumber), baudRate);
    // The settings object lives only until this function returns, which covers the factory call it
    // is passed to by address.
    const RS232Settings settings = ConverterSettings(baudRate);
    return Connected(CInterfaceFactory::OpenNewFTDIUSB(serialNumber, CFTDIUSB::OPEN_BY_SERIAL_NUMBER, &settings, pError),
                     "IFconnectRS_FTDIUSBbySerNumber");
}

int IFconnectRS_FTDIUSBbyDescription(const char* description, int baudRate, int* pError) {
    QXLOG_INFO("LIBRARY: IFconnectRS_FTDIUSBbyDescription(\"%s\", %d)", Text(description), baudRate);
    const RS232Settings settings = ConverterSettings(baudRate);
    return Connected(CInterfaceFactory::OpenNewFTDIUSB(description, CFTDIUSB::OPEN_BY_DESCRIPTION, &settings, pError),
                     "IFconnectRS_FTDIUSBbyDescription");
}

int IFconnectRS_FTDIUSBbyDescriptionSN(const char* description, const char* serialNumber, int baudRate, int* pError) {
    QXLOG_INFO("LIBRARY: IFconnectRS_FTDIUSBbyDescriptionSN(\"%s\", \"%s\", %d)", Text(description), Text(serialNumber),
               baudRate);
    const RS232Settings settings = ConverterSettings(baudRate);
    return Connected(CInterfaceFactory::OpenNewFTDIUSBByDescriptionSN(description, serialNumber, &settings, pError),
                     "IFconnectRS_FTDIUSBbyDescriptionSN");
}

int IFconnectDaisyChainDevice(int linkId, int deviceNumber, int* pError) {
    QXLOG_INFO("LIBRARY: IFconnectDaisyChainDevice(%d, %d)", linkId, deviceNumber);
    // The daisy-chain link is looked up here; an unknown linkId hands the factory a null pointer
    // instead of returning -4 directly.
    return Connected(CInterfaceFactory::OpenNewDaisyChainDevice(CInterfaceCollection::Instance().Lookup(linkId),
                                                                deviceNumber, pError),
                     "IFconnectDaisyChainDevice");
}

int IFconnectUSBIODescription(const char* description, int* pError) {
    QXLOG_INFO("LIBRARY: IFconnectUSBIODescription(\"%s\")", Text(description));
    return Connected(CInterfaceFactory::OpenNewUSBIO(description, nullptr, pError), "IFconnectUSBIODescription");
}

int IFenumerateUSBIODevices(char* buffer, int size, const char* filter) {
    QXLOG_INFO("LIBRARY: IFenumerateUSBIODevices(%d, \"%s\")", size, Text(filter));
    // No ID is involved: the enumeration's result, a count or a negative code, goes back as it
    // comes.
    return UsbioDevices::Enumerate(buffer, size, filter);
}
