// The serial link over real pseudo-terminals, kelsim serving the other end: connecting by COM
// number and by device path, the baud-rate scan and its cancel, the open errors, a line that
// goes away under a waiting command, and the COM-port helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <unistd.h>
#include <string>
#include <vector>

#include "QX_KEL2_DLL.h"
#include "common/ErrorCodes.h"
#include "interfaces/InterfaceFactory.h"
#include "interfaces/RS232.h"
#include "platform/SerialPort.h"
#include "platform/Thread.h"
#include "support/ChildTest.h"
#include "support/KelSim.h"
#include "support/WaitFor.h"

using kelsim_test::KelSim;
using kelsim_test::WaitFor;

namespace {

constexpr int kCom = 7;   // QX_COM7 points at the simulator's pty


std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) out.push_back(l);
    return out;
}

std::string Description(int id) {
    char buffer[256] = "";
    EXPECT_TRUE(QX_GetInterfaceDescription(id, buffer, sizeof buffer));
    return buffer;
}

RS232Settings OnDevice(const std::string& path, int baud = 115200) {
    RS232Settings s;
    s.device = path;
    s.baudRate = baud;
    return s;
}

// Runs a connection as users do: positions of two axes (a two-line answer), a move, raw access.
void ExerciseController(int id) {
    ASSERT_GE(id, 0);
    EXPECT_TRUE(QX_IsConnected(id));
    double target[2] = {1.25, -0.5};
    ASSERT_TRUE(QX_MOV(id, "1 2", target)) << QX_GetError(id);
    double pos[2] = {0, 0};
    ASSERT_TRUE(WaitFor([&] { return QX_qPOS(id, "1 2", pos) && pos[0] == 1.25 && pos[1] == -0.5; }, 10000))
        << QX_GetError(id) << " " << pos[0] << " " << pos[1];
    char help[65536] = "";
    ASSERT_TRUE(QX_qHLP(id, help, sizeof help)) << QX_GetError(id);
    EXPECT_GT(Lines(help).size(), 10u);
    ASSERT_TRUE(QX_KelCommandset(id, "POS? 1 2"));
    char line[256] = "";
    ASSERT_TRUE(QX_KelGetAnswer(id, line, sizeof line));
    EXPECT_EQ(std::string(line).rfind("1=", 0), 0u) << line;
}

class SerialPty : public ::testing::Test {
protected:
    void SetUp() override {
        QX_EnableBaudRateScan(TRUE);
        QX_SetConnectTimeout(-1);
    }
    void TearDown() override {
        unsetenv(("QX_COM" + std::to_string(kCom)).c_str());
        C_RS232::UseThreadedCommunication(false);
        QX_EnableBaudRateScan(TRUE);
    }
    void Start(std::vector<std::string> extra = {}) {
        extra.insert(extra.begin(), "--pty");
        sim = std::make_unique<KelSim>(extra);
        setenv(("QX_COM" + std::to_string(kCom)).c_str(), sim->PtyPath().c_str(), 1);
        sim->Control("LINERATES?");
    }
    std::vector<std::string> Rates() { return Lines(sim->Control("LINERATES?")); }

    std::unique_ptr<KelSim> sim;
};

// ---------------------------------------------------------------- connecting and commands

TEST_F(SerialPty, ConnectsByComNumberAndByDevicePathAndRunsCommands) {
    Start();
    int id = QX_ConnectRS232(kCom, 115200);
    ExerciseController(id);
    EXPECT_EQ(Description(id), "RS-232 on COM7 with 115200 baud");
    QX_CloseConnection(id);

    // The port is free again once closed: the device path connects to the same line.
    int byPath = QX_ConnectRS232ByDevName(sim->PtyPath().c_str(), 57600);
    ExerciseController(byPath);
    EXPECT_EQ(Description(byPath), "RS-232 on " + sim->PtyPath() + " with 57600 baud");
    EXPECT_GT(byPath, id);
    QX_CloseConnection(byPath);
    EXPECT_EQ(Rates().back(), "57600");
}

