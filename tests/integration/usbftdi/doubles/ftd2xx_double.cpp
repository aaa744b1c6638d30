// Test double of the D2XX driver library: the converters listed in QX_TEST_FTD2XX_DEVICES
// ("<description>|<serial string>|<vid>:<pid>" entries, hexadecimal IDs, separated by ';'),
// each talking to kelsim at 127.0.0.1:QX_TEST_FTD2XX_PORT once opened. A reader thread per
// open device signals the registered condition (the Linux form of the driver's event) when
// bytes arrive. Tests reach the ftd2xxdouble_* functions through dlopen of the same file: a
// record of the calls, a status for the next call of a function, devices unplugged or held by
// another process, and counts of queue looks and open handles.
// Built again without FT_SetLatencyTimer (QX_DOUBLE_NO_LATENCY) and without FT_GetDeviceInfo
// (QX_DOUBLE_INCOMPLETE).
#include <fcntl.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../drivers/doubles/DoubleSupport.h"
#include "interfaces/FtdiDriver.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

using double_support::Recorder;

namespace {

// The smallest latency timer value the simulated converter takes.
constexpr int kMinLatency = 2;

// Describes one configured converter. Its position in g_devices is fixed until the next parse, and
// handles refer to it by that position.
struct Device {
    std::string description, serial;
    // These are the IDs kept when an entry has no "vid:pid" part, or when sscanf cannot read it.
    unsigned vid = 0x0403, pid = 0x6001;
    bool present = true;
    bool busy = false;   // opened by another process: strings unreadable, no open
    bool open = false;
};

// Holds the state of one open device. Its address is the FT_HANDLE given to callers.
struct Handle {
    int device = -1;
    int fd = -1;
    // The reader thread polls [0]. FT_Close writes one byte to [1] to make that thread return.
    int stopPipe[2] = {-1, -1};
    bool dead = false;           // kelsim closed its end
    std::string rx;              // received, not yet read
    FT_EVENT_HANDLE* event = nullptr;
    std::thread reader;
};

// Guards g_devices, g_parsed, g_handles and each Handle's rx, dead and event fields. The reader
// threads take it too.
std::mutex g_mutex;
std::vector<Device> g_devices;
bool g_parsed = false;
// The handles are kept through unique_ptr, so a Handle's address stays valid when the vector
// grows. That matters because the address is the handle value callers hold.
std::vector<std::unique_ptr<Handle>> g_handles;
Recorder g_recorder;
// This counter is atomic because FT_GetQueueStatus increments it before taking g_mutex.
std::atomic<int> g_queueLooks{0};

// Splits the variable on ';', skips empty entries, and splits each entry on '|'. For example,
// "A|B|0403:6001;C" gives A/B with IDs 0x0403:0x6001, then C with an empty serial and the default
// IDs. The list is parsed once; only ftd2xxdouble_Reload resets g_parsed.
void ParseLocked() {
    if (g_parsed) return;
    g_parsed = true;
    g_devices.clear();
    const char* env = std::getenv("QX_TEST_FTD2XX_DEVICES");
    std::string all = env ? env : "";
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find(';', start);
        if (end == std::string::npos) end = all.size();
        std::string entry = all.substr(start, end - start);
        start = end + 1;
        if (entry.empty()) continue;
        Device d;
        size_t a = entry.find('|'), b = a == std::string::npos ? a : entry.find('|', a + 1);
        d.description = entry.substr(0, a);
        if (a != std::string::npos) d.serial = entry.substr(a + 1, b == std::string::npos ? b : b - a - 1);
        if (b != std::string::npos) std::sscanf(entry.c_str() + b + 1, "%x:%x", &d.vid, &d.pid);
        g_devices.push_back(d);
    }
}

// The attached devices in listing order (indices into g_devices).
std::vector<int> PresentLocked() {
    // A listing index is a position in this vector. For example, if device 1 of 0..2 is unplugged,
    // the result is {0, 2}, and listing index 1 means g_devices[2].
    ParseLocked();
    std::vector<int> v;
    for (size_t i = 0; i < g_devices.size(); ++i)
        if (g_devices[i].present) v.push_back(static_cast<int>(i));
    return v;
}

// A negative result from TakeFailure means nothing is queued for `function`, so the result is
// FT_OK. Any other value is returned, and callers return it before doing any work.
FT_STATUS Injected(const char* function) {
    int s = g_recorder.TakeFailure(function);
    return s < 0 ? ftdi::FT_OK : static_cast<FT_STATUS>(s);
}

