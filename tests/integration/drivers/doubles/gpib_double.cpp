// Test double of the GPIB driver library: board 0 with one device, backed by kelsim. The
// device listens at the primary address QX_TEST_GPIB_PAD (default 4) and talks to kelsim at
// 127.0.0.1:QX_TEST_GPIB_PORT; other addresses have no listener. Its serial-poll status byte
// has MAV while kelsim's answer bytes wait. Tests reach the gpibdouble_* functions through
// dlopen of the same file: a record of the calls, and a failure of the next call on demand.
// Built a second time without ThreadIbcntl (QX_DOUBLE_INCOMPLETE).
#include <map>
#include <string>

#include "DoubleSupport.h"
#include "interfaces/GpibDriver.h"

using double_support::Recorder;

namespace {

// One simulated GPIB device, kept in g_devices under its unit descriptor. eosMode holds the
// end-of-string character in its low byte and the gpib::REOS flag; ibrd reads both.
struct Device {
    int pad = 0;
    int fd = -1;   // kelsim, for the device that is there
    int eosMode = 0;
    // Index into kStepMs. ibdev and ibtmo only accept 0 to 17. The default 13 gives 10000 ms.
    int tmoCode = 13;
    std::string input;   // bytes of kelsim not yet transferred
};

// Guards g_devices and g_nextUd, and through them each Device's input and fd.
std::mutex g_mutex;
std::map<int, Device> g_devices;
// Descriptors start at 16 and only count up, so a descriptor closed by ibonl is never handed out
// again.
int g_nextUd = 16;
Recorder g_recorder;

// Each thread sees only the status of its own last call. These are the values ThreadIbsta,
// ThreadIberr and ThreadIbcnt return.
thread_local int t_ibsta = 0;
thread_local int t_iberr = 0;
thread_local long t_ibcnt = 0;

// Milliseconds for each time-out code. Codes 0 to 4 map to 0, and ibrd treats 0 as no time-out at
// all.
constexpr int kStepMs[] = {0, 0, 0, 0, 0, 1, 3, 10, 30, 100, 300, 1000, 3000, 10000, 30000, 100000, 300000, 1000000};

int DevicePad() {
    const char* p = std::getenv("QX_TEST_GPIB_PAD");
    return p ? std::atoi(p) : 4;
}

// Success always carries gpib::CMPL. t_iberr is left as it was, so it still shows the error of the
// last failure.
int Done(int status, long count = 0) {
    t_ibsta = status | gpib::CMPL;
    t_ibcnt = count;
    return t_ibsta;
}

// A failure sets gpib::ERR without gpib::CMPL and zeroes the count. extra adds flags such as
// gpib::TIMO.
int Fail(int iberr, int extra = 0) {
    t_iberr = iberr;
    t_ibcnt = 0;
    t_ibsta = gpib::ERR | extra;
    return t_ibsta;
}

// A failure the test asked for: true and the status set.
bool Injected(const char* function) {
    // TakeFailure removes the request, so a FailNext makes only the next call of that function
    // fail.
    int e = g_recorder.TakeFailure(function);
    if (e < 0) return false;
    Fail(e);
    return true;
}

void Record(const char* function, const std::string& args) { g_recorder.Call(std::string(function) + "(" + args + ")"); }

// Only non-negative b and c are printed. Args(5) gives "5" and Args(5, 1) gives "5, 1".
std::string Args(long a, long b = -1, long c = -1) {
    std::string s = std::to_string(a);
    if (b >= 0) s += ", " + std::to_string(b);
    if (c >= 0) s += ", " + std::to_string(c);
    return s;
}

Device* Find(int ud) {
    auto it = g_devices.find(ud);
    return it == g_devices.end() ? nullptr : &it->second;
}

// Takes what kelsim has sent meanwhile, without waiting.
void Collect(Device& d) {
    // Devices at other addresses have no kelsim socket and nothing to collect.
    if (d.fd < 0) return;
    // A zero time-out makes ReadSome return false once nothing is waiting or the peer has closed.
    // That ends the loop.
    while (double_support::ReadSome(d.fd, d.input, 0)) {
    }
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) void gpibdouble_FailNext(const char* function, int iberr) {
    g_recorder.FailNext(function, iberr);
}
__attribute__((visibility("default"))) int gpibdouble_TakeCalls(char* buffer, int size) {
    return g_recorder.TakeCalls(buffer, size);
}

// Unlike the other calls, ibdev returns -1 on failure rather than the status. The reason is left
// in t_iberr.
__attribute__((visibility("default"))) int ibdev(int board, int pad, int sad, int timo, int sendEoi, int eosMode) {
    Record("ibdev", Args(board, pad, sad) + ", " + Args(timo, sendEoi, eosMode));
    if (Injected("ibdev")) return -1;
    if (board != 0) {
        Fail(gpib::ENEB);
        return -1;
    }
    // The time-out code is checked because ibrd indexes kStepMs with it.
    if (pad < 0 || pad > 30 || timo < 0 || timo > 17) {
        Fail(gpib::EARG);
        return -1;
    }
    std::lock_guard<std::mutex> lk(g_mutex);
    Device d;
    d.pad = pad;
    d.tmoCode = timo;
    d.eosMode = eosMode;
    // Only the configured address connects to kelsim. Any other valid address still gets a
    // descriptor, but with fd -1, so I/O on it later fails with gpib::ENOL and a serial poll times
    // out.
    if (pad == DevicePad()) {
        d.fd = double_support::ConnectSim("QX_TEST_GPIB_PORT");
        if (d.fd < 0) {
            Fail(gpib::EDVR);
            return -1;
        }
    }
    const int ud = g_nextUd++;
    g_devices[ud] = d;
    Done(0);
    return ud;
}

__attribute__((visibility("default"))) int ibonl(int ud, int online) {
    Record("ibonl", Args(ud, online));
    if (Injected("ibonl")) return t_ibsta;
    std::lock_guard<std::mutex> lk(g_mutex);
    Device* d = Find(ud);
    if (d == nullptr) return Fail(gpib::EDVR);
    // Only online 0 closes the socket and removes the device. Any other value just reports
    // success.
    if (online == 0) {
        if (d->fd >= 0) ::close(d->fd);
        g_devices.erase(ud);
    }
    return Done(0);
}

__attribute__((visibility("default"))) int ibclr(int ud) {
    Record("ibclr", Args(ud));
    if (Injected("ibclr")) return t_ibsta;
    std::lock_guard<std::mutex> lk(g_mutex);
    Device* d = Find(ud);
    if (d == nullptr) return Fail(gpib::EDVR);
    if (d->fd < 0) return Fail(gpib::ENOL);
    // Collect first, so bytes that kelsim has already sent are discarded too. Bytes arriving after
    // the clear are kept.
    Collect(*d);
    d->input.clear();   // device clear empties its output queue
    return Done(0);
}

__attribute__((visibility("default"))) int ibconfig(int ud, int option, int value) {
    Record("ibconfig", Args(ud, option, value));
    // Any descriptor and option is accepted; nothing is looked up or stored.
    if (Injected("ibconfig")) return t_ibsta;
    return Done(0);
}

__attribute__((visibility("default"))) int ibeos(int ud, int eosMode) {
    Record("ibeos", Args(ud, eosMode));
    if (Injected("ibeos")) return t_ibsta;
    std::lock_guard<std::mutex> lk(g_mutex);
    Device* d = Find(ud);
    if (d == nullptr) return Fail(gpib::EDVR);
    d->eosMode = eosMode;
    return Done(0);
}

__attribute__((visibility("default"))) int ibtmo(int ud, int code) {
    Record("ibtmo", Args(ud, code));
    if (Injected("ibtmo")) return t_ibsta;
    std::lock_guard<std::mutex> lk(g_mutex);
    Device* d = Find(ud);
    if (d == nullptr) return Fail(gpib::EDVR);
    if (code < 0 || code > 17) return Fail(gpib::EARG);
    d->tmoCode = code;
    return Done(0);
}

__attribute__((visibility("default"))) int ibsre(int board, int enable) {
    Record("ibsre", Args(board, enable));
    if (Injected("ibsre")) return t_ibsta;
    return Done(0);
}

__attribute__((visibility("default"))) int ibwrt(int ud, const void* buffer, long count) {
    // A count of 0 or less records and sends an empty text.
    std::string text(static_cast<const char*>(buffer), count > 0 ? static_cast<size_t>(count) : 0);
    Record("ibwrt", std::to_string(ud) + ", \"" + text + "\"");
    if (Injected("ibwrt")) return t_ibsta;
    int fd;
    {
        // Only the fd is taken under the lock. The send itself runs with g_mutex released.
        std::lock_guard<std::mutex> lk(g_mutex);
        Device* d = Find(ud);
        if (d == nullptr) return Fail(gpib::EDVR);
        fd = d->fd;
    }
    if (fd < 0) return Fail(gpib::ENOL);
    if (!double_support::SendAll(fd, text.data(), text.size())) return Fail(gpib::EABO);
    // Success reports the full requested count as transferred.
    return Done(0, count);
}

// One transfer: up to count bytes, ending after the EOS character when the mode says so.
__attribute__((visibility("default"))) int ibrd(int ud, void* buffer, long count) {
    Record("ibrd", Args(ud, count));
    if (Injected("ibrd")) return t_ibsta;
    std::unique_lock<std::mutex> lk(g_mutex);
    Device* d = Find(ud);
    if (d == nullptr) return Fail(gpib::EDVR);
    if (d->fd < 0) return Fail(gpib::ENOL);
    // g_mutex stays held for the whole wait below, so every other call that locks it blocks until
    // this read ends.
    const int ms = kStepMs[d->tmoCode];
    const long long deadline = double_support::NowMs() + ms;
    const char eos = static_cast<char>(d->eosMode & 0xFF);
    const bool stopAtEos = (d->eosMode & gpib::REOS) != 0;
    for (;;) {
        size_t end = std::string::npos;
        if (stopAtEos) end = d->input.find(eos);
        // The EOS ends a transfer only if it lies within count. With count 10, eosMode REOS|'\n'
        // and input "1.5\nX", end is 3, so 4 bytes go out with gpib::END and "X" stays. With count
        // 3 the same input instead returns "1.5" without gpib::END.
        if (end != std::string::npos && static_cast<long>(end) < count) {
            // The buffer is not NUL-terminated; the byte count is in t_ibcnt.
            std::memcpy(buffer, d->input.data(), end + 1);
            d->input.erase(0, end + 1);
            return Done(gpib::END, static_cast<long>(end + 1));
        }
        if (static_cast<long>(d->input.size()) >= count) {
            std::memcpy(buffer, d->input.data(), static_cast<size_t>(count));
            d->input.erase(0, static_cast<size_t>(count));
            return Done(0, count);
        }
        const long long left = deadline - double_support::NowMs();
        // With ms 0 there is no deadline. The loop then waits in 50 ms polls until enough bytes
        // arrive.
        if (ms != 0 && left <= 0) return Fail(gpib::EABO, gpib::TIMO);
        double_support::ReadSome(d->fd, d->input, ms == 0 ? 50 : static_cast<int>(left));
    }
}

__attribute__((visibility("default"))) int ibrsp(int ud, char* statusByte) {
    Record("ibrsp", Args(ud));
    if (Injected("ibrsp")) return t_ibsta;
    std::lock_guard<std::mutex> lk(g_mutex);
    Device* d = Find(ud);
    if (d == nullptr) return Fail(gpib::EDVR);
    if (d->fd < 0) return Fail(gpib::EABO, gpib::TIMO);   // nobody answers the poll
    Collect(*d);
    *statusByte = static_cast<char>(d->input.empty() ? 0 : gpib::MAV);
    return Done(0);
}

__attribute__((visibility("default"))) void ReadStatusByte(int board, Addr4882_t address, short* result) {
    Record("ReadStatusByte", Args(board, address));
    if (Injected("ReadStatusByte")) return;
    std::lock_guard<std::mutex> lk(g_mutex);
    // The first open device at the address answers. If none does, the poll times out.
    for (auto& [ud, d] : g_devices) {
        if (d.pad != address || d.fd < 0) continue;
        Collect(d);
        *result = static_cast<short>(d.input.empty() ? 0 : gpib::MAV);
        Done(0);
        return;
    }
    Fail(gpib::EABO, gpib::TIMO);
}

__attribute__((visibility("default"))) void SendIFC(int board) {
    Record("SendIFC", Args(board));
    if (Injected("SendIFC")) return;
    if (board != 0) {
        Fail(gpib::ENEB);
        return;
    }
    Done(0);
}

__attribute__((visibility("default"))) void TestSRQ(int board, short* result) {
    Record("TestSRQ", Args(board));
    *result = 0;
    Done(0);
}

__attribute__((visibility("default"))) void FindLstn(int board, const Addr4882_t* padList, Addr4882_t* resultList,
                                                     int maxResults) {
    Record("FindLstn", Args(board, maxResults));
    if (Injected("FindLstn")) return;
    int n = 0;
    // padList must end with gpib::NOADDR. Only the configured device address is found, and t_ibcnt
    // gets the number found, at most maxResults.
    for (int i = 0; padList[i] != gpib::NOADDR && n < maxResults; ++i)
        if (padList[i] == DevicePad()) resultList[n++] = padList[i];
    Done(0, n);
}

__attribute__((visibility("default"))) int ibnotify(int ud, int, GpibNotifyCallback_t, void*) {
    Record("ibnotify", Args(ud));
    // Notification is never supported.
    return Fail(gpib::ECAP);
}

__attribute__((visibility("default"))) int ibwait(int ud, int mask) {
    Record("ibwait", Args(ud, mask));
    // ibwait reports completion at once, whatever the mask.
    return Done(0);
}

__attribute__((visibility("default"))) int ThreadIbsta() { return t_ibsta; }
__attribute__((visibility("default"))) int ThreadIberr() { return t_iberr; }
// The count is narrowed to int.
__attribute__((visibility("default"))) int ThreadIbcnt() { return static_cast<int>(t_ibcnt); }
#ifndef QX_DOUBLE_INCOMPLETE
__attribute__((visibility("default"))) long ThreadIbcntl() { return t_ibcnt; }
#endif

} // extern "C"
