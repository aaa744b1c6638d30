// Loading optional driver libraries through the real dlopen path, and the wake-up a
// communication thread sleeps on beside its port.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/DriverLibrary.h"
#include "platform/Thread.h"
#include "platform/WakeSignal.h"

using qx::platform::DriverLibrary;
using qx::platform::DriverLibraryDescription;
using qx::platform::WakeSignal;

namespace {

// Loads may run on several threads at once, so the recorded log lines are guarded by a mutex.
std::mutex g_logMutex;
std::vector<std::string> g_log;
void Record(const char* line) {
    std::lock_guard<std::mutex> lk(g_logMutex);
    g_log.push_back(line);
}
std::vector<std::string> TakeLog() {
    std::lock_guard<std::mutex> lk(g_logMutex);
    // std::exchange hands back the lines and leaves the log empty, so each check sees only the
    // lines since the last call.
    return std::exchange(g_log, {});
}

// The default file does not exist, so only the environment variable can name a loadable library.
// Each log text is a fixed string the tests match against.
DriverLibraryDescription Description(std::vector<const char*> functions, const char* env = "QX_TEST_DRIVER_LIB") {
    DriverLibraryDescription description;
    description.envVariable = env;
    description.defaultFile = "libqx-no-such-driver.so";
    description.functions = std::move(functions);
    description.log = Record;
    description.logLoad = "Load()";
    description.logAlreadyLoaded = "Load() already loaded";
    description.logCannotLoad = "Load() cannot load";
    description.logMissingPrefix = "Load() cannot find ";
    description.logIncomplete = "Load() not all functions";
    description.logLoaded = "Load() loaded";
    return description;
}

} // namespace

