// The process-wide collection of open interfaces and the global switches of the layer.
#include <map>
#include <string>

#include "interfaces/Interface.h"
#include "logging/QXLogger.h"

// A function-local static is initialised once even when several threads make the first call
// together.
CInterfaceCollection& CInterfaceCollection::Instance() {
    // Never destroyed: interfaces may still leave the collection while the process ends.
    static CInterfaceCollection* instance = new CInterfaceCollection;
    return *instance;
}

// The ID is the slot index and slots are never erased, so IDs are not reused. For example, three
// adds give 0, 1 and 2; after Remove(1) the next add still gets 3. A null interface takes no slot
// and gets -1.
int CInterfaceCollection::AddInterface(const std::shared_ptr<CInterface>& iface) {
    if (iface == nullptr) return -1;
    int id;
    {
        std::lock_guard<std::mutex> lk(m_mutex);
        id = static_cast<int>(m_interfaces.size());
        m_interfaces.push_back(iface);
    }
    iface->SetID(id);
    QXLOG_DEBUG("CInterfaceCollection::AddInterface()  new interface with ID %d", id);
    return id;
}

// Out-of-range IDs, removed slots and interfaces whose last owner has let go all give null,
// because slots hold only weak references.
std::shared_ptr<CInterface> CInterfaceCollection::Lookup(int id) {
    std::lock_guard<std::mutex> lk(m_mutex);
    if (id < 0 || static_cast<size_t>(id) >= m_interfaces.size()) return nullptr;
    return m_interfaces[id].lock();
}

bool CInterfaceCollection::IsValid(int id) { return Lookup(id) != nullptr; }

// The slot is emptied but kept, so later IDs stay in place; an out-of-range ID does nothing.
void CInterfaceCollection::Remove(int id) {
    std::lock_guard<std::mutex> lk(m_mutex);
    if (id >= 0 && static_cast<size_t>(id) < m_interfaces.size()) m_interfaces[id].reset();
}

// Holds a strong reference until Delete(ID), so the interface must already have an ID from
// AddInterface. A second call for the same ID replaces the first reference.
void CInterfaceCollection::KeepByID(const std::shared_ptr<CInterface>& iface) {
    if (iface == nullptr || iface->GetID() < 0) return;
    std::lock_guard<std::mutex> lk(m_mutex);
    m_keptByID[iface->GetID()] = iface;
}

// kept lives until the function returns, so the interface stays alive while CloseInterface runs
// below. Lookup takes the mutex again, so it must be called only after the block above has
// released it.
void CInterfaceCollection::Delete(int id) {
    std::shared_ptr<CInterface> kept;   // released at the end, outside the lock: it may be the last owner
    {
        std::lock_guard<std::mutex> lk(m_mutex);
        auto it = m_keptByID.find(id);
        if (it != m_keptByID.end()) {
            kept = std::move(it->second);
            m_keptByID.erase(it);
        }
    }
    // A link that closed by itself has left the collection already; its kept share goes all the same.
    if (std::shared_ptr<CInterface> iface = Lookup(id)) iface->CloseInterface();
}

// Only slots that existed when the size was read are deleted; interfaces added meanwhile stay
// open.
void CInterfaceCollection::DeleteAll() {
    size_t n;
    {
        std::lock_guard<std::mutex> lk(m_mutex);
        n = m_interfaces.size();
    }
    for (size_t i = 0; i < n; ++i) Delete(static_cast<int>(i));
}

// Emptied slots and interfaces with no owner left do not count as open.
int CInterfaceCollection::GetNrOpenDevices() {
    int n = 0;
    {
        std::lock_guard<std::mutex> lk(m_mutex);
        for (const auto& i : m_interfaces)
            if (!i.expired()) ++n;
    }
    QXLOG_DEBUG("CInterfaceCollection::GetNrOpenDevices()  returned: %d", n);
    return n;
}

// ---------------------------------------------------------------- global switches

namespace {

std::atomic<bool> g_UseTcpNoDelay{true};

struct Availability {
    std::mutex mutex;
    // With all bits set every type passes until SetInterfaceTypeMask narrows the mask.
    int mask = -1;   // all bits set
    std::map<int, InterfaceAvailabilityProbe> probes;
    // Results of earlier checks per type code; entries are dropped when the mask clears the type
    // or its probe is replaced.
    std::map<int, bool> cached;
};

Availability& TheAvailability() {
    static Availability* a = new Availability;
    return *a;
}

} // namespace

// Returns the previous setting.
bool UseTCPNODELAY(bool use) { return g_UseTcpNoDelay.exchange(use); }
bool GetUseTCPNODELAY() { return g_UseTcpNoDelay; }

int SetInterfaceTypeMask(int mask) {
    Availability& a = TheAvailability();
    std::lock_guard<std::mutex> lk(a.mutex);
    int old = a.mask;
    a.mask = mask;
    for (auto it = a.cached.begin(); it != a.cached.end();) {
        // Only entries sharing no bit with the new mask are dropped; the old mask is returned.
        if ((mask & it->first) == 0) it = a.cached.erase(it);
        else ++it;
    }
    return old;
}

int GetInterfaceTypeMask() {
    Availability& a = TheAvailability();
    std::lock_guard<std::mutex> lk(a.mutex);
    return a.mask;
}

void SetInterfaceAvailabilityProbe(int typeCode, InterfaceAvailabilityProbe probe) {
    Availability& a = TheAvailability();
    std::lock_guard<std::mutex> lk(a.mutex);
    a.probes[typeCode] = probe;
    // The cached result is dropped so the next check runs the new probe.
    a.cached.erase(typeCode);
}

bool IsInterfaceTypeAvailable(int typeCode) {
    Availability& a = TheAvailability();
    InterfaceAvailabilityProbe probe = nullptr;
    {
        std::lock_guard<std::mutex> lk(a.mutex);
        // The order is: masked-out or zero type, then the cached result, then TCP/IP, which is
        // always available, then the probe. A type with no probe reads as unavailable, and that
        // result is cached too.
        if ((a.mask & typeCode) == 0 || typeCode == 0) return false;
        auto c = a.cached.find(typeCode);
        if (c != a.cached.end()) return c->second;
        if (typeCode == IF_TYPE_TCPIP) return a.cached[typeCode] = true;
        auto p = a.probes.find(typeCode);
        if (p != a.probes.end()) probe = p->second;
    }
    // The probe may load a library: run it outside the lock.
    bool available = probe != nullptr && probe();
    std::lock_guard<std::mutex> lk(a.mutex);
    // The result is cached only if the mask still allows the type, since it may have changed while
    // the probe ran unlocked.
    if (a.mask & typeCode) a.cached[typeCode] = available;
    return available;
}

std::shared_ptr<qx::platform::Event> OpenNamedEvent(const char* name) {
    if (name == nullptr || *name == 0) return nullptr;
    static std::mutex* mutex = new std::mutex;
    static auto* events = new std::map<std::string, std::weak_ptr<qx::platform::Event>>;
    std::lock_guard<std::mutex> lk(*mutex);
    // Events are held weakly, so one name gives the same event while any caller holds it; once all
    // let go, the next call makes a new one.
    std::weak_ptr<qx::platform::Event>& slot = (*events)[name];
    std::shared_ptr<qx::platform::Event> e = slot.lock();
    if (!e) {
        // Auto-reset, as a notification event handed to a waiting caller usually is.
        e = std::make_shared<qx::platform::Event>(false);
        slot = e;
    }
    return e;
}
