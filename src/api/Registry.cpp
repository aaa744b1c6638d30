#include "api/Registry.h"

#include <cstring>

#include "commands/QxKel2Functions.h"
#include "common/ConnectFailure.h"
#include "common/ErrorCodes.h"
#include "common/Hot.h"
#include "common/QXString.h"
#include "controller/ControllerFactory.h"
#include "discovery/USBDevices.h"
#include "interfaces/DaisyChain.h"
#include "interfaces/Exchange.h"
#include "interfaces/InterfaceFactory.h"
#include "logging/QXLogger.h"
#include "platform/Thread.h"

namespace {

// An identification answer longer than this is no identification.
constexpr size_t kIdnCapBytes = 4096;
// ... and a line of it longer than this (end of message included) is no identification line.
constexpr size_t kIdnLineBytes = 101;
// How long the identification waits for each of its three tries.
constexpr int kIdnWaitMs = 500;

// Why an identification found no controller, for QX_GetLastConnectError: the link gave no
// answer (rc, -7 for silence) or an answer that names no controller this library supports.
void RecordNoController(CInterface& iface, int rc, const std::string& answer, int waitMs) {
    char description[512] = "";
    std::string who = "the link";
    InterfaceParameterRecord record;
    if (iface.GetDescription(description, sizeof description) == 0) {
        who = description;
    } else if (iface.GetConnectParameters(record) && std::strncmp(record.typeName, "TCPIP", 5) == 0) {
        char host[sizeof record.tcpHost + 1] = {};
        std::memcpy(host, record.tcpHost, sizeof record.tcpHost);
        who = std::string("TCP/IP server on \"") + host + ":" + std::to_string(record.tcpPort) + "\"";
    }
    if (answer.empty() && !iface.IsConnected()) {
        qx::RecordConnectFailure(qx::COM_SOCKET_TERMINATED,
                                 who + " closed the connection before answering the identification query *IDN?");
    } else if (!answer.empty()) {
        std::string shown;
        for (char ch : answer.substr(0, 80)) shown += (ch >= 0x20 && ch < 0x7f) ? ch : '?';
        qx::RecordConnectFailure(qx::QX_UNEXPECTED_RESPONSE, who + " answered the identification query *IDN? with \"" + shown +
                                                                 (answer.size() > 80 ? "...\"" : "\"") +
                                                                 ", which names no controller this library supports");
    } else if (rc == qx::COM_TIMEOUT || rc == 0) {
        qx::RecordConnectFailure(qx::COM_TIMEOUT, who + " did not answer the identification query *IDN? (waited " +
                                                       std::to_string(waitMs) + " ms, 3 times): no controller");
    } else {
        qx::RecordConnectFailure(rc, who + ": the identification query *IDN? failed: " + qx::ErrorText(rc));
    }
}

} // namespace

CQxGKel2Collection& CQxGKel2Collection::Instance() {
    // Made at library load and never destroyed: unload runs CloseAll instead, so that no
    // static destructor races a late caller.
    static CQxGKel2Collection* instance = new CQxGKel2Collection();
    return *instance;
}

CQxGKel2Collection::~CQxGKel2Collection() { CloseAll(); }

bool CQxGKel2Collection::IsValidID(int id) const {
    std::shared_lock lk(m_SlotsMutex);
    return id >= 0 && static_cast<size_t>(id) < m_Slots.size() && m_Slots[id] != nullptr;
}

QX_HOT std::shared_ptr<CQxGKel2Controller> CQxGKel2Collection::GetController(int id) const {
    if (id < 0) return nullptr;
    std::shared_lock lk(m_SlotsMutex);
    if (static_cast<size_t>(id) >= m_Slots.size()) return nullptr;
    return m_Slots[id];
}

