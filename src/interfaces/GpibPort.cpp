/*
 * The GPIB link over the IEEE-488 driver library, loaded at run time from libgpib.so.0 or the file
 * QX_GPIB_LIB names. Open clears the board's interface and sets its board option, then OpenDevice
 * gets a device descriptor and sets its clear, end-of-string mode and timeout. After each driver
 * call, Failed reads the calling thread's status, and ReportGPIBError turns the thread's error
 * number into a library code through kErrors. m_Device holds the descriptor, or -1 when closed.
 * Close swaps it out, and Read compares it again after a failure or a pause to tell a close apart
 * from a bus fault.
 */
#include "interfaces/GpibPort.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "common/ErrorCodes.h"
#include "interfaces/DriverPoll.h"
#include "interfaces/GpibDriver.h"
#include "interfaces/Interface.h"
#include "logging/QXLogger.h"
#include "platform/DriverLibrary.h"
#include "platform/Thread.h"

namespace {

void LogLoad(const char* line) { QXLOG_INFO("%s", line); }

// Built on the first call and kept for the rest of the process; every later call returns the same
// library object.
qx::platform::DriverLibrary& Driver() {
    static auto* library = new qx::platform::DriverLibrary([] {
        qx::platform::DriverLibraryDescription description;
        description.envVariable = "QX_GPIB_LIB";
        description.defaultFile = "libgpib.so.0";
#define QX_GPIB_NAME(name) #name,
        // The names are listed in the order of QX_GPIB_FUNCTIONS, so Get with gpib::fn_x resolves
        // to the entry for x.
        description.functions = {QX_GPIB_FUNCTIONS(QX_GPIB_NAME)};
#undef QX_GPIB_NAME
        description.log = LogLoad;
        description.logLoad = "C_NI_IEEE488::LoadNIGPIBDLL()";
        description.logCannotLoad = "C_NI_IEEE488::LoadNIGPIBDLL() - could not find libgpib.so.0";
        description.logIncomplete = "C_NI_IEEE488::LoadNIGPIBDLL() - could not find all entry points";
        description.logLoaded = "C_NI_IEEE488::LoadNIGPIBDLL() - all entry points connected";
        return description;
    }());
    return *library;
}

// The driver's functions, typed; only called after a successful load.
#define QX_GPIB_CALL(name) (Driver().Get<name##_t>(gpib::fn_##name))

// The GPIB type is available when the driver library loads.
[[maybe_unused]] const bool kProbeRegistered = (SetInterfaceAvailabilityProbe(IF_TYPE_GPIB, &CGpibPort::LoadNIGPIBDLL), true);

// A transfer reads at most this much: the line buffer with its NUL.
constexpr int kMaxTransfer = IF_MAX_NUMBER_OF_BYTES - 1;

struct ErrorRow {
    int iberr;
    int code;
    const char* explanation;   // null: the "unknown error" text
};

// Driver error numbers to library codes, in the order of the codes' table.
const ErrorRow kErrors[] = {
    {gpib::EDVR, -13, "Error 0 = EDVR; DOS error!"},
    {gpib::ECIC, -14, "Error 1 = ECIC; function requires IEEE488 PC-board to be CIC!"},
    {gpib::ENOL, -15, "Error 2 = ENOL; no listener on send function!"},
    {gpib::EADR, -16, "Error 3 = EADR; IEEE488 PC-board not addressed correctly!"},
    {gpib::EARG, -17, "Error 4 = EARG; invalid argument to function call!"},
    {gpib::ESAC, -18, "Error 5 = ESAC; IEEE488 PC-board is not the BUS controller!"},
    {gpib::EABO, -19, "Error 6 = EABO; i/o operation aborted!"},
    {gpib::ENEB, -20, "Error 7 = ENEB; no  IEEE488 PC-board in system!"},
    {gpib::EDMA, -21, nullptr},
    {gpib::EOIP, -22, "Error 10 = EOIP; i/o operation started before previous was completed!"},
    {gpib::ECAP, -23, "Error 11 = ECAP; no capacity for operation!"},
    {gpib::EFSO, -24, "Error 12 = EFSO; file system error!"},
    {gpib::EBUS, -25, "Error 14 = EBUS; command error during device call!"},
    {gpib::ESTB, -26, "Error 15 = ESTB; serial poll status byte lost!"},
    {gpib::ESRQ, -27, "Error 16 = ESRQ; SRQ stuck in ON position!"},
    {gpib::ETAB, -28, "Error 20 = ETAB; function can not handle given table!"},
    {gpib::ELCK, -29, nullptr},
};
// Returned by ErrorExplanation when iberr has no row, or when its row has a null explanation
// (EDMA, ELCK).
const char* const kUnknownError = "Unknown error; Error flag is set in ibsta but iberr contains invalid parameter!";

// Pairs of a millisecond bound and the driver's timeout code, in ascending order; RoundTimeout
// takes the first bound that is not below the request.
const CGpibPort::TimeoutStep kSteps[] = {
    {0, 0},       {1, 5},       {3, 6},        {10, 7},       {30, 8},        {100, 9},
    {300, 10},    {1000, 11},   {3000, 12},    {10000, 13},   {30000, 14},    {100000, 15},
    {300000, 16}, {1000000, 17},
};

} // namespace

