// CInterface: line assembly, FIFOs, write hand-over, notification and daisy-chain routing.
#include "interfaces/Interface.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "common/ErrorCodes.h"
#include "common/Hot.h"
#include "common/QXString.h"
#include "logging/QXLogger.h"
#include "platform/Thread.h"

using qx::platform::WaitResult;

namespace {

std::atomic<int> g_InstanceCounter{0};

// A read without wait, and the reads that poll counts or drain input, wait this long.
constexpr int kPollReadMs = 10;
// The query whose answer brings a link back in step (Resynchronise).
constexpr char kErrorQuery[] = "ERR?";
// A resynchronisation reads at most this many lines (a controller that never stops talking).
constexpr int kResyncMaxLines = 4096;
// Resynchronisations in a row that wait for every owed error query's answer. After as many
// failures one of them may have been lost (garbled on the line, never heard): the next ones
// take a bare number followed by silence as the answer of their own query.
constexpr int kPatientResyncs = 3;

constexpr int kCancelSliceMs = 50;   // longest uninterrupted wait of a polled port (see Pump)

const char* BoolText(bool b) { return b ? "true" : "false"; }

bool EndsWith(const char* data, size_t length, const std::string& tail) {
    return !tail.empty() && length >= tail.size() &&
           std::memcmp(data + length - tail.size(), tail.data(), tail.size()) == 0;
}

} // namespace

CInterface::CInterface() : m_InstanceNumber(++g_InstanceCounter) {}

CInterface::~CInterface() {
    // A threaded link stops its thread in its own close and destructor, while its port
    // functions still exist; this is the last resort.
    if (m_CommThread.joinable()) {
        QXLOG_ERROR("%s::~CInterface() communication thread still running", m_Traits.name);
        m_bStopComm = true;
        if (m_CommThread.get_id() == std::this_thread::get_id()) m_CommThread.detach();
        else m_CommThread.join();
    }
    std::vector<ChainClient*> devices;
    {
        std::lock_guard<std::recursive_mutex> lk(m_Lock);
        m_Router.Close();
        devices = m_Router.TakeAll();
    }
    for (ChainClient* d : devices) d->CloseFromLink();
    if (m_ID >= 0) CInterfaceCollection::Instance().Remove(m_ID);
    ForgetOwedAnswers();   // nothing is asked any more
    ClearFIFOs();
    Notify();
}

const char* CInterface::TypeName(int typeCode) {
    switch (typeCode) {
    case IF_TYPE_RS232: return "RS-232";
    case IF_TYPE_GPIB: return "NI-GPIB";
    case IF_TYPE_FTDIUSB: return "USB";
    case IF_TYPE_TCPIP: return "TCP/IP";
    case IF_TYPE_PCI: return "PCI";
    case IF_TYPE_USBIO: return "USB";
    default: return "";
    }
}

// ---------------------------------------------------------------- sending

void CInterface::LogTraffic(const char* what, const char* text, const char* suffix) {
    if (!QXLogger::IsKelEnabled()) return;
    QXLogger& log = QXLogger::Instance();
    char prefix[128];
    std::snprintf(prefix, sizeof prefix, "%s::%s %i %s", m_Traits.name, what, m_InstanceNumber, suffix);
    log.logKEL(prefix, text);
}

QX_HOT bool CInterface::WriteToPort(const void* data, int count, const char* logName) {
    m_bInputMayWait.store(true, std::memory_order_relaxed);
    // A new question: its answer is owed only once its reader gives up on it.
    m_bOwedNoted.store(false, std::memory_order_relaxed);
    m_bMidAnswer.store(false, std::memory_order_relaxed);
    if (!PortUsable()) {
        QXLOG_DEBUG("%s::%s - not connected", m_Traits.name, logName);
        if (m_PortError == 0) m_PortError = qx::NOT_CONNECTED_ERROR;
        return false;
    }
    // Only the batch's own thread is held back: a stop from another thread goes out at once,
    // in one write behind what the batch holds. Without a batch and nothing held, no lock.
    const bool mine = m_Traits.batchWrites && m_BatchOwner.load() == std::this_thread::get_id();
    if (mine || m_bHeld.load()) {
        std::unique_lock<std::mutex> lk(m_HeldLock);
        if (mine || !m_Held.empty()) {
            m_Held.append(static_cast<const char*>(data), static_cast<size_t>(count));
            m_bHeld = true;
            if (!mine) return FlushHeldLocked();
            m_PortError = 0;
            return true;
        }
    }
    return PortWrite(static_cast<const unsigned char*>(data), count);
}

// The owner is only ever set and cleared by its own thread; the held bytes are shared with
// the writes of other threads (m_HeldLock), m_bHeld tells them whether there are any.
void CInterface::BeginWriteBatch() {
    if (!m_Traits.batchWrites) return;
    m_BatchOwner.store(std::this_thread::get_id());
}

bool CInterface::EndWriteBatch() {
    if (!m_Traits.batchWrites) return true;
    if (m_BatchOwner.load() == std::this_thread::get_id()) m_BatchOwner.store(std::thread::id());
    if (!m_bHeld.load()) return true;
    std::lock_guard<std::mutex> lk(m_HeldLock);
    return FlushHeldLocked();
}

// Before a read: what is held leaves now, and the reading thread's batch ends (its later
// writes, the error query after a query's answer, have nothing to join).
QX_HOT bool CInterface::FlushHeldWrites() {
    if (!m_Traits.batchWrites) return true;
    const bool mine = m_BatchOwner.load() == std::this_thread::get_id();
    if (!mine && !m_bHeld.load()) return true;
    std::lock_guard<std::mutex> lk(m_HeldLock);
    if (mine) m_BatchOwner.store(std::thread::id());
    return FlushHeldLocked();
}

void CInterface::DropHeldWrites() {
    std::lock_guard<std::mutex> lk(m_HeldLock);
    m_Held.clear();   // never sent late, after a reconnect, behind a reported failure
    m_bHeld = false;
}

// Sends what a batch kept back (m_HeldLock held); on failure it is dropped (the link reports
// the error).
QX_HOT bool CInterface::FlushHeldLocked() {
    if (m_Held.empty()) return true;
    bool ok = PortUsable() &&
              PortWrite(reinterpret_cast<const unsigned char*>(m_Held.data()), static_cast<int>(m_Held.size()));
    if (!ok && m_PortError == 0) m_PortError = qx::NOT_CONNECTED_ERROR;
    m_Held.clear();
    m_bHeld = false;
    return ok;
}

bool CInterface::PortWrite(const unsigned char* data, int count) {
    return HandOverWrite(data, count, "CInterface::SendBinData() COM_TIMEOUT while waiting for m_hFinishedWriteEvent");
}

bool CInterface::HandOverWrite(const unsigned char* data, int count, const char* timeoutLog) {
    std::lock_guard<std::mutex> sendLock(m_SendMutex);
    {
        std::lock_guard<std::mutex> lk(m_WriteMutex);
        m_pDataToSend = data;
        m_nBytesToSend = count;
    }
    m_hFinishedWriteEvent.Reset();
    m_WriteRequested.Set();
    WakeCommThread();   // a thread blocked in its port wait takes the write now
    // A thread that has ended on a failure takes nothing; one ending after this look sets
    // the finished event with its failure.
    bool finished = m_CommFailure.load() != 0 ||
                    m_hFinishedWriteEvent.Wait(TimeoutAsWait()) == WaitResult::Signalled;
    {
        // The thread copies the data under this mutex, so the caller's buffer may go now.
        std::lock_guard<std::mutex> lk(m_WriteMutex);
        m_pDataToSend = nullptr;
        m_nBytesToSend = 0;
    }
    if (!finished) {
        m_WriteRequested.Reset();
        QXLOG_ERROR("%s", timeoutLog);
        m_PortError = qx::COM_TIMEOUT;
        return false;
    }
    m_PortError = m_CommFailure.load() != 0 ? m_CommFailure.load() : m_WriteResult.load();
    return m_PortError == 0;
}

bool CInterface::WaitForWriteRequest(int timeoutMs, std::vector<unsigned char>& data) {
    if (m_WriteRequested.Wait(timeoutMs) != WaitResult::Signalled) return false;
    std::lock_guard<std::mutex> lk(m_WriteMutex);
    if (m_pDataToSend == nullptr) return false;   // the sender has given up meanwhile
    data.assign(m_pDataToSend, m_pDataToSend + m_nBytesToSend);
    return true;
}

void CInterface::FinishWrite(int error) {
    m_WriteResult = error;
    m_hFinishedWriteEvent.Set();
}