int CQxGKel2Collection::GetControllerType(CInterface* iface, int flags, std::string* idnAnswer) {
    if (!iface) return 0;
    iface->SetLongWait(kIdnWaitMs);
    std::string answer;
    iface->ClearBuffers(nullptr);
    // One answer, bounded as every answer is: a controller whose answer never ends ends the
    // attempt. Its last line is kept; *lines: how many it had.
    std::string text;
    auto readAnswer = [&](int* lines) {
        AnswerBounds bounds(iface->GetLongWait(), kIdnCapBytes);
        bool fits = true;
        *lines = 0;
        const int rc = qx::link::ReadAnswer(*iface, bounds, [&](std::string_view line, bool) {
            ++*lines;
            if (line.size() >= kIdnLineBytes) fits = false;
            else text.assign(line);
            return true;
        });
        return rc != 0 ? rc : fits ? 0 : qx::COM_BUFFER_OVERFLOW;
    };
    bool inStep = true;
    int failure = 0;   // the first try's failure is the cause: later ones find the link closed by it
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Answers still owed (the opening's error queries of a slow controller, an answer
        // given up on) are read in step first: the identification never takes one of them.
        // A device that does not answer the error query (or nothing at this baud rate) is
        // asked all the same, without waiting for it again; a bare number is then a late
        // answer, never an identification.
        if (inStep) inStep = iface->PrepareForCommand();
        if (!inStep) {
            iface->ForgetOwedAnswers();
            iface->ClearFIFOs();
        }
        if (!iface->SendString("*IDN?")) {
            if (failure == 0) failure = iface->GetPortError();
            continue;
        }
        text.clear();
        int lines = 0;
        int rc = readAnswer(&lines);
        for (int late = 0; !inStep && rc == 0 && lines == 1 && late < 3 && CInterface::IsBareNumber(text.c_str(), nullptr);
             ++late)
            rc = readAnswer(&lines);
        if (failure == 0) failure = rc;
        if (rc == 0) {
            answer = text;
            break;
        }
    }
    QXString upper(answer);
    upper.ToUpper();
    QXLOG_DEBUG("CQxGKel2Collection::GetControllerType(...): *IDN? returned: %s\n", upper.c_str());
    iface->SetLongWait(7000);
    if (idnAnswer) *idnAnswer = answer;
    int type = IdentifyControllerType(iface, upper, flags);
    if (type == 0) {
        QXLOG_DEBUG("CQxGKel2Collection::GetControllerType(...): return CT_UNKNOWN");
        RecordNoController(*iface, failure, answer, kIdnWaitMs);
    }
    return type;
}

int CQxGKel2Collection::AddController(const std::shared_ptr<CInterface>& iface, int deviceNumber, int flags,
                                      std::shared_ptr<ControllerLock> lockA,
                                      std::shared_ptr<ControllerLock> lockB) {
    const char* label = "CQxGKel2Collection::AddController";
    long long start = qx::platform::TickMs();
    QXLOG_DEBUG("%s - start %lld", label, start);
    int id = -1;
    // The identification talks to the controller: no registry lock is held meanwhile, so that
    // a slow or endless controller never holds up the connects of others.
    int type = GetControllerType(iface.get(), flags);
    std::shared_ptr<CQxGKel2Controller> controller;
    {
        std::lock_guard<std::mutex> lk(m_RegistryMutex);
        std::unique_ptr<CQxGKel2Controller> made = MakeControllerForType(type, iface, deviceNumber, lockA, lockB);
        if (made) {
            controller = std::shared_ptr<CQxGKel2Controller>(std::move(made));
            {
                std::unique_lock slots(m_SlotsMutex);
                id = static_cast<int>(m_Slots.size());
                controller->SetRegistryID(id);
                m_Slots.push_back(controller);
            }
            Observe(iface.get(), id);
        }
    }
    if (controller) AfterConnect(type, *controller);
    long long end = qx::platform::TickMs();
    QXLOG_DEBUG("%s - end %lld (%lld)", label, end, end - start);
    return id;
}

void CQxGKel2Collection::CloseConnection(int id) {
    m_State = 2;
    std::shared_ptr<CQxGKel2Controller> controller;
    {
        std::unique_lock slots(m_SlotsMutex);
        if (id < 0 || static_cast<size_t>(id) >= m_Slots.size()) return;
        controller = std::move(m_Slots[id]);
        m_Slots[id] = nullptr;
    }
    // The link closes now, as a chain's close closes its link: a call waiting on it ends at
    // once (its controller keeps the closed link until it returns) and the port is free for
    // the next open when this returns. The object goes with the last reference: here, or
    // when a running command returns.
    if (controller) {
        if (CInterface* iface = controller->Interface()) {
            StopObserving(iface);
            iface->CloseInterface();
        }
    }
}

