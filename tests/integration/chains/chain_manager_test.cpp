// The caller's side of chains as the stage configuration uses it: CnDaisyChainManager loads the
// shipped library by file name (the real dlopen path) and opens chains against kelsim in chain
// mode through that library's own registry.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "commands/client/DaisyChainManager.h"
#include "integration/tcp/LoopbackServer.h"
#include "support/KelSim.h"
#include "support/TextLines.h"
#include "support/WaitFor.h"

using kelsim_test::KelSim;
using kelsim_test::NonEmptyLines;
using kelsim_test::WaitFor;
using QX::KelCommands::CnDaisyChain;
using QX::KelCommands::CnDaisyChainManager;

namespace {

// How many lines of kelsim's input since the last call were this command, for any device.
int CountReceived(KelSim& sim, const std::string& command) {
    int n = 0;
    for (const std::string& l : NonEmptyLines(sim.Control("TAKE? *")))
        if (l.size() >= command.size() && l.compare(l.size() - command.size(), command.size(), command) == 0) ++n;
    return n;
}

std::map<int, std::string> Identifications(KelSim& sim, int devices) {
    std::map<int, std::string> out;
    for (int d = 1; d <= devices; ++d)
        out[d] = NonEmptyLines(sim.Control("IDN? DEV=" + std::to_string(d))).at(0);
    return out;
}

bool LinkOpen(KelSim& sim) { return sim.Control("CONNS?").find("open") != std::string::npos; }

} // namespace

TEST(DaisyChainManager, OpensEachLinkOnceThroughTheLoadedLibraryAndClosesIt) {
    KelSim sim({"--chain", "3", "--instant"});
    CnDaisyChainManager manager(QX_LIBRARY_FILE);
    ASSERT_TRUE(manager.IsLoaded());
    EXPECT_EQ(manager.SetMaxNrDeviceIdForScan(17), 17);   // the loaded library's own setting

    sim.Control("TAKE? *");
    std::shared_ptr<CnDaisyChain> chain = manager.GetTCPIPDaisyChain("127.0.0.1", sim.Port());
    ASSERT_TRUE(chain);
    EXPECT_GE(chain->GetChainID(), 0);
    EXPECT_EQ(chain->GetNumberOfDevices(), 3);
    EXPECT_EQ(chain->GetDevices(), Identifications(sim, 3));
    EXPECT_EQ(chain->GetDeviceList().back(), '\n');
    EXPECT_EQ(chain->GetDescription(), "TCP/IP 127.0.0.1:" + std::to_string(sim.Port()));
    EXPECT_EQ(chain->Library().get() != nullptr, true);
    EXPECT_EQ(CountReceived(sim, "0 *IDN?"), 3);

    // The same link again: the open chain, nothing on the wire.
    EXPECT_EQ(manager.GetTCPIPDaisyChain("127.0.0.1", sim.Port()), chain);
    EXPECT_EQ(CountReceived(sim, "0 REG?"), 0);

    EXPECT_TRUE(manager.CloseDaisyChain(chain));
    EXPECT_FALSE(manager.CloseDaisyChain(chain));   // no longer open through it
    EXPECT_TRUE(WaitFor([&] { return !LinkOpen(sim); }, 5000)) << sim.Control("CONNS?");

    // Closed, the link is opened and scanned anew, as a chain of its own.
    std::shared_ptr<CnDaisyChain> again = manager.GetTCPIPDaisyChain("127.0.0.1", sim.Port());
    ASSERT_TRUE(again);
    EXPECT_NE(again, chain);
    EXPECT_GT(again->GetChainID(), chain->GetChainID());
    EXPECT_EQ(CountReceived(sim, "0 *IDN?"), 3);
    EXPECT_TRUE(manager.CloseDaisyChain(again));
}

TEST(DaisyChainManager, DevicesThatDidNotAnswerAreLeftOutOfTheMap) {
    KelSim sim({"--chain", "3", "--instant", "--no-reg"});
    sim.Control("SILENT DEV=2 ON");
    CnDaisyChainManager manager(QX_LIBRARY_FILE);
    ASSERT_TRUE(manager.IsLoaded());
    const int previous = manager.SetMaxNrDeviceIdForScan(4);
    std::shared_ptr<CnDaisyChain> chain = manager.GetTCPIPDaisyChain("127.0.0.1", sim.Port());
    manager.SetMaxNrDeviceIdForScan(previous);
    ASSERT_TRUE(chain);
    EXPECT_EQ(chain->GetNumberOfDevices(), 2);
    std::map<int, std::string> expected = Identifications(sim, 3);
    expected.erase(2);
    EXPECT_EQ(chain->GetDevices(), expected);
    EXPECT_NE(chain->GetDeviceList().find("<device 4 not connected>"), std::string::npos);
    EXPECT_TRUE(manager.CloseDaisyChain(chain));
}

TEST(DaisyChainManager, FailuresGiveNoChain) {
    // A link that cannot be opened, a chain that times out in its scan, a library that is not
    // there and one without the chain functions: no chain, nothing kept.
    KelSim sim({"--chain", "3", "--instant"});
    CnDaisyChainManager manager(QX_LIBRARY_FILE);
    ASSERT_TRUE(manager.IsLoaded());
    EXPECT_FALSE(manager.GetTCPIPDaisyChain("127.0.0.1", LoopbackServer::FreePort()));
    sim.Control("SILENT DEV=2 ON *IDN?");
    EXPECT_FALSE(manager.GetTCPIPDaisyChain("127.0.0.1", sim.Port()));
    sim.Control("SILENT DEV=2 OFF");
    std::shared_ptr<CnDaisyChain> chain = manager.GetTCPIPDaisyChain("127.0.0.1", sim.Port());
    ASSERT_TRUE(chain);   // the failed attempt left nothing behind that answers in its place
    EXPECT_TRUE(manager.CloseDaisyChain(chain));

    for (const char* file : {"/nonexistent/libqx_kel2.so", QX_TEST_DRIVER}) {
        CnDaisyChainManager other(file);
        EXPECT_FALSE(other.GetTCPIPDaisyChain("127.0.0.1", sim.Port())) << file;
        EXPECT_FALSE(other.GetRS232DaisyChain(1, 115200)) << file;
        EXPECT_FALSE(other.GetUSBDaisyChain("any")) << file;
        EXPECT_EQ(other.SetMaxNrDeviceIdForScan(3), -1) << file;
        EXPECT_FALSE(other.CloseDaisyChain(chain)) << file;
    }
}
