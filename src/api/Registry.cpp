#include "api/Registry.h"

#include <cstring>

#include "common/QXString.h"
#include "controller/ControllerFactory.h"
#include "logging/QXLogger.h"
#include "platform/Thread.h"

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

std::shared_ptr<CQxGKel2Controller> CQxGKel2Collection::GetController(int id) const {
    if (id < 0) return nullptr;
    std::shared_lock lk(m_SlotsMutex);
    if (static_cast<size_t>(id) >= m_Slots.size()) return nullptr;
    return m_Slots[id];
}

int CQxGKel2Collection::GetControllerType(CInterface* iface, int flags, std::string* idnAnswer) {
    if (!iface) return 0;
    iface->SetLongWait(500);
    char line[IF_MAX_NUMBER_OF_BYTES] = {};
    std::string answer;
    for (int attempt = 0; attempt < 3; ++attempt) {
        iface->ClearBuffers(nullptr);
        if (!iface->SendString("*IDN?")) continue;
        int rc = iface->readLine(line, 101);
        while (rc == qx::COM_MULTILINE_RESPONSE) rc = iface->readLine(line, 101);
        if (rc == 0) {
            answer = line;
            break;
        }
    }
    QXString upper(answer);
    upper.ToUpper();
    QXLOG_DEBUG("CQxGKel2Collection::GetControllerType(...): *IDN? returned: %s\n", upper.c_str());
    iface->SetLongWait(7000);
    if (idnAnswer) *idnAnswer = answer;
    int type = IdentifyControllerType(iface, upper, flags);
    if (type == 0) QXLOG_DEBUG("CQxGKel2Collection::GetControllerType(...): return CT_UNKNOWN");
    return type;
}

int CQxGKel2Collection::AddController(CInterface* iface, int deviceNumber, int flags,
                                      std::shared_ptr<ControllerLock> lockA,
                                      std::shared_ptr<ControllerLock> lockB) {
    const char* label = "CQxGKel2Collection::AddController";
    long long start = qx::platform::TickMs();
    QXLOG_DEBUG("%s - start %lld", label, start);
    int id = -1;
    {
        std::lock_guard<std::mutex> lk(m_RegistryMutex);
        int type = GetControllerType(iface, flags);
        std::unique_ptr<CQxGKel2Controller> made = MakeControllerForType(type, iface, deviceNumber, lockA, lockB);
        if (made) {
            std::shared_ptr<CQxGKel2Controller> controller(std::move(made));
            {
                std::unique_lock slots(m_SlotsMutex);
                id = static_cast<int>(m_Slots.size());
                m_Slots.push_back(controller);
            }
            AfterConnect(type, *controller);
            Observe(iface, id);
        }
    }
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
    if (controller) {
        if (CInterface* iface = controller->Interface()) StopObserving(iface);
    }
    // The object goes with the last reference: here, or when a running command returns.
}

int CQxGKel2Collection::ConnectOnInterface(CInterface* iface) {
    if (!iface) return -1;
    iface->TrimEndOfMsg(true);
    int id = AddController(iface, -1, 0, nullptr, nullptr);
    if (id < 0) {
        iface->SetNotifyObserversOnClose(false);
        iface->CloseInterface();
        delete iface;
    }
    return id;
}

std::shared_ptr<TryConnectThread> CQxGKel2Collection::Job(int threadId) {
    std::lock_guard<std::mutex> lk(m_JobsMutex);
    if (threadId < 0 || static_cast<size_t>(threadId) >= m_Jobs.size()) return nullptr;
    return m_Jobs[threadId];
}

int CQxGKel2Collection::TryConnectRS232(int port, const std::string& device, int baudRate, int flag) {
    auto job = std::make_shared<TryConnectRS232Thread>([this](CInterface* iface) { return ConnectOnInterface(iface); },
                                                       m_ConnectTimeout, m_bBaudRateScan, port, device, baudRate, flag);
    int id;
    {
        std::lock_guard<std::mutex> lk(m_JobsMutex);
        id = static_cast<int>(m_Jobs.size());
        m_Jobs.push_back(job);
    }
    job->Start();
    return id;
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
    return job ? job->GetControllerID() : -1;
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

int CQxGKel2Collection::ConnectRS232AndWait(int port, const std::string& device, int baudRate) {
    int threadId = TryConnectRS232(port, device, baudRate, 0);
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
    size_t n;
    {
        std::shared_lock lk(m_SlotsMutex);
        n = m_Slots.size();
    }
    for (size_t i = 0; i < n; ++i) CloseConnection(static_cast<int>(i));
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
