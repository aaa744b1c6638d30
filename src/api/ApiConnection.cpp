// Connection, registry and setting exports.
#include <algorithm>
#include <cstring>
#include <string>

#include "api/ExportFrames.h"
#include "interfaces/InterfaceFactory.h"
#include "logging/QXLogger.h"
#include "platform/Thread.h"

using namespace qx::api;

namespace {

// Every export in this file uses this single registry instance.
CQxGKel2Collection& Registry() { return CQxGKel2Collection::Instance(); }

// Hands an interface the factory has opened to the registry; the registry's result becomes the
// value the connect export returns.
int AddOpenedInterface(std::shared_ptr<CInterface> iface) { return Registry().ConnectOnInterface(std::move(iface)); }

// Keeps the debug log lines from passing a null pointer to "%s".
const char* OrNull(const char* s) { return s ? s : "NULL"; }

// The blocking USB connect: a background attempt, waited for.
int ConnectUSB(const char* name, const char* description, int baudRate) {
    // A null description becomes an empty string. The error pointer RunConnect supplies is not
    // used here, and QX_ConnectUSB passes -1 as the baud rate.
    return RunConnect(name, [&](int*) { return Registry().ConnectUSBAndWait(description ? description : "", baudRate); });
}

} // namespace

QX_EXPORT int QX_STDCALL QX_ConnectTCPIP(const char* szHostname, int iPort) {
    return Guarded(-1, [&] {
        QXLOG_DEBUG("QX_ConnectTCPIP(\"%s\", %d)", OrNull(szHostname), iPort);
        return RunConnect("QX_ConnectTCPIP", [&](int* error) {
            // The connect timeout comes from the registry, so QX_SetConnectTimeout, or
            // QX_SetTimeout with an unknown ID, changes it for the connections opened after that
            // call.
            return AddOpenedInterface(CInterfaceFactory::OpenNewTCPIP(szHostname, iPort, Registry().GetConnectTimeout(), error));
        });
    });
}

QX_EXPORT int QX_STDCALL QX_ConnectTCPIPByDescription(const char* szDescription) {
    return Guarded(-1, [&] {
        QXLOG_DEBUG("QX_ConnectTCPIPByDescription(\"%s\")", OrNull(szDescription));
        return RunConnect("QX_ConnectTCPIPByDescription", [&](int* error) {
            return AddOpenedInterface(CInterfaceFactory::OpenNewTCPIPByDescription(szDescription, error));
        });
    });
}

QX_EXPORT int QX_STDCALL QX_ConnectRS232(int iComPort, int iBaudRate) {
    return Guarded(-1, [&] {
        QXLOG_DEBUG("QX_ConnectRS232(%d, %d)", iComPort, iBaudRate);
        return RunConnect("QX_ConnectRS232",
                          [&](int*) { return Registry().ConnectRS232AndWait(iComPort, std::string(), iBaudRate); });
    });
}

QX_EXPORT int QX_STDCALL QX_ConnectRS232ByDevName(const char* szDevice, int iBaudRate) {
    return Guarded(-1, [&] {
        QXLOG_DEBUG("QX_ConnectRS232ByDevName(\"%s\", %d)", OrNull(szDevice), iBaudRate);
        return RunConnect("QX_ConnectRS232ByDevName", [&](int* error) {
            // A null or empty device name fails with COM_NO_DEVICE and -1 before the registry is
            // asked.
            if (!szDevice || !*szDevice) {
                *error = qx::COM_NO_DEVICE;
                return -1;
            }
            return Registry().ConnectRS232AndWait(0, szDevice, iBaudRate);
        });
    });
}

QX_EXPORT int QX_STDCALL QX_TryConnectRS232(int iComPort, int iBaudRate) {
    return Guarded(-1, [&] {
        QXLOG_DEBUG("QX_TryConnectRS232(%d, %d)", iComPort, iBaudRate);
        // Unlike the Connect exports, this one does not go through RunConnect; the registry's
        // result is returned directly.
        return Registry().TryConnectRS232(iComPort, std::string(), iBaudRate, 0);
    });
}

QX_EXPORT int QX_STDCALL QX_ConnectUSB(const char* szDescription) {
    return Guarded(-1, [&] { return ConnectUSB("QX_ConnectUSB", szDescription, -1); });
}

QX_EXPORT int QX_STDCALL QX_ConnectUSBWithBaudRate(const char* szDescription, int iBaudRate) {
    return Guarded(-1, [&] {
        QXLOG_DEBUG("QX_ConnectUSBWithBaudRate(\"%s\", %d)", OrNull(szDescription), iBaudRate);
        return ConnectUSB("QX_ConnectUSBWithBaudRate", szDescription, iBaudRate);
    });
}

