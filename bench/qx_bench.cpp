// qx_bench: the library's cost against a plain client of the same link, side by side in one
// run. Prints one "ROW|..." line per figure (bench/run turns them into the table).
//
//   qx_bench [--smoke] [--only a,b,...]   items: rt mov moving serial parse drr scale mem sim
//   qx_bench --rt-figure                  median ns of one QX_qPOS (error check on), alone
//   qx_bench --calls ITEM N               N calls of one command path, nothing printed; for
//                                         bench/count-calls (callgrind collects CountedCalls)
//                                         ITEM: qpos (check on), qpos0 (check off), mov, moving,
//                                         plain (item 1's plain client, POS?+ERR?)
#include <algorithm>
#include <atomic>
#include <charconv>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <termios.h>
#include <sys/resource.h>
#include <unistd.h>

#include "BenchUtil.h"
#include "KelSim.h"
#include "QX_KEL2_DLL.h"
#include "commands/QxKel2Functions.h"
#include "data/KELArray.h"

using namespace qxbench;
using kelsim_test::KelSim;

namespace {

bool g_Smoke = false;
int Rounds(int full) { return g_Smoke ? 2 : full; }
int PerRound(int full) { return g_Smoke ? std::max(1, full / 50) : full; }

int Connect(int port) {
    int id = QX_ConnectTCPIP("127.0.0.1", port);
    if (id < 0) throw std::runtime_error("QX_ConnectTCPIP failed");
    return id;
}

void Check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("failed: ") + what);
}

// The command lines the library sent while running op, as received by the simulator.
std::vector<std::string> Capture(KelSim& sim, const std::function<void()>& op) {
    sim.Control("CLEAR *");
    op();
    std::vector<std::string> lines;
    std::istringstream in(sim.Control("RECV? *"));
    std::string line;
    while (std::getline(in, line)) {
        const size_t sp = line.find(' ');  // "<connection> <line>"
        lines.push_back(UnescapeRecv(line.substr(sp + 1)));
    }
    return lines;
}

double ParseValue(std::string_view answer) {
    const size_t eq = answer.find('=');
    double v = 0;
    std::from_chars(answer.data() + eq + 1, answer.data() + answer.size(), v);
    return v;
}

int ParseInt(std::string_view answer) {
    int v = 0;
    std::from_chars(answer.data(), answer.data() + answer.size(), v);
    return v;
}

// ---- items 1-3: one command's round trip ----

double RoundTripLibraryOnly(int rounds, int perRound) {
    KelSim sim;
    const int id = Connect(sim.Port());
    double v = 0;
    auto lib = [&] { Check(QX_qPOS(id, "1", &v), "QX_qPOS"); };
    NsPerOp(lib, 200);
    std::vector<double> t;
    for (int i = 0; i < rounds; ++i) t.push_back(NsPerOp(lib, perRound));
    QX_CloseConnection(id);
    return Median(t);
}

// What the library's guarantees alone cost per exchange, whatever shape its code has: the
// plain client plus the registry's shared lock and a shared_ptr copy (a close while the call
// runs is safe), the controller's two locks (commands of one controller, or of one chain, run
// one at a time, and a stop passes a running read), the socket's shared use lock around the
// send and around the receive (a close wakes and waits for them), one clock read for the
// deadline and the kernel's socket time-outs (every wait ends at its deadline). Printed
// beside item 1 as its floor: how close to the plain client a guarded call can come.
void GuardedFloor(int port, const std::string& pos) {
    RawClient plain(port), guarded(port);
    guarded.SetTimeouts(10000);
    std::shared_mutex registry, use;
    std::mutex lockA, lockB;
    auto shared = std::make_shared<int>(0);
    std::atomic<double> sink{0};
    auto base = [&] {
        plain.Send(pos);
        sink = ParseValue(plain.ReadAnswer());
    };
    auto floor = [&] {
        std::shared_ptr<int> held;
        {
            std::shared_lock<std::shared_mutex> r(registry);
            held = shared;
        }
        std::lock_guard<std::mutex> a(lockA), b(lockB);
        {
            std::shared_lock<std::shared_mutex> u(use);
            guarded.Send(pos);
        }
        sink = static_cast<double>(std::chrono::steady_clock::now().time_since_epoch().count() & 1);
        std::shared_lock<std::shared_mutex> u(use);
        sink = ParseValue(guarded.ReadAnswer());
    };
    NsPerOp(floor, 200);
    NsPerOp(base, 200);
    Paired p = Interleave(floor, base, Rounds(15), PerRound(2000));
    InfoRow("1f", "floor of item 1 (check off): plain client + the locks, clock read and time-outs a guarded call takes",
            Fmt("%.1f us", p.lib / 1000), Fmt("%.1f us", p.base / 1000), Fmt("ratio %.3f", p.ratio));
}