TEST_F(SerialPty, ThreadedVariantRunsTheSameCommands) {
    Start();
    C_RS232::UseThreadedCommunication(true);
    int id = QX_ConnectRS232ByDevName(sim->PtyPath().c_str(), 115200);
    ExerciseController(id);
    QX_CloseConnection(id);
}

TEST_F(SerialPty, RatesBeyondTheClassicTableReachTheLine) {
    Start();
    for (int rate : {14400, 230400, 460800, 921600}) {
        int error = 0;
        std::shared_ptr<CInterface> link = CInterfaceFactory::OpenNewRS232(OnDevice(sim->PtyPath(), rate), false, &error);
        ASSERT_NE(link, nullptr) << rate << ": " << error;
        char answer[IF_MAX_NUMBER_OF_BYTES] = "";
        link->SetLongWait(3000);
        EXPECT_EQ(link->SendStringReadLine("ERR?", answer, sizeof answer), 0) << rate;
        EXPECT_EQ(Rates(), std::vector<std::string>{std::to_string(rate)});
        link->CloseInterface();
        link.reset();
    }
}

// ---------------------------------------------------------------- the baud-rate scan

class SerialScan : public SerialPty {
protected:
    void SetUp() override {
        SerialPty::SetUp();
        Start({"--pty-only-baud", "19200"});
    }
};

TEST_F(SerialScan, FindsTheRateTheControllerAnswersAt) {
    int id = QX_ConnectRS232(kCom, 9600);
    ASSERT_GE(id, 0);
    EXPECT_EQ(Description(id), "RS-232 on COM7 with 19200 baud");
    // The scan goes in its order, the rate already tried is not tried again.
    EXPECT_EQ(Rates(), (std::vector<std::string>{"9600", "14400", "19200"}));
    double pos[1];
    EXPECT_TRUE(QX_qPOS(id, "1", pos)) << QX_GetError(id);
    QX_CloseConnection(id);
}

TEST_F(SerialScan, WithoutScanOneTryAndNoController) {
    QX_EnableBaudRateScan(FALSE);
    EXPECT_EQ(QX_ConnectRS232(kCom, 9600), -1);
    EXPECT_EQ(Rates(), std::vector<std::string>{"9600"});
    // The port was given back: the right rate connects at once.
    int id = QX_ConnectRS232(kCom, 19200);
    EXPECT_GE(id, 0);
    QX_CloseConnection(id);
}

TEST_F(SerialScan, CancelEndsTheScanBeforeTheNextRate) {
    int thread = QX_TryConnectRS232(kCom, 9600);
    ASSERT_GE(thread, 0);
    BOOL connecting = FALSE;
    ASSERT_TRUE(QX_IsConnecting(thread, &connecting));
    EXPECT_TRUE(connecting);
    EXPECT_EQ(QX_GetControllerID(thread), -1);   // running: no controller yet
    std::vector<std::string> seen;
    auto collect = [&] {
        for (const std::string& r : Rates()) seen.push_back(r);
        return !seen.empty();
    };
    ASSERT_TRUE(WaitFor(collect, 10000));   // the first try is on the line

    EXPECT_EQ(QX_CancelConnect(thread), TRUE);
    collect();
    qx::platform::SleepMs(300);
    EXPECT_TRUE(Rates().empty()) << "a try after the cancel returned";
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), "9600");
    for (const std::string& r : seen) EXPECT_NE(r, "19200");

    // The attempt is gone; its ID is not handed out again.
    EXPECT_EQ(QX_CancelConnect(thread), FALSE);
    EXPECT_FALSE(QX_IsConnecting(thread, &connecting));
    EXPECT_FALSE(connecting);
    EXPECT_EQ(QX_GetControllerID(thread), -1);
    int next = QX_TryConnectRS232(kCom, 19200);
    EXPECT_GT(next, thread);
    ASSERT_TRUE(WaitFor([&] { return QX_IsConnecting(next, &connecting) && !connecting; }, 20000));
    int id = QX_GetControllerID(next);
    EXPECT_GE(id, 0);
    EXPECT_FALSE(QX_IsConnecting(next, nullptr));
    EXPECT_EQ(QX_CancelConnect(next), TRUE);   // ended already: removed at once, the controller stays
    EXPECT_TRUE(QX_IsConnected(id));
    QX_CloseConnection(id);
}

