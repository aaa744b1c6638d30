#include "interfaces/FTDIUSB.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>

#include "common/ErrorCodes.h"
#include "interfaces/DeviceChangeWatcher.h"
#include "interfaces/FtdiDriver.h"
#include "logging/QXLogger.h"
#include "platform/DriverLibrary.h"
#include "platform/Thread.h"

namespace {

void LogLoad(const char* line) { QXLOG_INFO("%s", line); }

qx::platform::DriverLibrary& Driver() {
    static auto* library = new qx::platform::DriverLibrary([] {
        qx::platform::DriverLibraryDescription description;
        description.envVariable = "QX_FTD2XX_LIB";
        description.defaultFile = "libftd2xx.so";
#define QX_FTDI_NAME(name) #name,
        description.functions = {QX_FTDI_FUNCTIONS(QX_FTDI_NAME)};
#undef QX_FTDI_NAME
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

bool DriverReady() { return Driver().IsLoaded() || CFTDIUSB::LoadFTDIDLL(); }

// A driver call through the loaded table; without the library every call reports status 1.
#define FT_CALL(name, ...) \
    (DriverReady() ? Driver().Get<name##_t>(ftdi::fn_##name)(__VA_ARGS__) : ftdi::FT_INVALID_HANDLE)

[[maybe_unused]] const bool kProbeRegistered =
    (SetInterfaceAvailabilityProbe(IF_TYPE_FTDIUSB, &CFTDIUSB::LoadFTDIDLL), true);

constexpr char kDigits[] = "123456789ABCDEFGHIJKLMNOPQRSTUVW";

// The process-wide map of the lookup constructor: description -> device index.
std::mutex g_DeviceMapMutex;
std::map<std::string, int> g_DeviceMap;

// The idle wait of the communication thread, in slices: a notification the driver gives
// between the thread's last look at the queue and its wait is caught by the next slice.
constexpr int kNotificationSliceMs = 100;

std::string ListString(FT_DWORD index, FT_DWORD which, FT_STATUS* status) {
    char text[ftdi::kListStringSize + 1] = {};
    *status = FT_CALL(FT_ListDevices, reinterpret_cast<void*>(static_cast<uintptr_t>(index)), text,
                      ftdi::FT_LIST_BY_INDEX | which);
    if (*status != ftdi::FT_OK) return {};
    text[ftdi::kListStringSize] = '\0';
    return text;
}

// Opens the device of this serial string for its vendor and product ID.
bool CheckVID_PID(const std::string& serial, const int* vids, int vidCount, int pid) {
    FT_HANDLE h = nullptr;
    FT_STATUS st = FT_CALL(FT_OpenEx, const_cast<char*>(serial.c_str()), ftdi::FT_OPEN_BY_SERIAL_NUMBER, &h);
    FT_DWORD type = 0, id = 0;
    char sn[ftdi::kListStringSize] = {}, description[ftdi::kListStringSize] = {};
    if (st == ftdi::FT_OK) {
        st = FT_CALL(FT_GetDeviceInfo, h, &type, &id, sn, description, nullptr);
        FT_CALL(FT_Close, h);
    }
    if (st != ftdi::FT_OK) {
        QXLOG_DEBUG("CFTDIUSB::CheckVID_PID(%s)  returned false", serial.c_str());
        return false;
    }
    const int vid = static_cast<int>(id >> 16), product = static_cast<int>(id & 0xFFFF);
    char vidText[8], pidText[8];
    std::snprintf(vidText, sizeof vidText, "%04X", vid);
    std::snprintf(pidText, sizeof pidText, "%04X", product);
    QXLOG_DEBUG("CFTDIUSB::CheckVID_PID(%s):VID = %s, PID = %s", serial.c_str(), vidText, pidText);
    bool vidMatch = vidCount <= 0;
    for (int i = 0; i < vidCount && !vidMatch; ++i) vidMatch = vids[i] == vid;
    if (vidMatch && (pid < 0 || pid == product)) return true;
    QXLOG_DEBUG("CFTDIUSB::CheckVID_PID(%s)  returned false", serial.c_str());
    return false;
}

} // namespace

// ---------------------------------------------------------------- CUniqueSerNumber

CUniqueSerNumber::CUniqueSerNumber() {
    qx::platform::SleepMs(1000);
    m_Number = static_cast<int64_t>(std::time(nullptr));
    m_bValid = true;
}

CUniqueSerNumber::CUniqueSerNumber(const char* text) {
    if (text == nullptr || std::strlen(text) != kTextLength) return;
    int64_t n = 0;
    for (int i = 0; i < kTextLength; ++i) {
        const char* p = text[i] ? std::strchr(kDigits, text[i]) : nullptr;
        if (p == nullptr) return;
        n = (n << 5) | (p - kDigits);
    }
    m_Number = n;
    m_bValid = true;
}

std::string CUniqueSerNumber::Text() const {
    std::string s(kTextLength, kDigits[0]);
    for (int i = 0; i < kTextLength; ++i) s[i] = kDigits[(m_Number >> (5 * (kTextLength - 1 - i))) & 31];
    return s;
}

std::string CUniqueSerNumber::DeviceSerial() const { return Text() + "!"; }

std::string CUniqueSerNumber::Decimal() const {
    char text[32];
    std::snprintf(text, sizeof text, "%010" PRId64, m_Number);
    return text;
}

// ---------------------------------------------------------------- the driver library

bool CFTDIUSB::LoadFTDIDLL() { return Driver().Load(); }

bool CFTDIUSB::DriverLibraryInstalled() { return LoadFTDIDLL() || Driver().FileFound(); }

int CFTDIUSB::CheckDriverLibrary() { return LoadFTDIDLL() ? 0 : TranslateFTStatus(ftdi::FT_INVALID_HANDLE); }

int CFTDIUSB::TranslateFTStatus(unsigned long status) {
    if (status == ftdi::FT_OK) return qx::COM_NO_ERROR;
    QXLOG_DEBUG("CFTDIUSB::TranslateFTStatus() : error = %d", static_cast<int>(status));
    if (status <= 17) return qx::FTDIUSB_INVALID_HANDLE - static_cast<int>(status - 1);
    return qx::FTDIUSB_OTHER_ERROR;
}

// ---------------------------------------------------------------- open and configure

struct CFTDIUSB::DriverEvent {
    FT_EVENT_HANDLE handle{};
    bool woken = false;   // WakeCommThread was called (under handle.eMutex)
    bool valid = false;
    DriverEvent() {
        pthread_condattr_t attr;
        if (pthread_condattr_init(&attr) != 0) return;
        pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        const bool cond = pthread_cond_init(&handle.eCondVar, &attr) == 0;
        pthread_condattr_destroy(&attr);
        if (!cond) return;
        if (pthread_mutex_init(&handle.eMutex, nullptr) != 0) {
            pthread_cond_destroy(&handle.eCondVar);
            return;
        }
        valid = true;
    }
    ~DriverEvent() {
        if (!valid) return;
        pthread_cond_destroy(&handle.eCondVar);
        pthread_mutex_destroy(&handle.eMutex);
    }
    DriverEvent(const DriverEvent&) = delete;
    DriverEvent& operator=(const DriverEvent&) = delete;
};

CFTDIUSB::CFTDIUSB(const char* text, int flags, const RS232Settings* settings) {
    PortTraits traits;
    traits.name = "CFTDIUSB";
    SetPortTraits(traits);
    QXLOG_DEBUG("CFTDIUSB::CFTDIUSB(\"%s\", %d, ...)", text ? text : "NULL", flags);
    Open(text ? text : "", flags, -1, settings);
}

CFTDIUSB::CFTDIUSB(const char* description, const RS232Settings* settings) {
    PortTraits traits;
    traits.name = "CFTDIUSB";
    SetPortTraits(traits);
    const std::string wanted = description ? description : "";
    QXLOG_DEBUG("CFTDIUSB::CFTDIUSB(\"%s\", ...)", wanted.c_str());
    if (!LoadFTDIDLL()) {
        m_PortError = TranslateFTStatus(ftdi::FT_INVALID_HANDLE);
        return;
    }
    int index = -1;
    {
        std::lock_guard<std::mutex> lk(g_DeviceMapMutex);
        g_DeviceMap.clear();
        FT_DWORD n = 0;
        FT_STATUS st = FT_CALL(FT_ListDevices, &n, nullptr, ftdi::FT_LIST_NUMBER_ONLY);
        if (st != ftdi::FT_OK) n = 0;
        for (FT_DWORD i = 0; i < n; ++i) {
            std::string d = ListString(i, ftdi::FT_OPEN_BY_DESCRIPTION, &st);
            if (st == ftdi::FT_OK) g_DeviceMap.emplace(d, static_cast<int>(i));   // the first of equal ones
        }
        if (g_DeviceMap.empty()) {
            QXLOG_ERROR("CFTDIUSB::CFTDIUSB() no devices found");
            m_PortError = qx::NOT_CONNECTED_ERROR;
            return;
        }
        auto it = g_DeviceMap.find(wanted);
        if (it == g_DeviceMap.end()) {
            QXLOG_ERROR("CFTDIUSB::CFTDIUSB() description \"%s\" not found in devices", wanted.c_str());
            m_PortError = qx::NOT_CONNECTED_ERROR;
            return;
        }
        index = it->second;
    }
    Open(wanted, OPEN_BY_DESCRIPTION, index, settings);
}

CFTDIUSB::~CFTDIUSB() {
    StopObserving(&CDeviceChangeWatcher::Instance().OtherEvents());
    m_pReconnect.reset();
    StopCommThread();
    ReleaseDevice();
    delete m_pEvent;
}

void CFTDIUSB::Open(const std::string& text, int flags, int index, const RS232Settings* settings) {
    if (!LoadFTDIDLL()) {
        m_PortError = TranslateFTStatus(ftdi::FT_INVALID_HANDLE);
        return;
    }
    FT_HANDLE h = nullptr;
    FT_STATUS st;
    if (index >= 0) {
        QXLOG_DEBUG("CFTDIUSB::CFTDIUSB() call FTOpen(%d)", index);
        st = FT_CALL(FT_Open, index, &h);
    } else if (flags & OPEN_BY_SERIAL_NUMBER) {
        char* end = nullptr;
        errno = 0;
        const long long number = std::strtoll(text.c_str(), &end, 10);
        if (text.empty() || *end != '\0' || errno != 0 || number < 0) {
            QXLOG_ERROR("CFTDIUSB::CFTDIUSB() \"%s\" is no serial number", text.c_str());
            m_PortError = TranslateFTStatus(ftdi::FT_DEVICE_NOT_FOUND);
            return;
        }
        const std::string serial = CUniqueSerNumber(static_cast<int64_t>(number)).DeviceSerial();
        QXLOG_DEBUG("CFTDIUSB::CFTDIUSB() FT_OPEN_BY_SERIAL_NUMBER - call FTOpenEx(\"%s\", %d)", serial.c_str(),
                    static_cast<int>(ftdi::FT_OPEN_BY_SERIAL_NUMBER));
        st = FT_CALL(FT_OpenEx, const_cast<char*>(serial.c_str()), ftdi::FT_OPEN_BY_SERIAL_NUMBER, &h);
    } else {
        QXLOG_DEBUG("CFTDIUSB::CFTDIUSB() call FTOpenEx(\"%s\", %d)", text.c_str(),
                    static_cast<int>(ftdi::FT_OPEN_BY_DESCRIPTION));
        st = FT_CALL(FT_OpenEx, const_cast<char*>(text.c_str()), ftdi::FT_OPEN_BY_DESCRIPTION, &h);
    }
    if (st != ftdi::FT_OK || h == nullptr) {
        m_PortError = TranslateFTStatus(st != ftdi::FT_OK ? st : ftdi::FT_INVALID_HANDLE);
        QXLOG_ERROR("CFTDIUSB::CFTDIUSB(): FTOpenEx() FAILED");
        return;
    }
    {
        std::lock_guard<std::mutex> lk(m_DeviceMutex);
        m_hDevice = h;
    }
    m_OpenFlags = (flags & OPEN_BY_SERIAL_NUMBER) && index < 0 ? OPEN_BY_SERIAL_NUMBER : OPEN_BY_DESCRIPTION;
    if (settings != nullptr && !Configure(*settings)) {
        ReleaseDevice();
        return;
    }
    // The latency timer holds received bytes back up to its value (16 ms by default): the
    // smallest value the device takes lets every answer through at once.
    if (auto setLatency = Driver().GetOptional<FT_SetLatencyTimer_t>(ftdi::opt_FT_SetLatencyTimer)) {
        for (int ms = ftdi::kLatencyMin; ms <= ftdi::kLatencyMax; ++ms) {
            if (setLatency(h, static_cast<unsigned char>(ms)) == ftdi::FT_OK) {
                QXLOG_DEBUG("CFTDIUSB::CFTDIUSB() FTSetLatencyTimer( %d )", ms);
                break;
            }
        }
    } else {
        QXLOG_INFO("CFTDIUSB::CFTDIUSB() the driver library has no FT_SetLatencyTimer, latency timer unchanged");
    }
    if (m_pEvent == nullptr) m_pEvent = new DriverEvent();
    if (!m_pEvent->valid ||
        FT_CALL(FT_SetEventNotification, h, ftdi::FT_EVENT_RXCHAR | ftdi::FT_EVENT_MODEM_STATUS, &m_pEvent->handle) !=
            ftdi::FT_OK) {
        QXLOG_ERROR("Error during Eventobject creation, communication handicaped!");
        ReleaseDevice();
        m_PortError = qx::COM_INTERNAL_RESOURCES_ERROR;
        return;
    }
    m_bEventRegistered = true;
    if (!StartCommThread()) {
        QXLOG_ERROR("Error during Thread creation");
        ReleaseDevice();
        m_PortError = qx::COM_INTERNAL_RESOURCES_ERROR;
        return;
    }
    SetTermination("\n");
    SetEndOfMessage("\n");
    {
        std::lock_guard<std::mutex> lk(m_DeviceMutex);
        FT_CALL(FT_Purge, h, ftdi::FT_PURGE_RX);
        FT_CALL(FT_ResetDevice, h);
        FT_CALL(FT_SetTimeouts, h, 300, 300);
    }
    if (settings != nullptr) {
        m_Settings = *settings;
        m_bHaveSettings = true;
    }
    m_Description = text;
    m_PortError = 0;
    if (!m_pReconnect)
        m_pReconnect = std::make_unique<CLinkReconnect>(*this, [this] { return ReopenBySerial(); }, [this] {
            StopCommThread();
            ReleaseDevice();
        });
    Observe(&CDeviceChangeWatcher::Instance().OtherEvents(), 0);
}

// ---------------------------------------------------------------- reconnect

bool CFTDIUSB::EnableReconnect(bool enable) {
    const bool previous = CInterface::EnableReconnect(enable);
    if (!enable && m_pReconnect) m_pReconnect->Stop();
    if (enable && m_SerialString.empty()) {   // what the device will be found by again
        FT_DWORD type = 0, id = 0;
        char sn[ftdi::kListStringSize + 1] = {}, description[ftdi::kListStringSize + 1] = {};
        std::lock_guard<std::mutex> lk(m_DeviceMutex);
        if (m_hDevice != nullptr && FT_CALL(FT_GetDeviceInfo, m_hDevice, &type, &id, sn, description, nullptr) == ftdi::FT_OK)
            m_SerialString = sn;
    }
    return previous;
}

void CFTDIUSB::LoseDevice() {
    QXLOG_WARN("CFTDIUSB: device \"%s\" has gone; looking for serial number %s every second", m_Description.c_str(),
               m_SerialString.c_str());
    StopCommThread();
    ReleaseDevice();
    m_pReconnect->Start(qx::NOT_CONNECTED_ERROR);
}

bool CFTDIUSB::ReopenBySerial() {
    FT_HANDLE h = nullptr;
    const FT_STATUS st = FT_CALL(FT_OpenEx, const_cast<char*>(m_SerialString.c_str()), ftdi::FT_OPEN_BY_SERIAL_NUMBER, &h);
    if (st != ftdi::FT_OK || h == nullptr) {
        m_PortError = TranslateFTStatus(st != ftdi::FT_OK ? st : ftdi::FT_INVALID_HANDLE);
        return false;
    }
    {
        std::lock_guard<std::mutex> lk(m_DeviceMutex);
        m_hDevice = h;
    }
    if ((m_bHaveSettings && !Configure(m_Settings)) ||
        FT_CALL(FT_SetEventNotification, h, ftdi::FT_EVENT_RXCHAR | ftdi::FT_EVENT_MODEM_STATUS, &m_pEvent->handle) !=
            ftdi::FT_OK ||
        !StartCommThread()) {
        ReleaseDevice();
        return false;
    }
    m_bEventRegistered = true;
    return ClearBuffers(nullptr);   // the old device's owed answers and input go
}

bool CFTDIUSB::Configure(const RS232Settings& s) {
    std::lock_guard<std::mutex> lk(m_DeviceMutex);
    QXLOG_DEBUG("CFTDIUSB::CFTDIUSB() FTSetBaudRate( %d )", s.baudRate);
    FT_STATUS st = FT_CALL(FT_SetBaudRate, m_hDevice, static_cast<FT_DWORD>(s.baudRate));
    if (st != ftdi::FT_OK) {
        m_PortError = TranslateFTStatus(st);
        QXLOG_ERROR("CFTDIUSB::CFTDIUSB(): FTSetBaudRate() FAILED");
        return false;
    }
    const int word = (s.dataBits >= 5 && s.dataBits <= 7) ? s.dataBits : 8;
    const int stop = s.stopBits == 0 ? 0 : (s.stopBits == 1 ? 1 : 2);
    const int parity = (s.parity >= 1 && s.parity <= 4) ? s.parity : 0;
    QXLOG_DEBUG("CFTDIUSB::CFTDIUSB() FTSetDataCharacteristics( %d, %d, %d )", word, stop, parity);
    st = FT_CALL(FT_SetDataCharacteristics, m_hDevice, static_cast<unsigned char>(word),
                 static_cast<unsigned char>(stop), static_cast<unsigned char>(parity));
    if (st != ftdi::FT_OK) {
        m_PortError = TranslateFTStatus(st);
        QXLOG_ERROR("CFTDIUSB::CFTDIUSB(): FTSetDataCharacteristics() FAILED");
        return false;
    }
    unsigned short mode = ftdi::FT_FLOW_NONE;
    unsigned char xon = 0, xoff = 0;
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
    st = FT_CALL(FT_SetFlowControl, m_hDevice, mode, xon, xoff);
    if (st != ftdi::FT_OK) {
        m_PortError = TranslateFTStatus(st);
        QXLOG_ERROR("CFTDIUSB::CFTDIUSB(): FTSetFlowControl() FAILED");
        return false;
    }
    return true;
}

void CFTDIUSB::ReleaseDevice() {
    std::lock_guard<std::mutex> lk(m_DeviceMutex);
    if (m_hDevice != nullptr) {
        QXLOG_DEBUG("CFTDIUSB::FTClose()");
        // The driver forgets the notification with the handle; the event may go after it.
        FT_CALL(FT_Close, m_hDevice);
        m_hDevice = nullptr;
    }
    m_bEventRegistered = false;   // the event itself stays until the destructor: writers may still wake it
}

// ---------------------------------------------------------------- the contract

bool CFTDIUSB::GetConnectParameters(InterfaceParameterRecord& record) {
    std::snprintf(record.typeName, sizeof record.typeName, "%s", "FTDIUSB");
    record.timeoutMs = m_Timeout;
    std::snprintf(record.usbDescription, sizeof record.usbDescription, "%s", m_Description.c_str());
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

bool CFTDIUSB::ClearBuffers(int*) {
    QXLOG_DEBUG("CFTDIUSB::ClearBuffers(int32_t* pError)");
    // Owed answers are read in step before the purge (outside the device lock: the reading
    // needs the communication thread); only input is purged, never a written command.
    if (AnswersOwed() > 0) Resynchronise(nullptr);
    m_PortError = 0;
    FT_STATUS st;
    {
        std::lock_guard<std::mutex> lk(m_DeviceMutex);
        ForgetOwedAnswers();   // what is still owed goes with the purge
        if (m_hDevice == nullptr) {
            ClearFIFOs();
            m_PortError = qx::NOT_CONNECTED_ERROR;
            return false;
        }
        FT_CALL(FT_Purge, m_hDevice, ftdi::FT_PURGE_RX);
        ClearFIFOs();
        m_PendingReadError = 0;
        st = FT_CALL(FT_ResetDevice, m_hDevice);
    }
    m_PortError = TranslateFTStatus(st);
    return m_PortError == 0;
}

bool CFTDIUSB::IsConnected() {
    std::lock_guard<std::mutex> lk(m_DeviceMutex);
    if (m_hDevice == nullptr) return false;
    FT_DWORD rx = 0, tx = 0, events = 0;
    return FT_CALL(FT_GetStatus, m_hDevice, &rx, &tx, &events) == ftdi::FT_OK;
}

int CFTDIUSB::GetDescription(char* buffer, int size) {
    if (!IsOpen()) return qx::NOT_CONNECTED_ERROR;
    char text[256];
    const int n = std::snprintf(text, sizeof text, "USB - %s", m_Description.c_str());
    if (buffer == nullptr || n < 0 || n >= size) return qx::COM_BUFFER_OVERFLOW;
    std::memcpy(buffer, text, static_cast<size_t>(n) + 1);
    return qx::COM_NO_ERROR;
}

int CFTDIUSB::SerialPoll(int*) { return m_PortError = qx::COM_NOT_IMPLEMENTED; }

bool CFTDIUSB::PortRead(int timeoutMs) {
    if (int e = m_PendingReadError.exchange(0); e != 0) {
        m_PortError = e;
        return false;
    }
    return CInterface::PortRead(timeoutMs);
}

bool CFTDIUSB::PortUsable() {
    if (IsOpen() && !m_bClosed && !(m_pReconnect && m_pReconnect->BlocksCaller())) return true;
    const int refused = m_pReconnect ? m_pReconnect->RefusedError() : 0;
    m_PortError = refused != 0 ? refused : qx::NOT_CONNECTED_ERROR;
    return false;
}

void CFTDIUSB::CloseInterface() {
    if (!BeginClose()) return;
    StopObserving(&CDeviceChangeWatcher::Instance().OtherEvents());
    AbortReads();   // a read of another thread ends now rather than at its time-out
    if (m_pReconnect) m_pReconnect->Stop();
    StopCommThread();
    ReleaseDevice();
    FinishClose();
}

void CFTDIUSB::Update(CObservable*, int, int) {
    QXLOG_DEBUG("CFTDIUSB::Update()");
    const bool reconnect = m_bReconnectEnabled && m_pReconnect && !m_SerialString.empty() && !IsClosing() &&
                           m_pReconnect->RefusedError() == 0;
    if (reconnect && m_pReconnect->Running()) {
        m_pReconnect->TryNow();   // a device arrived: perhaps ours
        return;
    }
    if (IsOpen() && !IsConnected()) {
        if (reconnect)
            LoseDevice();
        else
            CloseInterface();
    }
}

// ---------------------------------------------------------------- communication thread

int CFTDIUSB::WriteBytes(const unsigned char* data, int count) {
    if (data == nullptr || count <= 0) {
        QXLOG_WARN("CFTDIUSB::WriteBytes() nothing to send! =>SEND_ERROR");
        return qx::SEND_ERROR;
    }
    FT_DWORD written = 0;
    FT_STATUS st;
    {
        std::lock_guard<std::mutex> lk(m_DeviceMutex);
        if (m_hDevice == nullptr) return qx::NOT_CONNECTED_ERROR;
        st = FT_CALL(FT_Write, m_hDevice, const_cast<unsigned char*>(data), static_cast<FT_DWORD>(count), &written);
    }
    if (st != ftdi::FT_OK) return TranslateFTStatus(st);
    if (static_cast<int>(written) != count) {
        QXLOG_WARN("CFTDIUSB::WriteBytes() nrBytesSent != m_nBytesToSend =>SEND_ERROR");
        return qx::SEND_ERROR;
    }
    QXLOG_DEBUG("CFTDIUSB::WriteBytes(), sent %d bytes", count);
    return 0;
}

int CFTDIUSB::ReadBytes(int count) {
    QXLOG_DEBUG("CFTDIUSB::ReadBytes(%d)", count);
    std::vector<unsigned char> buffer(static_cast<size_t>(count));
    FT_DWORD read = 0;
    FT_STATUS st;
    {
        std::lock_guard<std::mutex> lk(m_DeviceMutex);
        if (m_hDevice == nullptr) return qx::NOT_CONNECTED_ERROR;
        st = FT_CALL(FT_Read, m_hDevice, buffer.data(), static_cast<FT_DWORD>(count), &read);
    }
    if (st != ftdi::FT_OK) return TranslateFTStatus(st);
    bool complete = false;
    // A byte the assembler refuses (an over-long line) fails the read waiting now; the link
    // itself goes on.
    if (read > 0 && !AddNewBytes(buffer.data(), static_cast<int>(read), &complete)) {
        m_PendingReadError = m_PortError.load();
        m_EventReceive.Set();
    }
    return 0;
}

int CFTDIUSB::ReadWaiting() {
    for (int round = 0; round < 1024; ++round) {
        FT_DWORD rx = 0, tx = 0, events = 0;
        FT_STATUS st;
        {
            std::lock_guard<std::mutex> lk(m_DeviceMutex);
            if (m_hDevice == nullptr) return qx::NOT_CONNECTED_ERROR;
            st = FT_CALL(FT_GetStatus, m_hDevice, &rx, &tx, &events);
            if (st == ftdi::FT_OK) st = FT_CALL(FT_GetQueueStatus, m_hDevice, &rx);
        }
        if (st != ftdi::FT_OK) return TranslateFTStatus(st);
        if (rx == 0) return 0;
        if (int rc = ReadBytes(static_cast<int>(rx)); rc != 0) return rc;
    }
    return 0;   // a device that never stops sending: the thread looks at writes in between
}

int CFTDIUSB::ThreadPortWrite(const unsigned char* data, int count) {
    const int rc = WriteBytes(data, count);
    if (rc != 0) QXLOG_ERROR("CFTDIUSB::ComThread()  WriteBytes() failed!");
    return rc;   // the sender's result; only a failing wait ends the thread
}

void CFTDIUSB::OnCommThreadEntry() { QXLOG_DEBUG("CFTDIUSB::ComThread() thread entry"); }

int CFTDIUSB::ThreadPortWait(int timeoutMs) {
    if (int rc = ReadWaiting(); rc != 0) return rc;
    DriverEvent* event = m_pEvent;
    if (event == nullptr) return qx::NOT_CONNECTED_ERROR;
    const int wait = timeoutMs < 0 || timeoutMs > kNotificationSliceMs ? kNotificationSliceMs : timeoutMs;
    pthread_mutex_lock(&event->handle.eMutex);
    if (!event->woken && wait > 0) {
        timespec deadline{};
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += wait / 1000;
        deadline.tv_nsec += static_cast<long>(wait % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
        // One wait: the driver's signal, a wake-up or the slice's end (EINTR is not returned
        // by this wait; a spurious return only makes the thread look once more).
        pthread_cond_timedwait(&event->handle.eCondVar, &event->handle.eMutex, &deadline);
    }
    event->woken = false;
    pthread_mutex_unlock(&event->handle.eMutex);
    return ReadWaiting();
}

void CFTDIUSB::WakeCommThread() {
    DriverEvent* event = m_pEvent;
    if (event == nullptr) return;
    pthread_mutex_lock(&event->handle.eMutex);
    event->woken = true;
    pthread_cond_broadcast(&event->handle.eCondVar);
    pthread_mutex_unlock(&event->handle.eMutex);
}

// ---------------------------------------------------------------- enumeration

int CFTDIUSB::EnumerateDevicesWithSerNR_VID_PID(char* buffer, int size, std::vector<FTDIDeviceInfo>* list,
                                                const char* filter, const int* vids, int vidCount, int pid) {
    QXLOG_DEBUG("CFTDIUSB::EnumerateDevicesWithSerNR_VID_PID(..., %d, ..., %d, \"%s\")", size, vidCount,
                filter ? filter : "NULL");
    if (list) list->clear();
    if (!LoadFTDIDLL()) return TranslateFTStatus(ftdi::FT_INVALID_HANDLE);
    FT_DWORD n = 0;
    FT_STATUS st = FT_CALL(FT_ListDevices, &n, nullptr, ftdi::FT_LIST_NUMBER_ONLY);
    if (st != ftdi::FT_OK) {
        QXLOG_ERROR("CFTDIUSB::EnumerateDevicesWithSerNR_VID_PID() FTListDevices failed");
        return TranslateFTStatus(st);
    }
    QXLOG_DEBUG("CFTDIUSB::EnumerateDevicesWithSerNR_VID_PID() found %d device(s)", static_cast<int>(n));
    if (buffer == nullptr && list == nullptr) return static_cast<int>(n);
    const bool idFilter = (vidCount > 0 && vids != nullptr) || pid >= 0;
    std::string text;
    int count = 0;
    for (FT_DWORD i = 0; i < n; ++i) {
        FTDIDeviceInfo info;
        info.description = ListString(i, ftdi::FT_OPEN_BY_DESCRIPTION, &st);
        if (st != ftdi::FT_OK)
            QXLOG_WARN("CFTDIUSB::EnumerateDevicesWithSerNR_VID_PID() FTListDevices(%d, ...FT_OPEN_BY_DESCRIPTION) "
                       "failed - device already connected?", static_cast<int>(i));
        if (filter != nullptr && *filter != '\0' && info.description.find(filter) == std::string::npos) continue;
        info.serialString = ListString(i, ftdi::FT_OPEN_BY_SERIAL_NUMBER, &st);
        if (st != ftdi::FT_OK)
            QXLOG_WARN("CFTDIUSB::EnumerateDevicesWithSerNR_VID_PID() FTListDevices(%d, ...FT_OPEN_BY_SERIAL_NUMBER) "
                       "failed - device already connected?", static_cast<int>(i));
        if (idFilter && !CheckVID_PID(info.serialString, vids, vidCount, pid)) continue;
        CUniqueSerNumber number(info.serialString.substr(0, CUniqueSerNumber::kTextLength).c_str());
        if (number.IsValid()) {
            info.serialNumber = number.Decimal();
        } else {
            QXLOG_DEBUG("CFTDIUSB::EnumerateDevicesWithSerNR_VID_PID() cannot convert sernumber: \"%s\"",
                        info.serialString.c_str());
            info.serialNumber = info.serialString;
        }
        QXLOG_DEBUG("CFTDIUSB::EnumerateDevicesWithSerNR_VID_PID() found device %d: \"%s\" SN \"%s\"",
                    static_cast<int>(i), info.description.c_str(), info.serialNumber.c_str());
        text += info.description + " SN " + info.serialNumber + "\n";
        ++count;
        if (list) list->push_back(std::move(info));
    }
    if (buffer != nullptr) {
        if (size <= 0 || text.size() >= static_cast<size_t>(size)) {
            QXLOG_ERROR("CFTDIUSB::EnumerateDevices()  return COM_BUFFER_OVERFLOW");
            return qx::COM_BUFFER_OVERFLOW;
        }
        std::memcpy(buffer, text.c_str(), text.size() + 1);
    }
    return count;
}

int CFTDIUSB::EnumerateDevices(char* buffer, int size, const char* filter) {
    return EnumerateDevicesWithSerNR_VID_PID(buffer, size, nullptr, filter, nullptr, 0, -1);
}

int CFTDIUSB::EnumerateDevices_VID_PID(char* buffer, int size, const char* filter, int vid, int pid) {
    return EnumerateDevicesWithSerNR_VID_PID(buffer, size, nullptr, filter, &vid, 1, pid);
}
