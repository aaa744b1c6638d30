// Small measuring kit of the benchmarks: interleaved timing with medians, a plain blocking
// socket client (the baseline of every link figure), resident memory, and the row format that
// bench/run collects into its table.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qxbench {

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> v);

// Nanoseconds per call of f, over n calls.
template <class F>
double NsPerOp(F&& f, int n) {
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) f();
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / n;
}

// Library and baseline timed in alternating rounds (the first of each round alternates too),
// so that drift of the machine hits both alike.
struct Paired {
    double lib = 0;    // median ns per op of the library
    double base = 0;   // median ns per op of the baseline
    double ratio = 0;  // median over rounds of lib / base
};
Paired Interleave(const std::function<void()>& lib, const std::function<void()>& base, int rounds,
                  int perRound);

// One result row: "ROW|<item>|<what>|<library>|<baseline>|<ratio>|<target>|<verdict>".
// higherIsBetter: the ratio is a rate ratio (target is a minimum) instead of a time ratio.
void Row(const std::string& item, const std::string& what, const std::string& lib,
         const std::string& base, double ratio, double target, bool higherIsBetter);
void InfoRow(const std::string& item, const std::string& what, const std::string& lib,
             const std::string& base, const std::string& note);
std::string Fmt(const char* fmt, double v);

// Resident set of this process in bytes (/proc/self/statm).
long ResidentBytes();

// Blocking TCP client on loopback: what an application would write without the library.
class RawClient {
public:
    explicit RawClient(int port);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    void Send(std::string_view bytes);
    // One answer: lines up to the first whose line feed has no blank before it. The view
    // stays valid until the next call.
    std::string_view ReadAnswer();
    // Bytes received by ReadAnswer so far.
    size_t Received() const { return m_Total; }
    // Bounds every receive and send by the kernel's socket time-outs, as the library does.
    void SetTimeouts(int ms);

private:
    int m_Fd = -1;
    std::string m_Buf;
    size_t m_Begin = 0;   // start of unread data
    size_t m_End = 0;     // end of received data
    size_t m_Total = 0;
};

// Generated answers: a "POS?" answer of `axes` axes named 1..n (names: "1 2 ... n"), and an
// array text of about `bytes` bytes with `columns` columns, as the simulator sends them.
void PosAnswer(int axes, std::string& answer, std::string& names);
std::string ArrayText(size_t bytes, int columns);
// Baselines: std::from_chars over every "<key>=<value>" / every number after "# END_HEADER".
size_t FromCharsKeyValues(std::string_view text, double* out);
size_t FromCharsArray(std::string_view text, std::vector<double>& out);

// Unescapes a line of the simulator's "RECV?" listing (\\ and \xHH).
std::string UnescapeRecv(std::string_view line);

}  // namespace qxbench