QX_HOT bool CInterface::SendString(const char* s) {
    m_PortError = 0;
    if (s == nullptr) s = "";
    LogTraffic("SendString()", s, "MSG_SEND");
    // A command line with its termination goes out from the stack; only a longer one (a
    // long parameter text) takes the heap.
    const size_t len = std::strlen(s);
    const bool terminate = !m_Termination.empty() && !EndsWith(s, len, m_Termination);
    const size_t total = len + (terminate ? m_Termination.size() : 0);
    char small[512];
    std::string large;
    char* data = small;
    if (total > sizeof small) {
        try {
            large.resize(total);
        } catch (const std::bad_alloc&) {
            QXLOG_ERROR("%s::SendString() m_pDataToSend == NULL, COM_INTERNAL_RESOURCES_ERROR", m_Traits.name);
            m_PortError = qx::COM_INTERNAL_RESOURCES_ERROR;
            return false;
        }
        data = large.data();
    }
    std::memcpy(data, s, len);
    if (terminate) std::memcpy(data + len, m_Termination.data(), m_Termination.size());
    m_LastQuestion.store(AnswerKindOf(std::string_view(s, len)), std::memory_order_relaxed);
    return WriteToPort(data, static_cast<int>(total), "SendString()");
}

QX_HOT bool CInterface::SendChar(char c) {
    m_PortError = 0;
    if (QXLogger::IsKelEnabled()) {
        char suffix[64];
        std::snprintf(suffix, sizeof suffix, "MSG_SEND (int32_t:%d - 0x%X)", static_cast<int>(c),
                      static_cast<unsigned>(static_cast<unsigned char>(c)));
        char text[2] = {c, 0};
        LogTraffic("SendChar()", text, suffix);
    }
    m_LastQuestion.store(OwedAnswer::MaybeBare, std::memory_order_relaxed);
    return WriteToPort(&c, 1, "SendChar()");
}

bool CInterface::SendBinData(const unsigned char* data, int count) {
    m_PortError = 0;
    if (data == nullptr || count < 0) {
        m_PortError = qx::COM_ERROR;
        return false;
    }
    if (QXLogger::IsEnabled(QX::Logger::PRIO_DEBUG)) {
        std::string hex;
        char b[8];
        for (int i = 0; i < count && i < 5; ++i) {
            std::snprintf(b, sizeof b, "%02X ", data[i]);
            hex += b;
        }
        QXLOG_DEBUG("%s::SendBinData() %s%s(%d bytes)", m_Traits.name, hex.c_str(), count > 5 ? "... " : "", count);
    }
    return WriteToPort(data, count, "SendBinData()");
}

bool CInterface::SendEchoedBinData(const unsigned char*, int, int) {
    m_PortError = qx::COM_NOT_IMPLEMENTED;
    return false;
}

// ---------------------------------------------------------------- the pump

bool CInterface::PortRead(int timeoutMs) {
    // A threaded link: its communication thread adds, this waits for the receive event
    // (reset by the pump under the lock before it looked).
    if (int failure = m_CommFailure.load(); failure != 0) {
        m_PortError = failure;
        return false;
    }
    if (m_EventReceive.Wait(timeoutMs) == WaitResult::Signalled) return true;
    m_PortError = qx::COM_TIMEOUT;
    return false;
}

QX_HOT bool CInterface::Pump(const qx::FunctionRef<bool()>& done, int timeoutMs, bool countTimeouts,
                      std::optional<bool> firstLook) {
    const bool bounded = timeoutMs >= 0;
    // The clock is read when the first look finds nothing: what has come already costs none.
    long long deadline = 0;
    bool flushed = false;
    const unsigned generation = m_CancelGeneration.load();
    for (;;) {
        bool held;
        if (firstLook) {
            held = *firstLook;
            firstLook.reset();
        } else {
            std::lock_guard<std::recursive_mutex> lk(m_Lock);
            // Reset before looking: what is added after the look sets the event again.
            m_EventReceive.Reset();
            held = done();
        }
        if (held) {
            m_PortError = 0;
            OnReadOutcome(0, countTimeouts);
            return true;
        }
        if (m_CancelGeneration.load() != generation) {
            QXLOG_DEBUG("%s::ReadWithTimeout(%d) - cancelled", m_Traits.name, timeoutMs);
            m_bInputSuspect = true;   // the cancelled answer may still come
            m_PortError = qx::QX_CALL_CANCELLED;
            return false;
        }
        if (m_bReadsAborted) {
            QXLOG_DEBUG("%s::ReadWithTimeout(%d) - reads ended", m_Traits.name, timeoutMs);
            m_PortError = qx::NOT_CONNECTED_ERROR;
            return false;
        }
        if (!PortUsable()) {
            DropHeldWrites();
            if (m_PortError == 0) m_PortError = qx::NOT_CONNECTED_ERROR;
            return false;
        }
        long long left = -1;
        if (!flushed) {
            flushed = true;
            if (!FlushHeldWrites()) return false;   // the question leaves before its answer is awaited
            // The time for the answer counts from here, when the question has left.
            if (bounded) {
                deadline = qx::platform::TickMs() + timeoutMs;
                left = timeoutMs;
            }
        } else if (bounded) {
            left = deadline - qx::platform::TickMs();
        }
        if (bounded && left <= 0) {
            m_PortError = qx::COM_TIMEOUT;
            OnReadOutcome(qx::COM_TIMEOUT, countTimeouts);
            return false;
        }
        // A polled port cannot be woken: it waits in slices, so that a cancel ends the wait soon.
        int wait = bounded ? static_cast<int>(left) : -1;
        if (m_Traits.polled && (wait < 0 || wait > kCancelSliceMs)) wait = kCancelSliceMs;
        bool read;
        {
            std::unique_lock<std::mutex> reader(m_PortReadMutex, std::try_to_lock);
            if (reader.owns_lock()) {
                // What this read adds is looked at as it is added (one lock round, not two).
                m_pReadLook = &done;
                m_bReadLookHeld = false;
                m_ReadingThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
                read = PortRead(wait);
                m_ReadingThread.store(std::thread::id(), std::memory_order_relaxed);
                m_pReadLook = nullptr;
                if (m_bReadLookHeld) {
                    // Taken: the answer is delivered. A failure the port met after it shows at
                    // the next use of the link.
                    reader.unlock();
                    m_EventReceive.Set();
                    m_PortError = 0;
                    OnReadOutcome(0, countTimeouts);
                    return true;
                }
            } else {
                // Another thread reads the port: wait for what it adds, or for it to leave.
                m_EventReceive.Wait(wait);
                continue;
            }
        }
        m_EventReceive.Set();   // a waiter of another thread may read the port now
        if (!read) {
            const int code = m_PortError;
            if (code != qx::COM_TIMEOUT && code != qx::COM_SOCKET_INTERRUPTED) {
                OnReadOutcome(code, countTimeouts);
                return false;
            }
        }
    }
}

bool CInterface::ReadWithTimeout(int milliseconds, bool countTimeouts) {
    QXLOG_DEBUG("%s::ReadWithTimeout(%d, %s)", m_Traits.name, milliseconds, BoolText(countTimeouts));
    unsigned start;
    {
        std::lock_guard<std::recursive_mutex> lk(m_Lock);
        start = m_nAdded;
    }
    return Pump([&] { return m_nAdded != start; }, milliseconds < 0 ? kPollReadMs : milliseconds, countTimeouts);
}

void CInterface::DrainInput() {
    // A controller that never stops talking must not keep us here: the draining is bounded.
    const long long deadline = qx::platform::TickMs() + (m_Timeout > 0 ? m_Timeout.load() : IF_DEFAULT_TIMEOUT_MS);
    while (ReadWithTimeout(kPollReadMs, false) && qx::platform::TickMs() < deadline) {
    }
}

// ---------------------------------------------------------------- receiving

bool CInterface::TakeLineFromFIFO(char* buffer, const char* logText) {
    if (m_StringFIFO.empty()) return false;
    std::string line = std::move(m_StringFIFO.front());
    m_StringFIFO.pop_front();
    NoteLineTakenLocked(line);
    std::memcpy(buffer, line.c_str(), line.size() + 1);
    QXLOG_DEBUG("CInterface::ReceiveString():  %s: MSG_REC \"%s\" %d more", logText, line.c_str(),
                static_cast<int>(m_StringFIFO.size()));
    LogTraffic("ReceiveString()", line.c_str(), "MSG_REC");
    return true;
}

bool CInterface::AnnouncesMore(std::string_view line) const {
    return m_bCheckMultiline && AnnouncesMoreLines(line, m_EndOfMessage);
}

void CInterface::AnswerProgressLocked(bool more) {
    m_bMidAnswer.store(more, std::memory_order_relaxed);
    // The late end of an answer its reader had given up on, read after all (a second read
    // without a command between): it is owed no more.
    if (!more && m_bOwedNoted.exchange(false) && !m_Owed.empty()) {
        m_Owed.pop_back();
        m_nOwed = static_cast<int>(m_Owed.size());
    }
}

