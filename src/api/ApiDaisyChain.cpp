// Daisy-chain exports: open a chain (and learn which devices answer), connect its devices as
// controllers, close it.
#include "api/ExportFrames.h"
#include "interfaces/DaisyChain.h"
#include "logging/QXLogger.h"

using namespace qx::api;

namespace {

CQxGKel2Collection& Registry() { return CQxGKel2Collection::Instance(); }

} // namespace

QX_EXPORT int QX_STDCALL QX_OpenTCPIPDaisyChain(const char* szHostname, int iPort, int* piNumberOfDevices,
                                               char* szDeviceList, int iBufferSize) {
    // -1 is the value handed to Guarded for this export, the same one the other open calls and the
    // device connect use, so all of them report trouble through one number.
    return Guarded(-1, [&] {
        // A null host name is logged as "NULL" so the %s format never receives a null pointer; the
        // port is logged as given.
        QXLOG_DEBUG("QX_OpenTCPIPDaisyChain(szHostname=\"%s\", port=%d, ...)", szHostname ? szHostname : "NULL", iPort);
        // RunConnect is given the export's name for its own use, and the callback ignores its int*
        // argument. The device count, device list and buffer size are passed straight to the
        // collection, which fills them, so any check on those pointers or on the size happens
        // there.
        return RunConnect("QX_OpenTCPIPDaisyChain", [&](int*) { return Registry().CreateTCPIPDaisyChain(szHostname, iPort, piNumberOfDevices, szDeviceList, iBufferSize); });
    });
}

QX_EXPORT int QX_STDCALL QX_OpenRS232DaisyChain(int iPortNumber, int iBaudRate, int* piNumberOfDevices,
                                               char* szDeviceList, int iBufferSize) {
    return Guarded(-1, [&] {
        QXLOG_DEBUG("QX_OpenRS232DaisyChain(iPortNumber=%d, iBaudRate=%d, ...)", iPortNumber, iBaudRate);
        return RunConnect("QX_OpenRS232DaisyChain", [&](int*) { return Registry().CreateRS232DaisyChain(iPortNumber, iBaudRate, piNumberOfDevices, szDeviceList, iBufferSize); });
    });
}

QX_EXPORT int QX_STDCALL QX_OpenUSBDaisyChain(const char* szDescription, int* piNumberOfDevices, char* szDeviceList,
                                             int iBufferSize) {
    return Guarded(-1, [&] {
        // As with the host name, a null description is logged as "NULL" rather than passed to %s.
        QXLOG_DEBUG("QX_OpenUSBDaisyChain(\"%s\", ...)", szDescription ? szDescription : "NULL");
        return RunConnect("QX_OpenUSBDaisyChain", [&](int*) { return Registry().CreateUSBDaisyChain(szDescription, piNumberOfDevices, szDeviceList, iBufferSize); });
    });
}

QX_EXPORT int QX_STDCALL QX_ConnectDaisyChainDevice(int iPortId, int iDeviceNumber) {
    return Guarded(-1, [&] {
        QXLOG_DEBUG("QX_ConnectDaisyChainDevice(iPortId=%d, iDeviceNumber=%d)", iPortId, iDeviceNumber);
        // Connecting one device on an open chain goes through the same RunConnect path as opening
        // the chain, so it reports its result in the same way.
        return RunConnect("QX_ConnectDaisyChainDevice", [&](int*) { return Registry().ConnectDaisyChainDevice(iPortId, iDeviceNumber); });
    });
}

QX_EXPORT void QX_STDCALL QX_CloseDaisyChain(int iPortId) {
    // Closing has no result to return, so GuardedVoid is used and the caller gets no sign of
    // success or failure.
    GuardedVoid([&] {
        QXLOG_DEBUG("QX_CloseDaisyChain(iPortId=%d)", iPortId);
        Registry().CloseDaisyChain(iPortId);
    });
}

QX_EXPORT int QX_STDCALL QX_SetDaisyChainScanMaxDeviceID(int iMaxID) {
    // Unlike the other exports here, this one writes no log line and calls a free function rather
    // than going through the collection.
    return Guarded(-1, [&] { return SetDaisyChainScanMaxDeviceID(iMaxID); });
}