namespace {

int TryConnectUSB(const char* description, int baudRate) {
    return Registry().TryConnectUSB(description ? description : "", baudRate);
}

} // namespace

QX_EXPORT int QX_STDCALL QX_TryConnectUSB(const char* szDescription) {
    return Guarded(-1, [&] {
        QXLOG_DEBUG("QX_TryConnectUSB(\"%s\")", OrNull(szDescription));
        return TryConnectUSB(szDescription, -1);
    });
}

QX_EXPORT int QX_STDCALL QX_TryConnectUSBWithBaudRate(const char* szDescription, int iBaudRate) {
    return Guarded(-1, [&] {
        QXLOG_DEBUG("QX_TryConnectUSBWithBaudRate(\"%s\", %d)", OrNull(szDescription), iBaudRate);
        return TryConnectUSB(szDescription, iBaudRate);
    });
}

QX_EXPORT BOOL QX_STDCALL QX_IsConnecting(int iThreadID, BOOL* pbConnecting) {
    return Guarded(FALSE, [&] { return Registry().IsConnecting(iThreadID, pbConnecting) ? TRUE : FALSE; });
}

QX_EXPORT int QX_STDCALL QX_GetControllerID(int iThreadID) {
    return Guarded(-1, [&] { return Registry().GetControllerID(iThreadID); });
}

QX_EXPORT int QX_STDCALL QX_GetLastConnectError(char* szBuffer, int iBufferSize) {
    return Guarded(-1, [&] {
        const qx::ConnectFailure failure = qx::LastConnectFailure();
        if (szBuffer != nullptr && iBufferSize > 0) {
            // At most iBufferSize - 1 bytes are copied and a NUL always follows them; for example,
            // a 30-character text into a 10-byte buffer gives 9 characters. The code is returned
            // even when no buffer is given, so a caller can ask for the code alone.
            const size_t n = std::min(failure.text.size(), static_cast<size_t>(iBufferSize - 1));
            std::memcpy(szBuffer, failure.text.data(), n);
            szBuffer[n] = '\0';
        }
        return failure.code;
    });
}

QX_EXPORT BOOL QX_STDCALL QX_CancelConnect(int iThreadID) {
    return Guarded(FALSE, [&] { return Registry().CancelConnect(iThreadID) ? TRUE : FALSE; });
}

// The argument is the COM number; the port opens with the settings of a fresh parameter record
// (57600 baud, no parity, 8 data bits, one stop bit, no handshake).
QX_EXPORT int QX_STDCALL QX_ConnectRS232details(int iDetails) {
    return Guarded(-1, [&] {
        QXLOG_DEBUG("QX_ConnectRS232details(%d)", iDetails);
        return RunConnect("QX_ConnectRS232details", [&](int* error) {
            // The other fields of the record keep their default values.
            InterfaceParameterRecord record;
            record.rsPort = iDetails;
            return AddOpenedInterface(CInterfaceFactory::OpenNew(record, error));
        });
    });
}

QX_EXPORT int QX_STDCALL QX_ConnectNIgpib(int iBoard, int iDevice) {
    return Guarded(-1, [&] {
        QXLOG_DEBUG("QX_ConnectNIgpib(%d, %d)", iBoard, iDevice);
        return RunConnect("QX_ConnectNIgpib", [&](int* error) {
            return AddOpenedInterface(CInterfaceFactory::OpenNewGPIB(CInterfaceFactory::GpibRecord(iBoard, iDevice), error));
        });
    });
}

QX_EXPORT int QX_STDCALL QX_ConnectPCI_SPI(int iCardNumber) {
    return Guarded(-1, [&] {
        QXLOG_DEBUG("QX_ConnectPCI_SPI(%d)", iCardNumber);
        return RunConnect("QX_ConnectPCI_SPI", [&](int* error) {
            return AddOpenedInterface(CInterfaceFactory::OpenNewPCISPI(CInterfaceFactory::PciSpiRecord(iCardNumber), error));
        });
    });
}

QX_EXPORT int QX_STDCALL QX_InterfaceSetupDlg(const char* szRegKeyName) {
    return Guarded(-1, [&] {
        // A null or empty name falls back to the default key name. The export only logs start and
        // end tick counts and always returns -1.
        const char* name = (szRegKeyName && *szRegKeyName) ? szRegKeyName : "QX\\QX_KEL_DLL";
        QXLOG_DEBUG("QX_S_InterfaceSetupDlg(\"%s\") - start %lld", name, qx::platform::TickMs());
        QXLOG_DEBUG("QX_S_InterfaceSetupDlg(\"%s\") - end %lld (0)", name, qx::platform::TickMs());
        return -1;
    });
}