QX_HOT void CInterface::NoteLineTakenLocked(std::string_view line) {
    const bool more = AnnouncesMore(line);
    AnswerProgressLocked(more);
    if (more) return;
    if (m_StringFIFO.empty() && m_nLineLength == 0 && m_nBinaryBytes == 0)
        m_bInputMayWait.store(false, std::memory_order_relaxed);
    else
        m_bInputSuspect = true;   // input behind the answer's last line: the controller says more than asked
}

bool CInterface::ReceiveString(char* buffer, bool wait) {
    QXLOG_DEBUG("CInterface::ReceiveString()");
    m_PortError = 0;
    // Without wait a polled link reads the port once, briefly; a threaded one looks only.
    const int ms = !wait ? (m_Traits.polled ? kPollReadMs : 0) : TimeoutAsWait();
    // The pump's first look takes a line that was waiting already.
    struct Look {
        CInterface* link;
        char* buffer;
        bool waiting;
    } look{this, buffer, true};
    auto take = [&look] {
        const bool got = look.link->TakeLineFromFIFO(look.buffer, look.waiting ? "message waiting in FIFO"
                                                                               : "message fresh from FIFO");
        look.waiting = false;
        return got;
    };
    if (Pump(take, ms, true)) return true;
    if (m_PortError == qx::COM_TIMEOUT && wait && OnReceiveTimeout()) {
        std::lock_guard<std::recursive_mutex> lk(m_Lock);
        if (take()) {
            m_PortError = 0;
            return true;
        }
    }
    if (wait) {
        m_bInputSuspect = true;   // the answer may still come, at any time
        if (m_PortError == qx::COM_TIMEOUT) {
            std::lock_guard<std::recursive_mutex> lk(m_Lock);
            NoteAnswerOwedLocked();
        }
    }
    if (m_PortError == qx::COM_TIMEOUT)
        QXLOG_DEBUG("%s::ReceiveString() wait timed out (%d), set COM_TIMEOUT", m_Traits.name, wait ? ms : 0);
    else
        QXLOG_DEBUG("%s::ReceiveString() failed after ReadWithTimeout(): m_PortError = %d", m_Traits.name,
                    m_PortError.load());
    return false;
}

bool CInterface::OnReceiveTimeout() { return false; }

bool CInterface::TakeBinaryBytes(unsigned char* buffer, int n) {
    if (n < 1 || m_nBinaryBytes < n) return false;
    std::memcpy(buffer, m_BinaryFIFO, n);
    std::memmove(m_BinaryFIFO, m_BinaryFIFO + n, m_nBinaryBytes - n);
    std::memset(m_BinaryFIFO + m_nBinaryBytes - n, 0, n);
    m_nBinaryBytes -= n;
    return true;
}

bool CInterface::ReceiveBinData(unsigned char* buffer, int count) {
    m_PortError = 0;
    if (buffer == nullptr || count < 1 || count > IF_MAX_NUMBER_OF_BYTES) {
        QXLOG_WARN("%s::ReceiveBinData() IF_MAX_NUMBER_OF_BYTES < iNumberOfBytes", m_Traits.name);
        m_PortError = qx::COM_BUFFER_OVERFLOW;
        return false;
    }
    {
        std::lock_guard<std::recursive_mutex> lk(m_Lock);
        if (TakeBinaryBytes(buffer, count)) return true;
        m_nBinaryBytesExpected = count;
    }
    bool ok = Pump([&] { return TakeBinaryBytes(buffer, count); }, TimeoutAsWait(), false);
    {
        std::lock_guard<std::recursive_mutex> lk(m_Lock);
        m_nBinaryBytesExpected = 0;
    }
    if (!ok) {
        m_bInputSuspect = true;
        QXLOG_DEBUG("%s::ReceiveBinData(): COM_TIMEOUT during wait for receiving", m_Traits.name);
        if (m_PortError == 0) m_PortError = qx::COM_TIMEOUT;
    }
    return ok;
}

int CInterface::readLine(char* buffer, int size) {
    char line[IF_MAX_NUMBER_OF_BYTES];
    if (!ReceiveString(line, true)) return m_PortError;
    size_t len = std::strlen(line);
    if (buffer == nullptr || size < 0 || len + 1 > static_cast<size_t>(size)) return qx::COM_BUFFER_OVERFLOW;
    std::memcpy(buffer, line, len + 1);
    const std::string& eom = m_EndOfMessage;
    const bool trim = m_bTrimEndOfMsg;
    if (trim) {
        QXLOG_DEBUG("CInterface::readLine() m_bTrimEndOfMsg!");
        if (EndsWith(buffer, len, eom)) buffer[len - eom.size()] = 0;
    }
    QXLOG_DEBUG("CInterface::readLine(), s_tmp=\"%s\", ln=%d", buffer, static_cast<int>(len));
    // The blank before the end of message marks "more lines of this answer follow".
    if (AnnouncesMore(std::string_view(line, len))) {
        QXLOG_DEBUG("CInterface::readLine() COM_MULTILINE_RESPONSE");
        return qx::COM_MULTILINE_RESPONSE;
    }
    QXLOG_DEBUG("CInterface::readLine() COM_NO_ERROR");
    return qx::COM_NO_ERROR;
}

QX_HOT int CInterface::ReadLineBatch(const LineSink& sink, bool& done, int waitMs) {
    done = false;
    // The answer's lines as they were received: whole lines wait for the reader in m_Block;
    // the look that finds them takes them in one go, and they are handed over as views of
    // the reader's copy (m_BlockOut).
    bool single = false;   // the batch is one line, the answer's last: noted as taken already
    bool overlong = false;
    auto take = [this, &single, &overlong] {
        if (m_BlockLineBytes == 0) {
            // A line longer than the line buffer is refused as the line assembler refuses it.
            overlong = m_Block.size() >= static_cast<size_t>(IF_MAX_NUMBER_OF_BYTES - 1);
            return overlong;
        }
        // The whole lines go to the reader; a line still coming stays for the next batch.
        const size_t whole = m_BlockLineBytes;
        if (whole == m_Block.size()) {
            m_BlockOut.swap(m_Block);   // both keep their storage from answer to answer
            m_Block.clear();
        } else {
            m_BlockOut.assign(m_Block.data(), whole);
            m_Block.erase(0, whole);
        }
        m_BlockLineBytes = 0;
        if (m_bBlockAnswerEnded) {
            m_bBlockReading = m_bBlockAnswerEnded = false;
            // The usual answer, one line, is taken as a line of the FIFO is: its end noted now.
            single = std::memchr(m_BlockOut.data(), '\n', whole) == m_BlockOut.data() + whole - 1;
            if (single) NoteLineTakenLocked(m_BlockOut);
        }
        return true;
    };
    // The way is chosen and the first look taken under one lock.
    bool inPlace, held = false;
    {
        std::lock_guard<std::recursive_mutex> lk(m_Lock);
        inPlace = BeginInPlaceLocked();
        if (inPlace) {
            m_EventReceive.Reset();   // as the pump's own look: what comes after it sets the event
            held = take();
        }
    }
    // The queued read waits without this lock: a chain device's routing takes its link's lock
    // before this one.
    if (!inPlace) return ReadQueuedLineBatch(sink, done, waitMs);
    const int ms = waitMs == kLinkWait ? TimeoutAsWait() : waitMs;
    bool ok = Pump(take, ms, true, held);
    if (!ok && m_PortError == qx::COM_TIMEOUT && OnReceiveTimeout()) {
        std::lock_guard<std::recursive_mutex> lk(m_Lock);
        if (take()) {
            ok = true;
            m_PortError = 0;
        }
    }
    if (overlong) {
        ok = false;
        m_PortError = qx::COM_BUFFER_OVERFLOW;
    }
    if (!ok) {
        // As a line read that fails: the answer may still come; after a time-out it is owed.
        // An over-long line goes to the assembler, which drops it up to its end.
        const int code = m_PortError != 0 ? m_PortError.load() : qx::COM_ERROR;
        std::lock_guard<std::recursive_mutex> lk(m_Lock);
        m_bInputSuspect = true;
        if (code == qx::COM_TIMEOUT) NoteAnswerOwedLocked();
        EndInPlaceLocked({});
        m_PortError = code;
        return code;
    }
    const bool trim = m_bTrimEndOfMsg;
    const bool check = m_bCheckMultiline;
    const std::string_view text(m_BlockOut);
    size_t pos = 0;
    bool goOn = true, lastMore = true;
    std::string_view line;
    while (goOn && pos < text.size()) {
        const size_t lf = text.find('\n', pos);   // there is one: whole lines only
        line = text.substr(pos, lf + 1 - pos);
        pos = lf + 1;
        if (line.size() > static_cast<size_t>(IF_MAX_NUMBER_OF_BYTES - 1)) {
            // Longer than the line buffer: dropped as the assembler drops it, the read fails.
            std::lock_guard<std::recursive_mutex> lk(m_Lock);
            m_bInputSuspect = true;
            EndInPlaceLocked(text.substr(pos));
            m_PortError = qx::COM_BUFFER_OVERFLOW;
            return qx::COM_BUFFER_OVERFLOW;
        }
        lastMore = check && AnnouncesMoreLines(line, "\n");
        if (trim) line.remove_suffix(1);
        goOn = sink(line, lastMore) && lastMore;
    }
    if (single) {
        done = true;
        return qx::COM_NO_ERROR;
    }
    std::lock_guard<std::recursive_mutex> lk(m_Lock);
    if (!lastMore) {
        NoteLineTakenLocked(line);   // the answer's last line: nothing of the answer is behind it
        done = true;
    } else if (!goOn) {
        // The reader stopped inside the answer: what it did not take stays as lines.
        AnswerProgressLocked(true);
        if (pos < text.size()) m_bInputSuspect = true;
        EndInPlaceLocked(text.substr(pos));
        done = true;
    } else {
        AnswerProgressLocked(true);
    }
    return qx::COM_NO_ERROR;
}

