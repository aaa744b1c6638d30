// Network discovery exports.
#include "api/ExportFrames.h"
#include "common/ErrorCodes.h"
#include "discovery/TCPIPControllerFinder.h"
#include "discovery/USBDevices.h"
#include "logging/QXLogger.h"

using namespace qx::api;
using QX::generic_i::CnTCPIPControllerFinder;

QX_EXPORT int QX_STDCALL QX_EnableTCPIPScan(int iMask) {
    return Guarded(-1, [&] {
        QXLOG_DEBUG("QX_EnableTCPIPScan(%d)", iMask);
        // The result of SetScanMask is returned unchanged; no controller is involved, so no
        // controller error can be set.
        return CnTCPIPControllerFinder::SetScanMask(iMask);
    });
}

QX_EXPORT int QX_STDCALL QX_EnumerateTCPIPDevices(char* szBuffer, int iBufferSize, const char* szFilter) {
    // Here 0 is handed to Guarded rather than -1, unlike the other discovery exports.
    return Guarded(0, [&] {
        QXLOG_DEBUG("QX_EnumerateTCPIPDevices(%d, \"%s\")", iBufferSize, szFilter ? szFilter : "NULL");
        return QX::generic_i::EnumerateTCPIPDevices(szBuffer, iBufferSize, szFilter);
    });
}

QX_EXPORT int QX_STDCALL QX_EnumerateUSB(char* szBuffer, int iBufferSize, const char* szFilter) {
    // For USB, the value handed to Guarded is COM_ERROR cast to int, and no log line is written.
    return Guarded(static_cast<int>(qx::COM_ERROR), [&] { return qx::usb::EnumerateUSB(szBuffer, iBufferSize, szFilter); });
}
