// Network discovery exports.
#include "api/ExportFrames.h"
#include "common/ErrorCodes.h"
#include "discovery/TCPIPControllerFinder.h"
#include "discovery/USBDevices.h"
#include "logging/QXLogger.h"

using QX::generic_i::CnTCPIPControllerFinder;

QX_EXPORT int QX_STDCALL QX_EnableTCPIPScan(int iMask) {
    QXLOG_DEBUG("QX_EnableTCPIPScan(%d)", iMask);
    return CnTCPIPControllerFinder::SetScanMask(iMask);
}

QX_EXPORT int QX_STDCALL QX_EnumerateTCPIPDevices(char* szBuffer, int iBufferSize, const char* szFilter) {
    QXLOG_DEBUG("QX_EnumerateTCPIPDevices(%d, \"%s\")", iBufferSize, szFilter ? szFilter : "NULL");
    try {
        return QX::generic_i::EnumerateTCPIPDevices(szBuffer, iBufferSize, szFilter);
    } catch (...) {
        return 0;
    }
}

QX_EXPORT int QX_STDCALL QX_EnumerateUSB(char* szBuffer, int iBufferSize, const char* szFilter) {
    try {
        return qx::usb::EnumerateUSB(szBuffer, iBufferSize, szFilter);
    } catch (...) {
        return qx::COM_ERROR;
    }
}
