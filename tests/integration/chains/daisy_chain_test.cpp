// Daisy chains against kelsim in chain mode, over TCP and over a real pseudo-terminal: the scan
// (register pass, fallback, list format, time-outs), devices as controllers of their own, the
// routing of answers, framing under concurrent use, the serial rate switch, and closing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "QX_KEL2_DLL.h"
#include "common/ErrorCodes.h"
#include "interfaces/FlatInterface.h"
#include "interfaces/Interface.h"
#include "interfaces/RS232.h"
#include "support/KelSim.h"
#include "support/OpenFds.h"
#include "support/TextLines.h"
#include "support/WaitFor.h"

using kelsim_test::KelSim;
using kelsim_test::NonEmptyLines;
using kelsim_test::WaitFor;

namespace {

constexpr int kCom = 9;   // QX_COM9 points at the simulator's pty

// The command lines kelsim received since the last call, without the connection numbers.
std::vector<std::string> Received(KelSim& sim) {
    std::vector<std::string> out;
    for (const std::string& l : NonEmptyLines(sim.Control("TAKE? *"))) out.push_back(l.substr(l.find(' ') + 1));
    return out;
}

std::vector<std::string> Matching(const std::vector<std::string>& lines, const std::string& pattern) {
    std::vector<std::string> out;
    const std::regex re(pattern);
    for (const std::string& l : lines)
        if (std::regex_match(l, re)) out.push_back(l);
    return out;
}

std::vector<std::string> Numbered(int first, int last, const std::string& command) {
    std::vector<std::string> out;
    for (int d = first; d <= last; ++d) out.push_back(std::to_string(d) + " 0 " + command);
    return out;
}

struct Opened {
    int chain = -1;
    int count = -1;
    std::string list;
};

class DaisyChain : public ::testing::Test {
protected:
    void SetUp() override {
        QX_SetDaisyChainScanMaxDeviceID(17);
        QX_EnableBaudRateScan(TRUE);
    }
    void TearDown() override {
        if (chain >= 0) QX_CloseDaisyChain(chain);
        unsetenv(("QX_COM" + std::to_string(kCom)).c_str());
        QX_SetDaisyChainScanMaxDeviceID(17);
        QX_EnableBaudRateScan(TRUE);
    }
    void Start(std::vector<std::string> extra) {
        extra.insert(extra.end(), {"--chain", "3", "--instant"});
        sim = std::make_unique<KelSim>(extra);
        // Each device identifies with a serial number of its own.
        for (int d = 1; d <= 3; ++d) {
            std::string idn = NonEmptyLines(sim->Control("IDN? DEV=" + std::to_string(d))).at(0);
            std::vector<std::string> f;
            std::stringstream in(idn);
            for (std::string x; std::getline(in, x, ',');) f.push_back(x);
            ASSERT_EQ(f.size(), 4u) << idn;
            idn = f[0] + "," + f[1] + ",CHAIN" + std::to_string(d) + "," + f[3];
            sim->Control("IDN DEV=" + std::to_string(d) + " " + idn);
            idns.push_back(idn);
        }
        if (!sim->PtyPath().empty()) setenv(("QX_COM" + std::to_string(kCom)).c_str(), sim->PtyPath().c_str(), 1);
        Received(*sim);
    }
    Opened OpenTcp(int listSize = 4096) {
        Opened o;
        std::vector<char> list(static_cast<size_t>(listSize), 'x');
        o.chain = QX_OpenTCPIPDaisyChain("127.0.0.1", sim->Port(), &o.count, list.data(), listSize);
        if (o.chain >= 0) o.list = list.data();
        return o;
    }
    Opened OpenSerial(int baud) {
        Opened o;
        char list[4096] = "";
        o.chain = QX_OpenRS232DaisyChain(kCom, baud, &o.count, list, sizeof list);
        o.list = list;
        return o;
    }
    std::string ExpectedList(const std::vector<std::string>& entries) {
        std::string out;
        for (size_t i = 0; i < entries.size(); ++i) out += entries[i] + (i + 1 < entries.size() ? " \n" : "\n");
        return out;
    }
    // Devices 1..3 as controllers; device d is moved to (d, -d).
    std::vector<int> ConnectAll() {
        std::vector<int> ids;
        for (int d = 1; d <= 3; ++d) {
            int id = QX_ConnectDaisyChainDevice(chain, d);
            EXPECT_GE(id, 0) << "device " << d;
            if (id < 0) continue;
            double target[2] = {static_cast<double>(d), -static_cast<double>(d)};
            EXPECT_TRUE(QX_MOV(id, "1 2", target)) << QX_GetError(id);
            ids.push_back(id);
        }
        return ids;
    }
    void ExpectOwnPositions(const std::vector<int>& ids) {
        for (size_t i = 0; i < ids.size(); ++i) {
            const double d = static_cast<double>(i + 1);
            double pos[2] = {0, 0};
            // A two-line answer: its second line has no prefix and still reaches its device.
            EXPECT_TRUE(WaitFor([&] { return QX_qPOS(ids[i], "1 2", pos) && pos[0] == d && pos[1] == -d; }, 10000))
                << "device " << d << ": " << pos[0] << " " << pos[1] << " error " << QX_GetError(ids[i]);
        }
    }
    // The scan of a chain that knows "REG?" and the controllers on it.
    void ScanAndUseChain(const Opened& o) {
        chain = o.chain;
        ASSERT_GE(o.chain, 0);
        EXPECT_EQ(o.count, 3);
        EXPECT_EQ(o.list, ExpectedList(idns));
        std::vector<std::string> got = Received(*sim);
        EXPECT_EQ(Matching(got, R"(\d+ 0 REG\?)"), Numbered(1, 4, "REG?"));
        EXPECT_EQ(Matching(got, R"(\d+ 0 \*IDN\?)"), Numbered(1, 3, "*IDN?"));

        std::vector<int> ids = ConnectAll();
        ASSERT_EQ(ids.size(), 3u);
        ExpectOwnPositions(ids);
        char description[256] = "";
        EXPECT_TRUE(QX_GetInterfaceDescription(ids[1], description, sizeof description));
        EXPECT_EQ(std::string(description).rfind("Daisy Chain device 2 on ", 0), 0u) << description;
    }

