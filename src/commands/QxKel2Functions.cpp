// Line protocol of CQxKel2Functions: write one command line, read one line or one whole
// answer, and the raw single-line access used by QX_KelGetAnswer(Size).
#include "commands/QxKel2Functions.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/ErrorCodes.h"
#include "interfaces/Interface.h"
#include "logging/QXLogger.h"

namespace {

constexpr int kLineBufferSize = IF_MAX_NUMBER_OF_BYTES;   // 2048: one answer line
// A controller that keeps announcing continuation lines must not grow an answer without end.
constexpr size_t kMaxAnswerBytes = 64u * 1024u * 1024u;
// Nor may it keep one dribbling forever: after a grace of ten time-outs a multi-line answer
// must have kept an average pace of at least 1 KiB/s (a 9600-baud line carries 960 B/s, any
// faster link far more); below that it fails with a time-out.
constexpr int kAnswerGraceTimeouts = 10;
constexpr double kMinAnswerBytesPerSecond = 1024.0;

bool AnswerTooSlow(std::chrono::steady_clock::time_point start, int timeoutMs, size_t bytes) {
    const double allowed = kAnswerGraceTimeouts * (timeoutMs > 0 ? timeoutMs : 0) / 1000.0 +
                           static_cast<double>(bytes) / kMinAnswerBytesPerSecond;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > allowed;
}

} // namespace

// ---------------------------------------------------------------- CommandLogger

CommandLogger::~CommandLogger() = default;
void CommandLogger::Log(const std::string&) {}
bool CommandLogger::IsDisabled() { return true; }
bool CommandLogger::IsSecondFlag() { return false; }
std::string CommandLogger::GetText() { return std::string(); }

// ---------------------------------------------------------------- life cycle

CQxKel2Functions::CQxKel2Functions(CInterface* iface)
    : m_pInterface(iface), m_CommandLogger(std::make_shared<CommandLogger>()) {}

CQxKel2Functions::~CQxKel2Functions() {
    if (m_pInterface) {
        // An interface inside CloseInterface deletes itself when the close is done.
        if (m_pInterface->IsClosing())
            m_pInterface->SetDeleteWhenClosed();
        else
            delete m_pInterface;
        m_pInterface = nullptr;
    }
}

bool CQxKel2Functions::IsConnected() const { return m_pInterface && m_pInterface->IsConnected(); }

int CQxKel2Functions::GetError() {
    int code = m_LastError;
    m_LastError = 0;
    return code;
}

bool CQxKel2Functions::Fail(int code) {
    m_LastError = code;
    return false;
}

int CQxKel2Functions::SetTimeout(int ms) {
    if (!m_pInterface) return 0;
    return m_pInterface->SetLongWait(ms);
}

void CQxKel2Functions::SetCommandLogger(std::shared_ptr<CommandLogger> logger) {
    std::lock_guard<std::mutex> lock(m_LoggerLock);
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
    if (lock) m_InputLock = std::move(lock);
}

void CQxKel2Functions::ClearFIFOs() {
    std::unique_lock<std::recursive_mutex> input(*m_InputLock, std::try_to_lock);
    if (!input.owns_lock()) {
        QXLOG_DEBUG("CQxKel2Functions::ClearFIFOs() input belongs to a running read: left as it is");
        return;
    }
    if (m_pInterface) m_pInterface->ClearFIFOs();
}

bool CQxKel2Functions::ClearLink(int* error) {
    std::lock_guard<std::recursive_mutex> input(*m_InputLock);
    if (!m_pInterface) return Fail(qx::NOT_CONNECTED_ERROR);
    if (m_pInterface->ClearBuffers(error)) return true;
    return Fail(m_pInterface->GetPortError());
}

// ---------------------------------------------------------------- write / read

