// USB controllers behind a converter chip served by the kernel's USB serial driver, without the
// D2XX library: listed and opened through udev. The children run under umockdev's fake udev
// tree, whose USB serial devices lead to the real pseudo-terminal of a kelsim started by the
// parent (a tty without a node in the fake tree is opened where its DEVNAME says).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "QX_KEL2_DLL.h"
#include "discovery/USBDevices.h"
#include "interfaces/FlatInterface.h"
#include "support/ChildTest.h"
#include "support/KelSim.h"

using kelsim_test::KelSim;

namespace {

constexpr const char* kSerial = "A7K3Q9ZW";        // the controller on the simulator's pty
constexpr const char* kDescription = "Bench Controller";
// A second converter, nothing behind it, whose serial string holds a serial number in the
// converters' 7-character form: listed by its decimal number, as D2XX lists it.
constexpr const char* kOtherSerial = "2222222!";
constexpr const char* kOtherDecimal = "1108378657";

bool IsChild() { return std::getenv("QX_TEST_UMOCKDEV_CHILD") != nullptr; }
std::string Env(const char* name) { return std::getenv(name) ? std::getenv(name) : ""; }

// A USB device with a converter (driver ftdi_sio) whose tty is devnode.
std::string Converter(const std::string& port, const std::string& tty, const std::string& devnode,
                      const std::string& product, const std::string& serial) {
    const std::string usb = "/devices/pci0000:00/0000:00:14.0/usb1/" + port;
    return "P: " + usb + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\nA: idVendor=0403\n"
           "A: idProduct=6001\nA: product=" + product + "\nA: serial=" + serial +
           "\nA: manufacturer=Bench Works\n\n"
           "P: " + usb + "/" + port + ":1.0\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nE: DRIVER=ftdi_sio\n\n"
           "P: " + usb + "/" + port + ":1.0/" + tty + "\nE: SUBSYSTEM=usb-serial\nE: DRIVER=ftdi_sio\n"
           "L: driver=../../../../../../../bus/usb-serial/drivers/ftdi_sio\n\n"
           "P: " + usb + "/" + port + ":1.0/" + tty + "/tty/" + tty + "\nE: DEVNAME=" + devnode +
           "\nE: SUBSYSTEM=tty\n\n";
}

// A tty of another kind of USB device (not a converter): never listed.
const char kModemTty[] = R"(P: /devices/pci0000:00/0000:00:14.0/usb1/1-5
E: SUBSYSTEM=usb
E: DEVTYPE=usb_device
A: idVendor=1d6b
A: idProduct=0104
A: product=Modem

P: /devices/pci0000:00/0000:00:14.0/usb1/1-5/1-5:1.0
E: SUBSYSTEM=usb
E: DEVTYPE=usb_interface
E: DRIVER=cdc_acm

P: /devices/pci0000:00/0000:00:14.0/usb1/1-5/1-5:1.0/tty/ttyACM0
E: DEVNAME=/dev/ttyACM0
E: SUBSYSTEM=tty

)";

// A USB device with its own interface at bus 1, address devnum: libusb reads its descriptors
// from sysfs (one configuration, one interface with a bulk IN and a bulk OUT endpoint); its
// string descriptors cannot be read in the fake tree.
std::string OwnInterfaceDevice(const std::string& port, int devnum, const std::string& vidLE, const std::string& pidLE) {
    char node[32];
    std::snprintf(node, sizeof node, "bus/usb/001/%03d", devnum);
    return "P: /devices/pci0000:00/0000:00:14.0/usb1/" + port + "\nN: " + node + "\nE: DEVNAME=/dev/" + node +
           "\nE: DEVTYPE=usb_device\nE: DRIVER=usb\nE: SUBSYSTEM=usb\nA: busnum=1\nA: devnum=" + std::to_string(devnum) +
           "\nA: speed=480\nH: descriptors=12010002FF000040" + vidLE + pidLE +
           "000101020301" "09022000010100C032" "0904000002FF000000" "07058102400000" "07050202400000\n\n";
}

