// The port contract, the same cases for every port that runs here: the TCP port against a
// loopback server, the serial port against a pseudo-terminal whose far end the test drives,
// the GPIB, PCI/SPI and D2XX ports through the doubles of their driver libraries (loaded through
// the library's real dlopen path) whose far end is a loopback server, the USB I/O port on a
// stand-in bus whose pipes lead to a loopback server, a chain device's port on a TCP link, and
// the in-memory port.
// A new port joins by adding its rig to PortRigs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "common/ErrorCodes.h"
#include "integration/tcp/LoopbackServer.h"
#include "integration/usb/UsbioTestBus.h"
#include "interfaces/Exchange.h"
#include "interfaces/FTDIUSB.h"
#include "interfaces/FtdiPort.h"
#include "interfaces/Interface.h"
#include "interfaces/InterfaceFactory.h"
#include "interfaces/ChainDevicePort.h"
#include "interfaces/GpibPort.h"
#include "interfaces/PciSpiPort.h"
#include "interfaces/SerialLinePort.h"
#include "interfaces/TcpPort.h"
#include "interfaces/UsbioPort.h"
#include "support/FakePort.h"
#include "support/PtyPeer.h"
#include "support/WaitFor.h"

namespace {

// The far end's script, a controller in miniature: a line is answered with "echo:<line>",
// the error query with 0; "SILENT" and the invalid command of a clearing get no answer.
std::string Answer(const std::string& line) {
    if (line == "SILENT" || line == "XXX") return std::string();
    return line == "ERR?" ? "0\n" : "echo:" + line + "\n";
}

struct TcpRig {
    static constexpr const char* kName = "Tcp";
    static constexpr const char* kType = "TCPIP";
    LoopbackServer server{[](const std::string& line) { return LoopbackServer::Reply{Answer(line)}; }};
    CTcpPort port;
    TcpRig() { port.SetTarget("127.0.0.1", server.Port(), 5000); }
    std::vector<std::string> Received() { return server.Received(); }
};

struct SerialRig {
    static constexpr const char* kName = "Serial";
    static constexpr const char* kType = "RS232";
    kelsim_test::PtyPeer peer{Answer};
    CSerialLinePort port;
    SerialRig() {
        RS232Settings s;
        s.device = peer.Path();
        s.baudRate = 115200;
        port.SetTarget(s, peer.Path());
    }
    std::vector<std::string> Received() { return peer.Received(); }
};

// The driver library doubles reach their device over a socket to 127.0.0.1 at the port their
// variable names: here the scripted server.
struct GpibRig {
    static constexpr const char* kName = "Gpib";
    static constexpr const char* kType = "IEEE488";
    LoopbackServer server{[](const std::string& line) { return LoopbackServer::Reply{Answer(line)}; }};
    CGpibPort port{GpibSettings{}};   // board 0, device 4: the double's device
    GpibRig() {
        setenv("QX_GPIB_LIB", QX_TEST_GPIB_DOUBLE, 1);
        setenv("QX_TEST_GPIB_PORT", std::to_string(server.Port()).c_str(), 1);
    }
    std::vector<std::string> Received() { return server.Received(); }
};

// The driver library is the double, loaded once for the process; each rig's converter talks
// to the rig's own server (the double connects at each open).
struct FtdiRig {
    static constexpr const char* kName = "D2xx";
    static constexpr const char* kType = "FTDIUSB";
    LoopbackServer server{[](const std::string& line) { return LoopbackServer::Reply{Answer(line)}; }};
    CFtdiPort port;
    FtdiRig() {
        setenv("QX_FTD2XX_LIB", QX_TEST_FTD2XX_DOUBLE, 1);
        setenv("QX_TEST_FTD2XX_DEVICES", "Rig Controller|1111112!|0403:6001", 1);
        setenv("QX_TEST_FTD2XX_PORT", std::to_string(server.Port()).c_str(), 1);
        port.SetTarget("Rig Controller", CFtdiPort::OPEN_BY_DESCRIPTION, -1, nullptr);
    }
    std::vector<std::string> Received() { return server.Received(); }
};

struct PciSpiRig {
    static constexpr const char* kName = "PciSpi";
    static constexpr const char* kType = "PCI_SPI";
    LoopbackServer server{[](const std::string& line) { return LoopbackServer::Reply{Answer(line)}; }};
    CPciSpiPort port{SPI_CardSettings{}};   // card 0
    PciSpiRig() {
        setenv("QX_PCI_SPI_LIB", QX_TEST_PCI_SPI_DOUBLE, 1);
        setenv("QX_TEST_PCI_PORT", std::to_string(server.Port()).c_str(), 1);
    }
    std::vector<std::string> Received() { return server.Received(); }
};

struct UsbioRig {
    static constexpr const char* kName = "Usbio";
    static constexpr const char* kType = "QX_USB";
    LoopbackServer server{[](const std::string& line) { return LoopbackServer::Reply{Answer(line)}; }};
    std::shared_ptr<usb_test::SocketBus> bus = std::make_shared<usb_test::SocketBus>();
    CUsbioPort port{Plugged(bus, server.Port()), "Rig Controller", "0815"};
    static std::shared_ptr<UsbioBus> Plugged(const std::shared_ptr<usb_test::SocketBus>& bus, int tcpPort) {
        bus->Add("Rig Controller", "0815", tcpPort);
        return bus;
    }
    std::vector<std::string> Received() { return server.Received(); }
};

// Device 3 of a daisy chain on a TCP link: the far end answers "3 0 <line>" with
// "0 3 <answer>", and the test sees the lines without their prefix.
struct ChainRig {
    static constexpr const char* kName = "ChainDevice";
    static constexpr const char* kType = "RS232_REG_DCHAIN";
    static constexpr const char* kPrefix = "3 0 ";
    static std::string Unprefixed(const std::string& line) {
        return line.rfind(kPrefix, 0) == 0 ? line.substr(4) : "<no prefix> " + line;
    }
    LoopbackServer server{[](const std::string& line) {
        const std::string answer = line.rfind(kPrefix, 0) == 0 ? Answer(line.substr(4)) : std::string();
        return LoopbackServer::Reply{answer.empty() ? answer : "0 3 " + answer};
    }};
    std::shared_ptr<CInterface> link = OpenLink(server.Port());
    CChainDevicePort port{link, 3};
    ~ChainRig() {
        if (link) link->CloseInterface();
    }
    static std::shared_ptr<CInterface> OpenLink(int tcpPort) {
        int error = 0;
        std::shared_ptr<CInterface> l = CInterfaceFactory::OpenNewTCPIP("127.0.0.1", tcpPort, 5000, &error);
        EXPECT_TRUE(l) << error;
        if (l) l->SetDaisyChainMode(true);
        return l;
    }
    std::vector<std::string> Received() {
        std::vector<std::string> lines;
        for (const std::string& l : server.Received()) lines.push_back(Unprefixed(l));
        return lines;
    }
};

struct FakeRig {
    static constexpr const char* kName = "InMemory";
    static constexpr const char* kType = "FAKE";
    FakePort port{Answer};
    std::vector<std::string> Received() { return port.Received(); }
};

template <class Rig>
class PortContract : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(rig.port.Open(), 0); }

    int Write(const std::string& text) {
        return rig.port.Write(reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()), 5000);
    }
    // Reads until want has come (each read bounded, the reads counted); what came.
    std::string ReadUntil(const std::string& want) {
        std::string got;
        for (int reads = 0; reads < 200 && got.find(want) == std::string::npos; ++reads) {
            const int rc = rig.port.Read(100, [&](const unsigned char* d, int n) { got.append(reinterpret_cast<const char*>(d), n); });
            if (rc != 0 && rc != qx::COM_TIMEOUT) break;
        }
        return got;
    }
    // A read of another thread, with a long deadline, that the test ends; returned once the
    // thread is about to wait (the wait itself cannot be observed from here).
    std::future<int> ReadInThread() {
        std::promise<void> started;
        std::future<void> ready = started.get_future();
        auto read = std::async(std::launch::async, [this, &started] {
            started.set_value();
            return rig.port.Read(60000, [](const unsigned char*, int) {});
        });
        ready.wait();
        return read;
    }

    Rig rig;
};

