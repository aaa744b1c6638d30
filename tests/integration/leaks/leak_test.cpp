// Connect/close cycles against kelsim leave the process's open file descriptors and heap
// where they started. QX_LEAK_CYCLES sets the number of cycles (default 1000; 10000 for the
// long local run, see docs/robustness.md).
#include <gtest/gtest.h>

#include <dirent.h>
#include <malloc.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "QX_KEL2_DLL.h"
#include "support/KelSim.h"
#include "support/OpenFds.h"

using kelsim_test::KelSim;
using kelsim_test::OpenFds;

namespace {

long long HeapInUse() { return static_cast<long long>(mallinfo2().uordblks); }

int Cycles() {
    const char* s = std::getenv("QX_LEAK_CYCLES");
    int v = s ? std::atoi(s) : 0;
    return v > 0 ? v : 1000;
}

TEST(Leaks, ConnectCloseCyclesKeepFdsAndHeap) {
    KelSim sim({"--axes", "2"});
    auto cycle = [&] {
        int id = QX_ConnectTCPIP("127.0.0.1", sim.Port());
        if (id < 0) return false;
        double pos[2];
        bool ok = QX_qPOS(id, "1 2", pos);
        QX_CloseConnection(id);
        return ok;
    };
    // Warm up: first-use allocations (logger, registry, thread pools) are not leaks.
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(cycle());
    sim.Control("CLEAR *");
    const int fds = OpenFds();
    const long long heap = HeapInUse();
    const int cycles = Cycles();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    int done = 0;
    for (; done < cycles && std::chrono::steady_clock::now() < limit; ++done) {
        ASSERT_TRUE(cycle()) << "cycle " << done << ", error " << QX_GetError(-1);
        if (done % 500 == 499) sim.Control("CLEAR *");   // the simulator's record of received lines
    }
    EXPECT_EQ(done, cycles);
    EXPECT_EQ(OpenFds(), fds);
    // The registry keeps one empty slot per closed ID (IDs are never reused): 16 bytes each.
    // Anything beyond that and some allocator slack is a leak.
    const long long grown = HeapInUse() - heap;
    if (heap > 0) {
        EXPECT_LT(grown, 64 * 1024 + 16LL * cycles) << "heap grew by " << grown << " bytes";
    }
    RecordProperty("cycles", done);
    RecordProperty("heap_growth_bytes", std::to_string(grown));
}

}  // namespace
