#include "interfaces/DaisyChain.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "common/ErrorCodes.h"
#include "interfaces/Exchange.h"
#include "logging/QXLogger.h"
#include "platform/Thread.h"

namespace {

std::atomic<int> g_ScanMaxDeviceId{17};

// The scan asks each device briefly: a device that is there answers at once.
constexpr int kScanTimeoutMs = 150;
// Device numbers 1 to 254 (255 addresses all devices).
constexpr int kMaxDeviceNumber = 254;
constexpr int kPollReadMs = 10;

// The identification without its answer prefix: from the third blank-separated field on.
std::string WithoutAnswerPrefix(const char* answer) {
    const char* p = answer;
    for (int field = 0; field < 2; ++field) {
        while (*p == ' ') ++p;
        while (*p && *p != ' ') ++p;
    }
    while (*p == ' ') ++p;
    return p;
}

} // namespace

int SetDaisyChainScanMaxDeviceID(int maxId) {
    QXLOG_DEBUG("QX_SetDaisyChainScanMaxDeviceID(%d)", maxId);
    return g_ScanMaxDeviceId.exchange(maxId < 0 ? 0 : maxId);
}

int GetDaisyChainScanMaxDeviceID() { return g_ScanMaxDeviceId; }

std::vector<std::pair<int, std::string>> ConnectedDevicesOfList(const std::string& list) {
    std::vector<std::pair<int, std::string>> out;
    std::istringstream in(list);
    int device = 0;
    for (std::string entry; std::getline(in, entry);) {
        ++device;
        while (!entry.empty() && entry.back() == ' ') entry.pop_back();
        if (entry.empty() || entry.find("not connected") != std::string::npos) continue;
        out.emplace_back(device, entry);
    }
    return out;
}

// ---------------------------------------------------------------- the scan (link side)

int CInterface::ScanDaisyChain(int* count, char* list, int size) {
    QXLOG_DEBUG("CInterface::ScanDaisyChain()");
    ClearBuffers(nullptr);
    const int oldTimeout = SetLongWait(kScanTimeoutMs);
    // A number where no device sits stays silent: the scan's time-outs owe no answers.
    struct Restore {
        CInterface* link;
        int timeout;
        ~Restore() {
            link->SetLongWait(timeout);
            link->ForgetOwedAnswers();
        }
    } restore{this, oldTimeout};
    const bool wantList = list != nullptr && size > 0;
    if (wantList) list[0] = '\0';

    char line[IF_MAX_NUMBER_OF_BYTES];
    char command[64];
    // Register pass: devices answer "REG?" up to the first that is not there.
    int answered = 0;
    for (int k = 1; k <= kMaxDeviceNumber; ++k) {
        std::snprintf(command, sizeof command, "%d 0 REG?", k);
        if (!SendString(command)) return m_PortError;
        const int rc = qx::link::ReadFirstLine(*this, line, sizeof line);
        if (rc != 0 || line[0] == '\0') break;
        answered = k;
    }
    m_PortError = 0;
    int highest = answered;
    bool fallback = false;
    if (answered == 0) {
        // Nobody knows "REG?": clear the error it caused and try every number up to the maximum.
        qx::link::AskFirstLine(*this, "ERR?", line, sizeof line);
        highest = std::min(GetDaisyChainScanMaxDeviceID(), kMaxDeviceNumber);
        fallback = true;
    }
    int found = answered;
    std::string text;
    if (wantList || fallback) {
        found = 0;
        for (int d = 1; d <= highest; ++d) {
            if (d > 1) text += " \n";
            std::snprintf(command, sizeof command, "%d 0 *IDN?", d);
            const int rc = qx::link::AskFirstLine(*this, command, line, sizeof line);
            if (rc == qx::COM_TIMEOUT) {
                if (!fallback) {
                    QXLOG_ERROR("CInterface::ScanDaisyChain() device %d did not answer", d);
                    return m_PortError = qx::COM_TIMEOUT;
                }
                char entry[64];
                std::snprintf(entry, sizeof entry, "<device %d not connected>", d);
                text += entry;
                continue;
            }
            if (rc != 0) return m_PortError = rc;
            if (line[0] == '\0') break;
            ++found;
            text += WithoutAnswerPrefix(line);
        }
    }
    if (count) *count = found;
    if (wantList && found > 0) {
        text += "\n";
        if (text.size() + 1 > static_cast<size_t>(size)) return m_PortError = qx::COM_BUFFER_OVERFLOW;
        std::memcpy(list, text.c_str(), text.size() + 1);
    }
    QXLOG_DEBUG("CInterface::ScanDaisyChain() found %d devices", found);
    return m_PortError = qx::COM_NO_ERROR;
}