    std::unique_ptr<KelSim> sim;
    std::vector<std::string> idns;
    int chain = -1;
};

// ---------------------------------------------------------------- scanning and using a chain

TEST_F(DaisyChain, ChainWithRegisterOverTcp) {
    Start({});
    ScanAndUseChain(OpenTcp());
}

TEST_F(DaisyChain, ChainWithRegisterOverPty) {
    Start({"--pty"});
    ScanAndUseChain(OpenSerial(115200));
}

TEST_F(DaisyChain, FallbackScanListsSilentDeviceBetweenOthers) {
    Start({"--no-reg"});
    sim->Control("SILENT DEV=2 ON");
    EXPECT_EQ(QX_SetDaisyChainScanMaxDeviceID(4), 17);
    Opened o = OpenTcp();
    chain = o.chain;
    ASSERT_GE(o.chain, 0);
    EXPECT_EQ(o.count, 2);
    EXPECT_EQ(o.list, ExpectedList({idns[0], "<device 2 not connected>", idns[2], "<device 4 not connected>"}));
    EXPECT_EQ(Matching(Received(*sim), R"(\d+ 0 \*IDN\?)"), Numbered(1, 4, "*IDN?"));
}

TEST_F(DaisyChain, ScanMaximumTakesNegativesAsZeroAndReturnsThePrevious) {
    EXPECT_EQ(QX_SetDaisyChainScanMaxDeviceID(5), 17);
    EXPECT_EQ(QX_SetDaisyChainScanMaxDeviceID(-3), 5);
    EXPECT_EQ(QX_SetDaisyChainScanMaxDeviceID(17), 0);
}

TEST_F(DaisyChain, ListThatDoesNotFitFailsWithoutChain) {
    Start({});
    const int before = CInterfaceCollection::Instance().GetNrOpenDevices();
    Opened o = OpenTcp(20);
    EXPECT_EQ(o.chain, -5);
    EXPECT_EQ(CInterfaceCollection::Instance().GetNrOpenDevices(), before);
}

TEST_F(DaisyChain, TimeoutInIdentificationPassCreatesNoChain) {
    Start({});
    sim->Control("SILENT DEV=2 ON *IDN?");
    const int before = CInterfaceCollection::Instance().GetNrOpenDevices();
    const int fds = kelsim_test::OpenFds();
    Opened o = OpenTcp();
    EXPECT_EQ(o.chain, -7);
    EXPECT_EQ(CInterfaceCollection::Instance().GetNrOpenDevices(), before);
    EXPECT_EQ(kelsim_test::OpenFds(), fds) << kelsim_test::OpenFdList();
    // The link is gone on the simulator's side too.
    EXPECT_TRUE(WaitFor([&] { return sim->Control("CONNS?").find("open") == std::string::npos; }, 5000))
        << sim->Control("CONNS?");
    // The failed open used no chain ID: the next chain is usable and the one before stays unknown.
    sim->Control("SILENT DEV=2 OFF");
    Opened good = OpenTcp();
    chain = good.chain;
    ASSERT_GE(good.chain, 0);
    EXPECT_EQ(QX_ConnectDaisyChainDevice(good.chain + 1, 1), -1);
}

// ---------------------------------------------------------------- the wire

TEST_F(DaisyChain, SingleCharacterGoesOutBehindThePrefix) {
    Start({});
    Opened o = OpenTcp();
    chain = o.chain;
    ASSERT_GE(o.chain, 0);
    int id = QX_ConnectDaisyChainDevice(chain, 3);
    ASSERT_GE(id, 0);
    Received(*sim);
    int ready = 0;
    ASSERT_TRUE(QX_IsControllerReady(id, &ready)) << QX_GetError(id);
    EXPECT_NE(ready, 0);
    std::vector<std::string> got = Received(*sim);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), "3 0 \\x07");
}