void RoundTrips(const std::set<std::string>& only) {
    KelSim sim({"--axes", "8"});
    const int id = Connect(sim.Port());
    double v = 0;
    std::atomic<double> sink{0};

    if (only.count("rt")) {
        for (int check : {1, 0}) {
            QX_SetErrorCheck(id, check);
            auto lib = [&] { Check(QX_qPOS(id, "1", &v), "QX_qPOS"); };
            auto lines = Capture(sim, lib);
            Check(lines.size() == (check ? 2u : 1u), "POS? capture");
            std::string pos = lines[0] + "\n", err = check ? lines[1] + "\n" : std::string();
            RawClient raw(sim.Port());
            auto base = [&] {
                raw.Send(pos);
                sink = ParseValue(raw.ReadAnswer());
                if (check && ParseInt((raw.Send(err), raw.ReadAnswer())) != 0) throw std::runtime_error("ERR");
            };
            NsPerOp(lib, 200);
            NsPerOp(base, 200);
            Paired p = Interleave(lib, base, Rounds(15), PerRound(2000));
            Row("1", check ? "QX_qPOS 1 axis, error check on (POS?+ERR?)" : "QX_qPOS 1 axis, error check off",
                Fmt("%.1f us", p.lib / 1000), Fmt("%.1f us", p.base / 1000), p.ratio, 1.05, false);
            if (!check) GuardedFloor(sim.Port(), pos);
        }
        QX_SetErrorCheck(id, 1);
    }

    if (only.count("mov")) {
        const double targets[8] = {0.5, 1.25, 2, 2.75, 3.5, 4.25, 5, 5.75};
        auto lib = [&] { Check(QX_MOV(id, "1 2 3 4 5 6 7 8", targets), "QX_MOV"); };
        auto lines = Capture(sim, lib);
        Check(lines.size() == 2, "MOV capture");
        std::string mov = lines[0] + "\n", err = lines[1] + "\n";
        RawClient raw(sim.Port());
        auto base = [&] {
            raw.Send(mov);
            raw.Send(err);
            if (ParseInt(raw.ReadAnswer()) != 0) throw std::runtime_error("ERR");
        };
        NsPerOp(lib, 100);
        NsPerOp(base, 100);
        Paired p = Interleave(lib, base, Rounds(15), PerRound(1000));
        Row("2", "QX_MOV 8 axes (MOV+ERR?)", Fmt("%.1f us", p.lib / 1000), Fmt("%.1f us", p.base / 1000),
            p.ratio, 1.05, false);
    }

    if (only.count("moving")) {
        QX_SetErrorCheck(id, 0);
        BOOL moving = 0;
        auto lib = [&] { Check(QX_IsMoving(id, "1", &moving), "QX_IsMoving"); };
        lib();  // the axis map is read once
        RawClient raw(sim.Port());
        auto base = [&] {
            raw.Send("\x05");
            sink = ParseInt(raw.ReadAnswer());
        };
        NsPerOp(lib, 200);
        NsPerOp(base, 200);
        Paired p = Interleave(lib, base, Rounds(15), PerRound(2000));
        Row("3", "QX_IsMoving (0x05), error check off", Fmt("%.1f us", p.lib / 1000),
            Fmt("%.1f us", p.base / 1000), p.ratio, 1.05, false);
        QX_SetErrorCheck(id, 1);
    }
    QX_CloseConnection(id);
}

// ---- the command paths alone, for instruction, allocation and lock counts ----

// Kept out of line so that callgrind can collect exactly the calls (--toggle-collect).
__attribute__((noinline)) void CountedCalls(const std::function<void()>& op, int n) {
    for (int i = 0; i < n; ++i) op();
}