void Record(const std::string& line) { g_recorder.Call(line); }

// Matches by address. A closed handle has been erased, so its old value gives null.
Handle* FindLocked(FT_HANDLE h) {
    for (auto& p : g_handles)
        if (p.get() == h) return p.get();
    return nullptr;
}

// Broadcasts while holding the event's own mutex. A waiter that checks the queue and then waits
// under that mutex cannot miss the wakeup.
void Signal(FT_EVENT_HANDLE* e) {
    if (e == nullptr) return;
    pthread_mutex_lock(&e->eMutex);
    pthread_cond_broadcast(&e->eCondVar);
    pthread_mutex_unlock(&e->eMutex);
}

// Runs until the stop pipe becomes readable, poll fails, or kelsim closes the socket. The Handle
// stays alive the whole time because FT_Close joins this thread before destroying it.
void ReaderLoop(Handle* h) {
    for (;;) {
        pollfd p[2] = {{h->fd, POLLIN, 0}, {h->stopPipe[0], POLLIN, 0}};
        int r = ::poll(p, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || (p[1].revents & POLLIN)) return;
        std::string got;
        // Reads without holding g_mutex, so a slow socket does not block the driver functions.
        const bool alive = double_support::ReadSome(h->fd, got, 0);
        FT_EVENT_HANDLE* event;
        {
            std::lock_guard<std::mutex> lk(g_mutex);
            h->rx += got;
            if (!alive) h->dead = true;
            // Copies the event pointer under the lock, then signals after the lock is released.
            // This way g_mutex is never held while the event's mutex is taken.
            event = h->event;
        }
        Signal(event);
        // After a close, the signal above wakes any waiter, and the thread exits with the handle
        // marked dead.
        if (!alive) return;
    }
}

// An open handle of a device that is still there: FT_OK, or the status to report.
FT_STATUS UsableLocked(Handle* h) {
    if (h == nullptr) return ftdi::FT_INVALID_HANDLE;
    // Only FT_Write and FT_GetStatus use this check. FT_Read, FT_GetQueueStatus and FT_Purge check
    // only the handle, so bytes already buffered can still be read after an unplug or close.
    if (!g_devices[static_cast<size_t>(h->device)].present || h->dead) return ftdi::FT_IO_ERROR;
    return ftdi::FT_OK;
}

// `index` is a position in g_devices, not a listing index. A busy or already open device is
// refused, so each device has at most one handle.
FT_STATUS OpenDevice(int index, FT_HANDLE* out) {
    std::lock_guard<std::mutex> lk(g_mutex);
    Device& d = g_devices[static_cast<size_t>(index)];
    if (d.busy || d.open) return ftdi::FT_DEVICE_NOT_OPENED;
    auto h = std::make_unique<Handle>();
    h->device = index;
    h->fd = double_support::ConnectSim("QX_TEST_FTD2XX_PORT");
    // Every failure returns before d.open is set, so the device can still be opened later. The
    // unique_ptr frees the Handle.
    if (h->fd < 0) return ftdi::FT_IO_ERROR;
    if (::pipe2(h->stopPipe, O_CLOEXEC) != 0) {
        ::close(h->fd);
        return 5;   // insufficient resources
    }
    d.open = true;
    Handle* raw = h.get();
    // The thread starts while g_mutex is held. Its first append therefore waits until this handle
    // is in g_handles.
    raw->reader = std::thread(ReaderLoop, raw);
    g_handles.push_back(std::move(h));
    *out = raw;
    return ftdi::FT_OK;
}

} // namespace

// ---------------------------------------------------------------- control of the test