TEST_F(DaisyChain, TwoThreadsOnTwoDevicesNeverInterleave) {
    Start({});
    Opened o = OpenTcp();
    chain = o.chain;
    ASSERT_GE(o.chain, 0);
    std::vector<int> ids = ConnectAll();
    ASSERT_EQ(ids.size(), 3u);
    ExpectOwnPositions(ids);
    Received(*sim);
    int wrong[2] = {0, 0};
    auto work = [&](int slot) {
        const double d = slot + 1;
        for (int i = 0; i < 60; ++i) {
            double pos[2] = {0, 0};
            if (!QX_qPOS(ids[slot], "1 2", pos) || pos[0] != d || pos[1] != -d) ++wrong[slot];
        }
    };
    std::thread a(work, 0), b(work, 1);
    a.join();
    b.join();
    EXPECT_EQ(wrong[0], 0);
    EXPECT_EQ(wrong[1], 0);
    // Every line on the wire is one whole command of one device.
    std::vector<std::string> got = Received(*sim);
    EXPECT_GE(got.size(), 120u);
    for (const std::string& l : got) EXPECT_TRUE(std::regex_match(l, std::regex(R"([12] 0 (POS\? 1 2|ERR\?))"))) << l;
}

// ---------------------------------------------------------------- serial rate switch

TEST_F(DaisyChain, SerialChainAtWrongRateIsFoundSwitchedAndRescanned) {
    Start({"--pty", "--pty-only-baud", "19200", "--pty-follows-baud"});
    QX_SetDaisyChainScanMaxDeviceID(2);
    sim->Control("LINERATES?");
    Opened o = OpenSerial(115200);
    chain = o.chain;
    ASSERT_GE(o.chain, 0);
    EXPECT_EQ(o.count, 3);
    EXPECT_EQ(o.list, ExpectedList(idns));
    std::vector<std::string> rates = NonEmptyLines(sim->Control("LINERATES?"));
    ASSERT_FALSE(rates.empty());
    EXPECT_NE(std::find(rates.begin(), rates.end(), "19200"), rates.end());
    EXPECT_EQ(rates.back(), "115200");
    std::vector<std::string> got = Received(*sim);
    EXPECT_FALSE(Matching(got, R"(255 0 (IFC RSBAUD|BDR) 115200)").empty());
    int id = QX_ConnectDaisyChainDevice(chain, 2);
    ASSERT_GE(id, 0);
    double pos[2] = {0, 0};
    EXPECT_TRUE(QX_qPOS(id, "1 2", pos)) << QX_GetError(id);
}