QX_EXPORT BOOL QX_STDCALL QX_IsConnected(int ID) {
    return Guarded(FALSE, [&] {
        std::shared_ptr<CQxGKel2Controller> c = Registry().GetController(ID);
        // An unknown ID gives FALSE, the same answer as a known controller that is not connected.
        BOOL connected = (c && c->IsConnected()) ? TRUE : FALSE;
        QXLOG_DEBUG("QX_IsConnected(%d) - return %s", ID, connected ? "TRUE" : "FALSE");
        return connected;
    });
}

QX_EXPORT void QX_STDCALL QX_CloseConnection(int ID) {
    GuardedVoid([&] { Registry().CloseConnection(ID); });
}

QX_EXPORT BOOL QX_STDCALL QX_CancelPendingCalls(int ID) {
    return Guarded(FALSE, [&] {
        // No controller lock: the calls to end hold it.
        std::shared_ptr<CQxGKel2Controller> c = Registry().GetController(ID);
        // The shared_ptr c keeps the controller, and with it this raw interface pointer, alive
        // until the cancel call returns.
        CInterface* link = c ? c->Interface() : nullptr;
        QXLOG_DEBUG("QX_CancelPendingCalls(%d)%s", ID, link ? "" : " - unknown ID");
        if (!link) return FALSE;
        link->CancelPendingReads();
        return TRUE;
    });
}

QX_EXPORT int QX_STDCALL QX_SetTimeout(int ID, int iTimeoutMs) {
    return Guarded(0, [&] {
        std::shared_ptr<CQxGKel2Controller> c = Registry().GetController(ID);
        // With an unknown ID, the call sets the timeout for new connections instead and returns 0.
        if (!c) {
            Registry().SetConnectTimeout(iTimeoutMs);
            return 0;
        }
        return c->SetTimeout(iTimeoutMs);
    });
}

QX_EXPORT void QX_STDCALL QX_SetConnectTimeout(int iTimeoutMs) {
    GuardedVoid([&] { Registry().SetConnectTimeout(iTimeoutMs); });
}

QX_EXPORT void QX_STDCALL QX_EnableBaudRateScan(BOOL bEnable) {
    // Only exactly 1 counts as true; any other nonzero BOOL disables the scan. The same comparison
    // is used in QX_EnableReconnect.
    GuardedVoid([&] { Registry().SetBaudRateScan(bEnable == 1); });
}

QX_EXPORT BOOL QX_STDCALL QX_EnableReconnect(int ID, BOOL bEnable) {
    return Guarded(FALSE, [&] {
        std::shared_ptr<CQxGKel2Controller> c = Registry().GetController(ID);
        return (c && c->EnableReconnect(bEnable == 1)) ? TRUE : FALSE;
    });
}

QX_EXPORT int QX_STDCALL QX_SetNrTimeoutsBeforeClose(int ID, int iNrOfTimeouts) {
    return Guarded(0, [&] {
        std::shared_ptr<CQxGKel2Controller> c = Registry().GetController(ID);
        // An unknown ID returns 0.
        return c ? c->SetNrTimeoutsBeforeClose(iNrOfTimeouts) : 0;
    });
}

QX_EXPORT BOOL QX_STDCALL QX_GetInterfaceDescription(int ID, char* szBuffer, int iBufferSize) {
    return WithController(ID, [&](CQxGKel2Controller& c) { return c.GetInterfaceDescription(szBuffer, iBufferSize); });
}

QX_EXPORT BOOL QX_STDCALL QX_GetSupportedControllers(char* szBuffer, int iBufferSize) {
    return Guarded(FALSE, [&] {
        if (!szBuffer || iBufferSize < 1) return FALSE;
        static const char* const kFamilies[] = {
            "K-101", "K-102", "K-103", "K-104", "K-105", "K-106", "K-107", "K-108", "K-109",
            "K-201", "K-202", "K-203", "K-204", "K-205", "K-206", "K-207", "K-208", "K-209",
            "K-210", "K-211", "K-212", "K-213", "K-214", "K-215", "K-216", "K-217", "K-218B0203", "K-219",
            "KEL2 Hexapod", "K501", "K000"};
        std::string list;
        for (size_t i = 0; i < std::size(kFamilies); ++i) {
            list += kFamilies[i];
            // Entries are joined the way a multi-line answer is sent: " \n" after every family
            // except the last, which ends with "\n".
            list += (i + 1 < std::size(kFamilies)) ? " \n" : "\n";
        }
        // Copies at most iBufferSize - 1 bytes and always terminates the text. The export returns
        // TRUE only when the whole list fitted; with a 1-byte buffer, for example, it writes only
        // the NUL and returns FALSE.
        size_t n = std::min(list.size(), static_cast<size_t>(iBufferSize - 1));
        std::memcpy(szBuffer, list.data(), n);
        szBuffer[n] = '\0';
        return n == list.size() ? TRUE : FALSE;
    });
}