QX_HOT bool CInterface::BeginInPlaceLocked() {
    if (m_bBlockReading) return true;
    if (!m_StringFIFO.empty() || !BlocksUsableLocked()) return false;
    // The line being assembled is the start of the answer's text.
    m_BlockLineBytes = 0;
    if (m_nLineLength == 0) {
        m_Block.clear();
        m_BlockLastByte = '\n';
    } else {
        m_Block.assign(m_LineBuffer, static_cast<size_t>(m_nLineLength));
        m_BlockLastByte = m_LineBuffer[m_nLineLength - 1];
        m_nLineLength = 0;
        m_LineBuffer[0] = 0;
    }
    m_bBlockAnswerEnded = false;
    m_bBlockMode = m_bBlockReading = true;
    return true;
}

void CInterface::EndInPlaceLocked(std::string_view unread) {
    const bool wasReading = m_bBlockReading;
    m_bBlockReading = m_bBlockMode = m_bBlockAnswerEnded = false;
    m_BlockLineBytes = 0;
    if (!wasReading && unread.empty()) return;
    // Unread whole lines go before everything queued since (received behind the answer's end).
    std::deque<std::string> lines;
    for (size_t pos = 0; pos < unread.size();) {
        const size_t lf = unread.find('\n', pos);
        const size_t end = lf == std::string_view::npos ? unread.size() : lf + 1;
        lines.emplace_back(unread.substr(pos, end - pos));
        pos = end;
    }
    m_bInputMayWait.store(true, std::memory_order_relaxed);
    if (!lines.empty())
        m_StringFIFO.insert(m_StringFIFO.begin(), std::make_move_iterator(lines.begin()),
                            std::make_move_iterator(lines.end()));
    // The rest of an answer still coming: nothing is queued behind it, it goes through the
    // assembler as it would have.
    std::string rest;
    rest.swap(m_Block);
    if (!rest.empty()) AddNewBytes(reinterpret_cast<const unsigned char*>(rest.data()), static_cast<int>(rest.size()), nullptr);
}

int CInterface::ReadQueuedLineBatch(const LineSink& sink, bool& done, int waitMs) {
    done = false;
    char first[IF_MAX_NUMBER_OF_BYTES];
    // A wait of its own (a resynchronisation's) takes the first line as the link's reads do,
    // without a link's own receive.
    const bool got = waitMs == kLinkWait
                         ? ReceiveString(first, true)
                         : Pump([&] { return TakeLineFromFIFO(first, "resynchronising"); }, waitMs, true);
    if (!got) return m_PortError != 0 ? m_PortError.load() : qx::COM_ERROR;
    const std::string& eom = m_EndOfMessage;
    const bool trim = m_bTrimEndOfMsg;
    // As readLine: the end of message trimmed when asked, the blank before it means "more".
    // lastMore: the last line handed over announced more (the answer goes on behind it, also
    // when the sink stopped there).
    bool lastMore = false;
    auto deliver = [&](std::string_view line) {
        const bool more = AnnouncesMore(line);
        lastMore = more;
        if (trim && line.size() >= eom.size() && line.substr(line.size() - eom.size()) == eom)
            line.remove_suffix(eom.size());
        return sink(line, more) && more;
    };
    bool goOn = deliver(first);
    // An answer of one line (most answers) ends here without another look at the FIFO.
    if (goOn) {
        std::deque<std::string> batch;
        {
            std::lock_guard<std::recursive_mutex> lk(m_Lock);
            batch.swap(m_StringFIFO);
        }
        const bool logKel = QXLogger::IsKelEnabled();
        size_t used = 0;
        bool lastLine = false;
        for (; goOn && used < batch.size(); ++used) {
            if (logKel) {
                char prefix[64];
                std::snprintf(prefix, sizeof prefix, "CInterface::ReceiveString() %i MSG_REC", m_InstanceNumber);
                QXLOG_KEL(prefix, batch[used].c_str());
            }
            goOn = deliver(batch[used]);
            lastLine = !goOn;
        }
        if (lastLine && used == batch.size()) {
            std::lock_guard<std::recursive_mutex> lk(m_Lock);
            NoteLineTakenLocked(batch.back());
        } else {
            std::lock_guard<std::recursive_mutex> lk(m_Lock);
            AnswerProgressLocked(lastMore);
            if (used < batch.size()) {
                m_bInputSuspect = true;   // lines behind the answer
                m_StringFIFO.insert(m_StringFIFO.begin(),
                                    std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(used)),
                                    std::make_move_iterator(batch.end()));
            }
        }
    }
    done = !goOn;
    return qx::COM_NO_ERROR;
}

bool CInterface::BlocksUsableLocked() {
    return !IsDaisyChainDevice() && !m_bDaisyChainMode && m_BinaryMode != 1 && m_EndOfMessage == "\n" &&
           !m_bDiscardingLine && !m_bNotificationEnabled && !QXLogger::IsKelEnabled() &&
           !QXLogger::IsEnabled(QX::Logger::PRIO_DEBUG);
}


QX_HOT int CInterface::AppendToBlockLocked(const unsigned char* data, int count) {
    const char* const p = reinterpret_cast<const char*>(data);
    const char* const end = p + count;
    const char* lf = m_bCheckMultiline ? qx::link::FindAnswerEnd(p, end, m_BlockLastByte)
                                       : static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(count)));
    int taken = count;
    if (lf && lf != end) {
        taken = static_cast<int>(lf + 1 - p);
        m_bBlockMode = false;
        m_bBlockAnswerEnded = true;
    }
    m_Block.append(p, static_cast<size_t>(taken));
    if (taken > 0) {
        // Where the whole lines end, for a reader of lines (ReadLineBatch).
        m_BlockLastByte = p[taken - 1];
        if (m_BlockLastByte == '\n')
            m_BlockLineBytes = m_Block.size();
        else if (const void* lf = memrchr(p, '\n', static_cast<size_t>(taken)))
            m_BlockLineBytes = m_Block.size() - static_cast<size_t>(taken) +
                               static_cast<size_t>(static_cast<const char*>(lf) - p) + 1;
    }
    return taken;
}

int CInterface::ReadAnswerBlocks(const BlockSink& sink, bool& done) {
    done = false;
    bool blocks = true;
    {
        std::lock_guard<std::recursive_mutex> lk(m_Lock);
        blocks = BeginInPlaceLocked();
    }
    if (!blocks) {
        // Lines as ReadLineBatch reads them, joined into one block, each with its line feed.
        std::string& text = m_BlockOut;
        text.clear();
        const int rc = ReadQueuedLineBatch([&](std::string_view line, bool) {
            text.append(line);
            if (line.empty() || line.back() != '\n') text += '\n';
            return true;
        }, done, kLinkWait);
        if (!text.empty() && !sink(text)) done = true;
        return rc;
    }
    const int ms = TimeoutAsWait();
    auto arrived = [&] { return !m_Block.empty() || m_bBlockAnswerEnded; };
    bool ok = Pump(arrived, ms, true);
    if (!ok && m_PortError == qx::COM_TIMEOUT && OnReceiveTimeout()) {
        std::lock_guard<std::recursive_mutex> lk(m_Lock);
        if (arrived()) {
            ok = true;
            m_PortError = 0;
        }
    }
    if (!ok) {
        const int code = m_PortError != 0 ? m_PortError.load() : qx::COM_ERROR;
        EndAnswerBlocks();
        return code;
    }
    {
        std::lock_guard<std::recursive_mutex> lk(m_Lock);
        done = m_bBlockAnswerEnded;
        if (done) m_bBlockReading = false;
        AnswerProgressLocked(!done);
        m_BlockOut.swap(m_Block);
        m_Block.clear();
        m_BlockLineBytes = 0;
    }
    if (!m_BlockOut.empty() && !sink(m_BlockOut) && !done) {
        done = true;
        EndAnswerBlocks();
    }
    return qx::COM_NO_ERROR;
}

