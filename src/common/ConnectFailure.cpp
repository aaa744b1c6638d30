#include "common/ConnectFailure.h"

#include <utility>

namespace qx {
namespace {

ConnectFailure& Slot() {
    thread_local ConnectFailure failure;
    return failure;
}

} // namespace

void RecordConnectFailure(int code, std::string text) {
    ConnectFailure& f = Slot();
    f.code = code;
    f.text = std::move(text);
}

void SetConnectFailure(const ConnectFailure& failure) { Slot() = failure; }

void ClearConnectFailure() { Slot() = ConnectFailure(); }

const ConnectFailure& LastConnectFailure() { return Slot(); }

} // namespace qx
