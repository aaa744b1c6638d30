/*
 * Drives the card through its library, loaded on first use through one DriverLibrary that every
 * port shares. Open connects with the stored settings and publishes the connection number in an
 * atomic; Close takes it with an exchange, so a connection is closed only once even from two
 * threads. Write sends one command. Read polls the answer size, pausing as DriverPollPauseMs says,
 * until an answer waits or the deadline passes, then hands one piece to the sink. DiscardAnswers
 * drains the card. A failing size query closes the port, so later calls see it not connected.
 */
#include "interfaces/PciSpiPort.h"

#include <cstdio>
#include <cstring>

#include "common/ErrorCodes.h"
#include "interfaces/DriverPoll.h"
#include "interfaces/Interface.h"
#include "logging/QXLogger.h"
#include "platform/DriverLibrary.h"
#include "platform/Thread.h"

namespace {

void LogLoad(const char* line) { QXLOG_INFO("%s", line); }

qx::platform::DriverLibrary& Driver() {
    // Allocated and never deleted, so the library stays loaded to the end of the process; the
    // function-local static is built once even with several threads.
    static auto* library = new qx::platform::DriverLibrary([] {
        qx::platform::DriverLibraryDescription description;
        description.envVariable = "QX_PCI_SPI_LIB";
        description.defaultFile = "libPCI_SPI.so";
#define QX_PCI_SPI_NAME(name) #name,
        // The names come from the same macro list as the enum, so each fn_ index matches the
        // position of its name.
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

// Looks up the function by its enum index and casts it to its prototype type.
#define QX_SPI_CALL(name) (Driver().Get<name##_t>(pcispi::fn_##name))

// Runs during static initialisation of this file; the comma expression registers the probe and
// yields true.
[[maybe_unused]] const bool kProbeRegistered = (SetInterfaceAvailabilityProbe(IF_TYPE_PCI_SPI, &CPciSpiPort::LoadDLL), true);

// One fetch of an answer takes at most this many characters.
constexpr int kAnswerPiece = 1023;
// ClearBuffers fetches at most this many pieces of stale answers.
constexpr int kMaxStalePieces = 4096;

} // namespace

bool CPciSpiPort::LoadDLL() {
    if (Driver().Load()) return true;
    QXLOG_INFO("QX_PCI_SPI::LoadDLL() - file tried: \"%s\"", Driver().FileName().c_str());
    return false;
}

SPI_CardSettings CPciSpiPort::SettingsFromRecord(const InterfaceParameterRecord& record) {
    // pci[0] holds the group version; the nine settings follow in the struct's order.
    const int32_t* v = record.pci + 1;   // pci[0]: the version of the group
    return SPI_CardSettings{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]};
}

int CPciSpiPort::EnumerateDevices(char* buffer, int size) {
    if (!LoadDLL()) return qx::COM_LIBRARY_NOT_LOADED;
    const int count = QX_SPI_CALL(SPI_GetCardCount)();
    QXLOG_DEBUG("QX_PCI_SPI::EnumerateDevices() found %d boards", count);
    if (count < 0) return qx::COM_ERROR;
    std::string list;
    for (int i = 0; i < count; ++i) {
        char description[256] = "";
        // The result is ignored: the buffer starts empty and is forced to end in NUL, so a failed
        // call adds an empty description.
        QX_SPI_CALL(SPI_GetCardDescription)(i, description, sizeof description);
        description[sizeof description - 1] = 0;
        list += description;
        // Example: cards "A" and "B" give "A \nB\n"; no cards give "" and a return of 0.
        list += i + 1 < count ? " \n" : "\n";
    }
    // A negative size counts as 0; the list needs its length plus one byte for the NUL.
    if (buffer == nullptr || list.size() + 1 > static_cast<size_t>(size < 0 ? 0 : size)) return qx::COM_BUFFER_OVERFLOW;
    std::memcpy(buffer, list.c_str(), list.size() + 1);
    return count;
}

int CPciSpiPort::Open() {
    // Opening an open port opens it anew, as the port contract asks.
    Close();
    const SPI_CardSettings& settings = m_Settings;
    QXLOG_DEBUG("QX_PCI_SPI::QX_PCI_SPI() trying to connect");
    if (!LoadDLL()) return qx::COM_LIBRARY_NOT_LOADED;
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
    // A negative connection number counts as a failure even when the call reports success.
    if (rc != pcispi::SPI_OK || connection < 0) {
        QXLOG_ERROR("QX_PCI_SPI::QX_PCI_SPI() SPI_ConnectSPI() failed with error %d", rc);
        return qx::CONNECTION_FAILED;
    }
    char description[256] = "";
    // Only logged: the connection stays and the description is left empty.
    if (QX_SPI_CALL(SPI_GetCardDescription)(settings.CardNo, description, sizeof description) != pcispi::SPI_OK)
        QXLOG_WARN("QX_PCI_SPI::QX_PCI_SPI() SPI_GetCardDescription() failed");
    description[sizeof description - 1] = 0;
    m_CardDescription = description;
    // Stored last, so Usable reports the port usable only once the description is set.
    m_Connection = connection;
    return 0;
}

void CPciSpiPort::Close() {
    // The exchange lets only one caller get a valid number; the library check avoids calling a
    // function that was never loaded.
    const int connection = m_Connection.exchange(-1);
    if (connection >= 0 && Driver().IsLoaded()) QX_SPI_CALL(SPI_CloseConnection)(connection);
}

int CPciSpiPort::Usable() { return m_Connection >= 0 ? 0 : qx::NOT_CONNECTED_ERROR; }

int CPciSpiPort::Describe(char* buffer, int size) {
    char text[320];
    const int n = std::snprintf(text, sizeof text, "QX SPI PCI - card %d: %s", m_Settings.CardNo, m_CardDescription.c_str());
    // snprintf returns the full length, so n >= size means the text and its NUL do not fit.
    if (buffer == nullptr || n >= size) return qx::COM_BUFFER_OVERFLOW;
    std::memcpy(buffer, text, static_cast<size_t>(n) + 1);
    return qx::COM_NO_ERROR;
}

bool CPciSpiPort::ReopenParameters(InterfaceParameterRecord& record) {
    std::snprintf(record.typeName, sizeof record.typeName, "%s", "PCI_SPI");
    const SPI_CardSettings& s = m_Settings;
    // The leading 1 is the group version that SettingsFromRecord skips.
    const int32_t values[10] = {1, s.CardNo, s.Speed, s.TriggerTime, s.AxisCount, s.MODE_CS, s.Autonegotiation,
                                s.MODE_LatchOnFallingEdge, s.MODE_OutputOnFallingEdge, s.MODE_UseDCLK};
    std::memcpy(record.pci, values, sizeof values);
    return true;
}

int CPciSpiPort::Write(const unsigned char* data, int count, int) {
    // The card takes text: a NUL would cut the command.
    if (data == nullptr || count < 1 || std::memchr(data, 0, static_cast<size_t>(count)) != nullptr)
        return count < 1 ? qx::SEND_ERROR : qx::COM_NOT_IMPLEMENTED;
    // Read once so the check and the call use the same number.
    const int connection = m_Connection;
    if (connection < 0) return qx::NOT_CONNECTED_ERROR;
    // The copy adds the terminating NUL the library's C string needs.
    const std::string command(reinterpret_cast<const char*>(data), static_cast<size_t>(count));
    const int rc = QX_SPI_CALL(SPI_KelCommandset)(connection, command.c_str());
    if (rc != pcispi::SPI_OK) {
        QXLOG_ERROR("QX_PCI_SPI::SendString() SPI_KelCommandset failed with error %d", rc);
        return qx::SEND_ERROR;
    }
    return 0;
}

int CPciSpiPort::Read(int timeoutMs, const InputSink& sink) {
    QXLOG_DEBUG("QX_PCI_SPI::ReadWithTimeout(%d)", timeoutMs);
    const long long deadline = qx::platform::TickMs() + timeoutMs;
    for (int polls = 0;;) {
        int size = 0;
        if (!AnswerSize(size)) return qx::NOT_CONNECTED_ERROR;
        if (size > 0) break;
        // A negative time-out never expires. Example: with 100 ms and no answer the loop returns
        // COM_TIMEOUT once 100 ms have passed; with 0 it queries the size once and times out.
        if (timeoutMs >= 0 && deadline - qx::platform::TickMs() <= 0) return qx::COM_TIMEOUT;
        qx::platform::SleepMs(DriverPollPauseMs(polls++));
    }
    // 1024 bytes: the library moves at most 1023 characters, and the rest waits for the next Read.
    char piece[kAnswerPiece + 1] = "";
    if (QX_SPI_CALL(SPI_KelGetAnswer)(m_Connection, piece, sizeof piece) != pcispi::SPI_OK) {
        QXLOG_ERROR("QX_PCI_SPI::ReadWithTimeout() SPI_KelGetAnswer failed!");
        return qx::REC_ERROR;
    }
    piece[kAnswerPiece] = 0;
    // The engine's line assembler splits the pieces into lines; a line may span pieces.
    const int n = static_cast<int>(std::strlen(piece));
    if (n > 0) sink(reinterpret_cast<const unsigned char*>(piece), n);
    return 0;
}

bool CPciSpiPort::AnswerSize(int& size) {
    size = 0;
    const int connection = m_Connection;
    if (connection < 0) return false;
    if (QX_SPI_CALL(SPI_KelGetAnswerSize)(connection, &size) != pcispi::SPI_OK) {
        // The card no longer tells what it holds: answers could only be lost or mixed up.
        QXLOG_ERROR("QX_PCI_SPI::ReadWithTimeout() SPI_KelGetAnswerSize failed closing connection!");
        // Later calls find the port closed and return NOT_CONNECTED_ERROR.
        Close();
        return false;
    }
    QXLOG_DEBUG("QX_PCI_SPI::ReadWithTimeout() SPI_KelGetAnswerSize -> size = %d", size);
    return true;
}

void CPciSpiPort::DiscardAnswers() {
    if (m_Connection < 0 || !Driver().IsLoaded()) return;
    // Bounded at 4096 pieces of up to 1023 characters (about 4.19 million characters), so a card
    // that keeps answering cannot hold the loop for ever.
    for (int i = 0; i < kMaxStalePieces; ++i) {
        int size = 0;
        // Stops when nothing waits or the size query fails, which has closed the port already.
        if (!AnswerSize(size) || size <= 0) return;
        char piece[kAnswerPiece + 1];
        if (QX_SPI_CALL(SPI_KelGetAnswer)(m_Connection, piece, sizeof piece) != pcispi::SPI_OK) return;
    }
}
