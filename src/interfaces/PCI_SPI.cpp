#include "interfaces/PCI_SPI.h"

#include <cstdio>
#include <cstring>

#include "common/ErrorCodes.h"
#include "logging/QXLogger.h"
#include "interfaces/DriverPoll.h"
#include "platform/DriverLibrary.h"
#include "platform/Thread.h"

namespace {

void LogLoad(const char* line) { QXLOG_INFO("%s", line); }

qx::platform::DriverLibrary& Driver() {
    static auto* library = new qx::platform::DriverLibrary([] {
        qx::platform::DriverLibraryDescription description;
        description.envVariable = "QX_PCI_SPI_LIB";
        description.defaultFile = "libPCI_SPI.so";
#define QX_PCI_SPI_NAME(name) #name,
        description.functions = {QX_PCI_SPI_FUNCTIONS(QX_PCI_SPI_NAME)};
#undef QX_PCI_SPI_NAME
        description.log = LogLoad;
        description.logLoad = "QX_PCI_SPI::LoadDLL()";
        description.logCannotLoad = "QX_PCI_SPI::LoadDLL() cannot load libPCI_SPI.so";
        description.logMissingPrefix = "QX_PCI_SPI::LoadDLL() cannot find ";
        return description;
    }());
    return *library;
}

#define QX_SPI_CALL(name) (Driver().Get<name##_t>(pcispi::fn_##name))

[[maybe_unused]] const bool kProbeRegistered = (SetInterfaceAvailabilityProbe(IF_TYPE_PCI_SPI, &QX_PCI_SPI::LoadDLL), true);

// One fetch of an answer takes at most this many characters.
constexpr int kAnswerPiece = 1023;
// ClearBuffers fetches at most this many pieces of stale answers.
constexpr int kMaxStalePieces = 4096;

} // namespace

bool QX_PCI_SPI::LoadDLL() {
    if (Driver().Load()) return true;
    QXLOG_INFO("QX_PCI_SPI::LoadDLL() - file tried: \"%s\"", Driver().FileName().c_str());
    return false;
}

SPI_CardSettings QX_PCI_SPI::SettingsFromRecord(const InterfaceParameterRecord& record) {
    const int32_t* v = record.pci + 1;   // pci[0]: the version of the group
    return SPI_CardSettings{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]};
}

QX_PCI_SPI::QX_PCI_SPI(const SPI_CardSettings& settings) : m_Settings(settings) {
    PortTraits traits;
    traits.name = "QX_PCI_SPI";
    traits.polled = true;
    // The card takes one command per call.
    traits.batchWrites = false;
    SetPortTraits(traits);
    QXLOG_DEBUG("QX_PCI_SPI::QX_PCI_SPI() trying to connect");
    if (!LoadDLL()) {
        m_PortError = qx::COM_LIBRARY_NOT_LOADED;
        return;
    }
    QXLOG_DEBUG("\tCardNo = \t%d", settings.CardNo);
    QXLOG_DEBUG("\tSpeed = \t0x%08X", static_cast<unsigned>(settings.Speed));
    QXLOG_DEBUG("\tTriggerTime = \t0x%08X", static_cast<unsigned>(settings.TriggerTime));
    QXLOG_DEBUG("\tAxisCount = \t0x%08X", static_cast<unsigned>(settings.AxisCount));
    QXLOG_DEBUG("\tMODE_CS = \t0x%08X", static_cast<unsigned>(settings.MODE_CS));
    QXLOG_DEBUG("\tAutonegotiation = \t%d", settings.Autonegotiation);
    QXLOG_DEBUG("\tMODE_LatchOnFallingEdge = \t%d", settings.MODE_LatchOnFallingEdge);
    QXLOG_DEBUG("\tMODE_OutputOnFallingEdge = \t%d", settings.MODE_OutputOnFallingEdge);
    QXLOG_DEBUG("\tMODE_UseDCLK = \t%d", settings.MODE_UseDCLK);
    int connection = -1;
    const int rc = QX_SPI_CALL(SPI_ConnectSPI)(&m_Settings, &connection);
    if (rc != pcispi::SPI_OK || connection < 0) {
        QXLOG_ERROR("QX_PCI_SPI::QX_PCI_SPI() SPI_ConnectSPI() failed with error %d", rc);
        m_PortError = qx::CONNECTION_FAILED;
        return;
    }
    m_Connection = connection;
    char description[256] = "";
    if (QX_SPI_CALL(SPI_GetCardDescription)(settings.CardNo, description, sizeof description) != pcispi::SPI_OK)
        QXLOG_WARN("QX_PCI_SPI::QX_PCI_SPI() SPI_GetCardDescription() failed");
    description[sizeof description - 1] = 0;
    m_CardDescription = description;
    SetTermination("\n");
    SetEndOfMessage("\n");
}

