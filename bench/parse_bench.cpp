// The answer parsers alone under Google Benchmark, each beside its std::from_chars baseline.
// Items per second are values per second.
#include <benchmark/benchmark.h>

#include <sstream>
#include <string>
#include <vector>

#include "BenchUtil.h"
#include "commands/QxKel2Functions.h"
#include "data/KELArray.h"

namespace {

// Holds one 128-axis answer, plus its names as a NUL-terminated char buffer for GetDoubleValues.
struct PosData {
    std::string answer, names;
    std::vector<char> axes;
    PosData() {
        qxbench::PosAnswer(128, answer, names);
        axes.assign(names.begin(), names.end());
        axes.push_back('\0');
    }
};

void BM_GetDoubleValues128(benchmark::State& state) {
    // Being static, the answer is generated once and outside the timed loop.
    static PosData d;
    double values[128];
    for (auto _ : state) {
        benchmark::DoNotOptimize(CQxKel2Functions::GetDoubleValues(d.answer, d.axes.data(), values, 128));
        // ClobberMemory makes the writes into values count as observable, so the parse cannot be
        // optimised away.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 128);
}
BENCHMARK(BM_GetDoubleValues128);

void BM_FromChars128(benchmark::State& state) {
    static PosData d;
    double values[128];
    for (auto _ : state) {
        benchmark::DoNotOptimize(qxbench::FromCharsKeyValues(d.answer, values));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 128);
}
BENCHMARK(BM_FromChars128);

const std::string& Array1MB() {
    // Generated on the first call only: about 1 MiB of text in 4 columns, shared by both array
    // benchmarks.
    static const std::string text = qxbench::ArrayText(1u << 20, 4);
    return text;
}

void BM_ArrayReader1MB(benchmark::State& state) {
    const std::string& text = Array1MB();
    size_t n = 0;
    for (auto _ : state) {
        // Building the stream and the array is kept off the clock, so only the extraction is
        // timed.
        state.PauseTiming();
        std::istringstream in(text);
        CKELArray array;
        state.ResumeTiming();
        in >> array;
        n = array.GetValues().size();
        benchmark::DoNotOptimize(n);
    }
    // Every iteration parses the same text, so the last n stands for all of them.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}
BENCHMARK(BM_ArrayReader1MB)->Unit(benchmark::kMillisecond);

void BM_FromCharsArray1MB(benchmark::State& state) {
    const std::string& text = Array1MB();
    // Each value, written fixed with six decimals and a separator, takes far more than four bytes,
    // so text.size() / 4 slots are enough.
    std::vector<double> values(text.size() / 4);
    size_t n = 0;
    for (auto _ : state) {
        n = qxbench::FromCharsArray(text, values);
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}
BENCHMARK(BM_FromCharsArray1MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