// ---------------------------------------------------------------- open errors

TEST_F(SerialPty, OpenErrors) {
    Start();
    const std::string pty = sim->PtyPath();
    int error = 0;
    std::shared_ptr<CInterface> holder = CInterfaceFactory::OpenNewRS232(OnDevice(pty), false, &error);
    ASSERT_NE(holder, nullptr) << error;

    struct Case {
        const char* what;
        RS232Settings settings;
        int expected;
    };
    auto with = [&](int dataBits, int stopBits) {
        RS232Settings s = OnDevice(pty);
        s.dataBits = dataBits;
        s.stopBits = stopBits;
        return s;
    };
    RS232Settings byNumber;
    byNumber.port = kCom;
    setenv("QX_COM9", "/dev/qx-no-such-port", 1);
    RS232Settings missingNumber;
    missingNumber.port = 9;
    const Case cases[] = {
        {"second open of a held port (as root too)", OnDevice(pty), qx::COM_PORT_ALREADY_OPEN},
        {"held port by COM number", byNumber, qx::COM_PORT_ALREADY_OPEN},
        {"missing device path", OnDevice("/dev/qx-no-such-port"), qx::COM_NO_DEVICE},
        {"COM number of a missing device", missingNumber, qx::COM_NO_DEVICE},
        {"not a serial port", OnDevice("/dev/null"), qx::CONNECTION_FAILED},
        // Checked before the port is opened: the held port does not answer -52.
        {"6 data bits, 1.5 stop bits", with(6, 1), qx::RS232_INVALID_DATA_STOP_BITS},
        {"7 data bits, 1.5 stop bits", with(7, 1), qx::RS232_INVALID_DATA_STOP_BITS},
        {"8 data bits, 1.5 stop bits", with(8, 1), qx::RS232_INVALID_DATA_STOP_BITS},
        {"5 data bits, 2 stop bits", with(5, 2), qx::RS232_INVALID_DATA_STOP_BITS},
    };
    for (const Case& c : cases) {
        error = 0;
        std::shared_ptr<CInterface> link = CInterfaceFactory::OpenNewRS232(c.settings, false, &error);
        EXPECT_EQ(link, nullptr) << c.what;
        EXPECT_EQ(error, c.expected) << c.what;
        link.reset();
    }
    unsetenv("QX_COM9");
    // The log of a refused open names who holds the port: the simulator keeps its end open too.
    const std::string holders = qx::platform::SerialPort::DescribeHolders(pty);
    EXPECT_NE(holders.find("kelsim (pid "), std::string::npos) << holders;
    EXPECT_NE(holders.find("this process"), std::string::npos) << holders;
    EXPECT_FALSE(C_RS232::check_port(pty.c_str(), true));
    EXPECT_TRUE(C_RS232::check_port(pty.c_str(), false));   // present, though in use
    // A held port ends a connect attempt after its first try, scan or not.
    EXPECT_EQ(QX_ConnectRS232ByDevName(pty.c_str(), 9600), -1);

    holder->CloseInterface();
    holder.reset();
    EXPECT_TRUE(C_RS232::check_port(pty.c_str(), true));
    EXPECT_TRUE(C_RS232::check_port(("COM" + std::to_string(kCom)).c_str(), true));
    EXPECT_FALSE(C_RS232::check_port("/dev/qx-no-such-port", false));
    for (auto [data, stop] : {std::pair{5, 1}, {8, 2}, {7, 0}}) {
        std::shared_ptr<CInterface> link = CInterfaceFactory::OpenNewRS232(with(data, stop), false, &error);
        EXPECT_NE(link, nullptr) << data << " data bits, stop code " << stop << ": " << error;
        link.reset();
    }
}

// ---------------------------------------------------------------- the line going away