using PortRigs = ::testing::Types<TcpRig, SerialRig, GpibRig, PciSpiRig, FtdiRig, UsbioRig, ChainRig, FakeRig>;
struct RigNames {
    template <class Rig>
    static std::string GetName(int) { return Rig::kName; }
};
TYPED_TEST_SUITE(PortContract, PortRigs, RigNames);

TYPED_TEST(PortContract, WriteReachesTheFarEndAndTheAnswerIsRead) {
    EXPECT_EQ(this->rig.port.Usable(), 0);
    ASSERT_EQ(this->Write("Q1\nQ2\n"), 0);
    EXPECT_EQ(this->ReadUntil("echo:Q2\n"), "echo:Q1\necho:Q2\n");
    EXPECT_EQ(this->rig.Received(), (std::vector<std::string>{"Q1", "Q2"}));
}

TYPED_TEST(PortContract, ReadEndsAtItsDeadlineWithNothing) {
    ASSERT_EQ(this->Write("SILENT\n"), 0);
    ASSERT_TRUE(kelsim_test::WaitFor([&] { return !this->rig.Received().empty(); }, 20000));
    std::string got;
    EXPECT_EQ(this->rig.port.Read(50, [&](const unsigned char* d, int n) { got.append(reinterpret_cast<const char*>(d), n); }),
              qx::COM_TIMEOUT);
    EXPECT_EQ(got, "");
}

