// Routing on a chain against a scripted peer that sends what kelsim never would: an answer
// cut off after a line that announced more, stray lines without prefix, lines of devices
// that are not open, a late answer held back until the test lets it go. The link is a real
// TCP link on loopback and the devices are the library's chain devices.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QX_KEL2_DLL.h"
#include "common/ErrorCodes.h"
#include "integration/models/ScriptedPeer.h"
#include "interfaces/InterfaceFactory.h"
#include "support/WaitFor.h"

using kelsim_test::WaitFor;

namespace {

constexpr int kNoise = 1000;   // lines that no device may keep

using Exchange = std::pair<int, std::string>;   // a read's code and line

std::string Repeated(const std::string& line, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += line;
    return out;
}

// Two devices of a chain on a scripted peer. Device 2's "LONG?" answer stops after its first
// line, which announces more; "ERR?" of device 2 comes behind a stray line without prefix;
// device 1's "NOISE?" answer comes behind lines nobody may keep.
std::string ChainScript(const std::string& request) {
    if (request == "ERR?") return "0\n";   // the link's own clearing
    if (request == "2 0 LONG?") return "0 2 first \n";
    if (request == "1 0 POS?") return "0 1 1=1.5\n";
    if (request == "2 0 ERR?") return "late rest\n0 2 0\n";
    if (request == "1 0 NOISE?")
        return Repeated("stray line\n", kNoise) + Repeated("0 9 a device that is not open\n", kNoise) +
               "0 1 quiet\n";
    if (request == "3 0 ERR?") return "0 3 0\n";
    // Device 2's answer is held back; it comes with device 1's, line for line interleaved.
    if (request == "2 0 TWO?") return std::string();
    if (request == "1 0 ONE?") return "0 1 one=1 \n0 2 two=1 \n0 1 one=2 \n0 2 two=2\n0 1 one=3\n";
    return std::string();
}

class ChainRouting : public ::testing::Test {
protected:
    void SetUp() override {
        int error = 0;
        link = CInterfaceFactory::OpenNewTCPIP("127.0.0.1", peer.Port(), 5000, &error);
        ASSERT_NE(link, nullptr) << error;
        one = Device(1);
        two = Device(2);
        ASSERT_NE(one, nullptr);
        ASSERT_NE(two, nullptr);
        two->SetLongWait(300);   // the rest of its cut-off answer is waited for this long
    }
    void TearDown() override {
        if (link) link->CloseInterface();
    }
    std::shared_ptr<CInterface> Device(int number, int* error = nullptr) {
        int e = 0;
        std::shared_ptr<CInterface> d = CInterfaceFactory::OpenNewDaisyChainDevice(link, number, &e);
        if (error) *error = e;
        if (d) d->TrimEndOfMsg(true);
        return d;
    }
    // The code and the answer line of one exchange.
    static Exchange Ask(CInterface& device, const char* command) {
        char line[IF_MAX_NUMBER_OF_BYTES] = "";
        const int rc = device.SendStringReadLine(command, line, sizeof line);
        return {rc, line};
    }

    ScriptedPeer peer{ChainScript};
    std::shared_ptr<CInterface> link, one, two;
};

} // namespace

// Device 2 is switched off in the middle of a multi-line answer. Whether or not its caller
// waits for the rest, device 1's next answer (prefixed) is device 1's, and a line without
// prefix that comes later belongs to nobody: device 2's next answer is its own.
TEST_F(ChainRouting, CutOffAnswerEndsAtTheNextPrefixedLineAndAtItsDeadline) {
    for (const bool waitForRest : {true, false}) {
        SCOPED_TRACE(waitForRest ? "device 2 waits for the rest" : "nobody waits for the rest");
        EXPECT_EQ(Ask(*two, "LONG?"), Exchange(qx::COM_MULTILINE_RESPONSE, "first "));
        if (waitForRest) {
            char rest[IF_MAX_NUMBER_OF_BYTES];
            EXPECT_EQ(two->readLine(rest, sizeof rest), qx::COM_TIMEOUT);
        }
        EXPECT_EQ(Ask(*one, "POS?"), Exchange(0, "1=1.5"));
        EXPECT_EQ(Ask(*two, "ERR?"), Exchange(0, "0"));
    }
}

// Lines without prefix outside an answer and lines of devices that are not open are dropped:
// the link keeps none of them, however many come.
TEST_F(ChainRouting, LinesOfNoOpenDeviceAreDropped) {
    EXPECT_EQ(Ask(*one, "NOISE?"), Exchange(0, "quiet"));
    EXPECT_EQ(link->getNrMessagesInFIFO(false), 0);
    EXPECT_EQ(two->getNrMessagesInFIFO(false), 0);
    EXPECT_EQ(Ask(*one, "POS?"), Exchange(0, "1=1.5"));
}

