/*
 * Implements a test link that records each outgoing string and, when a responder is set, calls it
 * with that string and passes any answer to Feed, so the base class receives it as incoming bytes.
 * Script builds such a responder from a lookup table. SendString, SendChar and SendBinData all go
 * through Transmit. m_exchangeMutex is held for a whole send-and-answer, while m_fakeMutex guards
 * only the recorded list, the responder, the connected flag and the close count. CloseInterface
 * counts the close and marks the link disconnected, so later sends fail with NOT_CONNECTED_ERROR.
 */
#include "support/FakeInterface.h"

#include <cstdio>
#include <cstring>
#include <map>

#include "common/ErrorCodes.h"

FakeInterface::FakeInterface(int timeoutMs) { SetLongWait(timeoutMs); }

FakeInterface::~FakeInterface() = default;

std::vector<std::string> FakeInterface::Sent() const {
    std::lock_guard<std::mutex> lk(m_fakeMutex);
    return m_sent;
}

void FakeInterface::ClearSent() {
    std::lock_guard<std::mutex> lk(m_fakeMutex);
    m_sent.clear();
}

void FakeInterface::SetResponder(Responder responder) {
    std::lock_guard<std::mutex> lk(m_fakeMutex);
    m_responder = std::move(responder);
}

void FakeInterface::Script(std::vector<std::pair<std::string, std::string>> commandToAnswer) {
    // The map's range constructor keeps the first pair for a key, so in {{"A","1"},{"A","2"}} the
    // command "A" is answered "1".
    std::map<std::string, std::string> table(commandToAnswer.begin(), commandToAnswer.end());
    // The table is moved into the lambda, so the responder owns it; a later Script or SetResponder
    // replaces it whole.
    SetResponder([table = std::move(table)](const std::string& sent) -> std::optional<std::string> {
        auto it = table.find(sent);
        if (it == table.end()) return std::nullopt;
        return it->second;
    });
}

void FakeInterface::Feed(const std::string& bytes) {
    AddNewBytes(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr);
}

void FakeInterface::SetConnected(bool connected) {
    std::lock_guard<std::mutex> lk(m_fakeMutex);
    m_connected = connected;
}

int FakeInterface::CloseCount() const {
    std::lock_guard<std::mutex> lk(m_fakeMutex);
    return m_closeCount;
}

bool FakeInterface::IsConnected() {
    std::lock_guard<std::mutex> lk(m_fakeMutex);
    return m_connected;
}

bool FakeInterface::Transmit(const std::string& recorded) {
    m_PortError = 0;
    // The responder is copied under m_fakeMutex and called after that lock is released, so a
    // responder may itself call Sent or SetResponder without deadlocking on the non-recursive
    // mutex.
    std::lock_guard<std::mutex> exchange(m_exchangeMutex);
    Responder responder;
    {
        std::lock_guard<std::mutex> lk(m_fakeMutex);
        // A disconnected link records nothing and never consults the responder.
        if (!m_connected) {
            m_PortError = qx::NOT_CONNECTED_ERROR;
            return false;
        }
        m_sent.push_back(recorded);
        responder = m_responder;
    }
    // The exchange lock is still held here, so answers to sends from different threads are fed in
    // the order the sends were recorded.
    if (responder) {
        std::optional<std::string> answer = responder(recorded);
        if (answer) Feed(*answer);
    }
    // Cleared again after the answer was fed, so a successful send ends with no error recorded.
    m_PortError = 0;
    return true;
}

bool FakeInterface::SendString(const char* s) {
    // A null string is sent as empty, and every trailing newline is dropped: "ID?\n\n" is recorded
    // as "ID?". A trailing '\r' is kept.
    std::string line = s ? s : "";
    while (!line.empty() && line.back() == '\n') line.pop_back();
    return Transmit(line);
}

bool FakeInterface::SendChar(char c) { return Transmit(std::string(1, c)); }

bool FakeInterface::SendBinData(const unsigned char* data, int count) {
    // Nothing is recorded on rejection; a non-null pointer with count 0 records an empty string.
    if (data == nullptr || count < 0) {
        m_PortError = qx::COM_ERROR;
        return false;
    }
    return Transmit(std::string(reinterpret_cast<const char*>(data), count));
}

bool FakeInterface::ReceiveString(char* buffer, bool wait) {
    // Bytes already queued can still be read after a disconnect; only an empty queue on a closed
    // link fails.
    if (!IsConnected() && getNrMessagesInFIFO(false) == 0) {
        m_PortError = qx::NOT_CONNECTED_ERROR;
        return false;
    }
    return CInterface::ReceiveString(buffer, wait);
}

bool FakeInterface::ClearBuffers(int* pError) {
    // The link's own clearing: an invalid command, then the error query, whose answer ends
    // whatever came before it.
    ClearFIFOs();
    // A disconnected link fails here, before any resynchronisation.
    if (!SendString("XXX")) return false;
    int code = 0;
    // Only when Resynchronise reports success is its code stored and the queues emptied a second
    // time.
    if (Resynchronise(&code)) {
        StoreClearingError(code, pError);
        ClearFIFOs();
    }
    // A timeout left by the resynchronisation is not reported; the call still succeeds.
    if (m_PortError == qx::COM_TIMEOUT) m_PortError = 0;
    return true;
}

int FakeInterface::GetDescription(char* buffer, int size) {
    if (buffer == nullptr || size <= 0) return qx::COM_BUFFER_OVERFLOW;
    int n = std::snprintf(buffer, size, "Fake interface %d", GetInstanceNumber());
    // snprintf returns the untruncated length, so for instance 3 with size 16 gives n = 16 ("Fake
    // interface 3") and reports overflow.
    return n >= size ? qx::COM_BUFFER_OVERFLOW : qx::COM_NO_ERROR;
}

bool FakeInterface::GetConnectParameters(InterfaceParameterRecord& record) {
    // "TCPIP" matches GetInterfaceType, and the timeout is the one the constructor set.
    std::snprintf(record.typeName, sizeof record.typeName, "%s", "TCPIP");
    record.timeoutMs = GetLongWait();
    return true;
}

void FakeInterface::CloseInterface() {
    {
        std::lock_guard<std::mutex> lk(m_fakeMutex);
        ++m_closeCount;
        m_connected = false;
    }
    CInterface::CloseInterface();
}