QX_PCI_SPI::~QX_PCI_SPI() { CloseConnection(); }

int QX_PCI_SPI::EnumerateDevices(char* buffer, int size) {
    if (!LoadDLL()) return qx::COM_LIBRARY_NOT_LOADED;
    const int count = QX_SPI_CALL(SPI_GetCardCount)();
    QXLOG_DEBUG("QX_PCI_SPI::EnumerateDevices() found %d boards", count);
    if (count < 0) return qx::COM_ERROR;
    std::string list;
    for (int i = 0; i < count; ++i) {
        char description[256] = "";
        QX_SPI_CALL(SPI_GetCardDescription)(i, description, sizeof description);
        description[sizeof description - 1] = 0;
        list += description;
        list += i + 1 < count ? " \n" : "\n";
    }
    if (buffer == nullptr || list.size() + 1 > static_cast<size_t>(size < 0 ? 0 : size)) return qx::COM_BUFFER_OVERFLOW;
    std::memcpy(buffer, list.c_str(), list.size() + 1);
    return count;
}

bool QX_PCI_SPI::GetConnectParameters(InterfaceParameterRecord& record) {
    std::snprintf(record.typeName, sizeof record.typeName, "%s", "PCI_SPI");
    const SPI_CardSettings& s = m_Settings;
    const int32_t values[10] = {1, s.CardNo, s.Speed, s.TriggerTime, s.AxisCount, s.MODE_CS, s.Autonegotiation,
                                s.MODE_LatchOnFallingEdge, s.MODE_OutputOnFallingEdge, s.MODE_UseDCLK};
    std::memcpy(record.pci, values, sizeof values);
    record.timeoutMs = GetLongWait();
    return true;
}

// ---------------------------------------------------------------- port primitives

bool QX_PCI_SPI::PortUsable() {
    if (IsConnected()) return true;
    m_PortError = qx::NOT_CONNECTED_ERROR;
    return false;
}

bool QX_PCI_SPI::PortWrite(const unsigned char* data, int count) {
    // The card takes text: a NUL would cut the command.
    if (data == nullptr || count < 1 || std::memchr(data, 0, static_cast<size_t>(count)) != nullptr) {
        m_PortError = count < 1 ? qx::SEND_ERROR : qx::COM_NOT_IMPLEMENTED;
        return false;
    }
    const std::string command(reinterpret_cast<const char*>(data), static_cast<size_t>(count));
    const int rc = QX_SPI_CALL(SPI_KelCommandset)(m_Connection, command.c_str());
    if (rc != pcispi::SPI_OK) {
        QXLOG_ERROR("QX_PCI_SPI::SendString() SPI_KelCommandset failed with error %d", rc);
        m_PortError = qx::SEND_ERROR;
        return false;
    }
    m_PortError = 0;
    return true;
}

// ReadWithTimeout: looks for an answer until timeoutMs has passed; fetches one piece of it.
bool QX_PCI_SPI::PortRead(int timeoutMs) {
    QXLOG_DEBUG("QX_PCI_SPI::ReadWithTimeout(%d)", timeoutMs);
    const long long deadline = qx::platform::TickMs() + timeoutMs;
    for (int polls = 0;;) {
        int size = 0;
        if (!AnswerSize(size)) return false;
        if (size > 0) break;
        if (timeoutMs >= 0 && deadline - qx::platform::TickMs() <= 0) {
            m_PortError = qx::COM_TIMEOUT;
            return false;
        }
        qx::platform::SleepMs(DriverPollPauseMs(polls++));
    }
    char piece[kAnswerPiece + 1] = "";
    if (QX_SPI_CALL(SPI_KelGetAnswer)(m_Connection, piece, sizeof piece) != pcispi::SPI_OK) {
        QXLOG_ERROR("QX_PCI_SPI::ReadWithTimeout() SPI_KelGetAnswer failed!");
        m_PortError = qx::REC_ERROR;
        return false;
    }
    piece[kAnswerPiece] = 0;
    return QueueAnswer(piece, static_cast<int>(std::strlen(piece)));
}