// The multi-line answers of two devices come interleaved on the link while both devices wait
// (device 2 in a thread of its own): each device reads its own answer, whole and in order,
// and nothing of the other's.
TEST_F(ChainRouting, InterleavedAnswersOfTwoWaitingDevicesEachReachTheirDevice) {
    auto readAnswer = [](CInterface& device) {
        std::vector<Exchange> lines;
        char line[IF_MAX_NUMBER_OF_BYTES];
        for (int rc = qx::COM_MULTILINE_RESPONSE; rc == qx::COM_MULTILINE_RESPONSE && lines.size() < 10;) {
            rc = device.readLine(line, sizeof line);
            lines.emplace_back(rc, rc == 0 || rc == qx::COM_MULTILINE_RESPONSE ? line : "");
        }
        return lines;
    };
    two->SetLongWait(10000);
    ASSERT_TRUE(two->SendString("TWO?"));
    auto second = std::async(std::launch::async, [&] { return readAnswer(*two); });
    ASSERT_TRUE(WaitFor([&] {
        for (const std::string& l : peer.Received())
            if (l == "2 0 TWO?") return true;
        return false;
    }, 10000));
    ASSERT_TRUE(one->SendString("ONE?"));
    EXPECT_EQ(readAnswer(*one), (std::vector<Exchange>{{qx::COM_MULTILINE_RESPONSE, "one=1 "},
                                                       {qx::COM_MULTILINE_RESPONSE, "one=2 "},
                                                       {0, "one=3"}}));
    ASSERT_EQ(second.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(second.get(), (std::vector<Exchange>{{qx::COM_MULTILINE_RESPONSE, "two=1 "}, {0, "two=2"}}));
    EXPECT_EQ(Ask(*one, "POS?"), Exchange(0, "1=1.5"));
}

// A device number has one device: a second open is refused and the first keeps its answers;
// once the first is closed the number opens again, and what came for it meanwhile is gone.
TEST_F(ChainRouting, ADeviceNumberOpensOnceAtATime) {
    int error = 0;
    EXPECT_EQ(Device(2, &error), nullptr);
    EXPECT_EQ(error, qx::COM_PORT_ALREADY_OPEN);
    EXPECT_EQ(Ask(*two, "ERR?"), Exchange(0, "0"));

    std::shared_ptr<CInterface> three = Device(3);
    ASSERT_NE(three, nullptr);
    three->CloseInterface();
    three.reset();
    ASSERT_TRUE(peer.Send("0 3 late answer of a closed device\n"));
    EXPECT_EQ(Ask(*one, "POS?"), Exchange(0, "1=1.5"));
    three = Device(3);
    ASSERT_NE(three, nullptr);
    EXPECT_EQ(three->getNrMessagesInFIFO(false), 0);
    EXPECT_EQ(Ask(*three, "ERR?"), Exchange(0, "0"));
}

// ---------------------------------------------------------------- controllers on a chain

namespace {

// A chain of two controllers that identify as one model and answer "ERR?" with 0. Device 2's
// first position query is answered only when the test sends the answer.
class HeldAnswerChain {
public:
    HeldAnswerChain()
        : peer([this](const std::string& request) -> std::string {
              if (request == "ERR?") return "0\n";
              if (request.size() < 5 || request.compare(1, 3, " 0 ") != 0) return std::string();
              const char device = request[0];
              const std::string command = request.substr(4), prefix = std::string("0 ") + device + " ";
              if (command == "REG?") return device <= '2' ? prefix + "1\n" : std::string("\n");
              if (command == "*IDN?") return prefix + "QX Simulation,K-205 Motion," + device + ",2.0\n";
              if (command == "ERR?") return prefix + "0\n";
              if (command == "POS? 1") {
                  if (device == '2' && !held.exchange(true)) return std::string();
                  return prefix + "1=" + device + ".5\n";
              }
              return std::string();
          }) {}

    std::atomic<bool> held{false};
    ScriptedPeer peer;
};

} // namespace

// Device 2's controller is closed while its command waits for the answer: the close ends the
// waiting command at once and frees the device number, the device's late answer goes nowhere
// (device 1's answer behind it on the link shows it has been read), and the device connects again
// and gets its own answers.
TEST(ChainControllers, DeviceClosedUnderARunningCommandIsNotOpenedTwice) {
    HeldAnswerChain chain;
    int count = 0;
    const int link = QX_OpenTCPIPDaisyChain("127.0.0.1", chain.peer.Port(), &count, nullptr, 0);
    ASSERT_GE(link, 0);
    EXPECT_EQ(count, 2);
    const int first = QX_ConnectDaisyChainDevice(link, 1), second = QX_ConnectDaisyChainDevice(link, 2);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    EXPECT_EQ(QX_ConnectDaisyChainDevice(link, 1), -1) << "a second controller on an open device";
    double pos = 0;
    EXPECT_TRUE(QX_qPOS(first, "1", &pos)) << QX_GetError(first);
    EXPECT_EQ(pos, 1.5);

    QX_SetTimeout(second, 30000);
    auto running = std::async(std::launch::async, [&] {
        double p = 0;
        return QX_qPOS(second, "1", &p);
    });
    auto asked = [&] {
        for (const std::string& l : chain.peer.Received())
            if (l == "2 0 POS? 1") return true;
        return false;
    };
    ASSERT_TRUE(WaitFor(asked, 10000));
    QX_CloseConnection(second);
    ASSERT_EQ(running.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "the close did not end the waiting command";
    EXPECT_FALSE(running.get());

    ASSERT_TRUE(chain.peer.Send("0 2 1=9.5\n"));   // the closed device's answer, late
    EXPECT_TRUE(QX_qPOS(first, "1", &pos)) << QX_GetError(first);
    EXPECT_EQ(pos, 1.5);
    const int reconnected = QX_ConnectDaisyChainDevice(link, 2);
    ASSERT_GE(reconnected, 0);
    EXPECT_TRUE(QX_qPOS(reconnected, "1", &pos)) << QX_GetError(reconnected);
    EXPECT_EQ(pos, 2.5);
    EXPECT_TRUE(QX_qPOS(first, "1", &pos)) << QX_GetError(first);
    EXPECT_EQ(pos, 1.5);
    QX_CloseDaisyChain(link);
}