EXPORT void ftd2xxdouble_FailNext(const char* function, int status) { g_recorder.FailNext(function, status); }
// Copies the recorded call lines into `buffer` through the Recorder.
EXPORT int ftd2xxdouble_TakeCalls(char* buffer, int size) { return g_recorder.TakeCalls(buffer, size); }
// Reads QX_TEST_FTD2XX_DEVICES again (nothing may be open).
EXPORT void ftd2xxdouble_Reload() {
    std::lock_guard<std::mutex> lk(g_mutex);
    g_parsed = false;
    // ParseLocked clears g_devices first, so any handle's device index would then point into the
    // new list.
    ParseLocked();
}
EXPORT void ftd2xxdouble_SetPresent(int index, int present) {
    std::lock_guard<std::mutex> lk(g_mutex);
    ParseLocked();
    // at() throws std::out_of_range for a bad index. Clearing the flag makes open handles report
    // FT_IO_ERROR and shifts the listing indices.
    g_devices.at(static_cast<size_t>(index)).present = present != 0;
}
EXPORT void ftd2xxdouble_SetBusy(int index, int busy) {
    std::lock_guard<std::mutex> lk(g_mutex);
    ParseLocked();
    // A busy device still appears in the count and the listing, but its strings and opening are
    // refused.
    g_devices.at(static_cast<size_t>(index)).busy = busy != 0;
}
EXPORT int ftd2xxdouble_OpenHandles() {
    std::lock_guard<std::mutex> lk(g_mutex);
    return static_cast<int>(g_handles.size());
}
// Counts every FT_GetQueueStatus call, including injected failures and unknown handles.
EXPORT int ftd2xxdouble_QueueLooks() { return g_queueLooks.load(); }

// ---------------------------------------------------------------- the driver's functions

EXPORT FT_STATUS FT_ListDevices(void* arg1, void* arg2, FT_DWORD flags) {
    // Unlike most calls, this one is not recorded.
    if (FT_STATUS s = Injected("FT_ListDevices")) return s;
    std::lock_guard<std::mutex> lk(g_mutex);
    std::vector<int> present = PresentLocked();
    if (flags & ftdi::FT_LIST_NUMBER_ONLY) {
        *static_cast<FT_DWORD*>(arg1) = static_cast<FT_DWORD>(present.size());
        return ftdi::FT_OK;
    }
    if (!(flags & ftdi::FT_LIST_BY_INDEX)) return ftdi::FT_NOT_SUPPORTED;
    // With FT_LIST_BY_INDEX, arg1 carries the listing index itself rather than a pointer.
    const size_t i = reinterpret_cast<uintptr_t>(arg1);
    if (i >= present.size()) return ftdi::FT_DEVICE_NOT_FOUND;
    const Device& d = g_devices[static_cast<size_t>(present[i])];
    if (d.busy) return ftdi::FT_DEVICE_NOT_OPENED;
    const std::string& text = (flags & ftdi::FT_OPEN_BY_SERIAL_NUMBER) ? d.serial : d.description;
    // The copy is cut to kListStringSize including the terminator, and arg2 must hold that many
    // bytes.
    std::snprintf(static_cast<char*>(arg2), ftdi::kListStringSize, "%s", text.c_str());
    return ftdi::FT_OK;
}

EXPORT FT_STATUS FT_Open(int index, FT_HANDLE* handle) {
    // The call is recorded before any injected failure, so a failed call still appears in the
    // record.
    Record("FT_Open(" + std::to_string(index) + ")");
    if (FT_STATUS s = Injected("FT_Open")) return s;
    int device;
    {
        std::lock_guard<std::mutex> lk(g_mutex);
        std::vector<int> present = PresentLocked();
        // Only the listing index is resolved under this lock. OpenDevice takes g_mutex again
        // itself.
        if (index < 0 || static_cast<size_t>(index) >= present.size()) return ftdi::FT_DEVICE_NOT_FOUND;
        device = present[static_cast<size_t>(index)];
    }
    return OpenDevice(device, handle);
}

EXPORT FT_STATUS FT_OpenEx(void* arg, FT_DWORD flags, FT_HANDLE* handle) {
    // `arg` must be a C string.
    const std::string text = static_cast<const char*>(arg);
    Record("FT_OpenEx(\"" + text + "\", " + std::to_string(flags) + ")");
    if (FT_STATUS s = Injected("FT_OpenEx")) return s;
    int device = -1;
    {
        std::lock_guard<std::mutex> lk(g_mutex);
        for (int i : PresentLocked()) {
            const Device& d = g_devices[static_cast<size_t>(i)];
            // Only a flags value exactly equal to FT_OPEN_BY_SERIAL_NUMBER compares serials; any
            // other value compares descriptions. The first present match wins, and a busy match is
            // then refused by OpenDevice.
            if ((flags == ftdi::FT_OPEN_BY_SERIAL_NUMBER ? d.serial : d.description) == text) {
                device = i;
                break;
            }
        }
    }
    if (device < 0) return ftdi::FT_DEVICE_NOT_FOUND;
    return OpenDevice(device, handle);
}

