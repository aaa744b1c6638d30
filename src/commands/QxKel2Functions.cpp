// Line protocol of CQxKel2Functions: write one command line, read one line or one whole
// answer, and the raw single-line access used by QX_KelGetAnswer(Size).
#include "commands/QxKel2Functions.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "common/ErrorCodes.h"
#include "common/Hot.h"
#include "interfaces/Interface.h"
#include "logging/QXLogger.h"

namespace {

// The size of one answer line comes from the interface's byte limit. ReadLine uses it for its
// stack buffer and for the forced terminator.
constexpr int kLineBufferSize = IF_MAX_NUMBER_OF_BYTES;   // 2048: one answer line

} // namespace

// ---------------------------------------------------------------- CommandLogger

CommandLogger::~CommandLogger() = default;
// These are the built-in hook's behaviours: it discards the text, reports itself disabled and has
// no text.
void CommandLogger::Log(const std::string&) {}
bool CommandLogger::IsDisabled() { return true; }
bool CommandLogger::ReservedQuery() { return false; }
std::string CommandLogger::GetText() { return std::string(); }

// ---------------------------------------------------------------- life cycle

CQxKel2Functions::CQxKel2Functions(std::shared_ptr<CInterface> iface)
    : m_pInterface(std::move(iface)), m_CommandLogger(std::make_shared<CommandLogger>()) {}

CQxKel2Functions::~CQxKel2Functions() = default;

bool CQxKel2Functions::IsConnected() const { return m_pInterface && m_pInterface->IsConnected(); }

// GetError reads and clears in one step, so a second call returns 0 until something fails again.
int CQxKel2Functions::GetError() {
    int code = m_LastError;
    m_LastError = 0;
    return code;
}

// Fail lets error paths store the code and return false in one statement, as in `return
// Fail(code)`.
bool CQxKel2Functions::Fail(int code) {
    m_LastError = code;
    return false;
}

// Without an interface no time-out is set and 0 is returned as the "previous" value.
int CQxKel2Functions::SetTimeout(int ms) {
    if (!m_pInterface) return 0;
    return m_pInterface->SetLongWait(ms);
}

void CQxKel2Functions::SetCommandLogger(std::shared_ptr<CommandLogger> logger) {
    std::lock_guard<std::mutex> lock(m_LoggerLock);
    // A null logger puts back a fresh built-in hook, so m_CommandLogger is never null.
    // m_bCustomLogger records whether a caller-supplied hook is in place.
    m_bCustomLogger = logger != nullptr;
    m_CommandLogger = logger ? std::move(logger) : std::make_shared<CommandLogger>();
}

std::shared_ptr<CommandLogger> CQxKel2Functions::GetCommandLogger() const {
    std::lock_guard<std::mutex> lock(m_LoggerLock);
    return m_CommandLogger;
}

bool CQxKel2Functions::IsChainLocked() const {
    return m_pInterface && m_pInterface->IsDaisyChainLockedAgainst(this);
}

bool CQxKel2Functions::LockChain() { return m_pInterface && m_pInterface->TryLockDaisyChain(this); }

bool CQxKel2Functions::UnlockChain() { return m_pInterface && m_pInterface->UnlockDaisyChain(this); }

void CQxKel2Functions::ShareInputLock(std::shared_ptr<std::recursive_mutex> lock) {
    // A null lock is ignored, so the object keeps the lock it already has.
    if (lock) m_InputLock = std::move(lock);
}

QX_HOT bool CQxKel2Functions::ClearFIFOs() {
    // try_to_lock keeps a command from waiting behind a background reader. If another thread holds
    // the input, clearing is skipped and true is returned, so the command still goes out without
    // disturbing the reader's data. The lock is recursive, so a thread that already holds it gets
    // it again.
    std::unique_lock<std::recursive_mutex> input(*m_InputLock, std::try_to_lock);
    if (!input.owns_lock()) {
        QXLOG_DEBUG("CQxKel2Functions::ClearFIFOs() input belongs to a running read: left as it is");
        return true;
    }
    // With no interface there is nothing to clear, and the call counts as success.
    if (m_pInterface && !m_pInterface->PrepareForCommand()) return Fail(m_pInterface->GetPortError());
    return true;
}