TEST_F(DaisyChain, SerialChainWithoutScanFailsAtWrongRate) {
    Start({"--pty", "--pty-only-baud", "19200", "--pty-follows-baud"});
    QX_SetDaisyChainScanMaxDeviceID(2);
    QX_EnableBaudRateScan(FALSE);
    Opened o = OpenSerial(115200);
    EXPECT_EQ(o.chain, -1);
    // The port is free again.
    o = OpenSerial(19200);
    chain = o.chain;
    EXPECT_GE(o.chain, 0);
    EXPECT_EQ(o.count, 3);
}

// ---------------------------------------------------------------- closing

TEST_F(DaisyChain, ClosingTheChainClosesItsControllersForGood) {
    Start({});
    Opened o = OpenTcp();
    ASSERT_GE(o.chain, 0);
    chain = o.chain;
    std::vector<int> ids = ConnectAll();
    ASSERT_EQ(ids.size(), 3u);
    QX_CloseConnection(ids[0]);   // one closed on its own first
    QX_CloseDaisyChain(chain);
    chain = -1;
    auto expectClosed = [](int id) {
        EXPECT_FALSE(QX_IsConnected(id)) << id;
        double pos[2] = {0, 0};
        EXPECT_FALSE(QX_qPOS(id, "1 2", pos)) << id;
        EXPECT_EQ(QX_GetError(id), -9) << id;   // no such ID
        char text[64] = "";
        EXPECT_FALSE(QX_KelCommandset(id, "POS?")) << id;
        EXPECT_FALSE(QX_GetInterfaceDescription(id, text, sizeof text)) << id;
        EXPECT_FALSE(QX_IsAvailable(id)) << id;
    };
    for (int id : ids) expectClosed(id);
    EXPECT_EQ(QX_ConnectDaisyChainDevice(o.chain, 1), -1);
    QX_CloseDaisyChain(o.chain);   // a second close does nothing
    // IDs are not handed out again.
    Opened again = OpenTcp();
    chain = again.chain;
    ASSERT_GE(again.chain, 0);
    EXPECT_GT(again.chain, o.chain);
    int id = QX_ConnectDaisyChainDevice(chain, 1);
    EXPECT_GT(id, ids.back());
    for (int old : ids) expectClosed(old);   // the new chain's controllers take none of them over
}

// The chain closes while its devices work: two callers command devices 1 and 3 without pause
// (the chain's commands take turns), and a third thread closes device 2's controller at the
// same moment (its close waits for the chain's locks). In every other round device 3 never
// answers its position, so that the close meets one caller inside its wait and the other
// queued behind it. Nothing crashes or is touched after it went (ASan), both callers end at
// once with a failure rather than at their time-out, and every ID of the chain is closed
// afterwards. Several rounds, so that the close
// meets the commands at different points.
TEST_F(DaisyChain, ClosingTheChainWhileItsDevicesRunCommandsIsSafe) {
    Start({});
    constexpr int kTimeoutMs = 60000;
    for (int round = 0; round < 6; ++round) {
        const bool silent = round % 2 == 0;
        sim->Control("SILENT DEV=3 OFF");
        Opened o = OpenTcp();
        ASSERT_GE(o.chain, 0) << "round " << round;
        chain = o.chain;
        std::vector<int> ids = ConnectAll();
        ASSERT_EQ(ids.size(), 3u);
        if (silent) sim->Control("SILENT DEV=3 ON POS?");
        for (int id : ids) QX_SetTimeout(id, kTimeoutMs);
        Received(*sim);

        std::atomic<int> calls{0};
        auto hammer = [&](int id) {
            double pos[2];
            for (int i = 0; i < 1000000 && QX_qPOS(id, "1 2", pos); ++i) ++calls;
            return QX_GetError(id);
        };
        auto first = std::async(std::launch::async, hammer, ids[0]);
        auto third = std::async(std::launch::async, hammer, ids[2]);
        bool asked = false;
        ASSERT_TRUE(WaitFor([&] {
            for (const std::string& l : Received(*sim)) asked = asked || l == "3 0 POS? 1 2";
            return silent ? asked : calls > 10;
        }, 20000)) << "round " << round;
        std::thread closer([&] { QX_CloseConnection(ids[1]); });
        QX_CloseDaisyChain(chain);
        chain = -1;
        closer.join();

        for (auto* caller : {&first, &third}) {
            ASSERT_EQ(caller->wait_for(std::chrono::milliseconds(kTimeoutMs / 2)), std::future_status::ready)
                << "round " << round << ": a command held on after the close";
            // The link's failure, or -9 when the ID had closed before the caller asked.
            const int code = caller->get();
            EXPECT_NE(code, 0) << "round " << round;
            EXPECT_NE(code, -7) << "round " << round;
        }
        for (int id : ids) {
            double pos[2] = {0, 0};
            EXPECT_FALSE(QX_IsConnected(id)) << id;
            EXPECT_FALSE(QX_qPOS(id, "1 2", pos)) << id;
            EXPECT_EQ(QX_GetError(id), -9) << id;
        }
    }
    sim->Control("SILENT DEV=3 OFF");
}

