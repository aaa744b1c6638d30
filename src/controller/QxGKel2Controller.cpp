/*
 * Implements the controller's public commands on top of the command layer (m_pFunctions), the
 * recorder and the session. Most commands run their body through RunCommand with a code to ignore;
 * the rest take lock A, then lock B, by hand, always in that order, and settle with FinishCommand.
 * FinishCommand turns a failure into either the error slot m_LastError or, for a code the
 * controller reports, m_ErrorHolder, and qERR and GetError later drain both. Raw lines sent
 * through KelCommandset may queue extra answer lines in m_StoredAnswers, which KelGetAnswerSize
 * and KelGetAnswer hand out before anything read from the link.
 */
#include "controller/QxGKel2Controller.h"
#include "stages/db/QXStages3.h"

#include <chrono>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <locale.h>
#include <string_view>

#include "common/Hot.h"
#include "controller/DataRecorder.h"
#include "controller/Session.h"
#include "interfaces/Interface.h"
#include "logging/QXLogger.h"

using namespace qx;

namespace {

// Halting commands pass the controller's "stopped by command" as no failure.
constexpr int IgnoredCodeOfShape(std::string_view shape) { return shape == "AXES_HALT" ? QX_CNTR_STOP : 0; }
// The row properties a shape acts on: a row naming another is a mistake in the table.
constexpr unsigned PropertiesOfShape(std::string_view shape) {
    // Only Q_AXES_DBL acts on FEEDS_MESSAGE_LOG; every other shape acts on none of
    // kShapeProperties, so the static_assert in the macros below rejects at compile time any row
    // that carries one.
    return shape == "Q_AXES_DBL" ? qx::rows::FEEDS_MESSAGE_LOG : 0u;
}

} // namespace

// The exchange swaps the new code in and returns the old one in one step, so the log line shows
// exactly which code was overwritten; only one code is held at a time.
void ErrorHolder::Set(int code) {
    int old = m_code.exchange(code);
    QXLOG_DEBUG("Setting Error. Was %d, will be %d\n", old, code);
}

// Given locks are shared with other controllers (the devices of one link); a null one is replaced
// by a fresh lock of this object alone.
CQxGKel2Controller::CQxGKel2Controller(std::shared_ptr<CInterface> iface, int deviceNumber,
                                       std::shared_ptr<ControllerLock> lockA,
                                       std::shared_ptr<ControllerLock> lockB)
    : m_pFunctions(std::make_shared<CQxKel2Functions>(iface)),
      m_LockA(lockA ? std::move(lockA) : std::make_shared<ControllerLock>()),
      m_LockB(lockB ? std::move(lockB) : std::make_shared<ControllerLock>()),
      m_DeviceNumber(deviceNumber) {
    // The command layer takes lock B as its input lock, the same lock handed to the recorder
    // below, so this object's commands and the recorder's reader read the link under one lock.
    m_pFunctions->ShareInputLock(m_LockB);
    m_pSession = std::make_shared<CSession>(*this);
    m_pRecorder = std::make_unique<CDataRecorder>(m_pFunctions, m_LockB, m_LastError);
}

CQxGKel2Controller::~CQxGKel2Controller() {
    m_pSession->Detach();
    // A background reader holds lock B: stop it first, or the locks below would wait for
    // the end of its answer.
    m_pRecorder->StopReader();
    // Let a command that still runs on another path finish before the link goes.
    std::lock_guard<ControllerLock> a(*m_LockA);
    // Lock A, then lock B, the order every path in this file takes them in, so no two paths wait
    // on each other in reverse.
    std::lock_guard<ControllerLock> b(*m_LockB);
}

// ---------------------------------------------------------------- recorder queries

bool CQxGKel2Controller::RecorderTable(const char* word, int table, int offset, int count, double* values) {
    // A null array is refused before any lock is taken or anything is sent; the comma operator
    // sets the error and yields false.
    if (!values) return SetError(QX_INVALID_ARGUMENT), false;
    return RunCommand(0, [&] { return m_pRecorder->ReadTable(word, table, offset, count, values); });
}
bool CQxGKel2Controller::qDRR_SYNC(int table, int offset, int count, double* values) {
    return RecorderTable("DRR?", table, offset, count, values);
}
bool CQxGKel2Controller::qGWD_SYNC(int table, int offset, int count, double* values) {
    return RecorderTable("GWD?", table, offset, count, values);
}
bool CQxGKel2Controller::qDDL_SYNC(int table, int offset, int count, double* values) {
    return RecorderTable("DDL?", table, offset, count, values);
}

