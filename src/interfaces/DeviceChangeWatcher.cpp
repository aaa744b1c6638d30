/*
 * Passes udev device events to two observables and runs a monitor thread only while either
 * observable has an observer. Each add or remove of an observer calls ObserversChanged, which
 * either starts a Run shared with a new thread or stops the current one. Stopping sets the Run's
 * stop flag and signals its wake-up; the thread keeps the Run alive until it returns. The handle
 * of a stopped thread is joined outside m_Mutex, when the next run starts or at Shutdown. Monitor
 * waits on the udev descriptor and the wake-up, and hands each event's action to Dispatch on the
 * singleton.
 */
#include "interfaces/DeviceChangeWatcher.h"

#include <libudev.h>

#include <atomic>
#include <cstring>

#include "logging/QXLogger.h"
#include "platform/WakeSignal.h"

// One run of the monitor thread: its wake-up and stop flag, shared with the thread so that
// the thread's descriptors go with the thread.
struct CDeviceChangeWatcher::Run {
    qx::platform::WakeSignal wake;
    std::atomic<bool> stop{false};
    // listening is set only once the udev monitor is receiving, and ended on every way out of
    // Monitor; IsMonitoring needs both.
    std::atomic<bool> listening{false};
    std::atomic<bool> ended{false};
};

namespace {
// Guarded by g_InstanceMutex; Shutdown reads it without creating an instance.
CDeviceChangeWatcher* g_Instance = nullptr;
std::mutex g_InstanceMutex;
} // namespace

CDeviceChangeWatcher& CDeviceChangeWatcher::Instance() {
    std::lock_guard<std::mutex> lk(g_InstanceMutex);
    // Never destroyed: interfaces observe it until their own end, whenever that comes.
    if (g_Instance == nullptr) g_Instance = new CDeviceChangeWatcher();
    return *g_Instance;
}

CDeviceChangeWatcher::CDeviceChangeWatcher() { QXLOG_DEBUG("CDeviceChangeWatcher::CDeviceChangeWatcher()"); }

void CDeviceChangeWatcher::Shutdown() {
    CDeviceChangeWatcher* w;
    {
        std::lock_guard<std::mutex> lk(g_InstanceMutex);
        w = g_Instance;
    }
    if (w == nullptr) return;
    std::thread t;
    {
        std::lock_guard<std::mutex> lk(w->m_Mutex);
        w->StopLocked();
        // The thread is moved out under m_Mutex but joined after the lock is released, because
        // observers run on that thread and may add or remove observers, which takes m_Mutex in
        // ObserversChanged.
        t = std::move(w->m_Thread);
    }
    if (t.joinable()) {
        // Shutdown called from an observer runs on the monitor thread itself, where join would
        // throw, so that thread is detached instead.
        if (t.get_id() == std::this_thread::get_id()) t.detach();
        else t.join();
    }
}

bool CDeviceChangeWatcher::IsMonitoring() const {
    std::lock_guard<std::mutex> lk(m_Mutex);
    // Reports false as soon as a stop is requested (m_Run reset), even while the thread is still
    // finishing.
    return m_Run != nullptr && m_Run->listening && !m_Run->ended;
}

void CDeviceChangeWatcher::WatchedObservable::AddObserver(CObserver* observer, int userValue) {
    CObservable::AddObserver(observer, userValue);
    m_Watcher.ObserversChanged();
}

void CDeviceChangeWatcher::WatchedObservable::RemoveObserver(CObserver* observer) {
    CObservable::RemoveObserver(observer);
    m_Watcher.ObserversChanged();
}

void CDeviceChangeWatcher::StopLocked() {
    if (m_Run == nullptr) return;
    // The flag is set before the signal, so the woken thread sees stop right after its wait and
    // receives no further event.
    m_Run->stop = true;
    m_Run->wake.Signal();
    m_Run.reset();   // the thread keeps its own reference until it ends
}

