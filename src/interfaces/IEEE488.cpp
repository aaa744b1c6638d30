#include "interfaces/IEEE488.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "common/ErrorCodes.h"
#include "interfaces/GpibDriver.h"
#include "logging/QXLogger.h"
#include "interfaces/DriverPoll.h"
#include "platform/DriverLibrary.h"
#include "platform/Thread.h"

namespace {

void LogLoad(const char* line) { QXLOG_INFO("%s", line); }

qx::platform::DriverLibrary& Driver() {
    static auto* library = new qx::platform::DriverLibrary([] {
        qx::platform::DriverLibraryDescription description;
        description.envVariable = "QX_GPIB_LIB";
        description.defaultFile = "libgpib.so.0";
#define QX_GPIB_NAME(name) #name,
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
[[maybe_unused]] const bool kProbeRegistered = (SetInterfaceAvailabilityProbe(IF_TYPE_GPIB, &C_NI_IEEE488::LoadNIGPIBDLL), true);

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
const char* const kUnknownError = "Unknown error; Error flag is set in ibsta but iberr contains invalid parameter!";

const C_NI_IEEE488::TimeoutStep kSteps[] = {
    {0, 0},       {1, 5},       {3, 6},        {10, 7},       {30, 8},        {100, 9},
    {300, 10},    {1000, 11},   {3000, 12},    {10000, 13},   {30000, 14},    {100000, 15},
    {300000, 16}, {1000000, 17},
};

} // namespace

// ---------------------------------------------------------------- library and tables

bool C_NI_IEEE488::LoadNIGPIBDLL() {
    if (Driver().Load()) return true;
    QXLOG_INFO("C_NI_IEEE488::LoadNIGPIBDLL() - file tried: \"%s\"", Driver().FileName().c_str());
    return false;
}

bool C_NI_IEEE488::Failed() { return (QX_GPIB_CALL(ThreadIbsta)() & gpib::ERR) != 0; }

C_NI_IEEE488::TimeoutStep C_NI_IEEE488::RoundTimeout(int milliseconds) {
    for (const TimeoutStep& s : kSteps)
        if (milliseconds <= s.milliseconds) return s;
    return kSteps[std::size(kSteps) - 1];
}

int C_NI_IEEE488::ErrorCode(int iberr) {
    for (const ErrorRow& r : kErrors)
        if (r.iberr == iberr) return r.code;
    return qx::COM_ERROR;
}

const char* C_NI_IEEE488::ErrorExplanation(int iberr) {
    for (const ErrorRow& r : kErrors)
        if (r.iberr == iberr && r.explanation) return r.explanation;
    return kUnknownError;
}

void C_NI_IEEE488::ReportGPIBError(const char* text) {
    const int iberr = QX_GPIB_CALL(ThreadIberr)();
    QXLOG_ERROR("C_NI_IEEE488::ReportGPIBError(): \"%s\" %s", text ? text : "", ErrorExplanation(iberr));
    m_PortError = ErrorCode(iberr);
}

// ---------------------------------------------------------------- opening

C_NI_IEEE488::C_NI_IEEE488(int board) : m_Board(board) {
    PortTraits traits;
    traits.name = "C_NI_IEEE488";
    traits.polled = true;
    // One ibwrt per write: the device sees each command as a message of its own.
    traits.batchWrites = false;
    SetPortTraits(traits);
    QXLOG_DEBUG("C_NI_IEEE488::C_NI_IEEE488(%d)", board);
    if (!LoadNIGPIBDLL()) {
        m_PortError = qx::COM_LIBRARY_NOT_LOADED;
        return;
    }
    QX_GPIB_CALL(SendIFC)(board);
    if (Failed()) {
        ReportGPIBError("Error during sending Interface Clear to NI-board");
        return;
    }
    m_bInterfaceCleared = true;
    QX_GPIB_CALL(ibconfig)(board, gpib::IbcBoardOption, 0);
    if (Failed()) {
        ReportGPIBError("Error during sending ibconfig to NI-board");
        return;
    }
    m_Device = -1;
    ClearFIFOs();
}

C_NI_IEEE488::~C_NI_IEEE488() { CloseDevice(); }

bool C_NI_IEEE488::OpenDevice(int device, int timeoutMs, int eosChar, bool eoiLineUsed, bool terminateRead,
                              bool eoiOnEos, bool pollBeforeRead) {
    QXLOG_DEBUG("C_NI_IEEE488::OpenDevice( nDeviceID=%d, nTimeOutInus=%d, cEOSChar=%d, bEOILineUsed=%d, "
                "bTerminateRead=%d, bSetEOIonEOS=%d, bAutoPoll=%d )",
                device, timeoutMs, eosChar, eoiLineUsed, terminateRead, eoiOnEos, pollBeforeRead);
    m_PortError = 0;
    if (!Driver().IsLoaded()) {
        m_PortError = qx::COM_LIBRARY_NOT_LOADED;
        return false;
    }
    CloseDevice();
    const TimeoutStep step = RoundTimeout(timeoutMs < 0 ? IF_DEFAULT_TIMEOUT_MS : timeoutMs);
    const int ud = QX_GPIB_CALL(ibdev)(m_Board, device, 0, step.code, eoiLineUsed ? 1 : 0, 0);
    if (ud < 0 || Failed()) {
        ReportGPIBError("Error during opening IEEE488 Bus device");
        return false;
    }
    m_Device = ud;
    m_Address = device;
    m_EosChar = eosChar & 0xFF;
    m_bEoiLineUsed = eoiLineUsed;
    m_bTerminateRead = terminateRead;
    m_bEoiOnEos = eoiOnEos;
    m_bPollBeforeRead = pollBeforeRead;
    QX_GPIB_CALL(ibclr)(ud);
    QXLOG_DEBUG("C_NI_IEEE488::OpenDevice() after ibclr: iberr = %d", QX_GPIB_CALL(ThreadIberr)());
    const int eosMode = m_EosChar | (terminateRead ? gpib::REOS : 0) | (eoiOnEos ? gpib::XEOS : 0);
    QXLOG_DEBUG("C_NI_IEEE488::OpenDevice() caling IBEOS(%d, %d)", ud, eosMode);
    QX_GPIB_CALL(ibeos)(ud, eosMode);
    QXLOG_DEBUG("C_NI_IEEE488::OpenDevice() after ibeos: iberr = %d", QX_GPIB_CALL(ThreadIberr)());
    QXLOG_DEBUG("C_NI_IEEE488::OpenDevice() calling ibtmo");
    const int status = QX_GPIB_CALL(ibtmo)(ud, step.code);
    QXLOG_DEBUG("C_NI_IEEE488::OpenDevice() after ibtmo: status=%d, iberr = %d", status, QX_GPIB_CALL(ThreadIberr)());
    if (Failed()) {
        ReportGPIBError("Error during init of I/O timeout period");
        CloseDevice();
        return false;
    }
    m_Timeout = step.milliseconds;
    SetTermination("\n");
    SetEndOfMessage("\n");
    return true;
}

bool C_NI_IEEE488::GetConnectParameters(InterfaceParameterRecord& record) {
    std::snprintf(record.typeName, sizeof record.typeName, "%s", "IEEE488");
    std::snprintf(record.gpibLibrary, sizeof record.gpibLibrary, "%s", "NI");
    record.gpibBoard = m_Board;
    record.gpibDevice = m_Address;
    record.gpibOptions[0] = m_bEoiLineUsed ? 1 : 0;
    record.gpibOptions[1] = m_bTerminateRead ? 1 : 0;
    record.gpibOptions[2] = m_bEoiOnEos ? 1 : 0;
    record.gpibOptions[3] = m_EosChar;
    record.gpibOptions[4] = m_bPollBeforeRead ? 1 : 0;
    record.timeoutMs = GetLongWait();
    return true;
}

// ---------------------------------------------------------------- port primitives

bool C_NI_IEEE488::PortUsable() {
    if (IsConnected()) return true;
    m_PortError = qx::NOT_CONNECTED_ERROR;
    return false;
}

bool C_NI_IEEE488::PortWrite(const unsigned char* data, int count) {
    if (data == nullptr || count < 1) {
        QXLOG_ERROR("C_NI_IEEE488::WriteBytes() nothing to send! =>SEND_ERROR");
        m_PortError = qx::SEND_ERROR;
        return false;
    }
    QX_GPIB_CALL(ibwrt)(m_Device, data, count);
    if (Failed()) {
        ReportGPIBError("Error during sending string");
        return false;
    }
    m_PortError = 0;
    return true;
}

// Read: with poll before read, polls until the device has a message (MAV) or timeoutMs has
// passed; then one transfer, queued as one line.
bool C_NI_IEEE488::PortRead(int timeoutMs) {
    const bool poll = m_bPollBeforeRead;
    QXLOG_DEBUG("C_NI_IEEE488::Read(%d, %d)", timeoutMs, poll ? 1 : 0);
    if (poll) {
        const long long deadline = qx::platform::TickMs() + timeoutMs;
        for (int polls = 0;; ) {
            char status = 0;
            QX_GPIB_CALL(ibrsp)(m_Device, &status);
            if (Failed()) {
                QXLOG_ERROR("C_NI_IEEE488::Read() serial poll failed");
                ReportGPIBError("Error in GPIBReadThread, while()");
                return false;
            }
            QXLOG_DEBUG("ibrsp: status = %02X", status & 0xFF);
            if (status & gpib::MAV) {
                QXLOG_DEBUG("C_NI_IEEE488::Read() MAV!");
                break;
            }
            const long long left = deadline - qx::platform::TickMs();
            if (timeoutMs >= 0 && left <= 0) {
                m_PortError = qx::COM_TIMEOUT;
                return false;
            }
            qx::platform::SleepMs(DriverPollPauseMs(polls++));
        }
    }
    char buffer[kMaxTransfer + 1];
    QX_GPIB_CALL(ibrd)(m_Device, buffer, kMaxTransfer);
    const int status = QX_GPIB_CALL(ThreadIbsta)();
    if (status & gpib::ERR) {
        QXLOG_ERROR("C_NI_IEEE488::Read() ibrd failed");
        ReportGPIBError("Error in C_NI_IEEE488::Read");
        return false;
    }
    long count = QX_GPIB_CALL(ThreadIbcntl)();
    if (count < 0) count = 0;
    if (count > kMaxTransfer) count = kMaxTransfer;
    const bool ended = (status & gpib::END) != 0 || count < kMaxTransfer;
    if (m_bDiscardingTransfer) {
        // The tail of an answer line longer than the buffer: never an answer of its own.
        m_bDiscardingTransfer = !ended;
        QXLOG_DEBUG("C_NI_IEEE488::Read() dropped %ld bytes of an over-long line", count);
        return true;
    }
    if (!ended) {
        QXLOG_ERROR("C_NI_IEEE488::Read() COM_BUFFER_OVERFLOW, line longer than %d bytes", kMaxTransfer);
        m_bDiscardingTransfer = true;
        m_PortError = qx::COM_BUFFER_OVERFLOW;
        return false;
    }
    return QueueLine(buffer, static_cast<int>(count));
}

// ---------------------------------------------------------------- operations

bool C_NI_IEEE488::ReceiveString(char* buffer, bool wait) {
    QXLOG_DEBUG("C_NI_IEEE488::ReceiveString()");
    if (CInterface::ReceiveString(buffer, wait)) return true;
    QXLOG_DEBUG("C_NI_IEEE488::ReceiveString() failed error %d", m_PortError.load());
    return false;
}

int C_NI_IEEE488::SetLongWait(int milliseconds) {
    const int previous = GetLongWait();
    if (milliseconds < 0) return previous;
    const TimeoutStep step = RoundTimeout(milliseconds);
    QXLOG_DEBUG("C_NI_IEEE488::SetLongWait(%d) -> %d ms, code %d", milliseconds, step.milliseconds, step.code);
    if (m_Device >= 0) {
        QX_GPIB_CALL(ibtmo)(m_Device, step.code);
        if (Failed()) {
            ReportGPIBError("Error during init of I/O timeout period");
            return previous;
        }
    }
    m_Timeout = step.milliseconds;
    return previous;
}

bool C_NI_IEEE488::ClearBuffers(int*) {
    QXLOG_DEBUG("C_NI_IEEE488::ClearBuffers(int32_t* pError)");
    m_PortError = 0;
    if (!PortUsable()) return false;
    QX_GPIB_CALL(ibclr)(m_Device);
    const bool failed = Failed();
    if (failed) ReportGPIBError("Error during clearing device");
    m_bDiscardingTransfer = false;
    ClearFIFOs();
    return !failed;
}

bool C_NI_IEEE488::IsConnected() { return m_Device >= 0 && !m_bClosed && Driver().IsLoaded(); }

int C_NI_IEEE488::GetDescription(char* buffer, int size) {
    char text[64];
    const int n = std::snprintf(text, sizeof text, "NI-GPIB board %d, device %d", m_Board, m_Address);
    if (buffer == nullptr || n >= size) return qx::COM_BUFFER_OVERFLOW;
    std::memcpy(buffer, text, static_cast<size_t>(n) + 1);
    return qx::COM_NO_ERROR;
}

int C_NI_IEEE488::SerialPoll(int* status) {
    m_PortError = 0;
    if (!PortUsable()) return m_PortError;
    short result = 0;
    QX_GPIB_CALL(ReadStatusByte)(m_Board, static_cast<Addr4882_t>(m_Address), &result);
    if (Failed()) {
        ReportGPIBError("Error during serial poll");
        return m_PortError = qx::SEND_ERROR;
    }
    if (status) *status = result & 0xFF;
    return qx::COM_NO_ERROR;
}

int C_NI_IEEE488::SetPollBeforeRead(int poll) {
    m_bPollBeforeRead = poll != 0;
    return m_PortError = qx::COM_NO_ERROR;
}

int C_NI_IEEE488::EnableRemote(bool enable) {
    QXLOG_DEBUG("C_NI_IEEE488::EnableRemote(%s)", enable ? "true" : "false");
    m_PortError = 0;
    if (!PortUsable()) return m_PortError;
    QX_GPIB_CALL(ibsre)(m_Board, enable ? 1 : 0);
    if (Failed()) {
        ReportGPIBError("Error during enable remote");
        return m_PortError = qx::SEND_ERROR;
    }
    return qx::COM_NO_ERROR;
}

int C_NI_IEEE488::FindGPIBListeners(int board, int* addresses, int maxCount) {
    QXLOG_DEBUG("C_NI_IEEE488::FindGPIBListeners(%d, ...)", board);
    if (!Driver().IsLoaded()) return qx::COM_LIBRARY_NOT_LOADED;
    if (addresses == nullptr || maxCount < 1) return qx::QX_INVALID_ARGUMENT;
    Addr4882_t candidates[31];
    for (int i = 0; i < 30; ++i) candidates[i] = static_cast<Addr4882_t>(i + 1);
    candidates[30] = gpib::NOADDR;
    Addr4882_t found[31] = {};
    const int limit = maxCount < 30 ? maxCount : 30;
    QX_GPIB_CALL(FindLstn)(board, candidates, found, limit);
    if (Failed()) {
        ReportGPIBError("Error during searching listeners");
        return m_PortError;
    }
    int n = QX_GPIB_CALL(ThreadIbcnt)();
    if (n < 0) n = 0;
    if (n > limit) n = limit;
    for (int i = 0; i < n; ++i) addresses[i] = found[i] & 0xFF;   // the primary address
    return n;
}

// ---------------------------------------------------------------- close

void C_NI_IEEE488::CloseDevice() {
    const int ud = m_Device.exchange(-1);
    if (ud >= 0 && Driver().IsLoaded()) QX_GPIB_CALL(ibonl)(ud, 0);   // gives the descriptor back
}

void C_NI_IEEE488::CloseInterface() {
    if (!BeginClose()) return;
    QXLOG_DEBUG("C_NI_IEEE488::CloseInterface()");
    CloseDevice();
    FinishClose();
}