TEST(DriverLibrary, TheEnvironmentNamesTheFileAndEveryFunctionIsResolved) {
    TakeLog();
    // With the variable unset, the default file is tried and fails.
    unsetenv("QX_TEST_DRIVER_LIB");
    DriverLibrary library(Description({"qx_test_add", "qx_test_loads"}));
    EXPECT_FALSE(library.Load());   // the default file is not there
    // A library that is not loaded resolves no function.
    EXPECT_EQ(library.Function(0), nullptr);
    EXPECT_EQ(TakeLog(), (std::vector<std::string>{"Load()", "Load() cannot load"}));

    // Points the variable at the library that holds qx_test_add and qx_test_loads.
    setenv("QX_TEST_DRIVER_LIB", QX_TEST_DRIVER, 1);
    // Eight threads ask at once: the file is loaded once, every one sees the whole table.
    std::vector<std::thread> threads;
    std::atomic<int> loaded{0};
    // Load returns a bool, which adds 1 for each thread that succeeds.
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { loaded += library.Load(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(loaded, 8);
    EXPECT_EQ(library.FileName(), QX_TEST_DRIVER);
    // Get indexes the table in the order of the description's function list: 0 is qx_test_add and
    // 1 is qx_test_loads.
    auto add = library.Get<int (*)(int, int)>(0);
    auto loads = library.Get<int (*)()>(1);
    ASSERT_NE(add, nullptr);
    ASSERT_NE(loads, nullptr);
    EXPECT_EQ(add(2, 3), 5);
    // The driver's constructor counts its loads, so 1 shows the file was loaded once in this
    // process.
    EXPECT_EQ(loads(), 1);
    const std::vector<std::string> log = TakeLog();
    EXPECT_EQ(std::count(log.begin(), log.end(), "Load() loaded"), 1);
    // One thread logs the load and the other seven find it already loaded; the "Load()" lines are
    // not counted here.
    EXPECT_EQ(std::count(log.begin(), log.end(), "Load() already loaded"), 7);
    // Index 2 lies past the two-entry table and yields null.
    EXPECT_EQ(library.Get<int (*)()>(2), nullptr);   // past the table
    unsetenv("QX_TEST_DRIVER_LIB");
}

TEST(DriverLibrary, AMissingFunctionLeavesNoTableAtAll) {
    TakeLog();
    setenv("QX_TEST_DRIVER_LIB2", QX_TEST_DRIVER, 1);
    DriverLibrary library(Description({"qx_test_add", "qx_test_missing", "qx_test_loads"}, "QX_TEST_DRIVER_LIB2"));
    EXPECT_FALSE(library.Load());
    EXPECT_FALSE(library.IsLoaded());
    // Even the functions that do exist are not handed out once one is missing.
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(library.Function(i), nullptr) << i;
    // The log names the missing function after the prefix.
    EXPECT_EQ(TakeLog(), (std::vector<std::string>{"Load()", "Load() cannot find qx_test_missing",
                                                   "Load() not all functions"}));
    unsetenv("QX_TEST_DRIVER_LIB2");
}

TEST(DriverLibrary, OptionalFunctionsMayBeMissingAndComeOnlyWithACompleteTable) {
    setenv("QX_TEST_DRIVER_LIB3", QX_TEST_DRIVER, 1);
    DriverLibraryDescription description = Description({"qx_test_add"}, "QX_TEST_DRIVER_LIB3");
    description.optionalFunctions = {"qx_test_missing", "qx_test_loads"};
    DriverLibrary library(description);
    // Optional functions, like required ones, are null before the load.
    EXPECT_EQ(library.OptionalFunction(1), nullptr);   // nothing before the load
    ASSERT_TRUE(library.Load());
    // A missing optional function does not fail the load; its entry is simply null.
    EXPECT_EQ(library.OptionalFunction(0), nullptr);
    auto loads = library.GetOptional<int (*)()>(1);
    ASSERT_NE(loads, nullptr);
    // At least 1, because the driver may already be loaded in this process from the earlier test,
    // and its counter is not reset.
    EXPECT_GE(loads(), 1);
    EXPECT_EQ(library.OptionalFunction(2), nullptr);   // past the list

    description.functions = {"qx_test_add", "qx_test_missing"};
    DriverLibrary incomplete(description);
    EXPECT_FALSE(incomplete.Load());
    // With a required function missing, optional ones are not handed out either, even one the file
    // has.
    EXPECT_EQ(incomplete.OptionalFunction(1), nullptr);
    unsetenv("QX_TEST_DRIVER_LIB3");
}

namespace {
std::atomic<int> g_Interruptions{0};
// This runs as a signal handler, so it only bumps an atomic.
void CountInterruption(int) { g_Interruptions.fetch_add(1, std::memory_order_relaxed); }
} // namespace

TEST(WakeSignal, InputWakeUpAndTimeOutEachEndTheWaitAndSignalsDoNotCutItShort) {
    WakeSignal wake;
    ASSERT_TRUE(wake.IsValid());
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    using R = WakeSignal::Result;

    // The wake-up is kept until a wait takes it, so this wait returns at once despite its 60 s
    // bound.
    wake.Signal();   // given before the sleeper sleeps: not lost
    EXPECT_EQ(wake.WaitForInput(pipeFds[0], 60000), R::Woken);
    // The wait that took the wake-up cleared it, so the next short wait times out.
    EXPECT_EQ(wake.WaitForInput(pipeFds[0], 50), R::TimedOut);   // and cleared by the wake-up
    ASSERT_EQ(write(pipeFds[1], "x", 1), 1);
    EXPECT_EQ(wake.WaitForInput(pipeFds[0], 60000), R::Input);
    char c;
    // Draining the byte keeps the pipe from reporting input again.
    ASSERT_EQ(read(pipeFds[0], &c, 1), 1);

    // Signals without SA_RESTART interrupt poll(); the wait still ends at its deadline.
    struct sigaction action {}, old {};
    action.sa_handler = CountInterruption;
    // sa_flags stays zero, so SA_RESTART is off and each signal interrupts poll().
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);
    std::atomic<bool> done{false};
    const pthread_t waiter = pthread_self();
    std::thread signaller([&] {   // a signal every 10 ms for as long as the wait lasts (bounded)
        // Limited to 3000 rounds of 10 ms, about 30 s, in case the wait never ends.
        for (int i = 0; i < 3000 && !done; ++i) {
            pthread_kill(waiter, SIGUSR1);
            qx::platform::SleepMs(10);
        }
    });
    const int before = g_Interruptions.load();
    const long long start = qx::platform::TickMs();
    EXPECT_EQ(wake.WaitForInput(pipeFds[0], 300), R::TimedOut);
    // The wait ends at its 300 ms deadline, not before, despite the interruptions.
    EXPECT_GE(qx::platform::TickMs() - start, 300);
    const int during = g_Interruptions.load() - before;
    done = true;
    signaller.join();
    // At least one signal arrived during the wait, so the interrupted path was exercised.
    EXPECT_GT(during, 0) << "no signal met the wait";
    // Restores the previous handler for the tests that follow.
    sigaction(SIGUSR1, &old, nullptr);
    close(pipeFds[0]);
    close(pipeFds[1]);
}
