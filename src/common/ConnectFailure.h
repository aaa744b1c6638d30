// Why the calling thread's last connect failed, as QX_GetLastConnectError reports it: an error
// code of the table and a text naming what failed ("connection refused by 127.0.0.1:1").
// Per thread, as errno is: a connect of another thread never changes what this one sees. Each
// connect export clears it when it starts; the layer that knows the cause records it (the last
// record wins: the scan of a serial port keeps the failure of the last rate tried).
#pragma once
#include <string>

namespace qx {

struct ConnectFailure {
    int code = 0;          // 0: the last connect succeeded, or none was made
    std::string text;
};

// The text is cut to 1023 bytes.
void RecordConnectFailure(int code, const std::string& text);
// Sets the whole record: a background attempt's failure handed to the thread that asks for it.
void SetConnectFailure(const ConnectFailure& failure);
void ClearConnectFailure();
ConnectFailure LastConnectFailure();

} // namespace qx
