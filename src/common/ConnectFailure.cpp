#include "common/ConnectFailure.h"

#include <algorithm>
#include <cstring>

namespace qx {
namespace {

// Plain data: a thread-local with a destructor would tie the library's unload to every thread
// that ever connected.
struct Slot {
    int code;
    char text[1024];
};

Slot& ThisThread() {
    thread_local Slot slot{0, ""};
    return slot;
}

} // namespace

void RecordConnectFailure(int code, const std::string& text) {
    Slot& s = ThisThread();
    s.code = code;
    const size_t n = std::min(text.size(), sizeof s.text - 1);
    std::memcpy(s.text, text.data(), n);
    s.text[n] = '\0';
}

void SetConnectFailure(const ConnectFailure& failure) { RecordConnectFailure(failure.code, failure.text); }

void ClearConnectFailure() { RecordConnectFailure(0, std::string()); }

ConnectFailure LastConnectFailure() {
    const Slot& s = ThisThread();
    return {s.code, s.text};
}

} // namespace qx