bool QX_PCI_SPI::QueueAnswer(const char* text, int length) {
    bool ok = true;
    for (int start = 0; start < length;) {
        const char* lf = static_cast<const char*>(std::memchr(text + start, '\n', static_cast<size_t>(length - start)));
        const int end = lf ? static_cast<int>(lf - text) + 1 : length;
        if (!m_bDroppingLine) m_Partial.append(text + start, static_cast<size_t>(end - start));
        start = end;
        if (!m_bDroppingLine && m_Partial.size() > static_cast<size_t>(IF_MAX_NUMBER_OF_BYTES - 1)) {
            QXLOG_ERROR("QX_PCI_SPI::ReadWithTimeout() COM_BUFFER_OVERFLOW, len = %d", static_cast<int>(m_Partial.size()));
            m_Partial.clear();
            m_bDroppingLine = true;
            m_PortError = qx::COM_BUFFER_OVERFLOW;
            ok = false;
        }
        if (lf == nullptr) break;
        if (m_bDroppingLine) {
            m_bDroppingLine = false;   // the end of the over-long line
            continue;
        }
        if (!QueueLine(m_Partial.data(), static_cast<int>(m_Partial.size()))) ok = false;
        m_Partial.clear();
    }
    return ok;
}

bool QX_PCI_SPI::AnswerSize(int& size) {
    size = 0;
    if (QX_SPI_CALL(SPI_KelGetAnswerSize)(m_Connection, &size) != pcispi::SPI_OK) {
        // The card no longer tells what it holds: answers could only be lost or mixed up.
        QXLOG_ERROR("QX_PCI_SPI::ReadWithTimeout() SPI_KelGetAnswerSize failed closing connection!");
        CloseConnection();
        m_PortError = qx::NOT_CONNECTED_ERROR;
        return false;
    }
    QXLOG_DEBUG("QX_PCI_SPI::ReadWithTimeout() SPI_KelGetAnswerSize -> size = %d", size);
    return true;
}

void QX_PCI_SPI::DiscardPendingInput() {
    // Stale answers on the card never feed a later command.
    m_Partial.clear();
    m_bDroppingLine = false;
    if (m_Connection < 0 || !Driver().IsLoaded()) return;
    for (int i = 0; i < kMaxStalePieces; ++i) {
        int size = 0;
        if (!AnswerSize(size) || size <= 0) return;
        char piece[kAnswerPiece + 1];
        if (QX_SPI_CALL(SPI_KelGetAnswer)(m_Connection, piece, sizeof piece) != pcispi::SPI_OK) return;
    }
}

// ---------------------------------------------------------------- operations

bool QX_PCI_SPI::ClearBuffers(int*) {
    QXLOG_DEBUG("QX_PCI_SPI::ClearBuffers()");
    m_PortError = 0;
    if (!PortUsable()) return false;
    ClearFIFOs();
    return true;
}

bool QX_PCI_SPI::IsConnected() { return m_Connection >= 0 && !m_bClosed; }

int QX_PCI_SPI::GetDescription(char* buffer, int size) {
    char text[320];
    const int n = std::snprintf(text, sizeof text, "QX SPI PCI - card %d: %s", m_Settings.CardNo, m_CardDescription.c_str());
    if (buffer == nullptr || n >= size) return qx::COM_BUFFER_OVERFLOW;
    std::memcpy(buffer, text, static_cast<size_t>(n) + 1);
    return qx::COM_NO_ERROR;
}

void QX_PCI_SPI::CloseConnection() {
    const int connection = m_Connection.exchange(-1);
    if (connection >= 0 && Driver().IsLoaded()) QX_SPI_CALL(SPI_CloseConnection)(connection);
}

void QX_PCI_SPI::CloseInterface() {
    if (!BeginClose()) return;
    QXLOG_DEBUG("QX_PCI_SPI::CloseInterface()");
    CloseConnection();
    FinishClose();
}