// ---------------------------------------------------------------- library and tables

bool CGpibPort::LoadNIGPIBDLL() {
    if (Driver().Load()) return true;
    QXLOG_INFO("C_NI_IEEE488::LoadNIGPIBDLL() - file tried: \"%s\"", Driver().FileName().c_str());
    return false;
}

// Reads the status of the calling thread, so it must run right after the driver call it checks, in
// the same thread.
bool CGpibPort::Failed() { return (QX_GPIB_CALL(ThreadIbsta)() & gpib::ERR) != 0; }

// Rounds up to a step: 50 ms gives {100, 9}, 0 or any negative value gives {0, 0}, and anything
// above 1000000 gives the last step, {1000000, 17}.
CGpibPort::TimeoutStep CGpibPort::RoundTimeout(int milliseconds) {
    for (const TimeoutStep& s : kSteps)
        if (milliseconds <= s.milliseconds) return s;
    return kSteps[std::size(kSteps) - 1];
}

// An iberr missing from kErrors maps to qx::COM_ERROR, for example 9.
int CGpibPort::ErrorCode(int iberr) {
    for (const ErrorRow& r : kErrors)
        if (r.iberr == iberr) return r.code;
    return qx::COM_ERROR;
}

const char* CGpibPort::ErrorExplanation(int iberr) {
    for (const ErrorRow& r : kErrors)
        if (r.iberr == iberr && r.explanation) return r.explanation;
    return kUnknownError;
}

// Logs the explanation and returns the mapped code; most callers pass this code straight on.
int CGpibPort::ReportGPIBError(const char* text) {
    const int iberr = QX_GPIB_CALL(ThreadIberr)();
    QXLOG_ERROR("C_NI_IEEE488::ReportGPIBError(): \"%s\" %s", text ? text : "", ErrorExplanation(iberr));
    return ErrorCode(iberr);
}

// gpibOptions layout: [0] EOI line used, [1] terminate read at EOS, [2] EOI sent with EOS, [3] EOS
// character, [4] poll before read; ReopenParameters writes the same layout.
GpibSettings CGpibPort::SettingsFromRecord(const InterfaceParameterRecord& record) {
    const int32_t* o = record.gpibOptions;
    GpibSettings s;
    s.board = record.gpibBoard;
    s.device = record.gpibDevice;
    s.timeoutMs = record.timeoutMs;
    s.eosChar = o[3];
    s.eoiLineUsed = o[0] != 0;
    s.terminateRead = o[1] != 0;
    s.eoiOnEos = o[2] != 0;
    s.pollBeforeRead = o[4] != 0;
    return s;
}

// ---------------------------------------------------------------- opening and closing

int CGpibPort::Open() {
    const int board = m_Settings.board;
    QXLOG_DEBUG("C_NI_IEEE488::C_NI_IEEE488(%d)", board);
    // Releases any descriptor from an earlier open before a new one is taken.
    Close();
    if (!LoadNIGPIBDLL()) return qx::COM_LIBRARY_NOT_LOADED;
    // Interface Clear goes to the board before any device is opened on it.
    QX_GPIB_CALL(SendIFC)(board);
    if (Failed()) return ReportGPIBError("Error during sending Interface Clear to NI-board");
    QX_GPIB_CALL(ibconfig)(board, gpib::IbcBoardOption, 0);
    if (Failed()) return ReportGPIBError("Error during sending ibconfig to NI-board");
    return OpenDevice();
}