bool CQxKel2Functions::WriteStringCommand(const std::string& command) {
    if (QXLogger::Instance().IsEnabled(QX::Logger::PRIO_DEBUG)) {
        QXLOG_DEBUG("-->CQxKel2Functions::WriteStringCommand(\"%s\")",
                    MaskSecretsInCommand(command).c_str());
    }
    std::lock_guard<std::mutex> lock(m_WriteLock);
    if (!m_pInterface) {
        m_LastError = qx::NOT_CONNECTED_ERROR;
    } else if (m_pInterface->IsDaisyChainLockedAgainst(this)) {
        m_LastError = qx::QX_INTERFACE_LOCKED;
        return false;
    } else if (command.size() == 1) {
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
    std::lock_guard<std::mutex> lock(m_IOLock);
    char buffer[kLineBufferSize];
    buffer[0] = '\0';
    int rc = m_pInterface ? m_pInterface->readLine(buffer, kLineBufferSize) : qx::NOT_CONNECTED_ERROR;
    if (rc != 0 && rc != qx::COM_MULTILINE_RESPONSE) {
        m_LastError = rc;
        QXLOG_ERROR("<--CQxKel2Functions::ReadLine(...) = false: ERROR:  %d = %s", rc,
                    qx::ErrorText(rc).c_str());
        return false;
    }
    buffer[kLineBufferSize - 1] = '\0';
    line.assign(buffer);
    line += '\n';
    QXLOG_DEBUG("<--CQxKel2Functions::ReadLine(sBuffer = \"%s\", ...) = true", line.c_str());
    return true;
}

bool CQxKel2Functions::ReadAnswerLines(const AnswerLineSink& sink, const std::function<void()>& betweenBatches) {
    std::lock_guard<std::recursive_mutex> input(*m_InputLock);
    bool done = false;
    while (!done) {
        std::lock_guard<std::mutex> lock(m_IOLock);
        int rc = m_pInterface ? m_pInterface->ReadLineBatch([&](std::string_view text, bool more) {
            return sink(text, !more);
        }, done) : qx::NOT_CONNECTED_ERROR;
        if (rc != 0) {
            m_LastError = rc;
            QXLOG_ERROR("<--CQxKel2Functions::ReadAnswerLines(...) = false: ERROR:  %d = %s", rc,
                        qx::ErrorText(rc).c_str());
            return false;
        }
        if (!done && betweenBatches) betweenBatches();
    }
    return true;
}

bool CQxKel2Functions::ReadStringCommand(std::string& answer) {
    QXLOG_DEBUG("-->CQxKel2Functions::ReadStringCommand(...");
    if (IsChainLocked()) {
        m_LastError = qx::QX_INTERFACE_LOCKED;
        return false;
    }
    std::lock_guard<std::recursive_mutex> input(*m_InputLock);
    std::lock_guard<std::mutex> lock(m_IOLock);
    if (!m_pInterface) {
        m_LastError = qx::NOT_CONNECTED_ERROR;
        return false;
    }
    char buffer[kLineBufferSize];
    buffer[0] = '\0';
    int rc = m_pInterface->readLine(buffer, kLineBufferSize);
    buffer[kLineBufferSize - 1] = '\0';
    if (rc == 0 || rc == qx::COM_MULTILINE_RESPONSE) {
        answer.assign(buffer);
        const auto start = std::chrono::steady_clock::now();
        while (rc == qx::COM_MULTILINE_RESPONSE) {
            answer += '\n';
            if (answer.size() > kMaxAnswerBytes) {
                rc = qx::COM_BUFFER_OVERFLOW;
                break;
            }
            if (AnswerTooSlow(start, m_pInterface->GetLongWait(), answer.size())) {
                rc = qx::COM_TIMEOUT;
                break;
            }
            buffer[0] = '\0';
            rc = m_pInterface->readLine(buffer, kLineBufferSize);
            buffer[kLineBufferSize - 1] = '\0';
            if (rc != 0 && rc != qx::COM_MULTILINE_RESPONSE) break;
            answer += buffer;
        }
    }
    answer += '\n';
    if (rc == 0) {
        QXLOG_DEBUG("<--CQxKel2Functions::ReadStringCommand(\"%s\")", answer.c_str());
        errno = 0;
        return true;
    }
    m_LastError = rc;
    QXLOG_ERROR("<--CQxKel2Functions::ReadStringCommand(...) = false: ERROR:  %d = %s", rc,
                qx::ErrorText(rc).c_str());
    return false;
}

bool CQxKel2Functions::KelGetAnswer(char* buffer, int size) {
    if (!buffer || size < 1) return Fail(qx::QX_INVALID_ARGUMENT);
    std::lock_guard<std::mutex> lock(m_AnswerLock);
    QXLOG_DEBUG("CQxKel2Functions::KelGetAnswer(%d) size of list: %d", size,
                static_cast<int>(m_StoredAnswers.size()));
    std::string line;
    if (!ReadLine(line)) return false;
    if (line.size() >= static_cast<size_t>(size)) return Fail(qx::COM_BUFFER_OVERFLOW);
    std::memcpy(buffer, line.c_str(), line.size() + 1);
    return true;
}

bool CQxKel2Functions::KelGetAnswerSize(int* size) {
    if (!size) return Fail(qx::QX_INVALID_ARGUMENT);
    std::lock_guard<std::mutex> lock(m_AnswerLock);
    QXLOG_DEBUG("CQxKel2Functions::KelGetAnswerSize() size of list: %d",
                static_cast<int>(m_StoredAnswers.size()));
    int result = 0;
    std::lock_guard<std::recursive_mutex> input(*m_InputLock);
    if (m_pInterface && m_pInterface->getNrMessagesInFIFO(true) >= 1)
        result = m_pInterface->getLengthOfNextMessageInFIFO() + 1;
    *size = result;
    QXLOG_DEBUG("CQxKel2Functions::KelGetAnswerSize() return: %d", result);
    return true;
}