int CommandCalls(const std::string& item, int n) {
    KelSim sim({"--axes", "8"});
    const int id = Connect(sim.Port());
    double v = 0;
    BOOL moving = 0;
    const double targets[8] = {0.5, 1.25, 2, 2.75, 3.5, 4.25, 5, 5.75};
    std::unique_ptr<RawClient> raw;
    std::function<void()> op;
    if (item == "qpos" || item == "qpos0") {
        QX_SetErrorCheck(id, item == "qpos");
        op = [&] { Check(QX_qPOS(id, "1", &v), "QX_qPOS"); };
    } else if (item == "mov") {
        op = [&] { Check(QX_MOV(id, "1 2 3 4 5 6 7 8", targets), "QX_MOV"); };
    } else if (item == "moving") {
        QX_SetErrorCheck(id, 0);
        op = [&] { Check(QX_IsMoving(id, "1", &moving), "QX_IsMoving"); };
    } else if (item == "plain") {
        // The baseline of item 1: the same two exchanges by the plain client.
        raw = std::make_unique<RawClient>(sim.Port());
        op = [&] {
            raw->Send("POS? 1\n");
            v = ParseValue(raw->ReadAnswer());
            raw->Send("ERR?\n");
            Check(ParseInt(raw->ReadAnswer()) == 0, "ERR?");
        };
    } else {
        throw std::runtime_error("--calls: unknown item " + item);
    }
    for (int i = 0; i < 20; ++i) op();   // first-use work (axis map, buffers) stays outside
    CountedCalls(op, n);
    QX_CloseConnection(id);
    return 0;
}

// ---- item 1s: one command's round trip over a serial line ----

// What an application writes without the library: the pty opened plainly, raw mode, the same
// rate, reads up to the answer's last line. It talks to a simulator of its own: the library
// refuses a port that another descriptor holds.
class PtyClient {
public:
    PtyClient(const std::string& path, speed_t speed) : m_fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {
        termios t{};
        if (m_fd < 0 || ::tcgetattr(m_fd, &t) != 0) throw std::runtime_error("cannot open " + path);
        ::cfmakeraw(&t);
        ::cfsetspeed(&t, speed);
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        ::tcsetattr(m_fd, TCSANOW, &t);
    }
    ~PtyClient() { ::close(m_fd); }
    void Send(std::string_view bytes) {
        if (::write(m_fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("pty write");
    }
    std::string_view ReadAnswer() {
        m_answer.clear();
        for (;;) {
            // Wait with poll, then read what is there.
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 5000) != 1) throw std::runtime_error("pty read: no answer");
            char buf[4096];
            ssize_t n = ::read(m_fd, buf, sizeof buf);
            if (n < 0) throw std::runtime_error("pty read");
            m_answer.append(buf, static_cast<size_t>(n));
            const size_t len = m_answer.size();
            if (m_answer.back() == '\n' && (len < 2 || m_answer[len - 2] != ' ')) return m_answer;
        }
    }

private:
    int m_fd;
    std::string m_answer;
};

void SerialRoundTrip() {
    KelSim sim({"--pty"}), baseSim({"--pty"});
    PtyClient raw(baseSim.PtyPath(), B115200);
    const int id = QX_ConnectRS232ByDevName(sim.PtyPath().c_str(), 115200);
    if (id < 0) throw std::runtime_error("QX_ConnectRS232ByDevName failed");
    double v = 0;
    std::atomic<double> sink{0};
    auto lib = [&] { Check(QX_qPOS(id, "1", &v), "QX_qPOS"); };
    auto base = [&] {
        raw.Send("POS? 1\n");
        sink = ParseValue(raw.ReadAnswer());
        raw.Send("ERR?\n");
        if (ParseInt(raw.ReadAnswer()) != 0) throw std::runtime_error("ERR");
    };
    NsPerOp(lib, 200);
    NsPerOp(base, 200);
    Paired p = Interleave(lib, base, Rounds(15), PerRound(1000));
    Row("1s", "QX_qPOS 1 axis over a pseudo-terminal (POS?+ERR?)", Fmt("%.1f us", p.lib / 1000),
        Fmt("%.1f us", p.base / 1000), p.ratio, 1.05, false);
    QX_CloseConnection(id);
}

// ---- item 4: parsing alone ----