// The frame of an asynchronous query: lock A throughout (a second query waits for the reader
// of the first inside the recorder), lock B only while the request goes out and its header
// comes in; the data lines are left to the recorder's reader, which takes lock B itself.
bool CQxGKel2Controller::RecorderAsyncQuery(qx::recorder::AsyncQuery kind, const int* ids, const int* ids2, int n,
                                            int offset, int count, double** buffer, char* header, int headerSize) {
    // Arguments are checked before lock A, so a call that cannot succeed never waits for a running
    // reader.
    if (!m_pRecorder->AsyncArgumentsUsable(kind, ids, ids2, n, buffer, header, headerSize)) return false;
    std::lock_guard<ControllerLock> a(*m_LockA);
    // A request that tests false failed inside Begin, which has already set the error slot.
    CDataRecorder::AsyncRequest request = m_pRecorder->Begin(kind);
    if (!request) return false;
    {
        // Lock B as well: a device of a daisy chain shares the link with its neighbours.
        std::lock_guard<ControllerLock> b(*m_LockB);
        // On BadHeader, FinishCommand is run as failed with no wait: an unexpected answer makes it
        // clear the link, which reads past the data lines still on their way before the error
        // query goes out.
        switch (m_pRecorder->RequestHeader(request, ids, ids2, n, offset, count)) {
        case CDataRecorder::HeaderResult::Read: break;
        case CDataRecorder::HeaderResult::LinkFailed: return false;
        // The rest of the answer may still come: the error check clears the link.
        case CDataRecorder::HeaderResult::BadHeader: return FinishCommand(0, true, -1, 0);
        }
    }
    // Lock B has been released at the end of the block above: the reader thread must take it
    // itself before StartReader sees it started, and it waits at most kThreadStartWaitMs for that.
    return m_pRecorder->StartReader(request, count, buffer, header, headerSize);
}

// ---------------------------------------------------------------- generated operations