void CInterface::EndAnswerBlocks() {
    std::lock_guard<std::recursive_mutex> lk(m_Lock);
    // The rest of an answer given up on is still to come. It is the rest of one once something
    // of the answer has come; of one of which nothing came the whole is owed, and whether that
    // may be a bare number is what its question says (as for an answer read in lines).
    if (m_bMidAnswer || (m_bBlockReading && !m_bBlockAnswerEnded)) {
        if (!m_Block.empty()) m_bMidAnswer = true;
        NoteAnswerOwedLocked();
    }
    if (!m_bBlockReading) return;
    m_bInputSuspect = true;   // the answer was given up: its rest may still come
    m_bBlockReading = m_bBlockMode = m_bBlockAnswerEnded = false;
    m_BlockLineBytes = 0;
    std::string rest;
    rest.swap(m_Block);
    if (!rest.empty()) AddNewBytes(reinterpret_cast<const unsigned char*>(rest.data()), static_cast<int>(rest.size()), nullptr);
}

// ---------------------------------------------------------------- line assembler

bool CInterface::AddNewByte(unsigned char b, bool* lineComplete) { return AddNewBytes(&b, 1, lineComplete); }

QX_HOT bool CInterface::AddNewBytes(const unsigned char* data, int count, bool* lineComplete) {
    bool complete = false, notifyBinary = false;
    int nLines = 0, failure = 0;
    {
        std::lock_guard<std::recursive_mutex> lk(m_Lock);
        if (count > 0) m_bInputMayWait.store(true, std::memory_order_relaxed);
        if (m_bBlockMode && count > 0) {
            const int taken = AppendToBlockLocked(data, count);
            data += taken;
            count -= taken;
            complete = true;
        }
        // A failing byte does not stop the block: the lines after it are still good.
        for (int i = 0; i < count;) {
            // Text with a one-character end of message (the usual case) moves in runs up to
            // and including that character; everything else goes byte by byte.
            int slow = 1;
            if (m_BinaryMode != 1 && !m_bDiscardingLine && m_EndOfMessage.size() == 1) {
                const char eom = m_EndOfMessage[0];
                const void* hit = std::memchr(data + i, static_cast<unsigned char>(eom), static_cast<size_t>(count - i));
                const int run = hit ? static_cast<int>(static_cast<const unsigned char*>(hit) - (data + i)) + 1 : count - i;
                if (run <= IF_MAX_NUMBER_OF_BYTES - 1 - m_nLineLength) {
                    std::memcpy(m_LineBuffer + m_nLineLength, data + i, static_cast<size_t>(run));
                    m_nLineLength += run;
                    m_LineBuffer[m_nLineLength] = 0;
                    i += run;
                    m_PortError = 0;
                    if (hit) {
                        complete = true;
                        addMessageToStringFIFO(&nLines);
                    }
                    continue;
                }
                slow = run;  // a run that overflows the line: the bytes decide one by one
            }
            for (const int end = i + slow; i < end; ++i)
                if (!AddNewByteLocked(data[i], &complete, &nLines, &notifyBinary) && failure == 0) failure = m_PortError;
        }
        if (failure != 0) m_PortError = failure;
        if (complete) {
            ++m_nAdded;
            m_EventReceive.Set();
            // Added by the pump's own read: its look, in this lock round. Once it holds, the
            // rest of the read is only added.
            if (failure == 0 && m_ReadingThread.load(std::memory_order_relaxed) == std::this_thread::get_id() &&
                !m_bReadLookHeld)
                m_bReadLookHeld = (*m_pReadLook)();
        }
    }
    if (lineComplete) *lineComplete = complete;
    NotifyAfterAdd(nLines, notifyBinary);
    return failure == 0;
}

bool CInterface::QueueLine(const char* text, int length) {
    if (text == nullptr || length < 0) {
        m_PortError = qx::COM_ERROR;
        return false;
    }
    int nLines = 0;
    {
        std::lock_guard<std::recursive_mutex> lk(m_Lock);
        m_bInputMayWait.store(true, std::memory_order_relaxed);
        if (length > IF_MAX_NUMBER_OF_BYTES - 1) {
            QXLOG_ERROR("%s::QueueLine(): COM_BUFFER_OVERFLOW, len = %d", m_Traits.name, length);
            m_PortError = qx::COM_BUFFER_OVERFLOW;
            return false;
        }
        if (m_bBlockMode) {
            const bool ended = length > 0 && text[length - 1] == '\n';
            AppendToBlockLocked(reinterpret_cast<const unsigned char*>(text), length);
            if (!ended && m_bBlockMode) {
                const unsigned char lf = '\n';
                AppendToBlockLocked(&lf, 1);
            }
            ++m_nAdded;
            m_EventReceive.Set();
            m_PortError = 0;
            return true;
        }
        // The line replaces the line buffer's content: a driver that hands whole lines has
        // nothing half-assembled.
        std::memcpy(m_LineBuffer, text, static_cast<size_t>(length));
        m_nLineLength = length;
        m_LineBuffer[length] = 0;
        addMessageToStringFIFO(&nLines);
        ++m_nAdded;
        m_EventReceive.Set();
        m_PortError = 0;
    }
    NotifyAfterAdd(nLines, false);
    return true;
}

bool CInterface::AddNewByteLocked(unsigned char b, bool* lineComplete, int* nLinesAdded, bool* notifyBinary) {
    if (m_BinaryMode == 1) {
        addMessageToBinaryDataFIFO(b);
        *lineComplete = true;
        if (m_bNotificationEnabled && m_nBinaryBytes >= m_NotificationThreshold) *notifyBinary = true;
        return true;
    }
    const size_t eomLen = m_EndOfMessage.size();
    if (m_bDiscardingLine) {
        if (eomLen == 0) {
            m_bDiscardingLine = false;
        } else {
            m_DiscardTail.push_back(static_cast<char>(b));
            if (m_DiscardTail.size() > eomLen) m_DiscardTail.erase(0, m_DiscardTail.size() - eomLen);
            if (m_DiscardTail == m_EndOfMessage) {
                m_bDiscardingLine = false;
                m_DiscardTail.clear();
            }
            return true;
        }
    }
    if (m_nLineLength >= IF_MAX_NUMBER_OF_BYTES - 1) {
        QXLOG_ERROR("CInterface::AddNewByte(): COM_BUFFER_OVERFLOW, len = %d", m_nLineLength);
        m_nLineLength = 0;
        m_LineBuffer[0] = 0;
        m_bDiscardingLine = eomLen > 0;
        m_DiscardTail.assign(1, static_cast<char>(b));
        if (m_DiscardTail == m_EndOfMessage) m_bDiscardingLine = false;
        m_PortError = qx::COM_BUFFER_OVERFLOW;
        return false;
    }
    m_LineBuffer[m_nLineLength++] = static_cast<char>(b);
    m_LineBuffer[m_nLineLength] = 0;
    bool complete = eomLen == 0 || (static_cast<char>(b) == m_EndOfMessage.back() &&
                                    EndsWith(m_LineBuffer, m_nLineLength, m_EndOfMessage));
    if (complete) {
        *lineComplete = true;
        addMessageToStringFIFO(nLinesAdded);
        QXLOG_DEBUG("CInterface::AddNewByte() added messageToFIFO");
    }
    m_PortError = 0;
    return true;
}

void CInterface::addMessageToStringFIFO(int* nLinesAdded) {
    std::string line(m_LineBuffer, m_nLineLength);
    m_nLineLength = 0;
    m_LineBuffer[0] = 0;
    if (m_bDaisyChainMode) {
        m_Router.Route(line, m_EndOfMessage, m_Traits.name);
    } else {
        m_StringFIFO.push_back(std::move(line));
        QXLOG_DEBUG("CInterface::addMessageToStringFIFO() :  added message (\"%s\") to FIFO, now %d",
                    m_StringFIFO.back().c_str(), static_cast<int>(m_StringFIFO.size()));
    }
    // The receive event is set once per block of bytes, by AddNewBytes, still under the lock.
    ++*nLinesAdded;
}

