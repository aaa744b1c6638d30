/*
 * Drives one converter handle for the link. It opens the handle by remembered serial string,
 * driver index, decimal serial number or description, configures the line settings, and moves
 * bytes in and out through the D2XX calls. m_DeviceMutex guards every driver call on the handle,
 * so Write, TakeWaiting, PurgeInput, Configure and ReleaseDevice never use it at the same time.
 * Read sleeps on a condition the driver signals when characters or modem-status changes arrive, in
 * slices of at most 100 ms, and Wake or Close break that sleep. SetTarget must come before Open,
 * and after the first successful open later opens keep the first description and open flags.
 */
#include "interfaces/FtdiPort.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "common/ErrorCodes.h"
#include "interfaces/FtdiDevices.h"
#include "interfaces/Interface.h"
#include "logging/QXLogger.h"
#include "platform/Thread.h"

namespace {

void LogLoad(const char* line) { QXLOG_INFO("%s", line); }

// The longest single sleep of a reader on the driver's notification: a notification the driver
// gives between the reader's last look at the queue and its sleep is caught by the next slice.
constexpr int kNotificationSliceMs = 100;

int Code(FT_STATUS status) { return FtdiDevices::TranslateStatus(status); }

} // namespace

namespace ftdi {

// Built on the first call and kept for the rest of the process. C++ runs this initialization once
// even when several threads make the first call at the same time.
qx::platform::DriverLibrary& Library() {
    static auto* library = new qx::platform::DriverLibrary([] {
        qx::platform::DriverLibraryDescription description;
        description.envVariable = "QX_FTD2XX_LIB";
        description.defaultFile = "libftd2xx.so";
#define QX_FTDI_NAME(name) #name,
        // The names come from the same macro as the Function enum, so fn_FT_Write and the other
        // enum values index this list in order.
        description.functions = {QX_FTDI_FUNCTIONS(QX_FTDI_NAME)};
#undef QX_FTDI_NAME
        // FT_SetLatencyTimer is optional: a library without it still loads, and OpenOnce then
        // leaves the latency unchanged.
        description.optionalFunctions = {"FT_SetLatencyTimer"};
        description.log = LogLoad;
        description.logLoad = "CFTDIUSB::LoadFTDIDLL()";
        description.logAlreadyLoaded = "CFTDIUSB::LoadFTDIDLL() FTDI DLL already loaded";
        description.logCannotLoad = "CFTDIUSB::LoadFTDIDLL Can't Load libftd2xx.so";
        description.logMissingPrefix = "CFTDIUSB::LoadFTDIDLL Can't Find ";
        description.logIncomplete = "CFTDIUSB::LoadFTDIDLL() FTDI DLL not successfully loaded !!!";
        description.logLoaded = "CFTDIUSB::LoadFTDIDLL() FTDI DLL successfully loaded";
        return description;
    }());
    return *library;
}

// IsLoaded is checked first so that Load is not repeated once the library is there.
bool LibraryReady() { return Library().IsLoaded() || Library().Load(); }

} // namespace ftdi

// The condition the driver signals when characters arrive, and the port's wake-up flag.
struct CFtdiPort::DriverEvent {
    FT_EVENT_HANDLE handle{};
    bool woken = false;   // Wake was called (under handle.eMutex)
    bool valid = false;
    DriverEvent() {
        pthread_condattr_t attr;
        if (pthread_condattr_init(&attr) != 0) return;
        // The monotonic clock matches the clock_gettime call in Read, so changes to the wall clock
        // neither shorten nor stretch a slice.
        pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        const bool cond = pthread_cond_init(&handle.eCondVar, &attr) == 0;
        pthread_condattr_destroy(&attr);
        if (!cond) return;
        if (pthread_mutex_init(&handle.eMutex, nullptr) != 0) {
            pthread_cond_destroy(&handle.eCondVar);
            return;
        }
        // valid stays false if any step fails, and each partial init is undone before returning.
        // OpenOnce then refuses with the internal-resources error, and Read returns that error
        // too.
        valid = true;
    }
    ~DriverEvent() {
        if (!valid) return;
        pthread_cond_destroy(&handle.eCondVar);
        pthread_mutex_destroy(&handle.eMutex);
    }
    DriverEvent(const DriverEvent&) = delete;
    DriverEvent& operator=(const DriverEvent&) = delete;
    // Wakes a sleeping reader; woken: it returns -7 (a close lets it look at the handle).
    void Signal(bool wake) {
        if (!valid) return;
        // The flag is set under the mutex the reader holds between its check and its wait, so a
        // wake cannot fall between the two; broadcast wakes every waiting reader.
        pthread_mutex_lock(&handle.eMutex);
        if (wake) woken = true;
        pthread_cond_broadcast(&handle.eCondVar);
        pthread_mutex_unlock(&handle.eMutex);
    }
};