int CQxKel2Functions::TakeKeptControllerError() { return m_pInterface ? m_pInterface->TakeKeptControllerError() : 0; }
void CQxKel2Functions::KeepControllerError(int code) {
    if (m_pInterface) m_pInterface->KeepControllerError(code);
}

bool CQxKel2Functions::ClearLink(int* error) {
    std::lock_guard<std::recursive_mutex> input(*m_InputLock);
    if (!m_pInterface) return Fail(qx::NOT_CONNECTED_ERROR);
    if (m_pInterface->ClearBuffers(error)) return true;
    return Fail(m_pInterface->GetPortError());
}

// ---------------------------------------------------------------- write / read

QX_HOT bool CQxKel2Functions::WriteStringCommand(const std::string& command) {
    QXLOG_DEBUG("-->CQxKel2Functions::WriteStringCommand(\"%s\")", MaskSecretsInCommand(command).c_str());
    // Writes have their own mutex, separate from the input lock, so a stop can be written while a
    // reader holds input.
    std::lock_guard<std::mutex> lock(m_WriteLock);
    // With no interface the error is set and the code falls through to the failure log. A chain
    // lock held by another owner returns false at once without that log.
    if (!m_pInterface) {
        m_LastError = qx::NOT_CONNECTED_ERROR;
    } else if (m_pInterface->IsDaisyChainLockedAgainst(this)) {
        m_LastError = qx::QX_INTERFACE_LOCKED;
        return false;
    } else if (command.size() == 1) {
        // A single byte goes through SendCharCode, which returns its error directly. Longer lines
        // use SendString, and the error is then fetched with GetPortError.
        m_LastError = m_pInterface->SendCharCode(command[0]);
    } else {
        m_pInterface->SendString(command.c_str());
        m_LastError = m_pInterface->GetPortError();
    }
    if (m_LastError == 0) {
        QXLOG_DEBUG("<--CQxKel2Functions::WriteStringCommand() = true");
        return true;
    }
    QXLOG_ERROR("<--CQxKel2Functions::WriteStringCommand() = false: ERROR:  %d = %s", m_LastError.load(),
                qx::ErrorText(m_LastError).c_str());
    return false;
}

bool CQxKel2Functions::ReadLine(std::string& line) {
    std::lock_guard<std::recursive_mutex> input(*m_InputLock);
    char buffer[kLineBufferSize];
    buffer[0] = '\0';
    int rc = m_pInterface ? m_pInterface->readLine(buffer, kLineBufferSize) : qx::NOT_CONNECTED_ERROR;
    // A multi-line indication counts as success: the first line is still returned, and later lines
    // stay for further reads.
    if (rc != 0 && rc != qx::COM_MULTILINE_RESPONSE) {
        m_LastError = rc;
        QXLOG_ERROR("<--CQxKel2Functions::ReadLine(...) = false: ERROR:  %d = %s", rc,
                    qx::ErrorText(rc).c_str());
        return false;
    }
    // Termination is forced in case the interface filled the whole buffer without a NUL.
    buffer[kLineBufferSize - 1] = '\0';
    line.assign(buffer);
    // The line feed is added back so that callers see the line with its terminator, as in
    // ReadStringCommand's joined answer.
    line += '\n';
    QXLOG_DEBUG("<--CQxKel2Functions::ReadLine(sBuffer = \"%s\", ...) = true", line.c_str());
    return true;
}

AnswerBounds CQxKel2Functions::NewAnswerBounds(size_t capBytes) const {
    return AnswerBounds(m_pInterface ? m_pInterface->GetLongWait() : 0, capBytes);
}

template <class Read>
QX_HOT bool CQxKel2Functions::ReadBatches(const char* name, AnswerBounds* bounds, Read&& read) {
    std::lock_guard<std::recursive_mutex> input(*m_InputLock);
    AnswerBounds textBounds = NewAnswerBounds();
    // The stack bounds are used only when the caller passes none. The read callback runs only with
    // an interface; otherwise NOT_CONNECTED_ERROR is reported.
    const int rc = m_pInterface ? read(bounds ? *bounds : textBounds) : qx::NOT_CONNECTED_ERROR;
    if (rc == 0) return true;
    m_LastError = rc;
    QXLOG_ERROR("<--CQxKel2Functions::%s(...) = false: ERROR:  %d = %s", name, rc, qx::ErrorText(rc).c_str());
    return false;
}