int CQxGKel2Collection::ConnectOnInterface(std::shared_ptr<CInterface> iface) {
    if (!iface) return -1;
    iface->TrimEndOfMsg(true);
    int id = AddController(iface, -1, 0, nullptr, nullptr);
    if (id < 0) {
        iface->SetNotifyObserversOnClose(false);
        iface->CloseInterface();
    }
    return id;
}

std::shared_ptr<TryConnectThread> CQxGKel2Collection::Job(int threadId) {
    std::lock_guard<std::mutex> lk(m_JobsMutex);
    if (threadId < 0 || static_cast<size_t>(threadId) >= m_Jobs.size()) return nullptr;
    return m_Jobs[threadId];
}

int CQxGKel2Collection::StartJob(std::shared_ptr<TryConnectThread> job) {
    int id;
    {
        std::lock_guard<std::mutex> lk(m_JobsMutex);
        id = static_cast<int>(m_Jobs.size());
        m_Jobs.push_back(job);
    }
    job->Start();
    return id;
}

int CQxGKel2Collection::TryConnectRS232(int port, const std::string& device, int baudRate, int flag) {
    return StartJob(std::make_shared<TryConnectRS232Thread>(
        [this](std::shared_ptr<CInterface> iface) { return ConnectOnInterface(std::move(iface)); }, m_ConnectTimeout, m_bBaudRateScan, port,
        device, baudRate, flag, [this](int id) { CloseConnection(id); }));
}

int CQxGKel2Collection::TryConnectUSB(const std::string& description, int baudRate) {
    QXLOG_DEBUG("QX_ConnectUSB(\"%s\")", description.c_str());
    return StartJob(std::make_shared<TryConnectUSBThread>(
        [this](std::shared_ptr<CInterface> iface) { return ConnectOnInterface(std::move(iface)); }, m_ConnectTimeout, m_bBaudRateScan,
        description, baudRate, [this](int id) { CloseConnection(id); }));
}

int CQxGKel2Collection::IsConnecting(int threadId, int* pbConnecting) {
    std::shared_ptr<TryConnectThread> job = Job(threadId);
    if (!job || !pbConnecting) {
        if (pbConnecting) *pbConnecting = 0;
        return 0;
    }
    *pbConnecting = job->IsConnecting();
    return 1;
}

int CQxGKel2Collection::GetControllerID(int threadId) {
    std::shared_ptr<TryConnectThread> job = Job(threadId);
    if (!job) {
        qx::RecordConnectFailure(qx::QX_INVALID_ARGUMENT, "no connection attempt has the thread ID " + std::to_string(threadId));
        return -1;
    }
    const int id = job->GetControllerID();
    // The caller's thread learns why an attempt that has ended failed; while it runs, nothing.
    if (id < 0 && !job->IsConnecting()) qx::SetConnectFailure(job->Failure());
    else qx::ClearConnectFailure();
    return id;
}

int CQxGKel2Collection::CancelConnect(int threadId) {
    std::shared_ptr<TryConnectThread> job = Job(threadId);
    if (!job) return 0;
    job->Cancel(1);
    while (job->IsConnecting()) qx::platform::SleepMs(10);
    std::lock_guard<std::mutex> lk(m_JobsMutex);
    if (m_Jobs[threadId] != job) return 0;   // another cancel was first
    m_Jobs[threadId] = nullptr;
    return 1;
}

int CQxGKel2Collection::WaitAndForget(int threadId) {
    qx::platform::SleepMs(50);
    int connecting = 1;
    while (connecting) {
        if (!IsConnecting(threadId, &connecting)) return -1;
        if (connecting) qx::platform::SleepMs(10);
    }
    int id = GetControllerID(threadId);
    // Nobody else knows this job: it goes now rather than with the process.
    std::lock_guard<std::mutex> lk(m_JobsMutex);
    m_Jobs[threadId] = nullptr;
    return id;
}

int CQxGKel2Collection::ConnectRS232AndWait(int port, const std::string& device, int baudRate) {
    return WaitAndForget(TryConnectRS232(port, device, baudRate, 0));
}

int CQxGKel2Collection::ConnectUSBAndWait(const std::string& description, int baudRate) {
    return WaitAndForget(TryConnectUSB(description, baudRate));
}