// The row's properties column goes to the shape with its word.
#define KEL_CMD(Shape, Name, Wire, Purpose, ...)                                              \
    bool CQxGKel2Controller::Name(KEL_OP_##Shape) {                                           \
        constexpr qx::shapes::Row kRow{Wire, KEL_ROW_PROPERTIES(__VA_ARGS__)};                \
        static_assert((kRow.properties & qx::rows::kShapeProperties & ~PropertiesOfShape(#Shape)) == 0, \
                      #Name ": a row property its shape does not act on");                   \
        return RunCommand(IgnoredCodeOfShape(#Shape), [&] { return KEL_EXEC_CALL(Shape, kRow, KEL_OA_##Shape); }); \
    }
// Calls ShapeExec_<Shape> with the command layer, the row and the operation's own arguments;
// __VA_OPT__ drops the comma for shapes that take no arguments.
#define KEL_EXEC_CALL(Shape, Wire, ...) qx::shapes::ShapeExec_##Shape(*m_pFunctions, Wire __VA_OPT__(,) __VA_ARGS__)
// Rows of the formatted kinds hand in a finished line; it goes out unchanged, with every
// controller error counted.
#define KEL_FMT(Name, Wire, Params, Args, Pattern, Purpose) \
    bool CQxGKel2Controller::Name(const std::string& line) { return RunFormattedLine(line); }
// Formatted queries write the answer into the caller's buffer of iBufferSize characters.
#define KEL_FMTQ(Name, Wire, Params, Args, Pattern, Purpose)                                  \
    bool CQxGKel2Controller::Name(const std::string& line, char* szBuffer, int iBufferSize) { \
        return RunCommand(0, [&] { return m_pFunctions->QueryString(line.c_str(), szBuffer, iBufferSize); }); \
    }
#define KEL_FMTV(Name, Wire, Params, Args, Pattern, Purpose) \
    bool CQxGKel2Controller::Name(const std::string& line) { return RunFormattedLine(line); }
#undef KEL_CMDK
// Same as KEL_CMD, but the body runs through RunKept, which also receives the row's Keep value and
// the key words of its shape.
#define KEL_CMDK(Shape, Name, Wire, Keep, Purpose, ...)                                                \
    bool CQxGKel2Controller::Name(KEL_OP_##Shape) {                                                     \
        constexpr qx::shapes::Row kRow{Wire, KEL_ROW_PROPERTIES(__VA_ARGS__)};                        \
        static_assert((kRow.properties & qx::rows::kShapeProperties & ~PropertiesOfShape(#Shape)) == 0, \
                      #Name ": a row property its shape does not act on");                           \
        return RunKept(qx::session::Keep, qx::session::KeyWordsOfShape(#Shape), IgnoredCodeOfShape(#Shape), \
                       [&] { return KEL_EXEC_CALL(Shape, kRow, KEL_OA_##Shape); });                   \
    }
#include "commands/KelCommands.def"
#undef KEL_CMD
#undef KEL_CMDK
#undef KEL_FMT
#undef KEL_FMTQ
#undef KEL_FMTV

// The Keep value arrives as an int and is cast back, so it must be one of qx::session::Keep's
// values.
void CQxGKel2Controller::KeepSentLines(int keep, int keyWords, const std::vector<std::string>& lines) {
    m_pSession->Remember(static_cast<qx::session::Keep>(keep), keyWords, lines);
}

// Inside a command frame this returns at once, so only an outermost call waits; with no session or
// no link nothing waits, and the link's long wait bounds the session's wait.
void CQxGKel2Controller::WaitThroughOutage() {
    if (InsideFrame::Depth() > 0) return;
    CInterface* link = Interface();
    if (m_pSession && link) m_pSession->WaitThroughOutage(link->GetLongWait());
}

bool CQxGKel2Controller::RunFormattedLine(const std::string& line) {
    return RunCommand(0, [&] { return m_pFunctions->SendCommand(line); });
}

// A batch is opened only when a link is present; with a null link End just reports success.
CQxGKel2Controller::WriteBatch::WriteBatch(CInterface* link) : m_Link(link) {
    if (m_Link) m_Link->BeginWriteBatch();
}

// m_Link is cleared first, so a second End finds no link and returns true without ending the batch
// twice; a failed end keeps the port's error in m_Error.
bool CQxGKel2Controller::WriteBatch::End() {
    CInterface* link = m_Link;
    m_Link = nullptr;
    if (!link || link->EndWriteBatch()) return true;
    m_Error = link->GetPortError();
    return false;
}

// ---------------------------------------------------------------- error state

QX_HOT bool CQxGKel2Controller::FinishCommand(int ignoredCode, bool failed, int waitMs, int timeoutMs) {
    // Settles one command: first the command's own failure, then a link clearing after an
    // unexpected answer, then (with the error check on) an ERR? query whose nonzero code, unless
    // ignored, goes to m_ErrorHolder.
    int code = 0;
    if (failed) {
        // A pending error of the command layer replaces the slot; any failure other than an
        // unexpected answer returns at once, with no clearing and no error query.
        int pending = m_pFunctions->GetError();
        if (pending != 0) m_LastError = pending;
        if (m_LastError != QX_UNEXPECTED_RESPONSE) return false;
    }
    if (m_LastError == QX_UNEXPECTED_RESPONSE) {
        int cleared = 0;
        // Clearing reads past what is left of a badly shaped answer; a controller code it meets on
        // the way comes back in cleared and is used as the query's code.
        m_pFunctions->ClearLink(&cleared);
        m_pFunctions->GetError();   // a failed clearing leaves the command's own error in place
        code = cleared;
    }
    // With the error check off, or while a macro is being recorded, no ERR? is sent: the result is
    // just whether the slot is empty.
    if (!m_bErrorCheck || m_pFunctions->IsMacroRecording()) return m_LastError == 0;
    if (code == 0) {
        // A negative wait means one ERR? at the link's current timeout.
        if (waitMs < 0) {
            if (!m_pFunctions->qERR(&code)) {
                // After an answer out of shape the link may not have come back in step: the
                // command's own failure says more than the error query's.
                const int queryError = m_pFunctions->GetError();
                if (m_LastError != QX_UNEXPECTED_RESPONSE) m_LastError = queryError;
                return false;
            }
        } else {
            // Otherwise ERR? is retried with timeoutMs per try while it only times out and waitMs
            // has not passed: with waitMs 3000 and timeoutMs 500, about six timed-out tries run
            // before the loop gives up.
            int oldTimeout = m_pFunctions->SetTimeout(timeoutMs);
            int remembered = m_LastError;
            auto start = std::chrono::steady_clock::now();
            for (;;) {
                m_pFunctions->GetError();
                m_LastError = 0;
                if (!m_pFunctions->qERR(&code)) m_LastError = m_pFunctions->GetError();
                auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - start).count();
                // The loop also ends on an answer or on any error other than COM_TIMEOUT.
                if (!(m_LastError == COM_TIMEOUT && elapsed < waitMs)) break;
            }
            // "ERR?" clears the controller's error: once the loop has its answer, asking again
            // would read 0 and report a failed command as done. Only a loop that never got
            // an answer tries once more.
            if (m_LastError != 0) {
                m_pFunctions->GetError();
                m_LastError = 0;
                code = 0;
                if (!m_pFunctions->qERR(&code)) m_LastError = m_pFunctions->GetError();
            }
            m_pFunctions->SetTimeout(oldTimeout);
            if (m_LastError != 0) return false;
            // The slot was zeroed for each try; the error the command had before polling is put
            // back.
            m_LastError = remembered;
        }
    }
    // The error query has been answered: a stop sent without its own query is settled now.
    const bool stopUnasked = m_bStopCodeUnasked.exchange(false);
    if (code == 0) return m_LastError == 0;
    // QX_CNTR_STOP counts as no failure for halting shapes, and also after a stop sent without its
    // own query.
    if (code == ignoredCode || (stopUnasked && code == QX_CNTR_STOP)) return m_LastError == 0;
    // The controller's code waits in the holder for qERR or GetError; an unexpected answer in the
    // slot is dropped, so that code is what they report.
    m_ErrorHolder.Set(code);
    if (m_LastError == QX_UNEXPECTED_RESPONSE) m_LastError = 0;
    return false;
}

// Returns true with the oldest controller error, false only when the ERR? query itself fails.
bool CQxGKel2Controller::ReadControllerError(int* code) {
    // An error the link's clearing read before an earlier command is older than anything the
    // controller holds now: it comes first, and the controller's waits for the next query.
    *code = m_pFunctions->TakeKeptControllerError();
    if (*code != 0) return true;
    if (!m_pFunctions->qERR(code)) return false;
    // The clearing before this very query may have read one too: it is the older.
    if (const int kept = m_pFunctions->TakeKeptControllerError(); kept != 0) {
        // The newer code is kept back for the next call: with 10 kept and 5 just read, the caller
        // gets 10 and 5 waits.
        m_pFunctions->KeepControllerError(*code);
        *code = kept;
    }
    return true;
}

bool CQxGKel2Controller::qERR(int* code) {
    if (!code) {
        m_LastError = QX_INVALID_ARGUMENT;
        return false;
    }
    std::lock_guard<ControllerLock> a(*m_LockA);
    std::lock_guard<ControllerLock> b(*m_LockB);
    // With an empty slot kept codes come first; with an error already in the slot a plain ERR? is
    // sent, leaving any kept code in place.
    bool ok = m_LastError == 0 ? ReadControllerError(code) : m_pFunctions->qERR(code);
    if (!ok) m_LastError = m_pFunctions->GetError();
    // A code settled by FinishCommand is reported when the controller now has none, and is taken
    // from the holder.
    if (*code == 0 && m_ErrorHolder.Peek() != 0) {
        *code = m_ErrorHolder.Take();
        return true;
    }
    // Nothing in the slot: the holder is emptied and the query's own outcome returned.
    if (m_LastError == 0) {
        m_ErrorHolder.Take();
        return ok;
    }
    *code = m_LastError.exchange(0);
    return true;
}

// Order of precedence: the slot, then the controller (kept codes first), then the holder; every
// call empties both the slot and the holder.
int CQxGKel2Controller::GetError() {
    int result = m_LastError;
    // The first read is unlocked, so a set slot is returned without waiting for a running command
    // or reader.
    if (result == 0) {
        int code = 0;
        {
            std::lock_guard<ControllerLock> a(*m_LockA);
            std::lock_guard<ControllerLock> b(*m_LockB);
            // Read again under the locks: an error recorded meanwhile (a reader that ended, a
            // session's restore that put the caller's back) is the one to report.
            result = m_LastError;
            // A failed query reports the command layer's error as the code instead.
            if (result == 0 && !ReadControllerError(&code)) code = m_pFunctions->GetError();
        }
        if (result == 0) result = code != 0 ? code : m_ErrorHolder.Peek();
    }
    m_ErrorHolder.Take();
    m_LastError = 0;
    return result;
}

// Returns the previous setting, so a caller can restore it.
bool CQxGKel2Controller::SetErrorCheck(bool on) {
    bool old = m_bErrorCheck.exchange(on);
    QXLOG_DEBUG("CQxGKel2Controller::SetErrorCheck(%s)", on ? "true" : "false");
    return old;
}

// Runs inside the caller's frame and takes no lock; the code read is dropped, only a failed query
// leaves its error in the slot.
bool CQxGKel2Controller::QueryError() {
    int code = 0;
    if (m_pFunctions->qERR(&code)) return true;
    m_LastError = m_pFunctions->GetError();
    return false;
}

// ---------------------------------------------------------------- services

bool CQxGKel2Controller::IsConnected() const { return m_pFunctions && m_pFunctions->IsConnected(); }

// Returns the timeout in force before, as FinishCommand relies on to restore it.
int CQxGKel2Controller::SetTimeout(int ms) { return m_pFunctions->SetTimeout(ms); }

bool CQxGKel2Controller::EnableReconnect(bool on) {
    CInterface* iface = Interface();
    if (!iface) return false;
    // Off: the link stops first (a reconnect that runs ends, told as given up), then the session.
    const bool previous = iface->EnableReconnect(on);
    if (on)
        m_pSession->Arm();
    else
        m_pSession->Disarm();
    return previous;
}

int CQxGKel2Controller::SetNrTimeoutsBeforeClose(int n) {
    CInterface* iface = Interface();
    // Without a link nothing is set and 0 comes back.
    return iface ? iface->SetNrTimeoutsBeforeClose(n) : 0;
}

bool CQxGKel2Controller::GetInterfaceDescription(char* buffer, int size) {
    if (!buffer || size < 1) {
        m_LastError = QX_INVALID_ARGUMENT;
        return false;
    }
    CInterface* iface = Interface();
    if (!iface) {
        m_LastError = NOT_CONNECTED_ERROR;
        return false;
    }
    // One character more than size, zero-filled, so the scratch text stays terminated even if the
    // description fills all size characters; the copy then forces buffer[size - 1] to '\0' (size 1
    // yields an empty text).
    std::vector<char> scratch(static_cast<size_t>(size) + 1, '\0');
    int code = iface->GetDescription(scratch.data(), size);
    if (code != 0) {
        m_LastError = code;
        return false;
    }
    std::memcpy(buffer, scratch.data(), static_cast<size_t>(size));
    buffer[size - 1] = '\0';
    return true;
}

bool CQxGKel2Controller::IsAvailable() {
    // try_to_lock never waits: a command or reader holding either lock makes the object read as
    // unavailable.
    std::unique_lock<ControllerLock> a(*m_LockA, std::try_to_lock);
    if (!a.owns_lock()) return false;
    std::unique_lock<ControllerLock> b(*m_LockB, std::try_to_lock);
    if (!b.owns_lock()) return false;
    CInterface* link = Interface();
    return link && link->IsConnected() && !link->IsReconnecting();
}

// ---------------------------------------------------------------- own commands

bool CQxGKel2Controller::GetSupportedParameters(std::vector<unsigned>& ids) {
    // Each answer line "key=value" gives one id from its key, trimmed of blanks and tabs; lines
    // without '=' are skipped, and the last line needs no line feed.
    return RunCommand(0, [&] {
        std::string answer;
        if (!m_pFunctions->QueryString("HPA?", answer)) return false;
        // ids is emptied only after the query succeeds; a bad key leaves it holding the ids parsed
        // before it.
        ids.clear();
        std::string_view rest(answer);
        while (!rest.empty()) {
            const size_t lf = rest.find('\n');
            std::string_view line = rest.substr(0, lf);
            rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
            const size_t eq = line.find('=');
            if (eq == std::string_view::npos) continue;   // a text line of the listing
            std::string_view key = line.substr(0, eq);
            const size_t first = key.find_first_not_of(" \t"), last = key.find_last_not_of(" \t");
            key = first == std::string_view::npos ? std::string_view() : key.substr(first, last - first + 1);
            int64_t id = 0;
            // A key that is not a whole number in 0..0xFFFFFFFF is reported through the command
            // layer as an unexpected answer.
            if (!CQxKel2Functions::ToInt64Checked(std::string(key), id) ||
                id < 0 || id > 0xFFFFFFFFll) {
                m_pFunctions->SetError(QX_UNEXPECTED_RESPONSE);
                return false;
            }
            ids.push_back(static_cast<unsigned>(id));
        }
        return true;
    });
}

bool CQxGKel2Controller::qHLP(std::string& text) {
    return RunCommand(0, [&] { return m_pFunctions->QueryString("HLP?", text); });
}

bool CQxGKel2Controller::STP() {
    return RunStop([&] { return m_pFunctions->SendCommand("STP"); });
}

bool CQxGKel2Controller::StopAll() {
    return RunStop([&] { return m_pFunctions->StopAll(); });
}

bool CQxGKel2Controller::qSAI(char* buffer, int size) {
    return RunCommand(0, [&] {
        if (!m_pFunctions->QueryString("SAI?", buffer, size)) return false;
        // The map is built from the first answer only: the i-th of up to 32 ids gets bit i, so "A
        // B C" gives A=1, B=2, C=4.
        if (!m_bAxisMapBuilt) {
            QXTokenList ids(buffer);
            m_AxisBits.clear();
            for (size_t i = 0; i < ids.Count() && i < 32; ++i) m_AxisBits[ids[i]] = 1u << i;
            m_bAxisMapBuilt = true;
        }
        return true;
    });
}

bool CQxGKel2Controller::EnsureAxisMap() {
    // Rebuilt when never built or marked stale (KelCommandset marks it); ids past the 32nd get no
    // bit.
    if (m_bAxisMapBuilt && !m_bAxisMapStale) return true;
    std::string answer;
    if (!m_pFunctions->QueryString("SAI?", answer)) return false;
    QXTokenList ids(answer);
    m_AxisBits.clear();
    for (size_t i = 0; i < ids.Count() && i < 32; ++i) m_AxisBits[ids[i]] = 1u << i;
    m_bAxisMapBuilt = true;
    m_bAxisMapStale = false;
    return true;
}

QX_HOT bool CQxGKel2Controller::DecodeAxisMask(char request, const char* axes, int* values, bool summary) {
    if (!values) {
        m_LastError = QX_INVALID_ARGUMENT;
        return false;
    }
    std::lock_guard<ControllerLock> a(*m_LockA);
    std::lock_guard<ControllerLock> b(*m_LockB);
    // Summary mode is also used for null or empty axes; values[0] is zeroed before the query so a
    // failure leaves 0 there.
    bool useSummary = summary || !axes || !*axes;
    if (useSummary) values[0] = 0;
    int mask = 0;
    if (!m_pFunctions->QueryAxisMask(request, &mask)) {
        m_LastError = m_pFunctions->GetError();
        return false;
    }
    if (useSummary) {
        values[0] = mask > 0 ? 1 : 0;
    } else {
        if (!EnsureAxisMap()) {
            m_LastError = m_pFunctions->GetError();
            return false;
        }
        const std::string_view all(axes);
        size_t pos = 0, i = 0;
        // One value per blank-separated id, in order, so values must have room for every id; an id
        // missing from the map reads 0.
        for (std::string_view id; !(id = qx::NextToken(all, pos)).empty(); ++i) {
            auto it = m_AxisBits.find(id);
            // With A=1, B=2 and mask 2, axes "A B" give {0, 1}.
            values[i] = (it != m_AxisBits.end() && (static_cast<unsigned>(mask) & it->second)) ? 1 : 0;
        }
    }
    // Not failed and no wait: the error check runs under the locks already held.
    return FinishCommand(0, false, -1, 0);
}

QX_HOT bool CQxGKel2Controller::IsMoving(const char* axes, int* values, bool summary) {
    const bool ok = DecodeAxisMask(0x05, axes, values, summary);
    // Only a summary over all axes that reads still is passed on to the session.
    if (ok && summary && values && *values == 0 && (!axes || !*axes)) m_pSession->NoteStill();
    return ok;
}

bool CQxGKel2Controller::HasPosChanged(const char* axes, int* values, bool summary) {
    return DecodeAxisMask(0x06, axes, values, summary);
}

bool CQxGKel2Controller::IsControllerReady(int* ready) {
    return RunCommand(0, [&] { return m_pFunctions->IsControllerReady(ready); });
}

bool CQxGKel2Controller::IsRunningMacro(int* running) {
    if (!running) return SetError(QX_INVALID_ARGUMENT), false;
    return RunCommand(0, [&] { return m_pFunctions->QueryCharInt(0x08, running); });
}

bool CQxGKel2Controller::IsGeneratorRunning(const int* ids, int* values, int n) {
    // With n 0, values[0] alone is written, 1 when any bit is set.
    if (!values || n < 0 || (n > 0 && !ids)) return SetError(QX_INVALID_ARGUMENT), false;
    return RunCommand(0, [&] {
        int mask = 0;
        if (!m_pFunctions->QueryAxisMask(0x09, &mask)) return false;
        if (n == 0) {
            values[0] = mask != 0;
            return true;
        }
        for (int i = 0; i < n; ++i)
            values[i] = (ids[i] >= 1 && ids[i] <= 32) ? ((static_cast<unsigned>(mask) >> (ids[i] - 1)) & 1u) : 0;
        return true;
    });
}

bool CQxGKel2Controller::GetDynamicMoveBufferSize(int* size) {
    if (!size) return SetError(QX_INVALID_ARGUMENT), false;
    return RunCommand(0, [&] { return m_pFunctions->GetDynamicMoveBufferSize(size); });
}

bool CQxGKel2Controller::GetErrorStatus(int* a, int* b, int* c, int* d) {
    return RunCommand(0, [&] { return m_pFunctions->GetErrorStatus(a, b, c, d); });
}

bool CQxGKel2Controller::qTIO(int* inputs, int* outputs) {
    return RunCommand(0, [&] { return m_pFunctions->qTIO(inputs, outputs); });
}

bool CQxGKel2Controller::ATZ(const char* axes, const double* lowVoltage, const unsigned char* useDefault) {
    // lowVoltage and useDefault hold one entry per id; a set useDefault sends NaN in place of the
    // voltage, and no axes at all sends "ATZ" alone.
    QXTokenList ids(axes ? axes : "");
    if (!lowVoltage || !useDefault) return SetError(QX_INVALID_ARGUMENT), false;
    std::string line = "ATZ";
    for (size_t i = 0; i < ids.Count(); ++i) {
        // An id that fails the check stops the call before anything is sent.
        if (!CQxKel2Functions::IsWireSafeText(ids[i])) return SetError(QX_INVALID_ARGUMENT), false;
        line += " " + ids[i] + " " + (useDefault[i] ? std::string("NaN") : qx::FormatDouble12g(lowVoltage[i]));
    }
    return RunFormattedLine(line);
}

bool CQxGKel2Controller::qTRA(const char* axes, const double* components, double* values) {
    QXTokenList ids(axes ? axes : "");
    if (!components || !values || ids.Count() == 0) return SetError(QX_INVALID_ARGUMENT), false;
    std::string line = "TRA?";
    for (size_t i = 0; i < ids.Count(); ++i) {
        if (!CQxKel2Functions::IsWireSafeText(ids[i])) return SetError(QX_INVALID_ARGUMENT), false;
        line += " " + ids[i] + " " + qx::FormatDouble12g(components[i]);
    }
    std::string keys;
    // The ids joined with blanks tell GetDoubleValues which answer value goes to which entry of
    // values, in the order of the request.
    for (size_t i = 0; i < ids.Count(); ++i) keys += ids[i] + " ";
    std::vector<char> axesBuf(keys.begin(), keys.end());
    axesBuf.push_back('\0');
    return RunCommand(0, [&] {
        return qx::shapes::QueryParsed(*m_pFunctions, line, [&](const std::string& answer) {
            return CQxKel2Functions::GetDoubleValues(answer, axesBuf.data(), values);
        });
    });
}

bool CQxGKel2Controller::qVMO(const char* axes, const double* values, int* movePossible) {
    QXTokenList ids(axes ? axes : "");
    if (!values || !movePossible || ids.Count() == 0) return SetError(QX_INVALID_ARGUMENT), false;
    std::string line = "VMO?";
    for (size_t i = 0; i < ids.Count(); ++i) {
        if (!CQxKel2Functions::IsWireSafeText(ids[i])) return SetError(QX_INVALID_ARGUMENT), false;
        line += " " + ids[i] + " " + qx::FormatDouble12g(values[i]);
    }
    return RunCommand(0, [&] {
        int v = 0;
        // Any nonzero answer reads as 1.
        if (!m_pFunctions->Do_Query_CmdIntValue(line.c_str(), &v)) return false;
        *movePossible = v != 0;
        return true;
    });
}

bool CQxGKel2Controller::FED(const char* axes, const int* edges, const int* params) {
    QXTokenList ids(axes ? axes : "");
    if (!edges || !params || ids.Count() == 0) return SetError(QX_INVALID_ARGUMENT), false;
    std::string line = "FED";
    for (size_t i = 0; i < ids.Count(); ++i) {
        if (!CQxKel2Functions::IsWireSafeText(ids[i])) return SetError(QX_INVALID_ARGUMENT), false;
        // Ids A with edge 1 and parameter 2 give "FED A 1 2".
        line += " " + ids[i] + " " + std::to_string(edges[i]) + " " + std::to_string(params[i]);
    }
    return RunFormattedLine(line);
}

// ---------------------------------------------------------------- raw access

bool CQxGKel2Controller::OfferRawCommand(const std::string&, bool&) { return false; }
// Declining means KelCommandset sends the line to the link.
bool CQxGKel2Controller::OfferRawQuery(const std::string&, bool&) { return false; }
bool CQxGKel2Controller::StageVersionLines(std::vector<std::string>& lines) {
    auto& stages = QX::ParameterLib::QXStages3::CnQXStages3::Instance();
    if (stages.StageVersionLines(StageDatabaseModelName(), lines)) return true;
    // A failure's error is taken from the stage library, so it is not left there for a later call.
    stages.GetLastErrorAndClear();
    return false;
}
// Stage editing is refused with COM_NOT_IMPLEMENTED and nothing is sent.
bool CQxGKel2Controller::AddStage(const char*) { return SetError(COM_NOT_IMPLEMENTED), false; }
bool CQxGKel2Controller::RemoveStage(const char*) { return SetError(COM_NOT_IMPLEMENTED), false; }

// Splits at line feeds, strips trailing blanks and CRs, then ends every line but the last with "
// \n" and the last with a bare "\n": "a\r\nb" gives "a \n" and "b\n", and an empty text gives one
// "\n".
void CQxGKel2Controller::StoreAnswerText(const std::string& text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t lf = text.find('\n', pos);
        std::string line = text.substr(pos, lf == std::string::npos ? std::string::npos : lf - pos);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
        lines.push_back(std::move(line));
        if (lf == std::string::npos) break;
        pos = lf + 1;
    }
    if (lines.empty()) lines.emplace_back();
    for (size_t i = 0; i < lines.size(); ++i)
        m_StoredAnswers.push_back(lines[i] + (i + 1 < lines.size() ? " \n" : "\n"));
}

namespace {
constexpr int kLibraryVersion[4] = {3, 17, 5, 3};
constexpr const char* kFinderVersion = "V1.4.2";
constexpr const char* kBaseVersion = "V2.9.0";

// Splits a text made of " \n"-ended lines into its lines (each keeps its ending).
void AppendLines(const std::string& text, std::vector<std::string>& out) {
    // Each piece keeps its line feed; a trailing piece without one is kept as it is.
    size_t pos = 0;
    while (pos < text.size()) {
        size_t lf = text.find('\n', pos);
        size_t end = lf == std::string::npos ? text.size() : lf + 1;
        out.push_back(text.substr(pos, end - pos));
        pos = end;
    }
}
} // namespace

// Own library, model, finder and base lines, then the stage lines; when the stages cannot be
// listed the whole list is empty.
std::vector<std::string> CQxGKel2Controller::BuildVersionLines() {
    std::vector<std::string> lines;
    char own[96];
    std::snprintf(own, sizeof own, "QX QX_KEL2_DLL.dll: V%d.%d.%d.%d \n", kLibraryVersion[0],
                  kLibraryVersion[1], kLibraryVersion[2], kLibraryVersion[3]);
    lines.emplace_back(own);
    AppendLines(ModelVersionText(), lines);
    lines.push_back(std::string("generic_i: ") + kFinderVersion + " \n");
    lines.push_back(std::string("QXBase: ") + kBaseVersion + " \n");
    std::vector<std::string> stages;
    if (!StageVersionLines(stages)) {
        QXLOG_DEBUG("m_CStageInfo.GetAvailableStages_WithCompressedKnownParameterMask failed");
        return {};
    }
    lines.insert(lines.end(), stages.begin(), stages.end());
    return lines;
}

bool CQxGKel2Controller::KelCommandset(const char* command) {
    if (!command) return SetError(QX_INVALID_ARGUMENT), false;
    std::lock_guard<ControllerLock> a(*m_LockA);
    std::lock_guard<ControllerLock> b(*m_LockB);
    // A raw line may change what SAI? answers, so the axis map is rebuilt at its next use.
    InvalidateAxisMap();
    const std::string text(command);
    // Internal handlers are offered the line only outside macro recording.
    if (!m_pFunctions->IsMacroRecording() && m_bInternalHandlers) {
        bool result = false;
        if (OfferRawCommand(text, result) || OfferRawQuery(text, result)) return result;
    }
    if (!m_pFunctions->WriteStringCommand(text)) {
        m_LastError = m_pFunctions->GetError();
        return false;
    }
    QXTokenList words(text, " \n");
    // "MAC BEG" and "MAC END" switch the recording flag after the line has gone out.
    if (words.Count() >= 2 && words[0] == "MAC") {
        if (words[1] == "BEG") m_pFunctions->SetMacroRecording(1);
        else if (words[1] == "END") m_pFunctions->SetMacroRecording(0);
    }
    if (!m_pFunctions->IsMacroRecording()) {
        QXString upper(text);
        upper.ToUpper();
        // "VER?" anywhere in the line, in any case, queues the version lines; they are handed out
        // before the controller's own answer is read.
        if (std::string(upper.c_str()).find("VER?") != std::string::npos) {
            std::vector<std::string> lines = BuildVersionLines();
            m_StoredAnswers.insert(m_StoredAnswers.end(), lines.begin(), lines.end());
        }
    }
    return true;
}

bool CQxGKel2Controller::KelGetAnswerSize(int* size) {
    if (!size) return SetError(QX_INVALID_ARGUMENT), false;
    std::lock_guard<ControllerLock> a(*m_LockA);
    std::lock_guard<ControllerLock> b(*m_LockB);
    if (!m_StoredAnswers.empty()) {
        *size = static_cast<int>(m_StoredAnswers.front().size()) + 1;
        return true;
    }
    if (!m_pFunctions->KelGetAnswerSize(size)) {
        m_LastError = m_pFunctions->GetError();
        return false;
    }
    return true;
}

bool CQxGKel2Controller::KelGetAnswer(char* buffer, int size) {
    if (!buffer) return SetError(QX_INVALID_ARGUMENT), false;
    std::lock_guard<ControllerLock> a(*m_LockA);
    std::lock_guard<ControllerLock> b(*m_LockB);
    if (!m_StoredAnswers.empty()) {
        // The stored line leaves the queue before its size is checked, so a buffer that is too
        // small loses it.
        std::string line = std::move(m_StoredAnswers.front());
        m_StoredAnswers.pop_front();
        if (size < 1 || line.size() >= static_cast<size_t>(size)) {
            QXLOG_ERROR("CQxGKel2Controller::KelGetAnswer() COM_BUFFER_OVERFLOW");
            m_LastError = COM_BUFFER_OVERFLOW;
            return false;
        }
        std::memcpy(buffer, line.c_str(), line.size() + 1);
        return true;
    }
    if (!m_pFunctions->KelGetAnswer(buffer, size)) {
        m_LastError = m_pFunctions->GetError();
        return false;
    }
    return true;
}