// ---------------------------------------------------------------- devices by interface ID

// A link opened by its own connect function becomes a chain link with its first device: each
// device ID gets its own device's answers, also while another device waits in vain.
// A device's connection closed by another thread while its call waits for an answer that
// never comes (time-out 0: no limit) ends that call at once; the chain goes on.
TEST_F(DaisyChain, ClosingADeviceEndsItsWaitingCall) {
    Start({"--pty"});
    Opened o = OpenSerial(115200);
    chain = o.chain;
    ASSERT_GE(chain, 0);
    std::vector<int> ids = ConnectAll();
    ASSERT_EQ(ids.size(), 3u);
    sim->Control("SILENT DEV=3 ON POS?");
    QX_SetTimeout(ids[2], 0);
    Received(*sim);
    auto waiting = std::async(std::launch::async, [&] {
        double pos[2];
        return QX_qPOS(ids[2], "1 2", pos);
    });
    bool asked = false;
    ASSERT_TRUE(WaitFor([&] {
        for (const std::string& l : Received(*sim)) asked = asked || l == "3 0 POS? 1 2";
        return asked;
    }, 20000));
    QX_CloseConnection(ids[2]);
    const bool ended = waiting.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the waiting call went on";
    if (!ended) sim->Stop();   // the line hangs up: ends the call, so that the test ends
    EXPECT_FALSE(waiting.get());
    EXPECT_FALSE(QX_IsConnected(ids[2]));
    if (!ended) return;
    sim->Control("SILENT DEV=3 OFF");
    ids.pop_back();
    ExpectOwnPositions(ids);
}

// QX_CancelPendingCalls on a device's ID ends that device's call waiting for an answer that
// never comes (time-out 0: no limit) with -1115, over a polled link (TCP) and a threaded one
// (pty); the chain's other devices and the cancelled device itself serve the next calls.
TEST_F(DaisyChain, CancellingADeviceEndsItsWaitingCallOnly) {
    for (const bool pty : {false, true}) {
        SCOPED_TRACE(pty ? "pty" : "tcp");
        idns.clear();
        Start(pty ? std::vector<std::string>{"--pty"} : std::vector<std::string>{});
        Opened o = pty ? OpenSerial(115200) : OpenTcp();
        chain = o.chain;
        ASSERT_GE(chain, 0);
        std::vector<int> ids = ConnectAll();
        ASSERT_EQ(ids.size(), 3u);
        sim->Control("SILENT DEV=3 ON POS?");
        QX_SetTimeout(ids[2], 0);
        Received(*sim);
        auto waiting = std::async(std::launch::async, [&] {
            double pos[2];
            const BOOL ok = QX_qPOS(ids[2], "1 2", pos);
            return std::make_pair(ok, QX_GetError(ids[2]));
        });
        bool asked = false;
        ASSERT_TRUE(WaitFor([&] {
            for (const std::string& l : Received(*sim)) asked = asked || l == "3 0 POS? 1 2";
            return asked;
        }, 20000));
        // Repeated: a cancel that comes before the call waits does not reach it (bounded).
        bool ended = false;
        for (int i = 0; i < 250 && !ended; ++i) {
            EXPECT_TRUE(QX_CancelPendingCalls(ids[2]));
            ended = waiting.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready;
        }
        EXPECT_TRUE(ended) << "the waiting call went on";
        if (!ended) {
            QX_CloseDaisyChain(chain);   // ends the call, so that the test ends
            chain = -1;
            waiting.wait();
            return;
        }
        const auto [ok, code] = waiting.get();
        EXPECT_FALSE(ok);
        EXPECT_EQ(code, -1115);
        EXPECT_TRUE(QX_IsConnected(ids[2]));
        sim->Control("SILENT DEV=3 OFF");
        ExpectOwnPositions(ids);
        for (int id : ids) EXPECT_EQ(QX_GetError(id), 0) << id;
        QX_CloseDaisyChain(chain);
        chain = -1;
    }
}