void CQxGKel2Collection::CloseAll() {
    std::vector<std::shared_ptr<TryConnectThread>> jobs;
    {
        std::lock_guard<std::mutex> lk(m_JobsMutex);
        jobs = m_Jobs;
    }
    for (auto& job : jobs) {
        if (!job) continue;
        job->Cancel(1);
        while (job->IsConnecting()) qx::platform::SleepMs(10);
    }
    TryConnectThread::JoinEndedThreads();
    size_t n;
    {
        std::shared_lock lk(m_SlotsMutex);
        n = m_Slots.size();
    }
    for (size_t i = 0; i < n; ++i) CloseConnection(static_cast<int>(i));
    CloseAllDaisyChains();
}

int CQxGKel2Collection::GetNrOpenControllers() const {
    int count = 0;
    {
        std::shared_lock lk(m_SlotsMutex);
        for (const auto& slot : m_Slots) count += slot != nullptr;
    }
    QXLOG_DEBUG("CQxGKel2Collection::GetNrOpenControllers()  returned: %d", count);
    return count;
}

void CQxGKel2Collection::Update(CObservable*, int userValue, int event) {
    if (event == 1) CloseConnection(userValue);
}

// ---------------------------------------------------------------- daisy chains

namespace {

// A link that never became a chain goes without telling anybody.
void DiscardLink(const std::shared_ptr<CInterface>& link) {
    if (!link) return;
    link->SetNotifyObserversOnClose(false);
    link->CloseInterface();
}

// Rates the serial chain is looked for at when it does not answer at the requested one.
constexpr int kChainScanRates[] = {9600, 14400, 19200, 38400, 57600, 115200};
// How long the rate check waits for each answer (a chain that is there answers at once).
constexpr int kRateCheckTimeoutMs = 300;

// The value after the separator of an answer line, or 0.
int RateOfAnswer(CInterface& link, const char* query, char separator) {
    char line[IF_MAX_NUMBER_OF_BYTES] = "";
    if (qx::link::AskFirstLine(link, query, line, sizeof line) != 0) return 0;
    const char* p = std::strchr(line, separator);
    if (p == nullptr) return 0;
    int rate = 0;
    QXString value(p + 1);
    return value.Trim().ToInt(rate, 10) && rate > 0 ? rate : 0;
}

} // namespace

std::shared_ptr<CQxGKel2Collection::DaisyChainRecord> CQxGKel2Collection::Chain(int chainId) {
    std::lock_guard<std::mutex> lk(m_ChainsMutex);
    if (chainId < 0 || static_cast<size_t>(chainId) >= m_Chains.size()) return nullptr;
    return m_Chains[chainId];
}

int CQxGKel2Collection::SetupDaisyChain(std::shared_ptr<CInterface> link, const char* list, int count, bool clear) {
    QXLOG_DEBUG("CQxGKel2Collection::SetupDaisyChain()");
    if (!link) return -1;
    if (clear) {
        std::vector<int> devices;
        if (list != nullptr && *list != '\0') {
            for (const auto& entry : ConnectedDevicesOfList(list)) devices.push_back(entry.first);
        } else {
            for (int d = 1; d <= count; ++d) devices.push_back(d);
        }
        char line[IF_MAX_NUMBER_OF_BYTES];
        for (int d : devices) {
            const std::string command = std::to_string(d) + " 0 ERR?";
            qx::link::AskFirstLine(*link, command.c_str(), line, sizeof line);
        }
        link->ClearFIFOs();
    }
    link->SetDaisyChainMode(true);
    auto record = std::make_shared<DaisyChainRecord>();
    record->link = std::move(link);
    int id;
    {
        std::lock_guard<std::mutex> lk(m_ChainsMutex);
        id = static_cast<int>(m_Chains.size());
        m_Chains.push_back(std::move(record));
    }
    QXLOG_DEBUG("CQxGKel2Collection::SetupDaisyChain() return new id %d", id);
    return id;
}

int CQxGKel2Collection::ScanAndSetupDaisyChain(std::shared_ptr<CInterface> link, int* count, char* list, int size) {
    link->TrimEndOfMsg(true);
    const int rc = link->ScanDaisyChain(count, list, size);
    if (rc < 0) {
        DiscardLink(link);
        return rc;
    }
    return SetupDaisyChain(std::move(link), list, count ? *count : 0, false);
}

