// CDeviceChangeWatcher: tells open serial and USB interfaces when devices come and go, so that
// an interface whose device has gone closes itself. A udev monitor (subsystems "usb" and
// "tty") runs on a thread of its own while anyone observes.
//
// Every uevent raises the other-events observable; a removal raises the removal observable
// first (event DEVICE_REMOVE_COMPLETE), then the other one with DEVNODES_CHANGED, so that an
// interface observing the other-events observable learns of removals too. Observers are called
// on the monitor thread.
#pragma once
#include <memory>
#include <mutex>
#include <thread>

#include "common/Observable.h"

class CDeviceChangeWatcher {
public:
    enum Event : int {
        DEVNODES_CHANGED = 0x0007,         // anything else: a device was added, changed, moved
        DEVICE_ARRIVAL = 0x8000,           // on the other-events observable, for an "add"
        DEVICE_REMOVE_COMPLETE = 0x8004,   // on the removal observable
    };

    // The single instance, made on first use.
    static CDeviceChangeWatcher& Instance();
    // At library unload: ends the monitor thread (it ends by itself when nobody observes).
    static void Shutdown();

    CObservable& RemovalEvents() { return m_Removal; }
    CObservable& OtherEvents() { return m_Other; }

    // True while the monitor thread runs (someone observes and udev could be asked).
    bool IsMonitoring() const;
    // Raises the observables as a uevent of this action ("add", "remove", ...) would.
    void Dispatch(const char* action);

private:
    class WatchedObservable : public CObservable {
    public:
        explicit WatchedObservable(CDeviceChangeWatcher& watcher) : m_Watcher(watcher) {}
        void AddObserver(CObserver* observer, int userValue) override;
        void RemoveObserver(CObserver* observer) override;

    private:
        CDeviceChangeWatcher& m_Watcher;
    };
    struct Run;

    CDeviceChangeWatcher();
    ~CDeviceChangeWatcher() = default;
    void ObserversChanged();
    void StopLocked();
    static void Monitor(std::shared_ptr<Run> run);

    WatchedObservable m_Removal{*this};
    WatchedObservable m_Other{*this};
    mutable std::mutex m_Mutex;
    std::shared_ptr<Run> m_Run;   // the running monitor, null when none
    std::thread m_Thread;
};
