/*
 * Scans a daisy chain through its link and models one device on it. ScanDaisyChain sends "n 0
 * REG?" to numbers 1, 2, … until one stays silent, then, when a list is wanted or nobody answered,
 * asks each number for "*IDN?". Its list is the input ConnectedDevicesOfList takes apart. A
 * CDaisyChainDevice is a CPortLink over a CChainDevicePort: the port routes its reads and prefixed
 * writes, while buffer clearing, write batches, chain locks, reconnect and time-out counts are
 * forwarded to the shared link and fail or do nothing once the port has let go of it.
 */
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

// The highest number the fallback scan asks when no device answers "REG?"; 17 until set.
std::atomic<int> g_ScanMaxDeviceId{17};

// The scan asks each device briefly: a device that is there answers at once.
constexpr int kScanTimeoutMs = 150;
// Device numbers 1 to 254 (255 addresses all devices).
constexpr int kMaxDeviceNumber = 254;
// How long each link read in ClearBuffers waits for more input.
constexpr int kPollReadMs = 10;

// The identification without its answer prefix: from the third blank-separated field on.
std::string WithoutAnswerPrefix(const char* answer) {
    // Skips two blank-separated fields and the blanks after them, e.g. "0 3 NAME" gives "NAME";
    // fewer fields give an empty text.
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
    // Negative values are stored as 0; returns the previous maximum.
    return g_ScanMaxDeviceId.exchange(maxId < 0 ? 0 : maxId);
}

int GetDaisyChainScanMaxDeviceID() { return g_ScanMaxDeviceId; }

// Line k of the list is device k. Trailing blanks (the scan's " \n" separators) are trimmed, and
// empty or "not connected" entries are skipped: "A \n<device 2 not connected> \nC\n" gives {1,
// "A"} and {3, "C"}.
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
        // Runs on every return, error paths included, so the link's wait and owed answers are
        // restored whatever the outcome.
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
        // Stops at the first number that times out or answers with an empty line; answered is the
        // last number of the unbroken run from 1.
        if (rc != 0 || line[0] == '\0') break;
        answered = k;
    }
    // Clears the error left by the time-out that ended the register pass.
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
    // Without a list and with REG? answered, the count is the register pass's and no IDN pass
    // runs.
    if (wantList || fallback) {
        found = 0;
        for (int d = 1; d <= highest; ++d) {
            // Each entry after the first is preceded by " \n", which ConnectedDevicesOfList trims
            // off again.
            if (d > 1) text += " \n";
            std::snprintf(command, sizeof command, "%d 0 *IDN?", d);
            const int rc = qx::link::AskFirstLine(*this, command, line, sizeof line);
            if (rc == qx::COM_TIMEOUT) {
                // Every number up to highest answered REG?, so silence now is an error; in the
                // fallback a silent number gets a placeholder line instead.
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
            // An empty answer ends the pass early without counting.
            if (line[0] == '\0') break;
            ++found;
            text += WithoutAnswerPrefix(line);
        }
    }
    if (count) *count = found;
    // With nothing found, list stays the empty string. The check needs room for text and NUL: "A
    // \nB\n" needs size 6.
    if (wantList && found > 0) {
        text += "\n";
        if (text.size() + 1 > static_cast<size_t>(size)) return m_PortError = qx::COM_BUFFER_OVERFLOW;
        std::memcpy(list, text.c_str(), text.size() + 1);
    }
    QXLOG_DEBUG("CInterface::ScanDaisyChain() found %d devices", found);
    return m_PortError = qx::COM_NO_ERROR;
}

// ---------------------------------------------------------------- one device on the chain

CDaisyChainDevice::CDaisyChainDevice(std::shared_ptr<CInterface> link, int deviceNumber)
    // The link batches: a device's writes are the link's.
    : CPortLink(std::make_unique<CChainDevicePort>(link, deviceNumber), IF_TYPE_DAISYCHAIN, "CDaisyChainDevice",
                /*batchWrites=*/false) {
    m_DaisyDeviceNumber = deviceNumber;
    ChainPort().Attach(this);
    if (!link) {
        m_PortError = qx::NOT_CONNECTED_ERROR;
        return;
    }
    // The device waits as long as the link's long wait at creation.
    m_Timeout = link->GetLongWait();
    if (int rc = ChainPort().Open(); rc != 0) {
        // Closing the failed port releases the link, so a device whose number is taken holds no
        // share of it.
        ChainPort().Close();   // lets go of the link: the number's answers are the other device's
        m_PortError = rc;
    }
}

CDaisyChainDevice::~CDaisyChainDevice() { CloseInterface(); }

// Raw bytes go straight to the link with no "n 0 " prefix; the link's error code becomes this
// device's.
bool CDaisyChainDevice::SendBinData(const unsigned char* data, int count) {
    std::shared_ptr<CInterface> link = Link();
    if (!link) {
        m_PortError = qx::NOT_CONNECTED_ERROR;
        return false;
    }
    const bool ok = link->SendBinData(data, count);
    m_PortError = link->GetPortError();
    return ok;
}

bool CDaisyChainDevice::OnReceiveTimeout() {
    // Gives up the answer, so later unprefixed lines are dropped instead of being queued here;
    // returns false.
    ChainPort().EndAnswer();
    return false;
}

void CDaisyChainDevice::DiscardPendingInput() { ChainPort().DropDelivered(); }

void CDaisyChainDevice::OnReadOutcome(int code, bool countTimeouts) {
    if (std::shared_ptr<CInterface> link = Link()) link->OnReadOutcome(code, countTimeouts);
}

bool CDaisyChainDevice::ClearBuffers(int*) {
    std::shared_ptr<CInterface> link = Link();
    if (!link) {
        m_PortError = qx::NOT_CONNECTED_ERROR;
        return false;
    }
    // What the link still holds is routed (late answers of this device land here) and then
    // dropped with this device's input.
    const long long deadline = qx::platform::TickMs() + (m_Timeout > 0 ? m_Timeout.load() : IF_DEFAULT_TIMEOUT_MS);
    // Pumps the link until a read finds nothing or the deadline passes, so late lines still get
    // routed before being dropped.
    while (link->ReadWithTimeout(kPollReadMs, false) && qx::platform::TickMs() < deadline) {
    }
    ChainPort().EndAnswer();
    ChainPort().DropDelivered();
    ClearFIFOs();
    m_PortError = 0;
    return true;
}

void CDaisyChainDevice::BeginWriteBatch() {
    if (std::shared_ptr<CInterface> link = Link()) link->BeginWriteBatch();
}

bool CDaisyChainDevice::EndWriteBatch() {
    std::shared_ptr<CInterface> link = Link();
    return !link || link->EndWriteBatch();
}

// The chain lock is the link's, shared by all devices on it; without a link it cannot be taken.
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

// Sets this device's own flag, then the link's; the result is the link's, false without one.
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
    // Returns the link's previous count when there is a link, else this device's own.
    const int previous = CInterface::SetNrTimeoutsBeforeClose(count);
    std::shared_ptr<CInterface> link = Link();
    return link ? link->SetNrTimeoutsBeforeClose(count) : previous;
}
