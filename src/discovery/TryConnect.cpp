#include "discovery/TryConnect.h"

#include "common/ErrorCodes.h"
#include "discovery/USBDevices.h"
#include "interfaces/InterfaceFactory.h"
#include "logging/QXLogger.h"

TryConnectThread::TryConnectThread(ConnectOperation connect, int connectTimeoutMs, bool baudRateScan)
    : m_Connect(std::move(connect)), m_ConnectTimeout(connectTimeoutMs == -1 ? 7000 : connectTimeoutMs),
      m_bBaudRateScan(baudRateScan) {}

TryConnectThread::~TryConnectThread() {
    std::lock_guard<std::mutex> lk(m_JoinLock);
    if (m_Thread.joinable()) m_Thread.join();
}

void TryConnectThread::Start() {
    std::lock_guard<std::mutex> lk(m_JoinLock);
    m_bRunning = true;
    m_Thread = std::thread([this] {
        try {
            Run();
        } catch (...) {
            QXLOG_ERROR("TryConnectThread::Run() ended by an exception");
        }
        m_bRunning = false;
    });
}

int TryConnectThread::IsConnecting() {
    if (m_bRunning) return 1;
    // An ended thread is joined at once: it keeps its stack until then.
    std::lock_guard<std::mutex> lk(m_JoinLock);
    if (m_Thread.joinable()) m_Thread.join();
    return 0;
}

void TryConnectThread::Cancel(int flag) {
    std::lock_guard<std::mutex> lk(m_Lock);
    m_Cancel = flag;
}

int TryConnectThread::GetControllerID() {
    std::lock_guard<std::mutex> lk(m_Lock);
    return m_ControllerID;
}

bool TryConnectThread::Cancelled() {
    std::lock_guard<std::mutex> lk(m_Lock);
    return m_Cancel != 0;
}

void TryConnectThread::SetControllerID(int id) {
    std::lock_guard<std::mutex> lk(m_Lock);
    m_ControllerID = id;
}

TryConnectRS232Thread::TryConnectRS232Thread(ConnectOperation connect, int connectTimeoutMs, bool baudRateScan,
                                             int port, std::string device, int baudRate, int flag)
    : TryConnectThread(std::move(connect), connectTimeoutMs, baudRateScan), m_Port(port), m_Device(std::move(device)),
      m_BaudRate(baudRate), m_Flag(flag) {}

int TryConnectRS232Thread::TryRate(int baudRate) {
    RS232Settings settings;
    settings.port = m_Port;
    settings.device = m_Device;
    settings.baudRate = baudRate;
    settings.handshake = "NONE";
    QXLOG_DEBUG("TryConnectRS232Thread::Run() trying %s%s at %d baud", m_Device.empty() ? "COM" : "",
                m_Device.empty() ? std::to_string(m_Port).c_str() : m_Device.c_str(), baudRate);
    int error = 0;
    std::shared_ptr<CInterface> iface = CInterfaceFactory::OpenNewRS232(settings, true, &error);
    if (iface == nullptr) {
        QXLOG_DEBUG("TryConnectRS232Thread::Run() open failed: %d", error);
        return (error == qx::COM_NO_DEVICE || error == qx::COM_PORT_ALREADY_OPEN) ? -1 : 0;
    }
    iface->TrimEndOfMsg(true);
    iface->SetLongWait(m_ConnectTimeout);
    int id = m_Connect(std::move(iface));
    if (id < 0) return 0;
    SetControllerID(id);
    QXLOG_DEBUG("TryConnectRS232Thread::Run() controller %d at %d baud", id, baudRate);
    return 1;
}

void TryConnectRS232Thread::Run() {
    if (Cancelled()) return;
    int result = TryRate(m_BaudRate);
    if (result != 0 || !m_bBaudRateScan) return;
    for (int rate : kScanRates) {
        if (rate == m_BaudRate) continue;   // just tried
        if (Cancelled()) return;
        if (TryRate(rate) != 0) return;
    }
}

TryConnectUSBThread::TryConnectUSBThread(ConnectOperation connect, int connectTimeoutMs, bool baudRateScan,
                                         std::string description, int baudRate)
    : TryConnectThread(std::move(connect), connectTimeoutMs, baudRateScan), m_Description(std::move(description)),
      m_BaudRate(baudRate) {}

void TryConnectUSBThread::Run() {
    std::shared_ptr<CInterface> iface = qx::usb::CreateUSBInterface(m_Description, m_BaudRate, m_ConnectTimeout, m_bBaudRateScan,
                                                    false, [this] { return Cancelled(); });
    if (!iface) return;
    iface->SetLongWait(m_ConnectTimeout);
    int id = m_Connect(std::move(iface));
    if (id >= 0) SetControllerID(id);
}