void Parsing() {
    std::atomic<double> sink{0};
    {
        std::string answer, axes;
        PosAnswer(128, answer, axes);
        std::vector<char> ax(axes.begin(), axes.end());
        ax.push_back('\0');
        double values[128], base[128];
        auto lib = [&] {
            Check(CQxKel2Functions::GetDoubleValues(answer, ax.data(), values, 128) == 0, "GetDoubleValues");
            sink = values[127];
        };
        auto bl = [&] {
            Check(FromCharsKeyValues(answer, base) == 128, "from_chars");
            sink = base[127];
        };
        lib();
        bl();
        Check(std::equal(values, values + 128, base), "same values");
        Paired p = Interleave(lib, bl, Rounds(15), PerRound(5000));
        Row("4", "GetDoubleValues, 128-axis POS? answer (values/s)", Fmt("%.1f M/s", 128e3 / p.lib),
            Fmt("%.1f M/s", 128e3 / p.base), 1 / p.ratio, 0.5, true);
    }
    {
        const std::string text = ArrayText(g_Smoke ? (1u << 20) : 10u << 20, 4);
        std::vector<double> base(text.size() / 4);
        size_t count = FromCharsArray(text, base);
        const int rounds = Rounds(7);
        std::vector<double> l, b, r;
        for (int i = 0; i < rounds; ++i) {
            std::istringstream in(text);  // stream set up outside the clock: the reader is measured
            CKELArray array;
            auto t0 = Clock::now();
            in >> array;
            double tl = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
            Check(array.GetValues().size() == count, "array size");
            t0 = Clock::now();
            Check(FromCharsArray(text, base) == count, "from_chars array");
            double tb = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
            l.push_back(tl);
            b.push_back(tb);
            r.push_back(tb / tl);
        }
        Row("4", Fmt("array reader, %.0f MB text (values/s)", static_cast<double>(text.size()) / 1e6),
            Fmt("%.1f M/s", static_cast<double>(count) * 1e3 / Median(l)),
            Fmt("%.1f M/s", static_cast<double>(count) * 1e3 / Median(b)), Median(r), 0.5, true);
    }
}

// ---- item 5: data recorder ----

#ifdef QX_BENCH_HAVE_DRR
// Peak of the resident set since process start (ru_maxrss), in bytes.
long PeakBytes() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss * 1024L;
}