// The monitor runs while anyone observes; it is never joined under an observable's lock.
void CDeviceChangeWatcher::ObserversChanged() {
    const bool wanted = m_Removal.HasObservers() || m_Other.HasObservers();
    std::thread finished;
    {
        std::lock_guard<std::mutex> lk(m_Mutex);
        if (!wanted) {
            StopLocked();
            return;
        }
        // A run already exists, so a second observer starts no second thread.
        if (m_Run != nullptr) return;
        // A joinable m_Thread must be moved out before it is assigned again, since assigning to a
        // joinable std::thread terminates the program.
        if (m_Thread.joinable()) finished = std::move(m_Thread);   // a run that was asked to end
        auto run = std::make_shared<Run>();
        // With no wake-up, m_Run stays null, so the next change of observers tries again.
        if (!run->wake.IsValid()) {
            QXLOG_ERROR("CDeviceChangeWatcher::CDeviceChangeWatcher() no wake-up descriptor, device changes unseen");
        } else {
            try {
                m_Thread = std::thread(&CDeviceChangeWatcher::Monitor, run);
                // m_Run is set only once the thread exists; if construction throws, nothing counts
                // as running.
                m_Run = run;
            } catch (const std::system_error&) {
                QXLOG_ERROR("CDeviceChangeWatcher::CDeviceChangeWatcher() no monitor thread, device changes unseen");
            }
        }
    }
    if (finished.joinable()) {
        if (finished.get_id() == std::this_thread::get_id()) finished.detach();
        else finished.join();
    }
}

void CDeviceChangeWatcher::Dispatch(const char* action) {
    // A null action is neither add nor remove and reaches m_Other as DEVNODES_CHANGED.
    const bool removal = action != nullptr && std::strcmp(action, "remove") == 0;
    const bool arrival = action != nullptr && std::strcmp(action, "add") == 0;
    if (removal) m_Removal.CallObservers(DEVICE_REMOVE_COMPLETE);
    m_Other.CallObservers(arrival ? DEVICE_ARRIVAL : DEVNODES_CHANGED);
}

void CDeviceChangeWatcher::Monitor(std::shared_ptr<Run> run) {
    using Udev = std::unique_ptr<udev, decltype(&udev_unref)>;
    using UdevMonitor = std::unique_ptr<udev_monitor, decltype(&udev_monitor_unref)>;
    // When set-up fails, the Run stays in m_Run with ended set, so no new run starts until every
    // observer has left.
    Udev ctx(udev_new(), &udev_unref);
    UdevMonitor monitor(ctx ? udev_monitor_new_from_netlink(ctx.get(), "udev") : nullptr, &udev_monitor_unref);
    if (!monitor || udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), "usb", nullptr) < 0 ||
        udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), "tty", nullptr) < 0 ||
        udev_monitor_enable_receiving(monitor.get()) < 0) {
        QXLOG_ERROR("CDeviceChangeWatcher::CDeviceChangeWatcher() udev monitor failed, device changes unseen");
        run->ended = true;
        return;
    }
    run->listening = true;
    const int fd = udev_monitor_get_fd(monitor.get());
    while (!run->stop) {
        auto r = run->wake.WaitForInput(fd, -1);
        // Checked again after waking, so a stop that comes during the wait ends the loop before
        // any event is read.
        if (run->stop) break;
        if (r == qx::platform::WakeSignal::Result::Error) {
            QXLOG_ERROR("CDeviceChangeWatcher::Monitor() wait failed, device changes unseen");
            break;
        }
        // Any result other than input or error goes back round and checks stop again.
        if (r != qx::platform::WakeSignal::Result::Input) continue;
        std::unique_ptr<udev_device, decltype(&udev_device_unref)> dev(udev_monitor_receive_device(monitor.get()),
                                                                       &udev_device_unref);
        if (!dev) continue;
        const char* action = udev_device_get_action(dev.get());
        const char* subsystem = udev_device_get_subsystem(dev.get());
        const char* node = udev_device_get_devnode(dev.get());
        QXLOG_DEBUG("CDeviceChangeWatcher::WindowProc(WM_DEVICECHANGE) %s %s %s", action ? action : "?",
                    subsystem ? subsystem : "?", node ? node : udev_device_get_syspath(dev.get()));
        // Monitor is static and holds only the Run, so it dispatches through the singleton.
        Instance().Dispatch(action);
    }
    run->ended = true;
}