// The event lasts for the port's whole life, across reopens; only the driver's registration of it
// comes and goes with the handle.
CFtdiPort::CFtdiPort() : m_pEvent(new DriverEvent()) {}

CFtdiPort::~CFtdiPort() {
    // The handle is closed before the event is deleted, so the driver holds no registration that
    // points into freed memory.
    Close();
    delete m_pEvent;   // the driver forgot it with the handle
}

void CFtdiPort::SetTarget(const std::string& text, int flags, int index, const RS232Settings* settings) {
    m_Text = text;
    m_Flags = flags;
    m_Index = index;
    m_bHaveSettings = settings != nullptr;
    if (settings) m_Settings = *settings;
}

int CFtdiPort::Open() {
    // Closing first lets Open serve as a reopen: an existing handle is released and a waiting
    // reader woken. m_bOpenedOnce turns every open after the first success into a reopen.
    Close();   // a reopen after the device went
    return OpenOnce(m_bOpenedOnce);
}

int CFtdiPort::OpenOnce(bool again) {
    // Without the library the result is the code for status 1, which FtdiDevices.h gives as -34.
    if (!ftdi::LibraryReady()) return Code(ftdi::FT_INVALID_HANDLE);
    FT_HANDLE h = nullptr;
    FT_STATUS st;
    // The order decides: a serial string remembered by RememberSerial wins over index, serial
    // number and description, so a reconnect finds the same device wherever it is plugged in.
    if (std::string serial = SerialString(); !serial.empty()) {
        // Found again by its serial string, wherever it is plugged in now.
        QXLOG_DEBUG("CFTDIUSB::ReopenBySerial() call FTOpenEx(\"%s\", %d)", serial.c_str(),
                    static_cast<int>(ftdi::FT_OPEN_BY_SERIAL_NUMBER));
        st = FT_CALL(FT_OpenEx, const_cast<char*>(serial.c_str()), ftdi::FT_OPEN_BY_SERIAL_NUMBER, &h);
    } else if (m_Index >= 0) {
        QXLOG_DEBUG("CFTDIUSB::CFTDIUSB() call FTOpen(%d)", m_Index);
        st = FT_CALL(FT_Open, m_Index, &h);
    } else if (m_Flags & OPEN_BY_SERIAL_NUMBER) {
        char* end = nullptr;
        errno = 0;
        // Text like "33" yields the device string "1111122!". Text with other characters ("12a"),
        // an overflow, a negative number or empty text is refused with the code for status 2, and
        // no driver call is made.
        const long long number = std::strtoll(m_Text.c_str(), &end, 10);
        if (m_Text.empty() || *end != '\0' || errno != 0 || number < 0) {
            QXLOG_ERROR("CFTDIUSB::CFTDIUSB() \"%s\" is no serial number", m_Text.c_str());
            return Code(ftdi::FT_DEVICE_NOT_FOUND);
        }
        const std::string serial = CUniqueSerNumber(static_cast<int64_t>(number)).DeviceSerial();
        QXLOG_DEBUG("CFTDIUSB::CFTDIUSB() FT_OPEN_BY_SERIAL_NUMBER - call FTOpenEx(\"%s\", %d)", serial.c_str(),
                    static_cast<int>(ftdi::FT_OPEN_BY_SERIAL_NUMBER));
        st = FT_CALL(FT_OpenEx, const_cast<char*>(serial.c_str()), ftdi::FT_OPEN_BY_SERIAL_NUMBER, &h);
    } else {
        QXLOG_DEBUG("CFTDIUSB::CFTDIUSB() call FTOpenEx(\"%s\", %d)", m_Text.c_str(),
                    static_cast<int>(ftdi::FT_OPEN_BY_DESCRIPTION));
        st = FT_CALL(FT_OpenEx, const_cast<char*>(m_Text.c_str()), ftdi::FT_OPEN_BY_DESCRIPTION, &h);
    }
    // A success status that comes with a null handle is still a failure, reported as status 1.
    if (st != ftdi::FT_OK || h == nullptr) {
        const int rc = Code(st != ftdi::FT_OK ? st : ftdi::FT_INVALID_HANDLE);
        if (again) QXLOG_DEBUG("CFTDIUSB::ReopenBySerial() FTOpenEx() failed (%d)", rc);
        else QXLOG_ERROR("CFTDIUSB::CFTDIUSB(): FTOpenEx() FAILED");
        return rc;
    }
    {
        // The handle is stored before configuring because Configure and ReleaseDevice both work on
        // m_hDevice.
        std::lock_guard<std::mutex> lk(m_DeviceMutex);
        m_hDevice = h;
    }
    // The open flags are decided on the first open only: serial number when opened by that flag
    // without a driver index, otherwise description, since an index comes from a lookup by
    // description.
    if (!again) m_OpenFlags = (m_Flags & OPEN_BY_SERIAL_NUMBER) && m_Index < 0 ? OPEN_BY_SERIAL_NUMBER : OPEN_BY_DESCRIPTION;
    // A configuration failure closes the handle again and returns the code Configure saved, so no
    // handle stays open.
    if (m_bHaveSettings && !Configure(m_Settings)) {
        const int rc = m_ConfigureError;
        ReleaseDevice();
        return rc;
    }
    // The latency timer holds received bytes back up to its value (16 ms by default): the
    // smallest value the device takes lets every answer through at once.
    if (auto setLatency = ftdi::Library().GetOptional<FT_SetLatencyTimer_t>(ftdi::opt_FT_SetLatencyTimer)) {
        // Tries 1 ms, then 2 ms and so on up to 16 ms, keeping the first value the device accepts;
        // if it accepts none, it keeps its own.
        for (int ms = ftdi::kLatencyMin; ms <= ftdi::kLatencyMax; ++ms) {
            if (setLatency(h, static_cast<unsigned char>(ms)) == ftdi::FT_OK) {
                QXLOG_DEBUG("CFTDIUSB::CFTDIUSB() FTSetLatencyTimer( %d )", ms);
                break;
            }
        }
    } else {
        QXLOG_INFO("CFTDIUSB::CFTDIUSB() the driver library has no FT_SetLatencyTimer, latency timer unchanged");
    }
    // Registers the event for received characters and modem-status changes. Without it Read could
    // not sleep on the driver, so the open is undone.
    if (!m_pEvent->valid ||
        FT_CALL(FT_SetEventNotification, h, ftdi::FT_EVENT_RXCHAR | ftdi::FT_EVENT_MODEM_STATUS, &m_pEvent->handle) !=
            ftdi::FT_OK) {
        QXLOG_ERROR("Error during Eventobject creation, communication handicaped!");
        ReleaseDevice();
        return qx::COM_INTERNAL_RESOURCES_ERROR;
    }
    {
        std::lock_guard<std::mutex> lk(m_DeviceMutex);
        // Stale input is dropped and the device reset before any command is sent, and the read and
        // write time-outs become 300 ms. None of these statuses is checked.
        FT_CALL(FT_Purge, h, ftdi::FT_PURGE_RX);
        FT_CALL(FT_ResetDevice, h);
        FT_CALL(FT_SetTimeouts, h, 300, 300);
    }
    // Only the first open records the description; reopens by serial string keep it, so Describe
    // and ReopenParameters go on reporting the original target.
    if (!again) m_Description = m_Text;
    m_bOpenedOnce = true;
    return 0;
}