void CInterface::addMessageToBinaryDataFIFO(unsigned char b) {
    m_BinaryFIFO[m_nBinaryBytes++] = b;
    if (m_nBinaryBytesExpected > 0 && m_nBinaryBytes >= m_nBinaryBytesExpected) m_EventReceive.Set();
    if (m_nBinaryBytes >= IF_MAX_NUMBER_OF_BYTES) {
        m_nBinaryBytes = 0;
        QXLOG_ERROR("CInterface::addMessageToBinaryDataFIFO(): COM_BUFFER_OVERFLOW");
        m_PortError = qx::COM_BUFFER_OVERFLOW;
    }
}

void CInterface::NotifyAfterAdd(int nLinesAdded, bool notifyBinary) {
    if (!m_bNotificationEnabled) return;
    for (int i = 0; i < nLinesAdded; ++i) Notify();
    if (notifyBinary) Notify();
}

void CInterface::Notify() {
    if (!m_bNotificationEnabled) return;
    std::shared_ptr<qx::platform::Event> event;
    InterfaceCallback callback;
    int userValue;
    {
        std::lock_guard<std::mutex> lk(m_NotifyMutex);
        event = m_pNamedEvent;
        callback = m_Callback;
        userValue = m_CallbackUserValue;
    }
    // A window message is only recorded here: there are no windows to post to.
    if (event) event->Set();
    if (callback) callback(m_ID, userValue);
}

void CInterface::DeliverChainLine(std::string_view line) {
    // The link's lock is held (the router runs under it); a device's own lock comes after it.
    std::lock_guard<std::recursive_mutex> lk(m_Lock);
    m_bInputMayWait.store(true, std::memory_order_relaxed);
    m_StringFIFO.emplace_back(line);
    m_EventReceive.Set();
}

std::shared_ptr<ChainClient> CInterface::ClientShare() {
    std::shared_ptr<CInterface> self = weak_from_this().lock();
    if (!self) return nullptr;
    return std::shared_ptr<ChainClient>(self, static_cast<ChainClient*>(this));
}

void CInterface::EndDaisyChainAnswer(int deviceNumber) {
    std::lock_guard<std::recursive_mutex> lk(m_Lock);
    m_Router.EndAnswer(deviceNumber);
}

void CInterface::ClearFIFOs() {
    // Owed answers are read away in their order first: dropped with the rest, they would leave
    // their count wrong. While they cannot be, they stay where they are.
    if (m_nOwed.load() > 0 && !Resynchronise(nullptr)) return;
    // Nothing received since an answer's last line was taken with nothing behind it: there is
    // nothing to drop, here or in the port (every addition sets m_bInputMayWait again).
    if (!m_bInputMayWait.load(std::memory_order_relaxed) && !m_bInputSuspect.load(std::memory_order_relaxed)) return;
    DiscardPendingInput();
    std::lock_guard<std::recursive_mutex> lk(m_Lock);
    m_StringFIFO.clear();
    m_Block.clear();
    m_BlockLineBytes = 0;
    m_bBlockReading = m_bBlockMode = m_bBlockAnswerEnded = false;
    // Only the used parts: bytes past the counts are zero already.
    if (m_nBinaryBytes > 0) std::memset(m_BinaryFIFO, 0, static_cast<size_t>(m_nBinaryBytes));
    m_nBinaryBytes = 0;
    m_nBinaryBytesExpected = 0;
    if (m_nLineLength > 0) std::memset(m_LineBuffer, 0, static_cast<size_t>(m_nLineLength));
    m_LineBuffer[0] = 0;
    m_nLineLength = 0;
    // An over-long line being dropped stays dropped up to its end: its rest is still to come.
    m_Router.Reset();
}

// ---------------------------------------------------------------- counts and settings

// A count of 0 is looked at again after one short read of a polled link, or, when asked to
// sleep, after a short wait for what a communication thread adds.
int CInterface::CountAfterShortRead(const std::function<int()>& count, bool sleepIfEmpty) {
    int n;
    {
        std::lock_guard<std::recursive_mutex> lk(m_Lock);
        n = count();
    }
    if (n != 0 || !(m_Traits.polled || sleepIfEmpty)) return n;
    Pump([&] { return count() != 0; }, kPollReadMs, false);
    std::lock_guard<std::recursive_mutex> lk(m_Lock);
    return count();
}

int CInterface::getNrBytesInBinaryFIFO(bool sleepIfEmpty) {
    int n = CountAfterShortRead([this] { return m_nBinaryBytes; }, sleepIfEmpty);
    if (m_PortError == qx::COM_TIMEOUT && m_Traits.polled)
        QXLOG_DEBUG("%s::getNrBytesInBinaryFIFO() ReadWithTimeout == false", m_Traits.name);
    return n;
}

int CInterface::getNrMessagesInFIFO(bool sleepIfEmpty) {
    int n = CountAfterShortRead([this] { return static_cast<int>(m_StringFIFO.size()); }, sleepIfEmpty);
    m_PortError = 0;
    return n;
}

int CInterface::getLengthOfNextMessageInFIFO() {
    int n = CountAfterShortRead(
        [this] { return m_StringFIFO.empty() ? 0 : static_cast<int>(m_StringFIFO.front().size()); }, false);
    m_PortError = 0;
    return n;
}

void CInterface::SetBinaryMode(int mode) {
    std::lock_guard<std::recursive_mutex> lk(m_Lock);
    m_BinaryMode = mode == 1 ? 1 : 0;
}

int CInterface::SetLongWait(int milliseconds) { return m_Timeout.exchange(milliseconds); }
int CInterface::GetLongWait() { return m_Timeout; }
bool CInterface::SetHandshake(const char*) { return true; }

void CInterface::SetID(int id) {
    int expected = m_ID.load();
    while (expected < 0 && !m_ID.compare_exchange_weak(expected, id)) {
    }
}

bool CInterface::TrimEndOfMsg(bool trim) {
    std::lock_guard<std::recursive_mutex> lk(m_Lock);
    bool old = m_bTrimEndOfMsg;
    m_bTrimEndOfMsg = trim;
    QXLOG_DEBUG("CInterface::TrimEndOfMsg (%s), old=%s", BoolText(trim), BoolText(old));
    return old;
}

bool CInterface::CheckForMultilineMessages(bool check) {
    std::lock_guard<std::recursive_mutex> lk(m_Lock);
    bool old = m_bCheckMultiline;
    m_bCheckMultiline = check;
    QXLOG_DEBUG("CInterface::CheckForMultilineMessages( %d ), old=%d", check ? 1 : 0, old ? 1 : 0);
    return old;
}

bool CInterface::SetText(std::string& target, const char* text) {
    try {
        std::lock_guard<std::recursive_mutex> lk(m_Lock);
        target = text ? text : "";
        return true;
    } catch (const std::bad_alloc&) {
        m_PortError = qx::COM_INTERNAL_RESOURCES_ERROR;
        return false;
    }
}

bool CInterface::SetTermination(const char* termination) { return SetText(m_Termination, termination); }
bool CInterface::SetEndOfMessage(const char* endOfMessage) { return SetText(m_EndOfMessage, endOfMessage); }

void CInterface::StoreClearingError(int code, int* pError) {
    // 2 ("Unknown command") is the error the clearing itself caused.
    if (pError != nullptr && code != qx::QX_CNTR_UNKNOWN_COMMAND) *pError = code;
}

// ---------------------------------------------------------------- keeping answers in step

bool CInterface::AnswersWithBareNumber(std::string_view command) { return AnswerKindOf(command) != OwedAnswer::Lines; }

CInterface::OwedAnswer CInterface::AnswerKindOf(std::string_view command) {
    while (!command.empty() && (command.back() == '\n' || command.back() == '\r' || command.back() == ' '))
        command.remove_suffix(1);
    // A bare number answers the single characters and the error query; only the error query
    // is answered by every controller.
    if (command.size() == 1) return OwedAnswer::MaybeBare;
    if (command.size() != sizeof kErrorQuery - 1) return OwedAnswer::Lines;
    for (size_t i = 0; i < command.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(command[i])) != kErrorQuery[i]) return OwedAnswer::Lines;
    return OwedAnswer::ErrorCode;
}

bool CInterface::IsBareNumber(const char* line, int* value) {
    if (line == nullptr) return false;
    QXString text(line);
    int number = 0;
    if (!text.Trim().ToInt(number, 10)) return false;
    if (value) *value = number;
    return true;
}

bool CInterface::TracksAnswersLocked() { return !IsDaisyChainDevice() && !m_bDaisyChainMode && m_BinaryMode != 1; }