TEST_F(SerialPty, OtherEndClosingUnderAWaitingCommandIsALinkError) {
    for (bool threaded : {false, true}) {
        SCOPED_TRACE(threaded ? "threaded" : "polled");
        Start();
        C_RS232::UseThreadedCommunication(threaded);
        int id = QX_ConnectRS232(kCom, 115200);
        ASSERT_GE(id, 0);
        QX_SetTimeout(id, 4000);
        sim->Control("FAULT * DELAY 3000");
        auto waiting = std::async(std::launch::async, [id] {
            double pos[1];
            BOOL ok = QX_qPOS(id, "1", pos);
            return std::pair{ok, QX_GetError(id)};
        });
        qx::platform::SleepMs(300);
        sim->Stop();
        ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        auto [ok, error] = waiting.get();
        EXPECT_FALSE(ok);
        EXPECT_EQ(error, qx::REC_ERROR);
        // Later commands fail as quickly; nothing hangs or crashes.
        double pos[1];
        EXPECT_FALSE(QX_qPOS(id, "1", pos));
        QX_CloseConnection(id);
        sim.reset();
    }
}

TEST_F(SerialPty, CloseEndsAReadWaitingForASilentController) {
    for (bool threaded : {false, true}) {
        SCOPED_TRACE(threaded ? "threaded" : "polled");
        Start();
        C_RS232::UseThreadedCommunication(threaded);
        int error = 0;
        std::shared_ptr<CInterface> link = CInterfaceFactory::OpenNewRS232(OnDevice(sim->PtyPath()), false, &error);
        ASSERT_NE(link, nullptr) << error;
        link->SetLongWait(60000);
        sim->Control("FAULT * SILENT");
        auto waiting = std::async(std::launch::async, [link] {
            char answer[IF_MAX_NUMBER_OF_BYTES];
            return link->SendStringReadLine("POS? 1", answer, sizeof answer);
        });
        qx::platform::SleepMs(300);
        link->CloseInterface();   // does not wait for the minute the read would take
        ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_NE(waiting.get(), 0);
        EXPECT_FALSE(link->IsConnected());
        link.reset();
        sim.reset();
    }
}

TEST_F(SerialPty, DeviceChangeClosesTheConnectionWhosePortHasGone) {
    Start();
    int id = QX_ConnectRS232(kCom, 115200);
    ASSERT_GE(id, 0);
    SerialPortChanges().CallObservers(2);   // a change elsewhere: this port is still there
    EXPECT_TRUE(QX_IsConnected(id));
    sim->Stop();   // the pty's device node goes with its master
    SerialPortChanges().CallObservers(2);
    EXPECT_FALSE(QX_IsConnected(id));
}

// ---------------------------------------------------------------- COM-port helpers