bool CFtdiPort::Configure(const RS232Settings& s) {
    std::lock_guard<std::mutex> lk(m_DeviceMutex);
    QXLOG_DEBUG("CFTDIUSB::CFTDIUSB() FTSetBaudRate( %d )", s.baudRate);
    FT_STATUS st = FT_CALL(FT_SetBaudRate, m_hDevice.load(), static_cast<FT_DWORD>(s.baudRate));
    if (st != ftdi::FT_OK) {
        m_ConfigureError = Code(st);
        QXLOG_ERROR("CFTDIUSB::CFTDIUSB(): FTSetBaudRate() FAILED");
        return false;
    }
    // Out-of-range values fall back instead of failing: dataBits 9 becomes 8, stopBits 3 becomes 2
    // and parity 7 becomes 0.
    const int word = (s.dataBits >= 5 && s.dataBits <= 7) ? s.dataBits : 8;
    const int stop = s.stopBits == 0 ? 0 : (s.stopBits == 1 ? 1 : 2);
    const int parity = (s.parity >= 1 && s.parity <= 4) ? s.parity : 0;
    QXLOG_DEBUG("CFTDIUSB::CFTDIUSB() FTSetDataCharacteristics( %d, %d, %d )", word, stop, parity);
    st = FT_CALL(FT_SetDataCharacteristics, m_hDevice.load(), static_cast<unsigned char>(word),
                 static_cast<unsigned char>(stop), static_cast<unsigned char>(parity));
    if (st != ftdi::FT_OK) {
        m_ConfigureError = Code(st);
        QXLOG_ERROR("CFTDIUSB::CFTDIUSB(): FTSetDataCharacteristics() FAILED");
        return false;
    }
    unsigned short mode = ftdi::FT_FLOW_NONE;
    unsigned char xon = 0, xoff = 0;
    // Case does not matter, and any other name, such as "NONE", leaves flow control off. XON and
    // XOFF are the ASCII DC1 and DC3 characters.
    if (strcasecmp(s.handshake.c_str(), "XONXOFF") == 0) {
        mode = ftdi::FT_FLOW_XON_XOFF;
        xon = 0x11;
        xoff = 0x13;
    } else if (strcasecmp(s.handshake.c_str(), "RTSCTS") == 0) {
        mode = ftdi::FT_FLOW_RTS_CTS;
    } else if (strcasecmp(s.handshake.c_str(), "DTRDSR") == 0) {
        mode = ftdi::FT_FLOW_DTR_DSR;
    }
    QXLOG_DEBUG("CFTDIUSB::CFTDIUSB() FTSetFlowControl( %d, %d, %d)", mode, xon, xoff);
    st = FT_CALL(FT_SetFlowControl, m_hDevice.load(), mode, xon, xoff);
    if (st != ftdi::FT_OK) {
        m_ConfigureError = Code(st);
        QXLOG_ERROR("CFTDIUSB::CFTDIUSB(): FTSetFlowControl() FAILED");
        return false;
    }
    return true;
}