// Runs this program's test `filter` in a child with env, under umockdev with the tree (none:
// the machine's own udev).
void RunChild(const std::string& tree, const std::string& filter, const std::string& env) {
    qx::test::RunTestInChild(filter, tree.empty() ? qx::test::Udev::Machine : qx::test::Udev::Umockdev, tree, env);
}

// ---------------------------------------------------------------- children (under umockdev)

TEST(UsbUdevChild, ListsConverterDevicesAsOneList) {
    if (!IsChild()) GTEST_SKIP() << "runs as a child of UsbUdev";
    const std::string full =
        std::string(kDescription) + " SN " + kSerial + "\nPiezo Driver SN " + kOtherDecimal + "\n";
    char buffer[512] = {};
    ASSERT_EQ(QX_EnumerateUSB(buffer, sizeof buffer, nullptr), 2) << buffer;
    EXPECT_EQ(std::string(buffer), full);   // one kind: no " \n" anywhere
    ASSERT_EQ(QX_EnumerateUSB(buffer, sizeof buffer, "Piezo"), 1);
    EXPECT_EQ(std::string(buffer), std::string("Piezo Driver SN ") + kOtherDecimal + "\n");
    EXPECT_EQ(QX_EnumerateUSB(buffer, sizeof buffer, "nothing like it"), 0);
    EXPECT_STREQ(buffer, "");
    // The NUL must fit too: a buffer exactly as long as the text is too small.
    std::vector<char> exact(full.size() + 1);
    EXPECT_EQ(QX_EnumerateUSB(exact.data(), static_cast<int>(full.size()), nullptr), -5);
    EXPECT_EQ(QX_EnumerateUSB(exact.data(), static_cast<int>(exact.size()), nullptr), 2);
    EXPECT_EQ(QX_EnumerateUSB(buffer, 0, nullptr), -5);
}

TEST(UsbUdevChild, ConnectsThroughTheKernelDriverTty) {
    if (!IsChild()) GTEST_SKIP() << "runs as a child of UsbUdev";
    const std::string pty = Env("QX_TEST_PTY");
    auto found = qx::usb::FindKernelSerialDevice(kSerial);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->devnode, pty);
    // The other converter by its decimal serial number and by its serial string.
    for (const char* name : {kOtherDecimal, kOtherSerial}) {
        auto other = qx::usb::FindKernelSerialDevice(name);
        ASSERT_TRUE(other.has_value()) << name;
        EXPECT_EQ(other->serialString, kOtherSerial);
    }
    // By serial number, by description, by the list entry: the same device, each a controller.
    const std::string names[] = {kSerial, kDescription, std::string(kDescription) + " SN " + kSerial};
    for (const std::string& name : names) {
        const int id = QX_ConnectUSB(name.c_str());
        ASSERT_GE(id, 0) << name;
        char idn[256] = {}, description[512] = {};
        EXPECT_TRUE(QX_qIDN(id, idn, sizeof idn)) << name;
        ASSERT_TRUE(QX_GetInterfaceDescription(id, description, sizeof description));
        // The description tells the path taken.
        EXPECT_EQ(std::string(description), std::string("USB - ") + kDescription + " SN " + kSerial +
                                                " (kernel driver ftdi_sio) on " + pty + " with 9600 baud")
            << name;
        QX_CloseConnection(id);
    }
    // The background forms report their controller: the documented one-argument form at the
    // model's rates, the other trying the caller's rate first.
    const struct {
        const char* what;
        int (*start)();
        const char* rate;
    } jobs[] = {
        {"QX_TryConnectUSB", [] { return QX_TryConnectUSB(kSerial); }, "with 9600 baud"},
        {"QX_TryConnectUSBWithBaudRate", [] { return QX_TryConnectUSBWithBaudRate(kSerial, 115200); }, "with 115200 baud"},
    };
    for (const auto& j : jobs) {
        SCOPED_TRACE(j.what);
        const int job = j.start();
        ASSERT_GE(job, 0);
        BOOL connecting = TRUE;
        for (int i = 0; i < 2000 && connecting; ++i) {
            ASSERT_TRUE(QX_IsConnecting(job, &connecting));
            if (connecting) ::usleep(10000);
        }
        const int id = QX_GetControllerID(job);
        ASSERT_GE(id, 0);
        char description[512] = {};
        ASSERT_TRUE(QX_GetInterfaceDescription(id, description, sizeof description));
        EXPECT_NE(std::string(description).find(j.rate), std::string::npos) << description;
        QX_CloseConnection(id);
        EXPECT_TRUE(QX_CancelConnect(job));
    }
    // Unknown names and a converter with no controller behind it connect nothing.
    EXPECT_EQ(QX_ConnectUSB("No Such Controller"), -1);
    EXPECT_EQ(QX_ConnectUSB(""), -1);
}