// ---------------------------------------------------------------- one device on the chain

CDaisyChainDevice::CDaisyChainDevice(std::shared_ptr<CInterface> link, int deviceNumber) : m_Link(std::move(link)) {
    PortTraits traits;
    traits.name = "CDaisyChainDevice";
    traits.polled = true;
    traits.batchWrites = false;   // the link batches
    SetPortTraits(traits);
    m_DaisyDeviceNumber = deviceNumber;
    m_Prefix = std::to_string(deviceNumber) + " 0 ";
    if (!m_Link) {
        m_PortError = qx::NOT_CONNECTED_ERROR;
        return;
    }
    m_LinkID = m_Link->GetID();
    m_Timeout = m_Link->GetLongWait();
    if (!m_Link->AddDaisyChainDevice(this)) {
        // The number is open already: its answers are that device's.
        m_Link.reset();
        m_PortError = qx::COM_PORT_ALREADY_OPEN;
    }
}

CDaisyChainDevice::~CDaisyChainDevice() { CloseInterface(); }

std::shared_ptr<CInterface> CDaisyChainDevice::Link() const {
    std::lock_guard<std::mutex> lk(m_LinkMutex);
    return m_Link;
}

bool CDaisyChainDevice::GetConnectParameters(InterfaceParameterRecord& record) {
    std::snprintf(record.typeName, sizeof record.typeName, "%s", "RS232_REG_DCHAIN");
    record.timeoutMs = m_Timeout;
    record.dcDeviceNumber = m_DaisyDeviceNumber;
    record.dcLinkInterfaceId = m_LinkID;
    return true;
}

bool CDaisyChainDevice::SendString(const char* s) {
    QXLOG_DEBUG("CDaisyChainDevice::SendString(\"%s\"), device %d", s ? s : "", m_DaisyDeviceNumber);
    std::shared_ptr<CInterface> link = Link();
    if (!link) {
        m_PortError = qx::NOT_CONNECTED_ERROR;
        return false;
    }
    const bool ok = link->SendString((m_Prefix + (s ? s : "")).c_str());
    m_PortError = link->GetPortError();
    return ok;
}

bool CDaisyChainDevice::SendChar(char c) {
    QXLOG_DEBUG("CDaisyChainDevice::SendChar(%d), device %d", c, m_DaisyDeviceNumber);
    std::shared_ptr<CInterface> link = Link();
    if (!link) {
        m_PortError = qx::NOT_CONNECTED_ERROR;
        return false;
    }
    // Prefix and character in one write: another device's command never lands in between.
    const std::string frame = m_Prefix + c;
    const bool ok = link->SendBinData(reinterpret_cast<const unsigned char*>(frame.data()), static_cast<int>(frame.size()));
    m_PortError = link->GetPortError();
    return ok;
}

bool CDaisyChainDevice::PortWrite(const unsigned char* data, int count) {
    std::shared_ptr<CInterface> link = Link();
    if (!link) {
        m_PortError = qx::NOT_CONNECTED_ERROR;
        return false;
    }
    const bool ok = link->SendBinData(data, count);
    m_PortError = link->GetPortError();
    return ok;
}

bool CDaisyChainDevice::PumpLink(CInterface& link, const std::function<bool()>& have, int timeoutMs,
                                 bool countTimeouts) {
    // The wait is the link's: a cancel of this device counts in its own generation, which the
    // condition watches, and wakes the link's waiters (CancelPendingReads).
    const unsigned generation = m_CancelGeneration.load();
    bool cancelled = false;
    // The link's routing fills this FIFO under the link's lock and then this one: the same order here.
    const bool ok = link.Pump([&] {
        std::lock_guard<std::recursive_mutex> lk(m_Lock);
        if (m_bReadsAborted || have()) return true;
        cancelled = m_CancelGeneration.load() != generation;
        return cancelled;
    }, timeoutMs, countTimeouts);
    if (m_bReadsAborted) {
        m_PortError = qx::NOT_CONNECTED_ERROR;
        return false;
    }
    if (cancelled) {
        QXLOG_DEBUG("CDaisyChainDevice::PumpLink(%d) - cancelled, device %d", timeoutMs, m_DaisyDeviceNumber);
        m_bInputSuspect = true;   // the cancelled answer may still come
        m_PortError = qx::QX_CALL_CANCELLED;
        return false;
    }
    if (!ok) m_PortError = link.GetPortError();
    return ok;
}