// One background DRR? read of n values from table 1, polling the index until all are in, as
// an application does while it works on; the library's buffer.
double* ReadDrrInBackground(int id, int n) {
    int table = 1;
    double* buffer = nullptr;
    char header[2048];
    Check(QX_qDRR(id, &table, 1, 1, n, &buffer, header, sizeof header), "QX_qDRR");
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (QX_GetAsyncBufferIndex(id) < n && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    Check(QX_GetAsyncBufferIndex(id) == n, "async index");
    return buffer;
}

// One DRR? read of n values in a fresh process (re-executed with --drr-peak), so that the peak
// of the resident set belongs to this read alone: the growth of the peak over the resident set
// just before it, in bytes. The caller's value buffer (synchronous read) is in place and touched
// before, so it is not counted; the library's own buffer (asynchronous read) is.
int DrrPeakChild(const std::string& mode, int port, int n) {
    const int id = Connect(port);
    std::vector<double> values(static_cast<size_t>(n), 1.0);
    double sink = 0;
    Check(QX_qDRR_SYNC(id, 1, 1, 10, values.data()), "QX_qDRR_SYNC warm-up");
    RawClient raw(port);
    std::vector<double> base;
    std::string baseText;
    if (mode == "base") base.assign(static_cast<size_t>(n), 1.0);
    const long before = std::max(PeakBytes(), ResidentBytes());
    if (mode == "sync") {
        Check(QX_qDRR_SYNC(id, 1, 1, n, values.data()), "QX_qDRR_SYNC");
        sink = values[static_cast<size_t>(n) - 1];
    } else if (mode == "async") {
        sink = ReadDrrInBackground(id, n)[n - 1];
    } else {
        raw.Send("DRR? 1 " + std::to_string(n) + " 1\n");
        Check(FromCharsArray(raw.ReadAnswer(), base) == static_cast<size_t>(n), "from_chars DRR");
        sink = base[static_cast<size_t>(n) - 1];
    }
    const long grown = std::max(0L, PeakBytes() - before);
    std::printf("%ld %g\n", grown, sink);
    QX_CloseConnection(id);
    return 0;
}

long DrrPeakOf(const std::string& mode, int port, int n) {
    char self[4096];
    const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    Check(len > 0, "readlink /proc/self/exe");
    self[len] = '\0';
    const std::string cmd = std::string(self) + " --drr-peak " + mode + " " + std::to_string(port) + " " + std::to_string(n);
    FILE* p = popen(cmd.c_str(), "r");
    Check(p != nullptr, "popen");
    long bytes = -1;
    if (std::fscanf(p, "%ld", &bytes) != 1) bytes = -1;
    Check(pclose(p) == 0 && bytes >= 0, "--drr-peak child");
    return bytes;
}
#endif

void Recorder() {
#ifdef QX_BENCH_HAVE_DRR
    const int n = g_Smoke ? 100000 : 1000000;
    KelSim sim({"--drr-length", std::to_string(n)});
    const int id = Connect(sim.Port());
    QX_SetErrorCheck(id, 0);  // one exchange each, as the baseline does
    std::vector<double> values(static_cast<size_t>(n)), base(static_cast<size_t>(n));
    RawClient raw(sim.Port());
    const std::string cmd = "DRR? 1 " + std::to_string(n) + " 1\n";
    auto baseline = [&] {
        raw.Send(cmd);
        Check(FromCharsArray(raw.ReadAnswer(), base) == static_cast<size_t>(n), "from_chars DRR");
    };
    auto sync = [&] { Check(QX_qDRR_SYNC(id, 1, 1, n, values.data()), "QX_qDRR_SYNC"); };
    double* buffer = nullptr;
    auto async = [&] { buffer = ReadDrrInBackground(id, n); };
    baseline();  // the simulator caches the text after the first read
    sync();
    Check(std::equal(values.begin(), values.end(), base.begin()), "sync values equal the baseline's");
    async();
    Check(std::equal(buffer, buffer + n, base.begin()), "async values equal the baseline's");

    std::vector<double> ts, ta, tb, rs, ra;
    for (int i = 0; i < Rounds(7); ++i) {
        const double b1 = NsPerOp(baseline, 1);
        const double s = NsPerOp(sync, 1);
        const double a = NsPerOp(async, 1);
        const double b2 = NsPerOp(baseline, 1);
        const double b = (b1 + b2) / 2;
        ts.push_back(s);
        ta.push_back(a);
        tb.push_back(b);
        rs.push_back(b / s);
        ra.push_back(b / a);
    }
    QX_CloseConnection(id);
    const double mb = n * 1e3 / Median(tb);
    Row("5", Fmt("DRR? %.0f values, QX_qDRR_SYNC (values/s)", n), Fmt("%.2f M/s", n * 1e3 / Median(ts)),
        Fmt("%.2f M/s", mb), Median(rs), 0.8, true);
    Row("5", Fmt("DRR? %.0f values, QX_qDRR + index polling (values/s)", n), Fmt("%.2f M/s", n * 1e3 / Median(ta)),
        Fmt("%.2f M/s", mb), Median(ra), 0.7, true);

    const double valuesBytes = static_cast<double>(n) * sizeof(double);
    const long peakBase = DrrPeakOf("base", sim.Port(), n);
    for (const char* mode : {"sync", "async"}) {
        const long peak = DrrPeakOf(mode, sim.Port(), n);
        // The constant: 4 MiB for the line assembly, the header and the allocator's slack.
        const double limit = 2 * valuesBytes + 4.0 * 1024 * 1024;
        std::printf("ROW|5|peak memory of one %s DRR? read (limit 2 x %.1f MB values + 4 MiB)|%.1f MB|%.1f MB|%.3f|<= 1.00 of limit|%s\n",
                    mode, valuesBytes / 1e6, static_cast<double>(peak) / 1e6, static_cast<double>(peakBase) / 1e6,
                    static_cast<double>(peak) / limit, static_cast<double>(peak) <= limit ? "met" : "MISSED");
        std::fflush(stdout);
    }
#else
    InfoRow("5", "DRR? 1,000,000 values synchronous (>= 0.8) / asynchronous (>= 0.7)", "-", "-",
            "not built yet");
#endif
}

// ---- item 6: scale and idle memory ----

// Aggregate rate of op(connection) over `connections`, driven by `threads` callers that take
// the connections in turn (so several callers may meet on one connection when there are few).
double Throughput(size_t connections, int threads, double seconds, const std::function<bool(size_t)>& op) {
    std::atomic<bool> stop{false};
    std::atomic<long> total{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            long count = 0;
            for (size_t i = static_cast<size_t>(t); !stop.load(std::memory_order_relaxed); i += static_cast<size_t>(threads)) {
                if (!op(i % connections)) failures++;
                ++count;
            }
            total += count;
        });
    }
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& th : pool) th.join();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    Check(failures == 0, "command under load");
    return static_cast<double>(total) / s;
}