TEST(UsbUdevChild, OpensADaisyChainThroughTheKernelDriverTty) {
    if (!IsChild()) GTEST_SKIP() << "runs as a child of UsbUdev";
    int count = -1;
    char list[2048] = {};
    const int chain = QX_OpenUSBDaisyChain(kSerial, &count, list, sizeof list);
    ASSERT_GE(chain, 0) << list;
    EXPECT_EQ(count, 3);
    const std::string text = list;
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
    const int id = QX_ConnectDaisyChainDevice(chain, 2);
    ASSERT_GE(id, 0);
    char idn[256] = {}, description[1024] = {};
    EXPECT_TRUE(QX_qIDN(id, idn, sizeof idn));
    ASSERT_TRUE(QX_GetInterfaceDescription(id, description, sizeof description));
    EXPECT_NE(std::string(description).find("(kernel driver ftdi_sio) on " + Env("QX_TEST_PTY") + " with 115200 baud"),
              std::string::npos)
        << description;
    QX_CloseDaisyChain(chain);
    EXPECT_FALSE(QX_IsConnected(id));
    EXPECT_EQ(QX_OpenUSBDaisyChain("No Such Controller", &count, list, sizeof list), -1);
}

TEST(UsbUdevChild, ConnectsThroughTheD2xxLibraryWhenItIsThere) {
    if (!IsChild()) GTEST_SKIP() << "runs as a child of UsbUdev";
    char buffer[512] = {};
    ASSERT_EQ(QX_EnumerateUSB(buffer, sizeof buffer, nullptr), 1) << buffer;
    EXPECT_EQ(std::string(buffer), std::string("Bench Controller K-219 SN ") + kOtherDecimal + "\n");
    // By description, and by the decimal serial number as listed.
    for (const std::string& name : {std::string("Bench Controller K-219"), std::string(kOtherDecimal)}) {
        const int id = QX_ConnectUSB(name.c_str());
        ASSERT_GE(id, 0) << name;
        char idn[256] = {}, description[512] = {};
        EXPECT_TRUE(QX_qIDN(id, idn, sizeof idn)) << name;
        ASSERT_TRUE(QX_GetInterfaceDescription(id, description, sizeof description));
        EXPECT_EQ(std::string(description).rfind("USB - ", 0), 0u) << description;
        EXPECT_EQ(std::string(description).find("kernel driver"), std::string::npos) << description;
        QX_CloseConnection(id);
    }
    EXPECT_EQ(QX_ConnectUSB("No Such Controller"), -1);
}

TEST(UsbUdevChild, AnUnusableD2xxLibraryIsReported) {
    if (!IsChild()) GTEST_SKIP() << "runs as a child of UsbUdev";
    char buffer[512] = "unchanged";
    EXPECT_EQ(QX_EnumerateUSB(buffer, sizeof buffer, nullptr), -34);
    EXPECT_EQ(QX_ConnectUSB("Bench Controller K-219"), -1);
}