TYPED_TEST(PortContract, WakeEndsAWaitingRead) {
    auto read = this->ReadInThread();
    if (!this->rig.port.Wake()) {
        this->rig.port.Close();   // ends the read
        read.wait();
        GTEST_SKIP() << "this port cannot be woken: its reader waits in short slices";
    }
    ASSERT_EQ(read.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the wake-up did not end the read";
    EXPECT_EQ(read.get(), qx::COM_TIMEOUT);
    // Woken, not closed: the port goes on.
    EXPECT_EQ(this->rig.port.Usable(), 0);
    ASSERT_EQ(this->Write("after\n"), 0);
    EXPECT_EQ(this->ReadUntil("echo:after\n"), "echo:after\n");
}

TYPED_TEST(PortContract, CloseEndsAReadOfAnotherThread) {
    auto read = this->ReadInThread();
    this->rig.port.Close();
    ASSERT_EQ(read.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the close did not end the read";
    EXPECT_NE(read.get(), 0);
    EXPECT_EQ(this->rig.port.Usable(), qx::NOT_CONNECTED_ERROR);
    EXPECT_NE(this->Write("late\n"), 0);
    this->rig.port.Close();   // idempotent
}

TYPED_TEST(PortContract, OpensAgainFromItsParameters) {
    InterfaceParameterRecord record;
    ASSERT_TRUE(this->rig.port.ReopenParameters(record));
    EXPECT_STREQ(record.typeName, TypeParam::kType);
    char text[256] = "";
    EXPECT_EQ(this->rig.port.Describe(text, sizeof text), 0);
    EXPECT_STRNE(text, "");
    this->rig.port.Close();
    ASSERT_EQ(this->rig.port.Open(), 0);
    EXPECT_EQ(this->rig.port.Usable(), 0);
    ASSERT_EQ(this->Write("again\n"), 0);
    EXPECT_EQ(this->ReadUntil("echo:again\n"), "echo:again\n");
}

}  // namespace

// ---------------------------------------------------------------- a link made of a port

namespace {

// A port is a link once opened on the engine: one line of the factory, nothing else.
template <class Rig>
class LinkOnPort : public ::testing::Test {
protected:
    void SetUp() override {
        int error = 1;
        link = CInterfaceFactory::OpenOnPort(std::make_unique<Owned>(rig), IF_TYPE_TCPIP, "CPortLink", &error);
        ASSERT_TRUE(link) << error;
        EXPECT_EQ(error, 0);
        link->SetLongWait(5000);
        link->TrimEndOfMsg(true);
    }
    void TearDown() override {
        if (link) link->CloseInterface();
    }
    // The rig keeps its port (and its far end); the link drives it through this.
    struct Owned : LinkPort {
        explicit Owned(Rig& r) : rig(r) {}
        int Open() override { return rig.port.Open(); }
        void Close() override { rig.port.Close(); }
        int Write(const unsigned char* d, int n, int ms) override { return rig.port.Write(d, n, ms); }
        int Read(int ms, const InputSink& sink) override { return rig.port.Read(ms, sink); }
        bool Wake() override { return rig.port.Wake(); }
        int Usable() override { return rig.port.Usable(); }
        int Describe(char* b, int size) override { return rig.port.Describe(b, size); }
        bool ReopenParameters(InterfaceParameterRecord& r) override { return rig.port.ReopenParameters(r); }
        Rig& rig;
    };

    Rig rig;
    std::shared_ptr<CInterface> link;
};

TYPED_TEST_SUITE(LinkOnPort, PortRigs, RigNames);

TYPED_TEST(LinkOnPort, ExchangesLinesAndEndsAWaitingReadWhenClosed) {
    char line[IF_MAX_NUMBER_OF_BYTES];
    EXPECT_EQ(qx::link::AskFirstLine(*this->link, "Q?", line, sizeof line), 0);
    EXPECT_STREQ(line, "echo:Q?");
    EXPECT_TRUE(this->link->SendString("SILENT"));
    auto read = std::async(std::launch::async, [&] { return this->link->readLine(line, sizeof line); });
    this->link->CloseInterface();
    ASSERT_EQ(read.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the close did not end the read";
    EXPECT_NE(read.get(), 0);
    EXPECT_FALSE(this->link->IsConnected());
}

TYPED_TEST(LinkOnPort, ReopensWhereItWas) {
    InterfaceParameterRecord record;
    ASSERT_TRUE(this->link->GetConnectParameters(record));
    EXPECT_STREQ(record.typeName, TypeParam::kType);
    EXPECT_EQ(record.timeoutMs, 5000);
    ASSERT_TRUE(this->link->Reopen());
    char line[IF_MAX_NUMBER_OF_BYTES];
    EXPECT_EQ(qx::link::AskFirstLine(*this->link, "again", line, sizeof line), 0);
    EXPECT_STREQ(line, "echo:again");
}

}  // namespace
