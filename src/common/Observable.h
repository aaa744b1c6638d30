// CObservable / CObserver: an object tells the objects that watch it what happened to it
// (an interface its closing, the device-change watcher a device arriving or leaving).
#pragma once
#include <mutex>
#include <set>
#include <vector>

class CObservable;

class CObserver {
public:
    CObserver() = default;
    CObserver(const CObserver&) = delete;
    CObserver& operator=(const CObserver&) = delete;
    virtual void Observe(CObservable* observable, int userValue);
    virtual void StopObserving(CObservable* observable);
    virtual ~CObserver();
    // event 1: the observable (an interface) closed.
    virtual void Update(CObservable* observable, int userValue, int event) = 0;
    virtual void ObservableGone(CObservable* observable);

private:
    friend class CObservable;
    std::mutex m_mutex;
    std::vector<CObservable*> m_observables;
};

class CObservable {
public:
    CObservable() = default;
    CObservable(const CObservable&) = delete;
    CObservable& operator=(const CObservable&) = delete;
    virtual void AddObserver(CObserver* observer, int userValue);
    virtual void RemoveObserver(CObserver* observer);
    virtual ~CObservable();
    virtual void CallObservers(int event);
    virtual void RemoveAllObservers();
    virtual bool HasObservers();
    virtual void Hold();
    virtual void Release();

private:
    struct Entry {
        CObserver* observer;
        int userValue;
        bool removed;
    };
    std::recursive_mutex m_mutex;
    std::vector<Entry> m_entries;
    int m_delivering = 0;
    bool m_held = false;
    std::set<int> m_heldEvents;
};