void CFtdiPort::ReleaseDevice() {
    std::lock_guard<std::mutex> lk(m_DeviceMutex);
    // Does nothing when no handle is open, so Close may run any number of times.
    if (m_hDevice.load() != nullptr) {
        QXLOG_DEBUG("CFTDIUSB::FTClose()");
        // The driver forgets the notification with the handle; the event stays with the port.
        FT_CALL(FT_Close, m_hDevice.load());
        m_hDevice = nullptr;
    }
}

void CFtdiPort::Close() {
    ReleaseDevice();
    // The reader is signalled after the handle is gone, so it finds a null handle on its next look
    // and returns -4.
    m_pEvent->Signal(false);   // a reader asleep now looks at the handle and ends
}

bool CFtdiPort::Wake() {
    m_pEvent->Signal(true);
    // false when the event could not be created, in which case no reader can be waiting on it.
    return m_pEvent->valid;
}

int CFtdiPort::Usable() { return IsOpen() ? 0 : qx::NOT_CONNECTED_ERROR; }

int CFtdiPort::Write(const unsigned char* data, int count, int) {
    if (data == nullptr || count <= 0) {
        QXLOG_WARN("CFTDIUSB::WriteBytes() nothing to send! =>SEND_ERROR");
        return qx::SEND_ERROR;
    }
    FT_DWORD written = 0;
    FT_STATUS st;
    {
        std::lock_guard<std::mutex> lk(m_DeviceMutex);
        // Checked under the lock, so a concurrent Close cannot release the handle during the
        // write.
        if (m_hDevice.load() == nullptr) return qx::NOT_CONNECTED_ERROR;
        st = FT_CALL(FT_Write, m_hDevice.load(), const_cast<unsigned char*>(data), static_cast<FT_DWORD>(count), &written);
    }
    if (st != ftdi::FT_OK) {
        QXLOG_ERROR("CFTDIUSB::WriteBytes() failed!");
        return Code(st);
    }
    // A short write counts as a send error even though the driver reported success.
    if (static_cast<int>(written) != count) {
        QXLOG_WARN("CFTDIUSB::WriteBytes() nrBytesSent != m_nBytesToSend =>SEND_ERROR");
        return qx::SEND_ERROR;
    }
    QXLOG_DEBUG("CFTDIUSB::WriteBytes(), sent %d bytes", count);
    return 0;
}