// Plain clients as the baseline of the scale figures: one blocking socket per connection, a
// mutex per connection where callers meet on it, the same "POS? 1" exchange.
struct RawPool {
    std::vector<std::unique_ptr<RawClient>> clients;
    std::vector<std::unique_ptr<std::mutex>> locks;
    RawPool(int port, int n) {
        for (int i = 0; i < n; ++i) {
            clients.push_back(std::make_unique<RawClient>(port));
            locks.push_back(std::make_unique<std::mutex>());
        }
    }
    bool Exchange(size_t i) {
        std::lock_guard<std::mutex> lock(*locks[i]);
        clients[i]->Send("POS? 1\n");
        return clients[i]->ReadAnswer().size() > 2;
    }
};

void Scale() {
    KelSim sim;
    QX_CloseConnection(Connect(sim.Port()));
    std::vector<int> ids;
    for (int i = 0; i < 64; ++i) ids.push_back(Connect(sim.Port()));
    for (int id : ids) QX_SetErrorCheck(id, 0);  // one exchange per command, as the baseline
    RawPool raw(sim.Port(), 64);
    const double seconds = g_Smoke ? 0.2 : 1.0;
    auto lib = [&](size_t n) {
        return Throughput(n, 8, seconds, [&](size_t i) { double x; return QX_qPOS(ids[i], "1", &x) != 0; });
    };
    auto base = [&](size_t n) { return Throughput(n, 8, seconds, [&](size_t i) { return raw.Exchange(i); }); };
    std::vector<double> l1, l8, l64, b1, b8, b64, lr, br;
    for (int round = 0; round < Rounds(7); ++round) {
        l1.push_back(lib(1));
        b1.push_back(base(1));
        l8.push_back(lib(8));
        b8.push_back(base(8));
        l64.push_back(lib(64));
        b64.push_back(base(64));
        lr.push_back(l64.back() / l8.back());
        br.push_back(b64.back() / b8.back());
    }
    for (int id : ids) QX_CloseConnection(id);
    InfoRow("6", "8 threads, 1 controller: QX_qPOS per second", Fmt("%.0f /s", Median(l1)), Fmt("%.0f /s", Median(b1)),
            "one link, serialised");
    InfoRow("6", "8 threads, 8 controllers: QX_qPOS per second", Fmt("%.0f /s", Median(l8)), Fmt("%.0f /s", Median(b8)), "");
    InfoRow("6", "8 threads, 64 controllers: QX_qPOS per second", Fmt("%.0f /s", Median(l64)), Fmt("%.0f /s", Median(b64)), "");
    Row("6", "64 controllers / 8 controllers (library; baseline column: plain clients)", Fmt("%.3f", Median(lr)),
        Fmt("%.3f", Median(br)), Median(lr), 0.9, true);
    std::vector<double> rel;
    for (size_t i = 0; i < lr.size(); ++i) rel.push_back(lr[i] / br[i]);
    Row("6", "64/8 scaling of the library relative to the plain clients' 64/8", Fmt("%.3f", Median(lr)),
        Fmt("%.3f", Median(br)), Median(rel), 0.9, true);
}

// Memory one idle connection keeps: heap in use (mallinfo2) and resident set, per connection,
// over 64 connections opened in a fresh simulator.
void IdleMemory() {
    KelSim sim;
    QX_CloseConnection(Connect(sim.Port()));  // first-use allocations out of the figure
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long before = ResidentBytes();
    const size_t heapBefore = mallinfo2().uordblks + mallinfo2().hblkhd;
    std::vector<int> ids;
    for (int i = 0; i < 64; ++i) ids.push_back(Connect(sim.Port()));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long after = ResidentBytes();
    const size_t heapAfter = mallinfo2().uordblks + mallinfo2().hblkhd;
    for (int id : ids) QX_CloseConnection(id);
    const double heap = static_cast<double>(heapAfter) - static_cast<double>(heapBefore);
    const double perConn = std::max(heap, static_cast<double>(after - before)) / 64 / 1024;
    std::printf("ROW|6|memory per idle connection (64 open; heap %.1f KiB, resident %.1f KiB)|%.1f KiB|-|-|<= 64 KiB|%s\n",
                heap / 64 / 1024, static_cast<double>(after - before) / 64 / 1024, perConn, perConn <= 64 ? "met" : "MISSED");
    std::fflush(stdout);
}