TEST(UsbUdevChild, ListsOwnInterfaceDevicesThroughTheFlatFunctions) {
    if (!IsChild()) GTEST_SKIP() << "runs as a child of UsbUdev";
    // Of the two devices only the one of the device table.
    char buffer[512] = "unchanged";
    ASSERT_EQ(IFenumerateUSBIODevices(buffer, sizeof buffer, nullptr), 1) << buffer;
    const std::string entry = buffer;
    EXPECT_NE(entry.find(" SN "), std::string::npos) << entry;
    EXPECT_EQ(entry.back(), '\n');
    EXPECT_EQ(IFenumerateUSBIODevices(nullptr, 0, nullptr), 1);
    EXPECT_EQ(IFenumerateUSBIODevices(buffer, static_cast<int>(entry.size()), nullptr), -5);
    EXPECT_EQ(IFenumerateUSBIODevices(buffer, sizeof buffer, "nothing like it"), 0);
    EXPECT_STREQ(buffer, "");
    // A device is there, but none of that description.
    int error = 0;
    EXPECT_EQ(IFconnectUSBIODescription("Bench Controller", &error), -1);
    EXPECT_EQ(error, -4);
}

// ---------------------------------------------------------------- the parent

TEST(UsbUdev, OwnInterfaceDevicesAreListedFromTheDeviceTree) {
    if (IsChild()) GTEST_SKIP() << "the parent";
    RunChild(OwnInterfaceDevice("1-3", 5, "5E1A", "0110") + OwnInterfaceDevice("1-4", 6, "0304", "0160"),
             "UsbUdevChild.ListsOwnInterfaceDevicesThroughTheFlatFunctions", "");
}

TEST(UsbUdev, ListsAndConnectsWithoutTheD2xxLibrary) {
    if (IsChild()) GTEST_SKIP() << "the parent";
    KelSim sim({"--pty"});
    const std::string env = "QX_TEST_PTY=" + sim.PtyPath() + " QX_FTD2XX_LIB=/nonexistent/libftd2xx.so";
    const std::string tree = Converter("1-2", "ttyUSB0", sim.PtyPath(), kDescription, kSerial) + kModemTty +
                             Converter("1-3", "ttyUSB1", "/dev/ttyUSB1", "Piezo Driver", kOtherSerial);
    RunChild(tree, "UsbUdevChild.ListsConverterDevicesAsOneList", env);
    RunChild(tree, "UsbUdevChild.ConnectsThroughTheKernelDriverTty", env);
    // After a hub power cycle the ports come up in another order under other names: the
    // controller is found again by its serial number.
    const std::string renumbered = Converter("1-1", "ttyUSB0", "/dev/ttyUSB0", "Piezo Driver", kOtherSerial) +
                                   Converter("1-4", "ttyUSB1", sim.PtyPath(), kDescription, kSerial);
    RunChild(renumbered, "UsbUdevChild.ConnectsThroughTheKernelDriverTty", env);
}

TEST(UsbUdev, DaisyChainWithoutTheD2xxLibrary) {
    if (IsChild()) GTEST_SKIP() << "the parent";
    KelSim sim({"--pty", "--chain", "3", "--instant"});
    const std::string env = "QX_TEST_PTY=" + sim.PtyPath() + " QX_FTD2XX_LIB=/nonexistent/libftd2xx.so";
    // Opened by serial number: the rates are those of the model its description names (115200).
    RunChild(Converter("1-2", "ttyUSB0", sim.PtyPath(), "Chain Box K-219", kSerial),
             "UsbUdevChild.OpensADaisyChainThroughTheKernelDriverTty", env);
}

} // namespace

namespace {

TEST(UsbUdev, TheD2xxLibraryIsPreferredWhereItIsThere) {
    if (IsChild()) GTEST_SKIP() << "the parent";
    KelSim sim;
    const std::string devices = std::string("QX_TEST_FTD2XX_DEVICES='Bench Controller K-219|") + kOtherSerial +
                                "|0403:6001' QX_TEST_FTD2XX_PORT=" + std::to_string(sim.Port());
    RunChild("", "UsbUdevChild.ConnectsThroughTheD2xxLibraryWhenItIsThere",
             devices + " QX_FTD2XX_LIB=" + QX_TEST_FTD2XX_DOUBLE);
    RunChild("", "UsbUdevChild.AnUnusableD2xxLibraryIsReported", devices + " QX_FTD2XX_LIB=" + QX_TEST_FTD2XX_INCOMPLETE);
}

} // namespace
