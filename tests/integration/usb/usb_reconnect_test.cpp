// USB links that come back: a controller with its own USB interface (on a stand-in bus whose
// pipes lead to kelsim) and a converter that the kernel serves as a tty (under umockdev's fake
// udev, its tty leading to kelsim's pseudo-terminal) are unplugged and plugged in again under
// another address or tty name. The session finds the same controller again by its serial
// number, tells the caller in order (link lost, link back), and never takes another device.
#include <gtest/gtest.h>
#include <umockdev.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "../session/SessionEvents.h"
#include "QX_KEL2_DLL.h"
#include "UsbioTestBus.h"
#include "api/Registry.h"
#include "interfaces/DeviceChangeWatcher.h"
#include "interfaces/USBIO.h"
#include "support/ChildTest.h"
#include "support/KelSim.h"
#include "support/WaitFor.h"

using kelsim_test::KelSim;
using kelsim_test::WaitFor;
using session_test::EventLog;

namespace {

bool IsChild() { return std::getenv("QX_TEST_UMOCKDEV_CHILD") != nullptr; }

std::string Trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// ---------------------------------------------------------------- own USB interface

// Two devices of one description on the bus: ours (serial number 0815) and another (4711).
class UsbioReconnect : public ::testing::Test {
protected:
    void SetUp() override {
        if (IsChild()) GTEST_SKIP() << "the parent's part";
        bus->Add("Bench Controller", "0815", sim.Port());
        bus->Add("Bench Controller", "4711", sim.Port());
        auto link = std::make_shared<QX_USBIO>(bus, "Bench Controller", "0815");
        ASSERT_EQ(link->GetPortError(), 0);
        id = CQxGKel2Collection::Instance().ConnectOnInterface(link);
        ASSERT_GE(id, 0);
        QX_SetTimeout(id, 2000);
        ASSERT_TRUE(QX_SetConnectionCallback(id, &EventLog::Callback, &log));
        ASSERT_FALSE(QX_EnableReconnect(id, TRUE));
    }
    void TearDown() override {
        if (id >= 0) QX_CloseConnection(id);
    }
    // Unplugs ours; the device change finds it gone and the reconnect starts.
    void Unplug() {
        bus->SetPresent(bus->IndexOf("0815"), false);
        CDeviceChangeWatcher::Instance().Dispatch("remove");
        ASSERT_TRUE(WaitFor([&] { return QX_GetSessionState(id) == QX_SESSION_RECONNECTING; }, 10000));
    }
    // Waits until the reconnect has looked for the device at least n more times.
    void AttemptsPass(int n) {
        const int before = bus->Searches();
        ASSERT_TRUE(WaitFor([&] { return bus->Searches() >= before + n; }, 20000));
    }