TEST(COMPorts, NumbersAndNamesFromFriendlyNames) {
    const struct {
        const char* name;
        int number;
        const char* portName;
    } cases[] = {
        {"USB Serial Port (COM12)", 12, "COM12"},
        {"COM3", 3, "COM3"},
        {"Adapter COM4 (COM5)", 5, "COM5"},
        {"Printer Port (LPT1)", -1, ""},
        {"", -1, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(C_RS232::GetCOMPortNumber(c.name), c.number) << c.name;
        EXPECT_EQ(C_RS232::GetCOMPortName(c.name), c.portName) << c.name;
    }
    EXPECT_EQ(C_RS232::GetCOMPortNumber(nullptr), -1);
}

TEST(COMPorts, EnumerationListsMappedPortsAndKeepsItsFirstResult) {
    KelSim sim({"--pty"});
    setenv("QX_COM41", sim.PtyPath().c_str(), 1);
    C_RS232::ForgetCOMPortEnumeration();
    std::vector<std::string> names, friendly;
    const int n = C_RS232::EnumerateCOMPorts(names, false);
    ASSERT_GE(n, 1);
    EXPECT_EQ(static_cast<int>(names.size()), n);
    EXPECT_NE(std::find(names.begin(), names.end(), "COM41"), names.end());
    EXPECT_EQ(C_RS232::EnumerateCOMPorts(friendly, true), n);
    for (const std::string& f : friendly) EXPECT_GT(C_RS232::GetCOMPortNumber(f.c_str()), 0) << f;
    EXPECT_EQ(C_RS232::DevicePathOfPort(41), sim.PtyPath());

    unsetenv("QX_COM41");
    std::vector<std::string> again;
    EXPECT_EQ(C_RS232::EnumerateCOMPorts(again, false), n);   // the first result, kept
    EXPECT_EQ(again, names);
    C_RS232::ForgetCOMPortEnumeration();
    C_RS232::EnumerateCOMPorts(again, false);
    EXPECT_EQ(std::find(again.begin(), again.end(), "COM41"), again.end());
    C_RS232::ForgetCOMPortEnumeration();
}

// Two serial devices with drivers and a virtual console without, as udev would show them.
const char kUdevDevices[] = R"(P: /devices/platform/serial8250/tty/ttyS3
N: ttyS3
E: DEVNAME=/dev/ttyS3
E: SUBSYSTEM=tty
A: dev=4:67

P: /devices/platform/serial8250
E: SUBSYSTEM=platform
E: DRIVER=serial8250
L: driver=../../bus/platform/drivers/serial8250

P: /devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/ttyUSB0
E: SUBSYSTEM=usb-serial
E: DRIVER=ftdi_sio
L: driver=../../../../../../../bus/usb-serial/drivers/ftdi_sio

P: /devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/ttyUSB0/tty/ttyUSB0
N: ttyUSB0
E: DEVNAME=/dev/ttyUSB0
E: SUBSYSTEM=tty
E: ID_VENDOR_FROM_DATABASE=Acme Devices
E: ID_MODEL=USB_Serial_Converter
A: dev=188:0

P: /devices/virtual/tty/tty5
N: tty5
E: DEVNAME=/dev/tty5
E: SUBSYSTEM=tty
A: dev=4:5
)";

// Runs in a child under umockdev's fake udev (see the test below).
TEST(COMPorts, FriendlyNamesFromUdevInFakeTree) {
    if (!std::getenv("QX_TEST_UMOCKDEV_CHILD")) GTEST_SKIP() << "runs as the child of the test below";
    C_RS232::ForgetCOMPortEnumeration();
    std::vector<std::string> plain, friendly;
    ASSERT_EQ(C_RS232::EnumerateCOMPorts(plain, false), 2);
    EXPECT_EQ(plain, (std::vector<std::string>{"COM4", "COM5"}));
    ASSERT_EQ(C_RS232::EnumerateCOMPorts(friendly, true), 2);
    // ttyS3 is COM4 and has no names in udev; the adapter comes after the highest number in use.
    EXPECT_EQ(friendly, (std::vector<std::string>{"COM4", "Acme Devices USB Serial Converter (COM5)"}));
    EXPECT_EQ(C_RS232::GetCOMPortNumber(friendly[1].c_str()), 5);
    EXPECT_EQ(C_RS232::DevicePathOfPort(5), "/dev/ttyUSB0");
    EXPECT_EQ(C_RS232::DevicePathOfPort(4), "/dev/ttyS3");
}

TEST(COMPorts, EnumerationWithUdevDevices) {
    qx::test::RunTestInChild("COMPorts.FriendlyNamesFromUdevInFakeTree", qx::test::Udev::Umockdev, kUdevDevices,
                             "-u QX_COM1 -u QX_COM4 -u QX_COM5");
}

TEST(COMPorts, DevicePathOfANumber) {
    setenv("QX_COM3", "/dev/ttyUSB7", 1);
    EXPECT_EQ(C_RS232::DevicePathOfPort(3), "/dev/ttyUSB7");
    unsetenv("QX_COM3");
    EXPECT_EQ(qx::platform::SerialPort::PathForComPort(3), "/dev/ttyS2");
    EXPECT_EQ(C_RS232::DevicePathOfPort(0), "");
}

} // namespace
