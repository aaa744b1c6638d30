// The D2XX driver library's C interface as the USB link uses it: the FT_* functions, their
// flags and the Linux form of the event the driver signals. Written here from the calls the
// link makes; the library is loaded at run time (never linked).
#pragma once
#include <pthread.h>

#include <cstdint>

extern "C" {

using FT_HANDLE = void*;
using FT_STATUS = uint32_t;   // the driver's ULONG/DWORD are 32 bits on Linux
using FT_DWORD = uint32_t;

// What FT_SetEventNotification takes on Linux: the driver signals the condition under the mutex.
struct FT_EVENT_HANDLE {
    pthread_cond_t eCondVar;
    pthread_mutex_t eMutex;
    int iVar;
};

using FT_Write_t = FT_STATUS (*)(FT_HANDLE, void* buffer, FT_DWORD count, FT_DWORD* written);
using FT_Read_t = FT_STATUS (*)(FT_HANDLE, void* buffer, FT_DWORD count, FT_DWORD* read);
using FT_Open_t = FT_STATUS (*)(int index, FT_HANDLE* handle);
using FT_OpenEx_t = FT_STATUS (*)(void* arg, FT_DWORD flags, FT_HANDLE* handle);
using FT_ListDevices_t = FT_STATUS (*)(void* arg1, void* arg2, FT_DWORD flags);
using FT_Close_t = FT_STATUS (*)(FT_HANDLE);
using FT_ResetDevice_t = FT_STATUS (*)(FT_HANDLE);
using FT_Purge_t = FT_STATUS (*)(FT_HANDLE, FT_DWORD mask);
using FT_SetTimeouts_t = FT_STATUS (*)(FT_HANDLE, FT_DWORD readMs, FT_DWORD writeMs);
using FT_GetStatus_t = FT_STATUS (*)(FT_HANDLE, FT_DWORD* rx, FT_DWORD* tx, FT_DWORD* events);
using FT_GetQueueStatus_t = FT_STATUS (*)(FT_HANDLE, FT_DWORD* rx);
using FT_SetEventNotification_t = FT_STATUS (*)(FT_HANDLE, FT_DWORD mask, void* event);
using FT_SetBaudRate_t = FT_STATUS (*)(FT_HANDLE, FT_DWORD baud);
using FT_SetDataCharacteristics_t = FT_STATUS (*)(FT_HANDLE, unsigned char wordLength, unsigned char stopBits,
                                                 unsigned char parity);
using FT_SetFlowControl_t = FT_STATUS (*)(FT_HANDLE, unsigned short mode, unsigned char xon, unsigned char xoff);
using FT_GetDeviceInfo_t = FT_STATUS (*)(FT_HANDLE, FT_DWORD* type, FT_DWORD* id, char* serial, char* description,
                                        void* reserved);
using FT_SetLatencyTimer_t = FT_STATUS (*)(FT_HANDLE, unsigned char ms);

} // extern "C"

namespace ftdi {

// The functions the link needs, in the order they are resolved; the index of each in the table.
#define QX_FTDI_FUNCTIONS(X)                                                                          \
    X(FT_Write) X(FT_Read) X(FT_Open) X(FT_OpenEx) X(FT_ListDevices) X(FT_Close) X(FT_ResetDevice)     \
    X(FT_Purge) X(FT_SetTimeouts) X(FT_GetStatus) X(FT_GetQueueStatus) X(FT_SetEventNotification)     \
    X(FT_SetBaudRate) X(FT_SetDataCharacteristics) X(FT_SetFlowControl) X(FT_GetDeviceInfo)

enum Function : int {
#define QX_FTDI_ENUM(name) fn_##name,
    QX_FTDI_FUNCTIONS(QX_FTDI_ENUM)
#undef QX_FTDI_ENUM
    kFunctionCount
};
// Optional functions follow the table; a library without them still serves.
enum OptionalFunction : int { opt_FT_SetLatencyTimer = 0 };

constexpr FT_STATUS FT_OK = 0;
constexpr FT_STATUS FT_INVALID_HANDLE = 1;
constexpr FT_STATUS FT_DEVICE_NOT_FOUND = 2;
constexpr FT_STATUS FT_DEVICE_NOT_OPENED = 3;
constexpr FT_STATUS FT_IO_ERROR = 4;
constexpr FT_STATUS FT_INVALID_PARAMETER = 6;
constexpr FT_STATUS FT_NOT_SUPPORTED = 17;

constexpr FT_DWORD FT_OPEN_BY_SERIAL_NUMBER = 1;
constexpr FT_DWORD FT_OPEN_BY_DESCRIPTION = 2;
constexpr FT_DWORD FT_LIST_NUMBER_ONLY = 0x80000000;
constexpr FT_DWORD FT_LIST_BY_INDEX = 0x40000000;

constexpr FT_DWORD FT_PURGE_RX = 1;
constexpr FT_DWORD FT_PURGE_TX = 2;
constexpr FT_DWORD FT_EVENT_RXCHAR = 1;
constexpr FT_DWORD FT_EVENT_MODEM_STATUS = 2;

constexpr unsigned short FT_FLOW_NONE = 0;
constexpr unsigned short FT_FLOW_RTS_CTS = 0x100;
constexpr unsigned short FT_FLOW_DTR_DSR = 0x200;
constexpr unsigned short FT_FLOW_XON_XOFF = 0x400;

// Strings of FT_ListDevices and FT_GetDeviceInfo: at most 63 characters and the NUL.
constexpr int kListStringSize = 64;
// The latency timer's range in milliseconds: the link asks for the smallest the device takes.
constexpr int kLatencyMin = 1;
constexpr int kLatencyMax = 16;

} // namespace ftdi