int CGpibPort::OpenDevice() {
    const GpibSettings& s = m_Settings;
    QXLOG_DEBUG("C_NI_IEEE488::OpenDevice( nDeviceID=%d, nTimeOutInus=%d, cEOSChar=%d, bEOILineUsed=%d, "
                "bTerminateRead=%d, bSetEOIonEOS=%d, bAutoPoll=%d )",
                s.device, s.timeoutMs, s.eosChar, s.eoiLineUsed, s.terminateRead, s.eoiOnEos, m_bPollBeforeRead.load());
    // A negative timeout falls back to IF_DEFAULT_TIMEOUT_MS. The step's code is given both to
    // ibdev and to ibtmo.
    const TimeoutStep step = RoundTimeout(s.timeoutMs < 0 ? IF_DEFAULT_TIMEOUT_MS : s.timeoutMs);
    // Secondary address 0 and end-of-string mode 0 here; ibeos sets the mode below.
    const int ud = QX_GPIB_CALL(ibdev)(s.board, s.device, 0, step.code, s.eoiLineUsed ? 1 : 0, 0);
    if (ud < 0 || Failed()) return ReportGPIBError("Error during opening IEEE488 Bus device");
    m_Device = ud;
    // Only the low byte is kept, because it forms the low byte of the EOS mode: 0x10A becomes
    // 0x0A.
    m_Settings.eosChar = s.eosChar & 0xFF;
    // The results of ibclr and ibeos are only logged and do not fail the open.
    QX_GPIB_CALL(ibclr)(ud);
    QXLOG_DEBUG("C_NI_IEEE488::OpenDevice() after ibclr: iberr = %d", QX_GPIB_CALL(ThreadIberr)());
    // For example, EOS character 10 with terminate read and no EOI on EOS gives 0x0400 | 0x0A =
    // 0x040A.
    const int eosMode = m_Settings.eosChar | (s.terminateRead ? gpib::REOS : 0) | (s.eoiOnEos ? gpib::XEOS : 0);
    QXLOG_DEBUG("C_NI_IEEE488::OpenDevice() caling IBEOS(%d, %d)", ud, eosMode);
    QX_GPIB_CALL(ibeos)(ud, eosMode);
    QXLOG_DEBUG("C_NI_IEEE488::OpenDevice() after ibeos: iberr = %d", QX_GPIB_CALL(ThreadIberr)());
    QXLOG_DEBUG("C_NI_IEEE488::OpenDevice() calling ibtmo");
    const int status = QX_GPIB_CALL(ibtmo)(ud, step.code);
    QXLOG_DEBUG("C_NI_IEEE488::OpenDevice() after ibtmo: status=%d, iberr = %d", status, QX_GPIB_CALL(ThreadIberr)());
    if (Failed()) {
        const int code = ReportGPIBError("Error during init of I/O timeout period");
        // The descriptor was already stored, so a timeout failure releases it before returning the
        // code.
        Close();
        return code;
    }
    // The rounded value is stored, so ReopenParameters and Describe report the timeout actually in
    // effect.
    m_Settings.timeoutMs = step.milliseconds;
    return 0;
}

void CGpibPort::Close() {
    // Swapping in -1 hands a descriptor to one caller only, so ibonl runs at most once for each
    // open.
    const int ud = m_Device.exchange(-1);
    if (ud >= 0 && Driver().IsLoaded()) QX_GPIB_CALL(ibonl)(ud, 0);   // gives the descriptor back
}

int CGpibPort::Usable() { return m_Device >= 0 && Driver().IsLoaded() ? 0 : qx::NOT_CONNECTED_ERROR; }

int CGpibPort::Describe(char* buffer, int size) {
    char text[64];
    const int n = std::snprintf(text, sizeof text, "NI-GPIB board %d, device %d", m_Settings.board, m_Settings.device);
    // n >= size means the text and its NUL do not fit; the copy of n + 1 bytes includes the NUL.
    if (buffer == nullptr || n >= size) return qx::COM_BUFFER_OVERFLOW;
    std::memcpy(buffer, text, static_cast<size_t>(n) + 1);
    return qx::COM_NO_ERROR;
}