    KelSim sim{{"--axes", "2"}};
    std::shared_ptr<usb_test::SocketBus> bus = std::make_shared<usb_test::SocketBus>();
    EventLog log;
    int id = -1;
};

TEST_F(UsbioReconnect, ARepluggedDeviceIsFoundByItsSerialNumberUnderANewAddressAndNoOtherIsTaken) {
    const double vel = 3;
    ASSERT_TRUE(QX_VEL(id, "1", &vel));
    const uint8_t address = bus->AddressOf("0815");
    Unplug();
    double v = 0;
    EXPECT_FALSE(QX_qVEL(id, "1", &v));   // -4 during the outage (the default)
    QX_GetError(id);
    // Attempts go by while only the other device (same description) is there: never taken.
    AttemptsPass(2);
    EXPECT_EQ(QX_GetSessionState(id), QX_SESSION_RECONNECTING);
    EXPECT_EQ(log.Kinds(), (std::vector<int>{QX_EVENT_LINK_LOST}));

    bus->SetPresent(bus->IndexOf("0815"), true);   // back, last in the list, another address
    CDeviceChangeWatcher::Instance().Dispatch("add");
    ASSERT_TRUE(WaitFor([&] { return log.Kinds().size() >= 2; }, 20000));
    EXPECT_EQ(log.Kinds(), (std::vector<int>{QX_EVENT_LINK_LOST, QX_EVENT_LINK_BACK}));
    EXPECT_EQ(QX_GetSessionState(id), QX_SESSION_CONNECTED);
    EXPECT_NE(bus->AddressOf("0815"), address);
    EXPECT_EQ(bus->Opened(), (std::vector<std::string>{"0815", "0815"}));
    ASSERT_TRUE(QX_qVEL(id, "1", &v));
    EXPECT_EQ(v, 3);   // the same controller, its state kept
    char description[256] = {};
    ASSERT_TRUE(QX_GetInterfaceDescription(id, description, sizeof description));
    EXPECT_EQ(std::string(description).rfind("USB - Bench Controller SN 0815 (USB driver", 0), 0u) << description;
}

TEST_F(UsbioReconnect, CloseDuringAReconnectReturnsAtOnceAndNothingIsOpenedAfter) {
    Unplug();
    AttemptsPass(1);
    auto closed = std::async(std::launch::async, [&] { QX_CloseConnection(id); });
    ASSERT_EQ(closed.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the close waited";
    closed.get();
    EXPECT_EQ(QX_GetSessionState(id), 0);
    const int searches = bus->Searches();
    bus->SetPresent(bus->IndexOf("0815"), true);
    CDeviceChangeWatcher::Instance().Dispatch("add");   // nobody looks any more
    EXPECT_EQ(bus->Searches(), searches);
    EXPECT_EQ(bus->Opened(), (std::vector<std::string>{"0815"}));
    id = -1;
}

// ---------------------------------------------------------------- the kernel's tty (umockdev)

constexpr const char* kSerial = "A7K3Q9ZW";
constexpr const char* kOtherSerial = "B8L4R1XY";
const std::string kById = std::string("/dev/serial/by-id/usb-Bench_Works_Bench_Controller_") + kSerial + "-if00-port0";

// A converter (driver ftdi_sio) on USB port `port` whose tty `tty` is the node devnode, with
// udev's stable by-id link for its serial number.
std::string Converter(const std::string& port, const std::string& tty, const std::string& devnode,
                      const std::string& serial) {
    const std::string usb = "/devices/pci0000:00/0000:00:14.0/usb1/" + port;
    return "P: " + usb + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\nA: idVendor=0403\n"
           "A: idProduct=6001\nA: product=Bench Controller\nA: serial=" + serial +
           "\nA: manufacturer=Bench Works\n\n"
           "P: " + usb + "/" + port + ":1.0\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nE: DRIVER=ftdi_sio\n\n"
           "P: " + usb + "/" + port + ":1.0/" + tty + "\nE: SUBSYSTEM=usb-serial\nE: DRIVER=ftdi_sio\n"
           "L: driver=../../../../../../../bus/usb-serial/drivers/ftdi_sio\n\n"
           "P: " + usb + "/" + port + ":1.0/" + tty + "/tty/" + tty + "\nE: DEVNAME=" + devnode +
           "\nE: SUBSYSTEM=tty\nE: DEVLINKS=/dev/serial/by-id/usb-Bench_Works_Bench_Controller_" + serial +
           "-if00-port0 /dev/serial/by-path/pci-0000:00:14.0-usb-0:" + port.substr(2) + ":1.0-port0\n\n";
}
std::string TtySysfs(const std::string& port, const std::string& tty) {
    return "/sys/devices/pci0000:00/0000:00:14.0/usb1/" + port + "/" + port + ":1.0/" + tty + "/tty/" + tty;
}

// Runs as a child under umockdev (see the parent below): the child makes and changes the tree.
TEST(UsbKernelTtyChild, AConverterBackUnderAnotherTtyIsFoundThroughItsStableLink) {
    if (!IsChild()) GTEST_SKIP() << "runs as a child of UsbKernelTty";
    ASSERT_TRUE(umockdev_in_mock_environment());
    KelSim sim({"--pty", "--axes", "2"});
    KelSim other({"--pty", "--axes", "2"});   // another controller, behind another converter
    UMockdevTestbed* testbed = umockdev_testbed_new();
    GError* error = nullptr;
    ASSERT_TRUE(umockdev_testbed_add_from_string(testbed, Converter("1-2", "ttyUSB0", sim.PtyPath(), kSerial).c_str(), &error));

    const int id = QX_ConnectUSB(kSerial);
    ASSERT_GE(id, 0);
    QX_SetTimeout(id, 2000);
    EventLog log;
    ASSERT_TRUE(QX_SetConnectionCallback(id, &EventLog::Callback, &log));
    ASSERT_FALSE(QX_EnableReconnect(id, TRUE));
    const double vel = 3;
    ASSERT_TRUE(QX_VEL(id, "1", &vel));
    ASSERT_TRUE(WaitFor([] { return CDeviceChangeWatcher::Instance().IsMonitoring(); }, 10000));

    // Unplugged: its tty goes (kelsim's pty with it) and the USB device leaves the tree.
    const std::string newPty = Trimmed(sim.Control("PTY NEW"));
    ASSERT_NE(newPty, sim.PtyPath());
    ASSERT_TRUE(WaitFor([&] { return ::access(sim.PtyPath().c_str(), F_OK) != 0; }, 10000));
    umockdev_testbed_remove_device(testbed, "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2");
    double v = 0;
    EXPECT_FALSE(QX_qVEL(id, "1", &v));   // the line has gone: the call fails, the reconnect starts
    QX_GetError(id);
    ASSERT_TRUE(WaitFor([&] { return QX_GetSessionState(id) == QX_SESSION_RECONNECTING; }, 10000));

    // Another converter (another serial number) comes: its arrival starts an attempt, which
    // does not take it.
    ASSERT_TRUE(umockdev_testbed_add_from_string(testbed, Converter("1-3", "ttyUSB2", other.PtyPath(), kOtherSerial).c_str(), &error));
    umockdev_testbed_uevent(testbed, TtySysfs("1-3", "ttyUSB2").c_str(), "add");
    // Ours comes back on another port as another tty.
    ASSERT_TRUE(umockdev_testbed_add_from_string(testbed, Converter("1-4", "ttyUSB1", newPty, kSerial).c_str(), &error));
    umockdev_testbed_uevent(testbed, TtySysfs("1-4", "ttyUSB1").c_str(), "add");

    ASSERT_TRUE(WaitFor([&] { return log.Kinds().size() >= 2; }, 20000));
    EXPECT_EQ(log.Kinds(), (std::vector<int>{QX_EVENT_LINK_LOST, QX_EVENT_LINK_BACK}));
    EXPECT_EQ(QX_GetSessionState(id), QX_SESSION_CONNECTED);
    ASSERT_TRUE(QX_qVEL(id, "1", &v));
    EXPECT_EQ(v, 3);   // the same controller, its state kept
    char description[512] = {};
    ASSERT_TRUE(QX_GetInterfaceDescription(id, description, sizeof description));
    EXPECT_NE(std::string(description).find(" on " + newPty + " "), std::string::npos) << description;

    // Gone again, and closed while the reconnect looks for it: the close returns at once.
    sim.Control("PTY NEW");
    EXPECT_FALSE(QX_qVEL(id, "1", &v));
    QX_GetError(id);
    ASSERT_TRUE(WaitFor([&] { return QX_GetSessionState(id) == QX_SESSION_RECONNECTING; }, 10000));
    auto closed = std::async(std::launch::async, [&] { QX_CloseConnection(id); });
    ASSERT_EQ(closed.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the close waited";
    EXPECT_EQ(QX_GetSessionState(id), 0);
    g_object_unref(testbed);
}

TEST(UsbKernelTty, AConverterBackUnderAnotherTtyIsFoundThroughItsStableLink) {
    if (IsChild()) GTEST_SKIP() << "the parent";
    qx::test::RunTestInChild("UsbKernelTtyChild.AConverterBackUnderAnotherTtyIsFoundThroughItsStableLink",
                             qx::test::Udev::Umockdev, "", "QX_FTD2XX_LIB=/nonexistent/libftd2xx.so");
}

} // namespace