int CQxGKel2Collection::CreateTCPIPDaisyChain(const char* host, int port, int* count, char* list, int size) {
    int error = 0;
    const int timeout = m_ConnectTimeout;
    std::shared_ptr<CInterface> link = CInterfaceFactory::OpenNewTCPIP(host, port, timeout, &error);
    if (!link) {
        QXLOG_ERROR("CQxGKel2Collection::CreateTCPIPDaisyChain() CInterface::OpenNewTCP_IP(\"%s\", %d) failed!",
                    host ? host : "NULL", port);
        return -1;
    }
    return ScanAndSetupDaisyChain(std::move(link), count, list, size);
}

int CQxGKel2Collection::CreateUSBDaisyChain(const char* description, int* count, char* list, int size) {
    const std::string text = description ? description : "";
    const int baudRate = -1;
    if (count) *count = 0;
    if (list && size > 0) *list = '\0';
    // The chain's link reads in a thread of its own, as a serial chain does.
    std::shared_ptr<CInterface> link(qx::usb::CreateUSBInterface(text, baudRate, m_ConnectTimeout, m_bBaudRateScan,
                                                                 true, [] { return false; }));
    if (!link) {
        QXLOG_ERROR("CQxGKel2Collection::CreateUSBDaisyChain() CreateUSBInterface(\"%s\", %d) failed!", text.c_str(),
                    baudRate);
        return -1;
    }
    return ScanAndSetupDaisyChain(std::move(link), count, list, size);
}

int CQxGKel2Collection::CreateRS232DaisyChain(int port, int baudRate, int* count, char* list, int size) {
    QXLOG_DEBUG("CQxGKel2Collection::CreateRS232DaisyChain(port=%d, baud=%d, ...)", port, baudRate);
    // The chain's link runs the threaded serial variant: its communication thread reads while
    // the devices' commands wait on their own FIFOs.
    auto open = [port](int rate, int* error) {
        RS232Settings settings;
        settings.port = port;
        settings.baudRate = rate;
        settings.handshake = "NONE";
        settings.threaded = true;
        std::shared_ptr<CInterface> link = CInterfaceFactory::OpenNewRS232(settings, false, error);
        if (link) link->TrimEndOfMsg(true);
        return link;
    };
    int error = 0;
    std::shared_ptr<CInterface> link = open(baudRate, &error);
    if (!link) {
        if (error == qx::COM_NO_DEVICE)
            QXLOG_ERROR("CQxGKel2Collection::CreateRS232DaisyChain() failed COM_PCI_INVALID_ID");
        else if (error == qx::COM_PORT_ALREADY_OPEN)
            QXLOG_ERROR("CQxGKel2Collection::CreateRS232DaisyChain() failed COM_PORT_ALREADY_OPEN");
        else
            QXLOG_ERROR("CQxGKel2Collection::CreateRS232DaisyChain() failed to open RS-232: %d", error);
        return -1;
    }
    int found = 0;
    int rc = link->ScanDaisyChain(&found, list, size);
    const std::string where = "COM " + std::to_string(port);
    if (rc != 0 || found == 0) {
        if (!m_bBaudRateScan) {
            qx::RecordConnectFailure(rc != 0 ? rc : static_cast<int>(qx::COM_TIMEOUT),
                                     "no daisy-chain device answered on " + where + " at " + std::to_string(baudRate) + " baud");
            DiscardLink(link);
            return -1;
        }
        // The devices may run at another rate: find it, switch them all to the requested one.
        bool switched = false;
        for (int rate : kChainScanRates) {
            if (rate == baudRate) continue;   // just tried
            DiscardLink(link);
            link = open(rate, &error);
            if (!link) {
                QXLOG_ERROR("CQxGKel2Collection::CreateRS232DaisyChain() failed to open new RS-232");
                return -1;
            }
            link->SetLongWait(kRateCheckTimeoutMs);
            char line[IF_MAX_NUMBER_OF_BYTES];
            if (qx::link::AskFirstLine(*link, "ERR?", line, sizeof line) == qx::COM_TIMEOUT) continue;   // nobody at this rate
            std::string command;
            if (RateOfAnswer(*link, "IFC? RSBAUD", '=') > 0)
                command = "255 0 IFC RSBAUD " + std::to_string(baudRate);
            else if (RateOfAnswer(*link, "BDR?", ' ') > 0)
                command = "255 0 BDR " + std::to_string(baudRate);
            else
                continue;
            QXLOG_INFO("CQxGKel2Collection::CreateRS232DaisyChain() devices at %d baud, switching to %d", rate, baudRate);
            link->SendString(command.c_str());
            // The devices take the command at the old rate before the line changes under them.
            qx::platform::SleepMs(200);
            DiscardLink(link);
            link = open(baudRate, &error);
            if (!link) {
                QXLOG_ERROR("CQxGKel2Collection::CreateRS232DaisyChain() failed to open new RS-232");
                return -1;
            }
            rc = link->ScanDaisyChain(&found, list, size);
            switched = rc == 0 && found > 0;
            break;
        }
        if (!switched) {
            QXLOG_ERROR("CQxGKel2Collection::CreateRS232DaisyChain() baudrate scan failed");
            qx::RecordConnectFailure(qx::COM_TIMEOUT, "no daisy-chain device answered on " + where + " at any rate tried");
            DiscardLink(link);
            return -1;
        }
    }
    if (count) *count = found;
    int id = SetupDaisyChain(std::move(link), list, found, true);
    QXLOG_DEBUG("CQxGKel2Collection::CreateRS232DaisyChain() return new id: %d", id);
    return id;
}