bool CGpibPort::ReopenParameters(InterfaceParameterRecord& record) {
    const GpibSettings& s = m_Settings;
    std::snprintf(record.typeName, sizeof record.typeName, "%s", "IEEE488");
    std::snprintf(record.gpibLibrary, sizeof record.gpibLibrary, "%s", "NI");
    record.gpibBoard = s.board;
    record.gpibDevice = s.device;
    record.gpibOptions[0] = s.eoiLineUsed ? 1 : 0;
    record.gpibOptions[1] = s.terminateRead ? 1 : 0;
    record.gpibOptions[2] = s.eoiOnEos ? 1 : 0;
    record.gpibOptions[3] = s.eosChar;
    record.gpibOptions[4] = m_bPollBeforeRead ? 1 : 0;
    record.timeoutMs = s.timeoutMs;
    return true;
}

// ---------------------------------------------------------------- writing and reading

int CGpibPort::Write(const unsigned char* data, int count, int) {
    if (data == nullptr || count < 1) {
        QXLOG_ERROR("C_NI_IEEE488::WriteBytes() nothing to send! =>SEND_ERROR");
        return qx::SEND_ERROR;
    }
    const int ud = m_Device;
    if (ud < 0) return qx::NOT_CONNECTED_ERROR;
    // Bounded by the driver timeout set with ibtmo, not by a per-call value.
    QX_GPIB_CALL(ibwrt)(ud, data, count);
    if (Failed()) return ReportGPIBError("Error during sending string");
    return 0;
}

// With poll before read, polls until the device has a message (MAV) or timeoutMs has
// passed; then one transfer.
int CGpibPort::Read(int timeoutMs, const InputSink& sink) {
    // Taken once, so a change of the flag during the call does not affect this read.
    const bool poll = m_bPollBeforeRead;
    QXLOG_DEBUG("C_NI_IEEE488::Read(%d, %d)", timeoutMs, poll ? 1 : 0);
    int ud = m_Device;
    if (ud < 0) return qx::NOT_CONNECTED_ERROR;
    if (poll) {
        // With a negative timeoutMs the deadline check below is skipped, and polling goes on until
        // MAV, a failure or a close.
        const long long deadline = qx::platform::TickMs() + timeoutMs;
        for (int polls = 0;;) {
            char status = 0;
            QX_GPIB_CALL(ibrsp)(ud, &status);
            if (Failed()) {
                // A close during ibrsp makes the driver call fail; a closed port then gives
                // NOT_CONNECTED_ERROR instead of a logged bus error.
                if (m_Device < 0) return qx::NOT_CONNECTED_ERROR;   // closed under the poll
                QXLOG_ERROR("C_NI_IEEE488::Read() serial poll failed");
                return ReportGPIBError("Error in GPIBReadThread, while()");
            }
            QXLOG_DEBUG("ibrsp: status = %02X", status & 0xFF);
            if (status & gpib::MAV) {
                QXLOG_DEBUG("C_NI_IEEE488::Read() MAV!");
                break;
            }
            const long long left = deadline - qx::platform::TickMs();
            if (timeoutMs >= 0 && left <= 0) return qx::COM_TIMEOUT;
            // The pause length is chosen by DriverPollPauseMs from the number of polls so far.
            qx::platform::SleepMs(DriverPollPauseMs(polls++));
            if (m_Device != ud) return qx::NOT_CONNECTED_ERROR;   // closed meanwhile
        }
    }
    // One byte more than the largest transfer, so the line buffer fits with its NUL.
    char buffer[kMaxTransfer + 1];
    QX_GPIB_CALL(ibrd)(ud, buffer, kMaxTransfer);
    const int status = QX_GPIB_CALL(ThreadIbsta)();
    if (status & gpib::ERR) {
        if (m_Device < 0) return qx::NOT_CONNECTED_ERROR;
        QXLOG_ERROR("C_NI_IEEE488::Read() ibrd failed");
        return ReportGPIBError("Error in C_NI_IEEE488::Read");
    }
    long count = QX_GPIB_CALL(ThreadIbcntl)();
    if (count < 0) count = 0;
    // The driver's count is clamped to 0 through kMaxTransfer before it is handed to sink.
    if (count > kMaxTransfer) count = kMaxTransfer;
    // A transfer that fills the buffer without its end is the start of an over-long line:
    // the engine's line assembler drops it whole, up to its end of message.
    if (count > 0) sink(reinterpret_cast<const unsigned char*>(buffer), static_cast<int>(count));
    return 0;
}

