// Background connects (QX_TryConnectRS232) and their lifetime: a cancel while the attempt
// identifies a controller leaves nothing open, and the attempts' threads go when they end
// however the caller polls.
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>

#include "QX_KEL2_DLL.h"
#include "api/Registry.h"
#include "interfaces/InterfaceFactory.h"
#include "interfaces/RS232.h"
#include "support/PtyPeer.h"
#include "support/WaitFor.h"

using kelsim_test::PtyPeer;
using kelsim_test::WaitFor;

namespace {

constexpr int kCom = 11;   // QX_COM11 is the test's port

class BackgroundConnect : public ::testing::Test {
protected:
    void SetUp() override {
        QX_EnableBaudRateScan(FALSE);
        QX_SetConnectTimeout(-1);
    }
    void TearDown() override {
        unsetenv(("QX_COM" + std::to_string(kCom)).c_str());
        QX_EnableBaudRateScan(TRUE);
    }
    static void Port(const std::string& path) { setenv(("QX_COM" + std::to_string(kCom)).c_str(), path.c_str(), 1); }
    static int OpenControllers() { return CQxGKel2Collection::Instance().GetNrOpenControllers(); }
};

int Threads() {
    int n = 0;
    for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) n += t.is_directory();
    return n;
}

long long AddressSpaceKb() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmSize:", 0) == 0) return std::stoll(line.substr(7));
    return -1;
}

size_t DefaultStackBytes() {
    pthread_attr_t attr;
    size_t size = 8u << 20;
    if (pthread_getattr_default_np(&attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
    }
    return size;
}

} // namespace

// The controller answers its identification; its model asks for the error right after the
// controller was made, and that question stays unanswered. A cancel now ends the attempt
// without a controller, gives the port back and lets the next connect take it.
TEST_F(BackgroundConnect, CancelDuringTheIdentificationLeavesNoControllerOpen) {
    std::mutex m;
    bool identified = false;
    PtyPeer peer([&](const std::string& line) -> std::string {
        std::lock_guard<std::mutex> lk(m);
        if (line == "*IDN?") {
            identified = true;
            return "QX Simulation,K-201 Controller,7,1.0\n";
        }
        if (line == "ERR?" && !identified) return "0\n";
        return std::string();
    });
    Port(peer.Path());
    const int before = OpenControllers();
    const int attempt = QX_TryConnectRS232(kCom, 115200);
    ASSERT_GE(attempt, 0);
    auto waiting = [&] {
        std::lock_guard<std::mutex> lk(m);
        return identified && OpenControllers() == before + 1;
    };
    ASSERT_TRUE(WaitFor(waiting, 20000)) << "the controller is made and asks for its error";
    EXPECT_EQ(QX_GetControllerID(attempt), -1) << "no controller while the attempt runs";

    auto cancel = std::async(std::launch::async, [&] { return QX_CancelConnect(attempt); });
    ASSERT_EQ(cancel.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(cancel.get(), TRUE);
    EXPECT_EQ(OpenControllers(), before);
    EXPECT_FALSE(peer.SlaveOpenHere()) << "the port is still held";
    int error = 0;
    RS232Settings settings;
    settings.device = peer.Path();
    std::shared_ptr<CInterface> again = CInterfaceFactory::OpenNewRS232(settings, false, &error);
    EXPECT_NE(again, nullptr) << error;
    if (again) again->CloseInterface();
}

// Attempts on a port that does not exist end at once. The caller asks only for the
// controller ID; the threads of the ended attempts are joined all the same, so that their
// stacks do not pile up in the address space.
TEST_F(BackgroundConnect, EndedAttemptsGiveTheirThreadsBackWhateverTheCallerPolls) {
    Port("/nonexistent/qx-test-tty");
    const int threads = Threads();
    const long long before = AddressSpaceKb();
    constexpr int kAttempts = 16;
    for (int i = 0; i < kAttempts; ++i) {
        const int attempt = QX_TryConnectRS232(kCom, 9600);
        ASSERT_GE(attempt, 0);
        ASSERT_TRUE(WaitFor([&] { return Threads() <= threads; }, 20000)) << "attempt " << i << " still runs";
        EXPECT_EQ(QX_GetControllerID(attempt), -1);
    }
    const long long grownKb = AddressSpaceKb() - before;
    const long long stackKb = static_cast<long long>(DefaultStackBytes() / 1024);
    RecordProperty("address_space_growth_kb", std::to_string(grownKb));
    EXPECT_LT(grownKb, 4 * stackKb) << "address space grew by " << grownKb << " kB over " << kAttempts
                                    << " attempts, a thread stack is " << stackKb << " kB";
}