bool CDaisyChainDevice::ReceiveString(char* buffer, bool wait) {
    QXLOG_DEBUG("CDaisyChainDevice::ReceiveString(), device %d", m_DaisyDeviceNumber);
    std::shared_ptr<CInterface> link = Link();
    if (!link) {
        m_PortError = qx::NOT_CONNECTED_ERROR;
        return false;
    }
    m_PortError = 0;
    bool taken = false;
    auto take = [&] { return taken || (taken = TakeLineFromFIFO(buffer, "message waiting in FIFO")); };
    {
        std::lock_guard<std::recursive_mutex> lk(m_Lock);
        take();
    }
    if (!taken) {
        const int ms = wait ? TimeoutAsWait() : kPollReadMs;
        PumpLink(*link, take, ms, wait);
    }
    if (!taken) {
        if (m_PortError == 0) m_PortError = qx::COM_TIMEOUT;
        // The wait is over: lines without prefix that come later are no longer this device's.
        if (wait) link->EndDaisyChainAnswer(m_DaisyDeviceNumber);
        QXLOG_DEBUG("CInterface::ReceiveString() failed for device %d", m_DaisyDeviceNumber);
        return false;
    }
    m_PortError = 0;
    QXLOG_DEBUG("CDaisyChainDevice::ReceiveString(), device %d, string: %s", m_DaisyDeviceNumber, buffer);
    return true;
}

bool CDaisyChainDevice::ReadWithTimeout(int milliseconds, bool countTimeouts) {
    std::shared_ptr<CInterface> link = Link();
    if (!link) {
        m_PortError = qx::NOT_CONNECTED_ERROR;
        return false;
    }
    size_t start;
    {
        std::lock_guard<std::recursive_mutex> lk(m_Lock);
        start = m_StringFIFO.size();
    }
    return PumpLink(*link, [&] { return m_StringFIFO.size() > start; }, milliseconds < 0 ? kPollReadMs : milliseconds,
                    countTimeouts);
}

bool CDaisyChainDevice::ClearBuffers(int*) {
    std::shared_ptr<CInterface> link = Link();
    if (!link) {
        m_PortError = qx::NOT_CONNECTED_ERROR;
        return false;
    }
    // What the link still holds is routed (late answers of this device land here) and then
    // dropped with this device's FIFO. Nothing goes onto the wire: a clearing command sent to
    // the link would reach another device and take its error state.
    const long long deadline = qx::platform::TickMs() + (m_Timeout > 0 ? m_Timeout.load() : IF_DEFAULT_TIMEOUT_MS);
    while (link->ReadWithTimeout(kPollReadMs, false) && qx::platform::TickMs() < deadline) {
    }
    link->EndDaisyChainAnswer(m_DaisyDeviceNumber);
    ClearFIFOs();
    m_PortError = 0;
    return true;
}

bool CDaisyChainDevice::IsConnected() {
    std::shared_ptr<CInterface> link = Link();
    return link && link->IsConnected();
}

int CDaisyChainDevice::GetDescription(char* buffer, int size) {
    std::shared_ptr<CInterface> link = Link();
    if (!link) return qx::NOT_CONNECTED_ERROR;
    char linkText[1000] = "";
    if (int rc = link->GetDescription(linkText, sizeof linkText); rc != 0) return rc;
    char text[1200];
    std::snprintf(text, sizeof text, "Daisy Chain device %d on %s%s", m_DaisyDeviceNumber, linkText,
                  link->IsConnected() ? "" : " - not connected");
    if (buffer == nullptr || size < 1 || std::strlen(text) + 1 > static_cast<size_t>(size)) return qx::COM_BUFFER_OVERFLOW;
    std::memcpy(buffer, text, std::strlen(text) + 1);
    return 0;
}