// ---------------------------------------------------------------- beyond the slots

int CGpibPort::SetTimeout(int milliseconds, int& rounded) {
    // On a closed port the rounded value is still stored, and OpenDevice uses it at the next open.
    const TimeoutStep step = RoundTimeout(milliseconds);
    QXLOG_DEBUG("C_NI_IEEE488::SetLongWait(%d) -> %d ms, code %d", milliseconds, step.milliseconds, step.code);
    if (const int ud = m_Device; ud >= 0) {
        QX_GPIB_CALL(ibtmo)(ud, step.code);
        if (Failed()) return ReportGPIBError("Error during init of I/O timeout period");
    }
    m_Settings.timeoutMs = rounded = step.milliseconds;
    return 0;
}

int CGpibPort::ClearDevice() {
    const int ud = m_Device;
    if (ud < 0) return qx::NOT_CONNECTED_ERROR;
    QX_GPIB_CALL(ibclr)(ud);
    return Failed() ? ReportGPIBError("Error during clearing device") : 0;
}

int CGpibPort::SerialPoll(int* status) {
    if (Usable() != 0) return qx::NOT_CONNECTED_ERROR;
    short result = 0;
    // Polls by board and address, not by descriptor; a failure is logged and then reported as
    // SEND_ERROR, not as the mapped code.
    QX_GPIB_CALL(ReadStatusByte)(m_Settings.board, static_cast<Addr4882_t>(m_Settings.device), &result);
    if (Failed()) {
        ReportGPIBError("Error during serial poll");
        return qx::SEND_ERROR;
    }
    if (status) *status = result & 0xFF;
    return qx::COM_NO_ERROR;
}

int CGpibPort::EnableRemote(bool enable) {
    QXLOG_DEBUG("C_NI_IEEE488::EnableRemote(%s)", enable ? "true" : "false");
    if (Usable() != 0) return qx::NOT_CONNECTED_ERROR;
    // Acts on the board, not on the device descriptor.
    QX_GPIB_CALL(ibsre)(m_Settings.board, enable ? 1 : 0);
    if (Failed()) {
        ReportGPIBError("Error during enable remote");
        return qx::SEND_ERROR;
    }
    return qx::COM_NO_ERROR;
}

int CGpibPort::FindGPIBListeners(int board, int* addresses, int maxCount) {
    QXLOG_DEBUG("C_NI_IEEE488::FindGPIBListeners(%d, ...)", board);
    // Checks only whether the library is loaded and does not load it, so Open or LoadNIGPIBDLL
    // must run first.
    if (!Driver().IsLoaded()) return qx::COM_LIBRARY_NOT_LOADED;
    if (addresses == nullptr || maxCount < 1) return qx::QX_INVALID_ARGUMENT;
    Addr4882_t candidates[31];
    // Candidate primary addresses run from 1 to 30, and NOADDR ends the list.
    for (int i = 0; i < 30; ++i) candidates[i] = static_cast<Addr4882_t>(i + 1);
    candidates[30] = gpib::NOADDR;
    Addr4882_t found[31] = {};
    // At most 30 results: maxCount 5 gives a limit of 5, and maxCount 40 gives 30.
    const int limit = maxCount < 30 ? maxCount : 30;
    QX_GPIB_CALL(FindLstn)(board, candidates, found, limit);
    if (Failed()) return ReportGPIBError("Error during searching listeners");
    int n = QX_GPIB_CALL(ThreadIbcnt)();
    if (n < 0) n = 0;
    // The found count is clamped to the limit, so writes to addresses never go past maxCount.
    if (n > limit) n = limit;
    for (int i = 0; i < n; ++i) addresses[i] = found[i] & 0xFF;   // the primary address
    return n;
}