int CFtdiPort::TakeWaiting(const InputSink& sink) {
    std::vector<unsigned char> buffer;
    FT_DWORD read = 0;
    {
        std::lock_guard<std::mutex> lk(m_DeviceMutex);
        void* h = m_hDevice.load();
        if (h == nullptr) return qx::NOT_CONNECTED_ERROR;
        FT_DWORD rx = 0, tx = 0, events = 0;
        // A failing GetStatus ends the read. The queue count taken next decides how many bytes to
        // read, and a count of 0 returns at once without a read.
        FT_STATUS st = FT_CALL(FT_GetStatus, h, &rx, &tx, &events);
        if (st == ftdi::FT_OK) st = FT_CALL(FT_GetQueueStatus, h, &rx);
        if (st != ftdi::FT_OK) return Code(st);
        if (rx == 0) return 0;
        QXLOG_DEBUG("CFTDIUSB::ReadBytes(%d)", static_cast<int>(rx));
        buffer.resize(rx);
        st = FT_CALL(FT_Read, h, buffer.data(), rx, &read);
        if (st != ftdi::FT_OK) return Code(st);
    }
    // The sink runs after the lock is released, so its work does not hold up Write, Close or
    // PurgeInput.
    if (read > 0) sink(buffer.data(), static_cast<int>(read));   // outside the device lock
    return static_cast<int>(read);
}

int CFtdiPort::Read(int timeoutMs, const InputSink& sink) {
    // A negative time-out sets no deadline: the reader then waits in 100 ms slices until data, a
    // wake or a close arrives.
    const long long deadline = timeoutMs < 0 ? -1 : qx::platform::TickMs() + timeoutMs;
    for (int round = 0;; ++round) {
        const int got = TakeWaiting(sink);
        if (got < 0) return got;
        // Delivered data ends the call with 0 rather than the byte count, since the sink already
        // has the bytes.
        if (got > 0) return 0;
        if (!m_pEvent->valid) return qx::COM_INTERNAL_RESOURCES_ERROR;
        const long long left = deadline < 0 ? kNotificationSliceMs : deadline - qx::platform::TickMs();
        // round > 0 gives at least two looks at the queue. With timeoutMs 0 the first round does
        // not sleep, and the second finds the deadline passed and returns the time-out.
        if (left <= 0 && round > 0) return qx::COM_TIMEOUT;
        // The sleep is the smaller of the time left and one slice: a 250 ms time-out becomes 100,
        // then 100, then whatever remains.
        const int wait = static_cast<int>(left < kNotificationSliceMs ? (left > 0 ? left : 0) : kNotificationSliceMs);
        FT_EVENT_HANDLE& e = m_pEvent->handle;
        pthread_mutex_lock(&e.eMutex);
        bool woken = m_pEvent->woken;
        if (!woken && wait > 0) {
            timespec at{};
            clock_gettime(CLOCK_MONOTONIC, &at);
            at.tv_sec += wait / 1000;
            at.tv_nsec += static_cast<long>(wait % 1000) * 1000000L;
            // Carries the nanoseconds over: 950 000 000 ns plus 100 ms gives 1 050 000 000, stored
            // as one more second and 50 000 000 ns.
            if (at.tv_nsec >= 1000000000L) {
                at.tv_sec += 1;
                at.tv_nsec -= 1000000000L;
            }
            // The driver's signal, a wake-up, a close or the slice's end (this wait does not
            // return EINTR; a spurious return only makes the reader look once more).
            pthread_cond_timedwait(&e.eCondVar, &e.eMutex, &at);
            woken = m_pEvent->woken;
        }
        // The flag is cleared under the mutex, so one Wake ends one wait. A wake that came before
        // the reader started sleeping is still seen here.
        m_pEvent->woken = false;
        pthread_mutex_unlock(&e.eMutex);
        // A wake ends the read as a time-out, whereas a close shows up as -4 on the next look.
        if (woken) return qx::COM_TIMEOUT;
    }
}