QX_HOT bool CQxKel2Functions::ReadAnswerLines(const AnswerLineSink& sink, AnswerBounds* bounds,
                                       const std::function<void()>& betweenBatches) {
    return ReadBatches("ReadAnswerLines", bounds, [&](AnswerBounds& b) {
        return qx::link::ReadAnswer(*m_pInterface, b, sink, betweenBatches);
    });
}

bool CQxKel2Functions::ReadAnswerBlocks(const AnswerBlockSink& sink, AnswerBounds* bounds,
                                        const std::function<void()>& betweenBatches) {
    return ReadBatches("ReadAnswerBlocks", bounds, [&](AnswerBounds& b) {
        return qx::link::ReadAnswerBlocks(*m_pInterface, b, sink, betweenBatches);
    });
}

QX_HOT bool CQxKel2Functions::ReadStringCommand(std::string& answer) {
    QXLOG_DEBUG("-->CQxKel2Functions::ReadStringCommand(...");
    if (IsChainLocked()) {
        m_LastError = qx::QX_INTERFACE_LOCKED;
        return false;
    }
    answer.clear();
    // The sink gets each line with its line feed trimmed, adds one back and always returns true,
    // so the whole answer is collected.
    const bool ok = ReadAnswerLines([&](std::string_view line, bool) {
        answer.append(line);
        answer += '\n';
        return true;
    });
    if (ok) {
        QXLOG_DEBUG("<--CQxKel2Functions::ReadStringCommand(\"%s\")", answer.c_str());
        // errno is cleared after a good read so that a stale value cannot be mistaken for this
        // read's.
        errno = 0;
    } else {
        answer += '\n';   // the lines read so far, then the line that failed, as an empty one
        QXLOG_ERROR("<--CQxKel2Functions::ReadStringCommand(...) = false: ERROR:  %d = %s", m_LastError.load(),
                    qx::ErrorText(m_LastError).c_str());
    }
    return ok;
}

bool CQxKel2Functions::KelGetAnswer(char* buffer, int size) {
    if (!buffer || size < 1) return Fail(qx::QX_INVALID_ARGUMENT);
    std::lock_guard<std::mutex> lock(m_AnswerLock);
    // The stored answer lines are the controller's; it comes here only when it holds none.
    QXLOG_DEBUG("CQxKel2Functions::KelGetAnswer(%d) size of list: %d", size, 0);
    std::string line;
    if (!ReadLine(line)) return false;
    // The line, including its line feed, needs one more byte for the NUL. A 5-byte line fits a
    // size of 6, while size 5 fails with COM_BUFFER_OVERFLOW and leaves the buffer untouched.
    if (line.size() >= static_cast<size_t>(size)) return Fail(qx::COM_BUFFER_OVERFLOW);
    std::memcpy(buffer, line.c_str(), line.size() + 1);
    return true;
}

bool CQxKel2Functions::KelGetAnswerSize(int* size) {
    if (!size) return Fail(qx::QX_INVALID_ARGUMENT);
    std::lock_guard<std::mutex> lock(m_AnswerLock);
    QXLOG_DEBUG("CQxKel2Functions::KelGetAnswerSize() size of list: %d", 0);
    int result = 0;
    // The answer lock is taken before the input lock, the same order KelGetAnswer gets them in
    // through ReadLine. Keeping that order avoids the two methods waiting on each other.
    std::lock_guard<std::recursive_mutex> input(*m_InputLock);
    if (m_pInterface && m_pInterface->getNrMessagesInFIFO(true) >= 1)
        result = m_pInterface->getLengthOfNextMessageInFIFO() + 1;
    *size = result;
    QXLOG_DEBUG("CQxKel2Functions::KelGetAnswerSize() return: %d", result);
    return true;
}