EXPORT FT_STATUS FT_Close(FT_HANDLE handle) {
    Record("FT_Close()");
    // Taking ownership out of g_handles makes the handle unknown to every other call at once.
    std::unique_ptr<Handle> h;
    {
        std::lock_guard<std::mutex> lk(g_mutex);
        for (auto it = g_handles.begin(); it != g_handles.end(); ++it) {
            if (it->get() == handle) {
                h = std::move(*it);
                g_handles.erase(it);
                break;
            }
        }
        if (!h) return ftdi::FT_INVALID_HANDLE;
        g_devices[static_cast<size_t>(h->device)].open = false;
    }
    // The reader is stopped after g_mutex is released. The thread may be waiting for that mutex,
    // so joining while holding it would never return.
    const char stop = 1;
    (void)!::write(h->stopPipe[1], &stop, 1);
    // The join comes before the descriptors are closed, so the thread never polls a closed fd.
    h->reader.join();
    ::close(h->fd);
    ::close(h->stopPipe[0]);
    ::close(h->stopPipe[1]);
    return ftdi::FT_OK;
}

EXPORT FT_STATUS FT_Write(FT_HANDLE handle, void* buffer, FT_DWORD count, FT_DWORD* written) {
    std::string text(static_cast<const char*>(buffer), count);
    // The record holds every byte asked for, even when a short write sends fewer.
    Record("FT_Write(\"" + text + "\")");
    if (FT_STATUS s = Injected("FT_Write")) return s;
    int fd;
    {
        std::lock_guard<std::mutex> lk(g_mutex);
        Handle* h = FindLocked(handle);
        if (FT_STATUS s = UsableLocked(h)) return s;
        fd = h->fd;
    }
    // A short write the test asks for: half of the bytes.
    if (g_recorder.TakeFailure("FT_Write:short") >= 0) count /= 2;
    // On failure, *written is left unset.
    if (!double_support::SendAll(fd, text.data(), count)) return ftdi::FT_IO_ERROR;
    *written = count;
    return ftdi::FT_OK;
}

// Never waits. It hands over up to `count` buffered bytes and returns FT_OK even when none are
// buffered.
EXPORT FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, FT_DWORD count, FT_DWORD* read) {
    if (FT_STATUS s = Injected("FT_Read")) return s;
    std::lock_guard<std::mutex> lk(g_mutex);
    Handle* h = FindLocked(handle);
    if (h == nullptr) return ftdi::FT_INVALID_HANDLE;
    const size_t n = std::min<size_t>(count, h->rx.size());
    std::memcpy(buffer, h->rx.data(), n);
    h->rx.erase(0, n);
    *read = static_cast<FT_DWORD>(n);
    return ftdi::FT_OK;
}

EXPORT FT_STATUS FT_GetStatus(FT_HANDLE handle, FT_DWORD* rx, FT_DWORD* tx, FT_DWORD* events) {
    if (FT_STATUS s = Injected("FT_GetStatus")) return s;
    std::lock_guard<std::mutex> lk(g_mutex);
    Handle* h = FindLocked(handle);
    if (FT_STATUS s = UsableLocked(h)) return s;
    *rx = static_cast<FT_DWORD>(h->rx.size());
    *tx = 0;
    *events = 0;
    return ftdi::FT_OK;
}

EXPORT FT_STATUS FT_GetQueueStatus(FT_HANDLE handle, FT_DWORD* rx) {
    ++g_queueLooks;
    if (FT_STATUS s = Injected("FT_GetQueueStatus")) return s;
    std::lock_guard<std::mutex> lk(g_mutex);
    Handle* h = FindLocked(handle);
    if (h == nullptr) return ftdi::FT_INVALID_HANDLE;
    *rx = static_cast<FT_DWORD>(h->rx.size());
    return ftdi::FT_OK;
}

EXPORT FT_STATUS FT_SetEventNotification(FT_HANDLE handle, FT_DWORD mask, void* event) {
    Record("FT_SetEventNotification(" + std::to_string(mask) + ")");
    if (FT_STATUS s = Injected("FT_SetEventNotification")) return s;
    std::lock_guard<std::mutex> lk(g_mutex);
    Handle* h = FindLocked(handle);
    if (h == nullptr) return ftdi::FT_INVALID_HANDLE;
    // The event is not owned here. It is signalled for every arrival or close whatever the mask,
    // and passing null stops the signals.
    h->event = static_cast<FT_EVENT_HANDLE*>(event);
    return ftdi::FT_OK;
}