int CQxGKel2Collection::ConnectDaisyChainDevice(int chainId, int deviceNumber) {
    std::shared_ptr<DaisyChainRecord> record = Chain(chainId);
    if (!record || !record->link) {
        qx::RecordConnectFailure(qx::COM_INVALID_ID, "no open daisy chain has the ID " + std::to_string(chainId));
        return -1;
    }
    int error = 0;
    std::shared_ptr<CInterface> device = CInterfaceFactory::OpenNewDaisyChainDevice(record->link, deviceNumber, &error);
    if (!device) {
        qx::RecordConnectFailure(error, "device " + std::to_string(deviceNumber) + " of daisy chain " + std::to_string(chainId) +
                                            ": " + qx::ErrorText(error));
        if (error == qx::COM_PORT_ALREADY_OPEN)
            QXLOG_ERROR("CQxGKel2Collection::ConnectDaisyChainDevice(%d, %d) - the device is connected already", chainId,
                        deviceNumber);
        else if (error != qx::QX_INVALID_ARGUMENT)
            QXLOG_ERROR("Error during Event creation");
        return -1;
    }
    device->TrimEndOfMsg(true);
    int id;
    {
        std::lock_guard<ControllerLock> a(*record->lockA);
        std::lock_guard<ControllerLock> b(*record->lockB);
        id = AddController(device, deviceNumber, 0, record->lockA, record->lockB);
    }
    if (id < 0) {
        device->SetNotifyObserversOnClose(false);
        device->CloseInterface();
        return -1;
    }
    std::lock_guard<std::mutex> lk(record->idsMutex);
    record->controllerIds.push_back(id);
    return id;
}

void CQxGKel2Collection::CloseDaisyChain(int chainId) {
    std::shared_ptr<DaisyChainRecord> record;
    {
        std::lock_guard<std::mutex> lk(m_ChainsMutex);
        if (chainId >= 0 && static_cast<size_t>(chainId) < m_Chains.size()) record = std::move(m_Chains[chainId]);
    }
    if (!record) {
        QXLOG_ERROR("CQxGKel2Collection::CloseDaisyChain(%d) - invalid ID?", chainId);
        return;
    }
    // The link first: a command running on one of its devices holds the chain's locks, which
    // a controller's close waits for; closed, the link ends such a command at once (its
    // device keeps the link object until it returns). Closing the link closes its devices,
    // and with them their controllers; the loop closes the rest.
    DiscardLink(record->link);
    std::vector<int> ids;
    {
        std::lock_guard<std::mutex> lk(record->idsMutex);
        ids.swap(record->controllerIds);
    }
    for (int id : ids)
        if (id >= 0) CloseConnection(id);
    record->link.reset();
}

void CQxGKel2Collection::CloseAllDaisyChains() {
    size_t n;
    {
        std::lock_guard<std::mutex> lk(m_ChainsMutex);
        n = m_Chains.size();
    }
    for (size_t i = 0; i < n; ++i)
        if (Chain(static_cast<int>(i))) CloseDaisyChain(static_cast<int>(i));
}