void CInterface::NoteAnswerOwedLocked() {
    if (!TracksAnswersLocked() || m_bOwedNoted.exchange(true)) return;
    // The rest of an answer may end in a bare number; a whole answer is what its question says.
    m_Owed.push_back(m_bMidAnswer.load() ? OwedAnswer::MaybeBare : m_LastQuestion.load());
    m_nOwed = static_cast<int>(m_Owed.size());
    QXLOG_DEBUG("%s::ReceiveString() answer given up on: %d owed", m_Traits.name, m_nOwed.load());
}

void CInterface::OweAnswers(int count, OwedAnswer kind) {
    std::lock_guard<std::recursive_mutex> lk(m_Lock);
    if (!TracksAnswersLocked()) return;
    for (int i = 0; i < count; ++i) m_Owed.push_back(kind);
    m_nOwed = static_cast<int>(m_Owed.size());
}

void CInterface::ForgetOwedAnswers() {
    std::lock_guard<std::recursive_mutex> lk(m_Lock);
    m_Owed.clear();
    m_nOwed = 0;
    m_bOwedNoted = false;
    m_bMidAnswer = false;
    m_ResyncFailures = 0;
}

QX_HOT bool CInterface::PrepareForCommand() {
    ClearFIFOs();
    if (m_nOwed.load() == 0) return true;
    if (m_PortError == 0) m_PortError = qx::COM_TIMEOUT;
    return false;
}

bool CInterface::Resynchronise(int* controllerError) {
    std::lock_guard<std::recursive_mutex> one(m_ResyncMutex);
    std::deque<OwedAnswer> owed;
    {
        std::lock_guard<std::recursive_mutex> lk(m_Lock);
        if (!TracksAnswersLocked()) return true;
        owed = m_Owed;
    }
    QXLOG_DEBUG("%s::Resynchronise() %d answers owed", m_Traits.name, static_cast<int>(owed.size()));
    if (!SendString(kErrorQuery)) return false;
    // Each answer within the time-out, all of them within one time-out per answer asked for,
    // every answer read through the exchange within its bounds.
    const int timeout = m_Timeout.load();
    const long long deadline =
        timeout > 0 ? qx::platform::TickMs() + static_cast<long long>(timeout) * static_cast<long long>(owed.size() + 1)
                    : -1;
    const bool patient = m_ResyncFailures.load() < kPatientResyncs;
    bool candidate = false;   // a bare number was taken for an owed question
    bool tookOwed = false;    // an owed question got an answer of its shape
    int candidateCode = 0, code = 0;
    bool found = false;
    int lines = 0;
    std::string last;
    while (lines < kResyncMaxLines && !found) {
        int count = 0;
        bool complete = false;
        AnswerBounds bounds(timeout);
        const int rc = qx::link::ReadAnswerBy(*this, bounds, deadline, [&](std::string_view line, bool isLast) {
            ++count;
            if (isLast) {
                complete = true;
                last.assign(line);
            }
            return ++lines < kResyncMaxLines || isLast;
        });
        if (rc != 0) {
            m_PortError = rc;
            break;
        }
        if (!complete) break;   // cut at the line bound: a controller that never stops talking
        int number = 0;
        if (count == 1 && IsBareNumber(last.c_str(), &number)) {
            // Owed questions not answered by a bare number have gone unanswered (refused).
            while (!owed.empty() && owed.front() == OwedAnswer::Lines) owed.pop_front();
            if (owed.empty()) {
                found = true;
                code = number;
            } else if (owed.front() == OwedAnswer::ErrorCode && patient) {
                // Surely that error query's answer: the one sent now is still to come.
                owed.pop_front();
                tookOwed = true;
            } else {
                owed.pop_front();
                tookOwed = candidate = true;
                candidateCode = number;
            }
        } else if (!owed.empty()) {
            // Lines for a question answered by lines came late; lines where a bare number was
            // owed are spoilt.
            if (owed.front() == OwedAnswer::Lines) tookOwed = true;
            owed.pop_front();
        }
        last.clear();
    }
    if (!found && candidate && m_PortError == qx::COM_TIMEOUT) {
        // Nothing came after the bare number taken for an owed question: that question had
        // gone unanswered, the number was the error query's.
        found = true;
        code = candidateCode;
    }
    std::lock_guard<std::recursive_mutex> lk(m_Lock);
    if (!found) {
        if (m_PortError == 0) m_PortError = qx::COM_TIMEOUT;
        // The error query's answer, still to come, when the controller is answering late (an
        // owed question got an answer of its shape). One that gave no such answer may not have
        // heard it (switched off, deaf at this rate, spoiling its answers): then it may never
        // come.
        owed.push_back(tookOwed ? OwedAnswer::ErrorCode : OwedAnswer::MaybeBare);
        ++m_ResyncFailures;
        m_Owed = std::move(owed);
        m_nOwed = static_cast<int>(m_Owed.size());
        m_bOwedNoted = false;
        QXLOG_WARN("%s::Resynchronise() failed (%d): %d answers owed", m_Traits.name, m_PortError.load(),
                   m_nOwed.load());
        return false;
    }
    ForgetOwedAnswers();   // all read: in step
    m_PortError = 0;
    if (controllerError) {
        *controllerError = code;
    } else if (code != 0) {
        KeepControllerError(code);
        QXLOG_WARN("%s::Resynchronise() controller error %d of an earlier exchange, kept for the next error query",
                   m_Traits.name, code);
    }
    QXLOG_DEBUG("%s::Resynchronise() in step, controller error %d", m_Traits.name, code);
    return true;
}

// ---------------------------------------------------------------- notification

int CInterface::RegisterWindowMessage(void* window, unsigned message, unsigned wParam, unsigned lParam) {
    std::lock_guard<std::mutex> lk(m_NotifyMutex);
    m_hWindow = window;
    m_WindowMessage = message;
    m_wParam = wParam;
    m_lParam = lParam;
    return qx::COM_NOT_IMPLEMENTED;   // recorded, but never posted: there are no windows here
}

int CInterface::UnregisterWindowMessage() {
    std::lock_guard<std::mutex> lk(m_NotifyMutex);
    m_hWindow = nullptr;
    m_WindowMessage = m_wParam = m_lParam = 0;
    return qx::COM_NO_ERROR;
}

int CInterface::RegisterEvent(const char* name) {
    std::shared_ptr<qx::platform::Event> event = OpenNamedEvent(name);
    if (!event) return qx::COM_NOTIFY_EVENT_ERROR;
    std::lock_guard<std::mutex> lk(m_NotifyMutex);
    m_pNamedEvent = std::move(event);
    m_bEventRegistered = true;
    return qx::COM_NO_ERROR;
}

int CInterface::UnregisterEvent() {
    std::lock_guard<std::mutex> lk(m_NotifyMutex);
    m_pNamedEvent.reset();
    m_bEventRegistered = false;
    return qx::COM_NO_ERROR;
}

int CInterface::RegisterCallback(InterfaceCallback callback, int userValue) {
    std::lock_guard<std::mutex> lk(m_NotifyMutex);
    m_Callback = callback;
    m_CallbackUserValue = userValue;
    return qx::COM_NO_ERROR;
}

int CInterface::UnregisterCallback() { return RegisterCallback(nullptr, 0); }

int CInterface::EnableNotification(bool enable, int binaryThreshold) {
    {
        std::lock_guard<std::recursive_mutex> lk(m_Lock);
        m_NotificationThreshold = binaryThreshold;
    }
    m_bNotificationEnabled = enable;
    return qx::COM_NO_ERROR;
}

bool CInterface::IsNotificationEnabled() { return m_bNotificationEnabled; }

// ---------------------------------------------------------------- code-returning forms

int CInterface::ReceiveBinDataCode(unsigned char* buffer, int count) {
    return ReceiveBinData(buffer, count) ? 0 : m_PortError.load();
}

int CInterface::SendStringReadLine(const char* command, char* buffer, int size) {
    if (!SendString(command)) return m_PortError;
    return readLine(buffer, size);
}

QX_HOT int CInterface::SendCharCode(char c) { return SendChar(c) ? 0 : m_PortError.load(); }

int CInterface::SendCharReadLine(char c, char* buffer, int size) {
    if (!SendChar(c)) return m_PortError;
    return readLine(buffer, size);
}

int CInterface::SendCharReadInt(char c, int* value) {
    if (!SendChar(c)) return m_PortError;
    char line[IF_MAX_NUMBER_OF_BYTES];
    if (!ReceiveString(line, true)) return m_PortError;
    if (char* lf = std::strchr(line, '\n')) *lf = 0;
    if (value) *value = std::atoi(line);
    return qx::COM_NO_ERROR;
}

int CInterface::SendStringCode(const char* s) { return SendString(s) ? 0 : m_PortError.load(); }
int CInterface::SendBinDataCode(const unsigned char* data, int count) {
    return SendBinData(data, count) ? 0 : m_PortError.load();
}

// ---------------------------------------------------------------- not supported by the base

