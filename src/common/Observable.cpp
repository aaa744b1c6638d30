// CObservable / CObserver: observers are told of events and of the observable going away.
#include <algorithm>

#include "common/Observable.h"

// ---------------------------------------------------------------- CObserver

void CObserver::Observe(CObservable* observable, int userValue) {
    if (observable == nullptr) return;
    // The observable is told first; for an observer it already holds live, AddObserver only
    // replaces the userValue. The local list then skips duplicates, so the destructor unregisters
    // once per observable.
    observable->AddObserver(this, userValue);
    std::lock_guard<std::mutex> lk(m_mutex);
    if (std::find(m_observables.begin(), m_observables.end(), observable) == m_observables.end())
        m_observables.push_back(observable);
}

void CObserver::StopObserving(CObservable* observable) {
    if (observable == nullptr) return;
    observable->RemoveObserver(this);
    // Drops the observable from this observer's own list, so the destructor will not call
    // RemoveObserver on it again.
    ObservableGone(observable);
}

CObserver::~CObserver() {
    std::vector<CObservable*> observables;
    {
        std::lock_guard<std::mutex> lk(m_mutex);
        // The list is swapped out so that RemoveObserver runs without m_mutex. RemoveAllObservers
        // holds the observable's lock while it takes m_mutex in ObservableGone; holding both here
        // in the opposite order could deadlock.
        observables.swap(m_observables);
    }
    for (CObservable* o : observables) o->RemoveObserver(this);
}

void CObserver::ObservableGone(CObservable* observable) {
    std::lock_guard<std::mutex> lk(m_mutex);
    m_observables.erase(std::remove(m_observables.begin(), m_observables.end(), observable), m_observables.end());
}

// ---------------------------------------------------------------- CObservable

void CObservable::AddObserver(CObserver* observer, int userValue) {
    if (observer == nullptr) return;
    std::lock_guard<std::recursive_mutex> lk(m_mutex);
    for (Entry& e : m_entries) {
        // Entries already marked removed do not match, so re-adding an observer during a delivery
        // appends a fresh entry.
        if (e.observer == observer && !e.removed) {
            e.userValue = userValue;
            return;
        }
    }
    m_entries.push_back({observer, userValue, false});
}

void CObservable::RemoveObserver(CObserver* observer) {
    std::lock_guard<std::recursive_mutex> lk(m_mutex);
    for (Entry& e : m_entries)
        if (e.observer == observer) e.removed = true;
    // While a delivery runs, entries are only marked; the delivery drops them afterwards.
    if (m_delivering == 0)
        m_entries.erase(std::remove_if(m_entries.begin(), m_entries.end(), [](const Entry& e) { return e.removed; }),
                        m_entries.end());
}

CObservable::~CObservable() { RemoveAllObservers(); }

void CObservable::CallObservers(int event) {
    // The lock is held through the delivery so that an observer cannot be removed and
    // destroyed by another thread while it is being told.
    std::lock_guard<std::recursive_mutex> lk(m_mutex);
    if (m_held) {
        // Held events are kept in a set: repeats of one event collapse into one, and Release
        // delivers them in ascending event number, not in arrival order.
        m_heldEvents.insert(event);
        return;
    }
    // The counter lets nested deliveries on the same thread, through the recursive mutex, defer
    // the purge until the outermost one ends.
    ++m_delivering;
    // Index loop: an observer may add observers while being told.
    for (size_t i = 0; i < m_entries.size(); ++i) {
        if (m_entries[i].removed) continue;
        // A copy, because an observer that adds observers may make the vector reallocate and leave
        // a reference dangling.
        Entry e = m_entries[i];
        e.observer->Update(this, e.userValue, event);
    }
    if (--m_delivering == 0)
        m_entries.erase(std::remove_if(m_entries.begin(), m_entries.end(), [](const Entry& e) { return e.removed; }),
                        m_entries.end());
}

void CObservable::RemoveAllObservers() {
    std::lock_guard<std::recursive_mutex> lk(m_mutex);
    std::vector<Entry> entries;
    // The entries are taken out before any observer is told, so observers see an empty list; only
    // live entries are told.
    entries.swap(m_entries);
    for (const Entry& e : entries)
        if (!e.removed) e.observer->ObservableGone(this);
}

bool CObservable::HasObservers() {
    std::lock_guard<std::recursive_mutex> lk(m_mutex);
    // Entries that are only marked removed do not count.
    return std::any_of(m_entries.begin(), m_entries.end(), [](const Entry& e) { return !e.removed; });
}

void CObservable::Hold() {
    std::lock_guard<std::recursive_mutex> lk(m_mutex);
    m_held = true;
}

void CObservable::Release() {
    std::lock_guard<std::recursive_mutex> lk(m_mutex);
    m_held = false;
    std::set<int> events;
    events.swap(m_heldEvents);
    // m_held is already false here, so each event is delivered at once; the recursive mutex allows
    // CallObservers to lock again.
    for (int event : events) CallObservers(event);
}
