// Error codes shared by every layer: 0 none, positive = controller error numbers,
// negative = the library's own. The texts live in ErrorCodes.def, one row per code.
#pragma once
#include <string>

namespace qx {

enum ErrorCode : int {
    COM_NO_ERROR = 0,
    COM_ERROR = -1,
    SEND_ERROR = -2,
    REC_ERROR = -3,
    NOT_CONNECTED_ERROR = -4,
    COM_BUFFER_OVERFLOW = -5,
    CONNECTION_FAILED = -6,
    COM_TIMEOUT = -7,
    COM_MULTILINE_RESPONSE = -8,
    COM_INVALID_ID = -9,
    COM_NOTIFY_EVENT_ERROR = -10,
    COM_NOT_IMPLEMENTED = -11,
    RS232_INVALID_DATA_STOP_BITS = -30,
    RS232_CONFIGURATION_ERROR = -31,
    COM_INTERNAL_RESOURCES_ERROR = -32,
    COM_LIBRARY_NOT_LOADED = -33,
    FTDIUSB_INVALID_HANDLE = -34,   // -34 to -50: D2XX statuses 1 to 17 in order
    FTDIUSB_OTHER_ERROR = -51,
    COM_PORT_ALREADY_OPEN = -52,
    COM_SOCKET_NOT_READY = -54,
    COM_SOCKET_PORT_IN_USE = -55,
    COM_SOCKET_NOT_CONNECTED = -56,
    COM_SOCKET_TERMINATED = -57,
    COM_SOCKET_NO_RESPONSE = -58,
    COM_SOCKET_INTERRUPTED = -59,
    COM_NO_DEVICE = -60,
    COM_HOST_NOT_FOUND = -62,

    QX_UNKNOWN_AXIS_IDENTIFIER = -1001,
    QX_UNEXPECTED_RESPONSE = -1004,
    QX_CONTROLLER_BUSY = -1008,
    QX_THREAD_ERROR = -1009,
    QX_IN_MACRO_MODE = -1010,
    QX_NOT_IN_MACRO_MODE = -1011,
    QX_INVALID_ARGUMENT = -1015,
    QX_DLL_NOT_LOADED = -1034,
    QX_INVALID_PASSWORD = -1055,
    QX_INTERFACE_LOCKED = -1076,
    QX_TIMEOUT_LENGTHY = -1082,
    QX_CALL_CANCELLED = -1115,
    QX_OTHER_CONTROLLER = -1116,

    QX_CNTR_NO_ERROR = 0,
    QX_CNTR_PARAM_SYNTAX = 1,
    QX_CNTR_UNKNOWN_COMMAND = 2,
    QX_CNTR_STOP = 10,
};

// The text of a code; codes outside the table give "Unknown Error - number <code>".
std::string ErrorText(int code);
// True when the code has a row of its own in the table.
bool IsKnownErrorCode(int code);
// Number of rows of the table.
int ErrorTableSize();

} // namespace qx