TEST_F(DaisyChain, FlatDevicesOnALinkIdGetTheirOwnAnswers) {
    Start({});
    int error = 0;
    const int link = connect_tcp_ip("127.0.0.1", sim->Port(), &error);
    ASSERT_GE(link, 0) << error;
    const int first = IFconnectDaisyChainDevice(link, 1, &error);
    ASSERT_GE(first, 0) << error;
    EXPECT_EQ(error, 0);
    const int third = IFconnectDaisyChainDevice(link, 3, &error);
    ASSERT_GE(third, 0) << error;
    EXPECT_NE(third, first);
    EXPECT_NE(third, link);

    char answer[256] = "";
    EXPECT_EQ(readDevice(third, "*IDN?", answer, sizeof answer), 0);
    EXPECT_EQ(answer, idns[2] + "\n");
    EXPECT_EQ(readDevice(first, "*IDN?", answer, sizeof answer), 0);
    EXPECT_EQ(answer, idns[0] + "\n");
    EXPECT_EQ(Matching(Received(*sim), R"(\d+ 0 \*IDN\?)"),
              (std::vector<std::string>{"3 0 *IDN?", "1 0 *IDN?"}));
    EXPECT_EQ(IFgetDescription(third, answer, sizeof answer), 0);
    EXPECT_EQ(std::string(answer).rfind("Daisy Chain device 3 on ", 0), 0u) << answer;

    // Nobody is device 5: its read ends at its time-out and the others go on.
    const int absent = IFconnectDaisyChainDevice(link, 5, &error);
    ASSERT_GE(absent, 0) << error;
    EXPECT_EQ(IFsetTimeout(absent, 300), 0);
    EXPECT_EQ(readDevice(absent, "ERR?", answer, sizeof answer), qx::COM_TIMEOUT);
    EXPECT_EQ(readDevice(third, "ERR?", answer, sizeof answer), 0);
    EXPECT_STREQ(answer, "0\n");

    // An unknown link, a device taken for a link, and numbers that name no single device (0 is
    // the host, 255 all).
    const struct {
        int link, device, error;
    } failures[] = {{1 << 20, 1, qx::NOT_CONNECTED_ERROR}, {-1, 1, qx::NOT_CONNECTED_ERROR},
                    {third, 1, qx::COM_NOT_IMPLEMENTED},   {link, 0, qx::QX_INVALID_ARGUMENT},
                    {link, 255, qx::QX_INVALID_ARGUMENT},  {link, -3, qx::QX_INVALID_ARGUMENT}};
    for (const auto& f : failures) {
        error = 0;
        EXPECT_EQ(IFconnectDaisyChainDevice(f.link, f.device, &error), -1) << f.link << " " << f.device;
        EXPECT_EQ(error, f.error) << f.link << " " << f.device;
    }
    EXPECT_EQ(readDevice(first, "ERR?", answer, sizeof answer), 0);
    EXPECT_STREQ(answer, "0\n");

    // The link's end is its devices' end.
    CInterfaceCollection::Instance().Delete(link);
    for (int id : {first, third, absent}) {
        EXPECT_LT(readDevice(id, "ERR?", answer, sizeof answer), 0) << id;
        CInterfaceCollection::Instance().Delete(id);
    }
    EXPECT_EQ(IFconnectDaisyChainDevice(link, 1, &error), -1);
    EXPECT_EQ(error, qx::NOT_CONNECTED_ERROR);
}

// No USB device of that description on this machine: the open fails and leaves no count.
TEST_F(DaisyChain, UsbChainOfAnUnknownDeviceFailsWithoutACount) {
    int count = 7;
    char list[16] = "x";
    EXPECT_EQ(QX_OpenUSBDaisyChain("any", &count, list, sizeof list), -1);
    EXPECT_EQ(count, 0);
}

} // namespace
