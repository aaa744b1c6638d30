// Programs with timers, profilers or language runtimes interrupt system calls with signals.
// Every wait of the library goes on for the time it has left after such an interruption:
// here every thread of the process gets a signal every 2 ms (handler with SA_RESTART, as
// such programs install them) while the library connects, waits for a late answer, reads
// a long answer and reads in the background.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "QX_KEL2_DLL.h"
#include "support/KelSimSuite.h"

namespace {

std::atomic<long> g_Signals{0};
void CountSignal(int) { g_Signals.fetch_add(1, std::memory_order_relaxed); }

// Signals every other thread of this process every 2 ms for as long as it lives.
class SignalStorm {
public:
    SignalStorm() {
        struct sigaction sa {};
        sa.sa_handler = CountSignal;
        sa.sa_flags = SA_RESTART;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGUSR1, &sa, &m_Old);
        m_Thread = std::thread([this] {
            const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
            // Bounded: at most 60 s of signals, whatever the test does.
            for (int round = 0; round < 30000 && !m_Stop; ++round) {
                if (DIR* tasks = opendir("/proc/self/task")) {
                    while (dirent* e = readdir(tasks)) {
                        const pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
                        if (tid > 0 && tid != self) syscall(SYS_tgkill, getpid(), tid, SIGUSR1);
                    }
                    closedir(tasks);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    ~SignalStorm() {
        m_Stop = true;
        m_Thread.join();
        sigaction(SIGUSR1, &m_Old, nullptr);
    }

private:
    std::atomic<bool> m_Stop{false};
    std::thread m_Thread;
    struct sigaction m_Old {};
};

class Signals : public kelsim_test::KelSimSuite {
protected:
    static void SetUpTestSuite() { StartSim({"--axes", "4"}); }
    void SetUp() override { sim->Control("FAULT * NONE"); }
    void TearDown() override { sim->Control("FAULT * NONE"); }
};

TEST_F(Signals, EveryWaitResumesAfterAnInterruption) {
    const int rows = 300000;
    sim->Control("DRRLEN " + std::to_string(rows));
    SignalStorm storm;
    const long before = g_Signals.load();

    // Connect to a controller that identifies itself late.
    sim->Control("FAULT * DELAY 150");
    const int id = QX_ConnectTCPIP("127.0.0.1", sim->Port());
    ASSERT_GE(id, 0) << "connect";
    QX_SetTimeout(id, 3000);

    // A late answer.
    sim->Control("FAULT * DELAY 300");
    double pos[4] = {-1, -1, -1, -1};
    EXPECT_TRUE(QX_qPOS(id, "1 2 3 4", pos)) << "slow query: " << QX_GetError(id);
    EXPECT_EQ(pos[3], 0.0);
    sim->Control("FAULT * NONE");

    // A long multi-line answer.
    std::vector<double> values(rows);
    EXPECT_TRUE(QX_qDRR_SYNC(id, 1, 1, rows, values.data())) << "long answer: " << QX_GetError(id);

    // A background read.
    const int table = 1;
    double* buffer = nullptr;
    char header[2048];
    ASSERT_TRUE(QX_qDRR(id, &table, 1, 1, rows, &buffer, header, sizeof header)) << QX_GetError(id);
    int index = 0;
    for (int i = 0; i < 2000 && (index = QX_GetAsyncBufferIndex(id)) < rows; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(index, rows) << "background read";
    EXPECT_EQ(QX_GetError(id), 0);
    if (index == rows) {
        EXPECT_EQ(buffer[rows - 1], values[rows - 1]);
    }

    // Long enough waits that the storm did reach them.
    EXPECT_GT(g_Signals.load() - before, 100);
    QX_CloseConnection(id);
}

}  // namespace