int CInterface::SerialPoll(int*) { return m_PortError = qx::COM_NOT_IMPLEMENTED; }
int CInterface::SetPollBeforeRead(int) { return m_PortError = qx::COM_NOT_IMPLEMENTED; }
int CInterface::EnableRemote(bool) { return m_PortError = qx::COM_NOT_IMPLEMENTED; }
void* CInterface::GetHandle() { return nullptr; }
bool CInterface::IsDaisyChainDevice() { return false; }

// ---------------------------------------------------------------- communication thread

int CInterface::ThreadPortWrite(const unsigned char*, int) { return qx::COM_NOT_IMPLEMENTED; }
int CInterface::ThreadPortWait(int) { return qx::COM_NOT_IMPLEMENTED; }

bool CInterface::StartCommThread() {
    if (m_CommThread.joinable()) return true;
    m_bStopComm = false;
    m_CommFailure = 0;
    m_bCommRunning = true;
    try {
        m_CommThread = std::thread(&CInterface::CommThreadMain, this);
    } catch (const std::system_error&) {
        m_bCommRunning = false;
        QXLOG_ERROR("%s::StartCommThread() could not start thread", m_Traits.name);
        m_PortError = qx::COM_INTERNAL_RESOURCES_ERROR;
        return false;
    }
    return true;
}

void CInterface::StopCommThread() {
    if (!m_CommThread.joinable()) return;
    m_bStopComm = true;
    WakeCommThread();
    if (m_CommThread.get_id() == std::this_thread::get_id()) {
        m_CommThread.detach();   // asked from inside: it ends by itself
        return;
    }
    m_CommThread.join();
}

void CInterface::CommThreadMain() {
    // The thread sleeps in the link's port wait; a write request wakes it (WakeCommThread),
    // so a write never waits for the idle time-out.
    OnCommThreadEntry();
    std::vector<unsigned char> data;
    while (!m_bStopComm) {
        if (WaitForWriteRequest(0, data)) {
            FinishWrite(ThreadPortWrite(data.data(), static_cast<int>(data.size())));
            continue;
        }
        const int rc = ThreadPortWait(m_CommIdleWaitMs);
        if (rc == 0 || rc == qx::COM_TIMEOUT || rc == qx::COM_SOCKET_INTERRUPTED || m_bStopComm) continue;
        QXLOG_ERROR("%s::CommThread() port failure %d, thread ends", m_Traits.name, rc);
        m_WriteResult = rc;
        m_CommFailure = rc;
        m_hFinishedWriteEvent.Set();   // a writer handing over now learns of it at once
        m_EventReceive.Set();          // and so do the readers
        break;
    }
    m_bCommRunning = false;
}

// ---------------------------------------------------------------- daisy chain

bool CInterface::AddDaisyChainDevice(ChainClient* device) {
    std::lock_guard<std::recursive_mutex> lk(m_Lock);
    if (device == nullptr || m_Router.Closed()) return false;
    if (!m_Router.Add(device)) {
        QXLOG_ERROR("%s::AddDaisyChainDevice() device %d is open already", m_Traits.name, device->ChainDeviceNumber());
        return false;
    }
    return true;
}

bool CInterface::RemoveDaisyChainDevice(ChainClient* device) {
    // Also while the link closes: a device that goes before the close has taken the list must
    // leave it, or the close would reach it after it is gone.
    std::lock_guard<std::recursive_mutex> lk(m_Lock);
    return m_Router.Remove(device);
}

namespace {
// The owner of a lock taken without one: matches no caller, not even a second anonymous one.
const char kAnonymousOwner = 0;
} // namespace

bool CInterface::TryLockDaisyChain() {
    const void* expected = nullptr;
    return m_ChainLockOwner.compare_exchange_strong(expected, &kAnonymousOwner);
}

void CInterface::UnlockDaisyChain() { m_ChainLockOwner = nullptr; }

bool CInterface::IsDaisyChainLocked() { return m_ChainLockOwner.load() != nullptr; }

bool CInterface::TryLockDaisyChain(const void* owner) {
    if (owner == nullptr) return TryLockDaisyChain();
    const void* expected = nullptr;
    return m_ChainLockOwner.compare_exchange_strong(expected, owner) || expected == owner;
}

bool CInterface::UnlockDaisyChain(const void* owner) {
    const void* expected = owner;
    return owner != nullptr && m_ChainLockOwner.compare_exchange_strong(expected, nullptr);
}

bool CInterface::IsDaisyChainLockedAgainst(const void* who) {
    const void* holder = m_ChainLockOwner.load();
    return holder != nullptr && holder != who;
}

void CInterface::SetDaisyChainMode(bool on) {
    std::lock_guard<std::recursive_mutex> lk(m_Lock);
    // Switched on again for a further device: the answer being routed keeps its device.
    if (m_bDaisyChainMode == on) return;
    m_bDaisyChainMode = on;
    m_Router.Reset();
}

bool CInterface::EnableReconnect(bool enable) { return m_bReconnectEnabled.exchange(enable); }

// ---------------------------------------------------------------- reconnect hook

void CInterface::AddReconnectObserver(std::shared_ptr<ReconnectObserver> observer) {
    if (!observer) return;
    std::lock_guard<std::mutex> lk(m_ObserverMutex);
    for (const auto& o : m_ReconnectObservers)
        if (o == observer) return;
    m_ReconnectObservers.push_back(std::move(observer));
}

void CInterface::RemoveReconnectObserver(const ReconnectObserver* observer) {
    std::lock_guard<std::mutex> lk(m_ObserverMutex);
    for (auto it = m_ReconnectObservers.begin(); it != m_ReconnectObservers.end(); ++it)
        if (it->get() == observer) {
            m_ReconnectObservers.erase(it);
            return;
        }
}

std::vector<std::shared_ptr<ReconnectObserver>> CInterface::ReconnectObserversNow() {
    std::lock_guard<std::mutex> lk(m_ObserverMutex);
    return m_ReconnectObservers;
}

void CInterface::ReportLinkLost(int error) {
    for (const auto& o : ReconnectObserversNow()) o->OnLinkLost(error);
}

int CInterface::ReportLinkBack() {
    for (const auto& o : ReconnectObserversNow())
        if (const int verdict = o->OnLinkBack(); verdict != 0) return verdict;
    return 0;
}

void CInterface::ReportLinkInService() {
    for (const auto& o : ReconnectObserversNow()) o->OnLinkInService();
}

void CInterface::ReportLinkRefused(int error) {
    for (const auto& o : ReconnectObserversNow()) o->OnLinkRefused(error);
}

void CInterface::ReportReconnectEnded() {
    for (const auto& o : ReconnectObserversNow()) o->OnReconnectEnded();
}

int CInterface::SetNrTimeoutsBeforeClose(int count) { return m_NrTimeoutsBeforeClose.exchange(count); }

// ---------------------------------------------------------------- close

void CInterface::AbortReads() {
    std::lock_guard<std::recursive_mutex> lk(m_Lock);
    m_bReadsAborted = true;
    m_EventReceive.Set();
}

void CInterface::WakeReaders() { m_EventReceive.Set(); }

void CInterface::CancelPendingReads() {
    std::lock_guard<std::recursive_mutex> lk(m_Lock);
    ++m_CancelGeneration;
    m_EventReceive.Set();
}

void CInterface::CloseInterface() {
    if (BeginClose()) FinishClose();
}

bool CInterface::BeginClose() { return !m_bClosed && !m_bCloseInProgress.exchange(true); }

void CInterface::FinishClose() {
    // Observers may let go of the last other owner of this link (a controller that closes).
    const std::shared_ptr<CInterface> self = weak_from_this().lock();
    const long long start = qx::platform::TickMs();
    QXLOG_DEBUG("CInterface::CloseInterface");
    char description[256] = "";
    GetDescription(description, sizeof description);
    int id = m_ID.exchange(-1);
    if (id >= 0) CInterfaceCollection::Instance().Remove(id);
    // A device whose last owner is letting go on another thread is closing itself from its
    // destructor: only the devices still owned are closed here, each held meanwhile.
    std::vector<std::shared_ptr<ChainClient>> devices;
    {
        std::lock_guard<std::recursive_mutex> lk(m_Lock);
        for (ChainClient* d : m_Router.TakeAll())
            if (std::shared_ptr<ChainClient> device = d->ClientShare()) devices.push_back(std::move(device));
    }
    for (const auto& d : devices) d->CloseFromLink();
    devices.clear();
    if (m_bNotifyObserversOnClose) CallObservers(1);
    m_bClosed = true;
    m_bCloseInProgress = false;
    QXLOG_DEBUG("CInterface::CloseInterface \"%s\" (ID %d) done in %lld ms", description, id,
                qx::platform::TickMs() - start);
}