int CFtdiPort::Describe(char* buffer, int size) {
    if (!IsOpen()) return qx::NOT_CONNECTED_ERROR;
    char text[256];
    // The text is "USB - " followed by the description: description "X" gives "USB - X", seven
    // characters, so size must be 8 or more.
    const int n = std::snprintf(text, sizeof text, "USB - %s", m_Description.c_str());
    // A null buffer, a formatting failure or a size that is too small all give -5, with nothing
    // written.
    if (buffer == nullptr || n < 0 || n >= size) return qx::COM_BUFFER_OVERFLOW;
    std::memcpy(buffer, text, static_cast<size_t>(n) + 1);
    return qx::COM_NO_ERROR;
}

bool CFtdiPort::ReopenParameters(InterfaceParameterRecord& record) {
    std::snprintf(record.typeName, sizeof record.typeName, "%s", "FTDIUSB");
    std::snprintf(record.usbDescription, sizeof record.usbDescription, "%s", m_Description.c_str());
    // m_OpenFlags is fixed on the first open. The line settings go into the record only when the
    // port was given settings; otherwise those fields are left as they were.
    record.usbFlag = m_OpenFlags;
    if (m_bHaveSettings) {
        record.usbBaudRate = m_Settings.baudRate;
        record.usbParity = m_Settings.parity;
        record.usbDataBits = m_Settings.dataBits;
        record.usbStopBits = m_Settings.stopBits;
        std::snprintf(record.usbHandshake, sizeof record.usbHandshake, "%s", m_Settings.handshake.c_str());
    }
    return true;
}

bool CFtdiPort::DeviceAnswers() {
    std::lock_guard<std::mutex> lk(m_DeviceMutex);
    if (m_hDevice.load() == nullptr) return false;
    FT_DWORD rx = 0, tx = 0, events = 0;
    // Any successful status query counts as the device answering; the counts themselves are not
    // looked at.
    return FT_CALL(FT_GetStatus, m_hDevice.load(), &rx, &tx, &events) == ftdi::FT_OK;
}

int CFtdiPort::PurgeInput() {
    std::lock_guard<std::mutex> lk(m_DeviceMutex);
    if (m_hDevice.load() == nullptr) return qx::NOT_CONNECTED_ERROR;
    // The purge's own status is ignored; only the reset's status decides the result.
    FT_CALL(FT_Purge, m_hDevice.load(), ftdi::FT_PURGE_RX);
    return Code(FT_CALL(FT_ResetDevice, m_hDevice.load()));
}

std::string CFtdiPort::SerialString() const {
    std::lock_guard<std::mutex> lk(m_SerialMutex);
    return m_SerialString;
}

bool CFtdiPort::RememberSerial() {
    // Once known, the serial string is kept for the port's life, and OpenOnce opens by it from
    // then on.
    if (!SerialString().empty()) return true;
    FT_DWORD type = 0, id = 0;
    // Each buffer is one byte larger than the driver's string size and zeroed, which keeps sn
    // terminated.
    char sn[ftdi::kListStringSize + 1] = {}, description[ftdi::kListStringSize + 1] = {};
    {
        std::lock_guard<std::mutex> lk(m_DeviceMutex);
        if (m_hDevice.load() == nullptr ||
            FT_CALL(FT_GetDeviceInfo, m_hDevice.load(), &type, &id, sn, description, nullptr) != ftdi::FT_OK)
            return false;
    }
    // The device lock is released before the serial lock is taken, so the two are never held
    // together here. An empty string from the driver counts as failure.
    std::lock_guard<std::mutex> lk(m_SerialMutex);
    m_SerialString = sn;
    return !m_SerialString.empty();
}