int CDaisyChainDevice::CountAfterLinkRead(const std::function<int()>& count) {
    auto look = [&] {
        std::lock_guard<std::recursive_mutex> lk(m_Lock);
        return count();
    };
    int n = look();
    if (n == 0) {
        if (std::shared_ptr<CInterface> link = Link()) link->ReadWithTimeout(kPollReadMs, false);
        n = look();
    }
    m_PortError = 0;
    return n;
}

int CDaisyChainDevice::getNrMessagesInFIFO(bool) {
    const int n = CountAfterLinkRead([&] { return static_cast<int>(m_StringFIFO.size()); });
    QXLOG_DEBUG("CDaisyChainDevice::getNrMessagesInFIFO(): %d, device %d", n, m_DaisyDeviceNumber);
    return n;
}

int CDaisyChainDevice::getLengthOfNextMessageInFIFO() {
    const int n = CountAfterLinkRead(
        [&] { return m_StringFIFO.empty() ? 0 : static_cast<int>(m_StringFIFO.front().size()); });
    QXLOG_DEBUG("CDaisyChainDevice::getLengthOfNextMessageInFIFO(): %d, device %d", n, m_DaisyDeviceNumber);
    return n;
}

void CDaisyChainDevice::BeginWriteBatch() {
    if (std::shared_ptr<CInterface> link = Link()) link->BeginWriteBatch();
}

bool CDaisyChainDevice::EndWriteBatch() {
    std::shared_ptr<CInterface> link = Link();
    return !link || link->EndWriteBatch();
}

bool CDaisyChainDevice::TryLockDaisyChain() {
    std::shared_ptr<CInterface> link = Link();
    return link && link->TryLockDaisyChain();
}

void CDaisyChainDevice::UnlockDaisyChain() {
    if (std::shared_ptr<CInterface> link = Link()) link->UnlockDaisyChain();
}

bool CDaisyChainDevice::IsDaisyChainLocked() {
    std::shared_ptr<CInterface> link = Link();
    return link && link->IsDaisyChainLocked();
}

bool CDaisyChainDevice::TryLockDaisyChain(const void* owner) {
    std::shared_ptr<CInterface> link = Link();
    return link && link->TryLockDaisyChain(owner);
}

bool CDaisyChainDevice::UnlockDaisyChain(const void* owner) {
    std::shared_ptr<CInterface> link = Link();
    return link && link->UnlockDaisyChain(owner);
}

bool CDaisyChainDevice::IsDaisyChainLockedAgainst(const void* who) {
    std::shared_ptr<CInterface> link = Link();
    return link && link->IsDaisyChainLockedAgainst(who);
}

bool CDaisyChainDevice::EnableReconnect(bool enable) {
    CInterface::EnableReconnect(enable);
    std::shared_ptr<CInterface> link = Link();
    return link ? link->EnableReconnect(enable) : false;
}

bool CDaisyChainDevice::IsReconnecting() {
    std::shared_ptr<CInterface> link = Link();
    return link && link->IsReconnecting();
}

void CDaisyChainDevice::AddReconnectObserver(std::shared_ptr<ReconnectObserver> observer) {
    if (std::shared_ptr<CInterface> link = Link()) link->AddReconnectObserver(std::move(observer));
}

void CDaisyChainDevice::RemoveReconnectObserver(const ReconnectObserver* observer) {
    if (std::shared_ptr<CInterface> link = Link()) link->RemoveReconnectObserver(observer);
}

int CDaisyChainDevice::SetNrTimeoutsBeforeClose(int count) {
    const int previous = CInterface::SetNrTimeoutsBeforeClose(count);
    std::shared_ptr<CInterface> link = Link();
    return link ? link->SetNrTimeoutsBeforeClose(count) : previous;
}

void CDaisyChainDevice::CancelPendingReads() {
    CInterface::CancelPendingReads();
    if (std::shared_ptr<CInterface> link = Link()) link->WakeReaders();
}

void CDaisyChainDevice::CloseInterface() {
    if (!BeginClose()) return;
    std::shared_ptr<CInterface> link;
    {
        std::lock_guard<std::mutex> lk(m_LinkMutex);
        link.swap(m_Link);
    }
    // After this no line is routed here any more.
    if (link) link->RemoveDaisyChainDevice(this);
    AbortReads();
    // A call of this device waiting on the link's pump ends now, whatever its time-out.
    if (link) link->WakeReaders();
    FinishClose();
}