// ---- the simulator's own figures ----

void Simulator() {
    {
        KelSim sim, echo({"--echo"});
        RawClient a(sim.Port()), b(echo.Port());
        std::atomic<size_t> sink{0};
        auto s = [&] {
            a.Send("POS? 1\n");
            sink = a.ReadAnswer().size();
        };
        auto e = [&] {
            b.Send("POS? 1\n");
            sink = b.ReadAnswer().size();
        };
        NsPerOp(s, 200);
        NsPerOp(e, 200);
        Paired p = Interleave(s, e, Rounds(15), PerRound(2000));
        Row("sim", "kelsim POS? rate vs kelsim --echo", Fmt("%.0f /s", 1e9 / p.lib), Fmt("%.0f /s", 1e9 / p.base),
            1 / p.ratio, 0.8, true);
    }
    {
        const int n = g_Smoke ? 100000 : 1000000;
        KelSim sim({"--drr-length", std::to_string(n)});
        RawClient c(sim.Port());
        const std::string cmd = "DRR? 1 " + std::to_string(n) + " 1\n";
        c.Send(cmd);
        const size_t bytes = c.ReadAnswer().size();  // the simulator caches the text after this
        std::string src(bytes, 'x'), dst(bytes, 'y');
        std::vector<double> ts, tm;
        for (int i = 0; i < Rounds(7); ++i) {
            ts.push_back(NsPerOp([&] { c.Send(cmd); Check(c.ReadAnswer().size() == bytes, "DRR? size"); }, 1));
            tm.push_back(NsPerOp([&] { std::memcpy(dst.data(), src.data(), bytes); }, 1));
            src[static_cast<size_t>(i)] = dst[bytes - 1];
        }
        const double ms = static_cast<double>(bytes) / Median(ts) * 1e3, mm = static_cast<double>(bytes) / Median(tm) * 1e3;
        InfoRow("sim", Fmt("kelsim streams DRR? of %.0f values (MB/s) vs memcpy", n), Fmt("%.0f MB/s", ms),
                Fmt("%.0f MB/s", mm), Fmt("ratio %.3f", ms / mm));
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::set<std::string> only = {"rt", "mov", "moving", "serial", "parse", "drr", "scale", "mem", "sim"};
    bool rtFigure = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--smoke") {
            g_Smoke = true;
#ifdef QX_BENCH_HAVE_DRR
        } else if (a == "--drr-peak" && i + 3 < argc) {
            try {
                return DrrPeakChild(argv[i + 1], std::atoi(argv[i + 2]), std::atoi(argv[i + 3]));
            } catch (const std::exception& e) {
                std::fprintf(stderr, "qx_bench --drr-peak: %s\n", e.what());
                return 1;
            }
#endif
        } else if (a == "--rt-figure") {
            rtFigure = true;
        } else if (a == "--calls" && i + 2 < argc) {
            try {
                return CommandCalls(argv[i + 1], std::atoi(argv[i + 2]));
            } catch (const std::exception& e) {
                std::fprintf(stderr, "qx_bench --calls: %s\n", e.what());
                return 1;
            }
        } else if (a == "--only" && i + 1 < argc) {
            only.clear();
            std::stringstream s(argv[++i]);
            std::string item;
            while (std::getline(s, item, ',')) only.insert(item);
        } else {
            std::fprintf(stderr, "usage: qx_bench [--smoke] [--only rt,mov,moving,serial,parse,drr,scale,mem,sim] | --rt-figure | --calls ITEM N\n");
            return 2;
        }
    }
    try {
        if (rtFigure) {
            std::printf("%.1f\n", RoundTripLibraryOnly(Rounds(9), PerRound(2000)));
            return 0;
        }
        if (only.count("rt") || only.count("mov") || only.count("moving")) RoundTrips(only);
        if (only.count("serial")) SerialRoundTrip();
        if (only.count("parse")) Parsing();
        if (only.count("drr")) Recorder();
        if (only.count("scale")) Scale();
        if (only.count("mem")) IdleMemory();
        if (only.count("sim")) Simulator();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qx_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