EXPORT FT_STATUS FT_Purge(FT_HANDLE handle, FT_DWORD mask) {
    Record("FT_Purge(" + std::to_string(mask) + ")");
    if (FT_STATUS s = Injected("FT_Purge")) return s;
    std::lock_guard<std::mutex> lk(g_mutex);
    Handle* h = FindLocked(handle);
    if (h == nullptr) return ftdi::FT_INVALID_HANDLE;
    // Received bytes are dropped. Other purge bits have nothing to clear.
    if (mask & ftdi::FT_PURGE_RX) h->rx.clear();
    return ftdi::FT_OK;
}

// A status-only call: recorded, the status asked for, or FT_OK for a known handle.
#define QX_SIMPLE_CALL(name, record)                               \
    Record(record);                                                \
    if (FT_STATUS s = Injected(#name)) return s;                   \
    std::lock_guard<std::mutex> lk(g_mutex);                       \
    if (FindLocked(handle) == nullptr) return ftdi::FT_INVALID_HANDLE;

EXPORT FT_STATUS FT_ResetDevice(FT_HANDLE handle) {
    QX_SIMPLE_CALL(FT_ResetDevice, "FT_ResetDevice()")
    return ftdi::FT_OK;
}

EXPORT FT_STATUS FT_SetTimeouts(FT_HANDLE handle, FT_DWORD readMs, FT_DWORD writeMs) {
    QX_SIMPLE_CALL(FT_SetTimeouts, "FT_SetTimeouts(" + std::to_string(readMs) + ", " + std::to_string(writeMs) + ")")
    return ftdi::FT_OK;
}

EXPORT FT_STATUS FT_SetBaudRate(FT_HANDLE handle, FT_DWORD baud) {
    // A baud rate of 3000000 passes, while 3000001 and 0 give 7. The check runs after recording
    // and the handle check.
    QX_SIMPLE_CALL(FT_SetBaudRate, "FT_SetBaudRate(" + std::to_string(baud) + ")")
    return baud == 0 || baud > 3000000 ? 7 : ftdi::FT_OK;   // invalid baud rate
}

EXPORT FT_STATUS FT_SetDataCharacteristics(FT_HANDLE handle, unsigned char word, unsigned char stop,
                                           unsigned char parity) {
    QX_SIMPLE_CALL(FT_SetDataCharacteristics, "FT_SetDataCharacteristics(" + std::to_string(word) + ", " +
                                                   std::to_string(stop) + ", " + std::to_string(parity) + ")")
    return ftdi::FT_OK;
}

EXPORT FT_STATUS FT_SetFlowControl(FT_HANDLE handle, unsigned short mode, unsigned char xon, unsigned char xoff) {
    QX_SIMPLE_CALL(FT_SetFlowControl, "FT_SetFlowControl(" + std::to_string(mode) + ", " + std::to_string(xon) + ", " +
                                           std::to_string(xoff) + ")")
    return ftdi::FT_OK;
}

#ifndef QX_DOUBLE_NO_LATENCY
EXPORT FT_STATUS FT_SetLatencyTimer(FT_HANDLE handle, unsigned char ms) {
    // A value of 1 gives FT_INVALID_PARAMETER, and 2 passes.
    QX_SIMPLE_CALL(FT_SetLatencyTimer, "FT_SetLatencyTimer(" + std::to_string(ms) + ")")
    return ms < kMinLatency ? ftdi::FT_INVALID_PARAMETER : ftdi::FT_OK;
}
#endif

#ifndef QX_DOUBLE_INCOMPLETE
EXPORT FT_STATUS FT_GetDeviceInfo(FT_HANDLE handle, FT_DWORD* type, FT_DWORD* id, char* serial, char* description,
                                  void*) {
    if (FT_STATUS s = Injected("FT_GetDeviceInfo")) return s;
    std::lock_guard<std::mutex> lk(g_mutex);
    Handle* h = FindLocked(handle);
    if (h == nullptr) return ftdi::FT_INVALID_HANDLE;
    const Device& d = g_devices[static_cast<size_t>(h->device)];
    *type = 5;
    *id = (d.vid << 16) | d.pid;
    // A null serial or description pointer is skipped. This call answers for unplugged devices
    // too.
    if (serial) std::snprintf(serial, ftdi::kListStringSize, "%s", d.serial.c_str());
    if (description) std::snprintf(description, ftdi::kListStringSize, "%s", d.description.c_str());
    return ftdi::FT_OK;
}
#endif
