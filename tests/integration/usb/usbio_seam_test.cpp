// QX_USBIO's transfer logic through its pipe seam, with kelsim at the far end of a loopback
// socket standing in for the device's two bulk endpoints; the device table; what runs without
// a device; the model table of the USB connect.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libusb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "QX_KEL2_DLL.h"
#include "api/Registry.h"
#include "common/ErrorCodes.h"
#include "discovery/USBDevices.h"
#include "interfaces/DeviceChangeWatcher.h"
#include "interfaces/FlatInterface.h"
#include "interfaces/USBIO.h"
#include "interfaces/UsbioDevices.h"
#include "support/KelSim.h"

using kelsim_test::KelSim;

namespace {

// What the test sees of the pipes after the interface took them over.
struct PipeState {
    std::mutex m;
    std::vector<int> writes;          // size of each WriteSync
    std::string sent;                 // the bytes written, in order
    size_t failWrite = 0;             // 1-based write that fails with an I/O error (0: none)
    int readLimit = 7;                // bytes per ReadSync: answers arrive in small packets
    bool gone = false;                // the device was unplugged
    std::deque<int> statusCodes;      // results of GetStatus before the default 0
};

class SocketPipes : public UsbioPipes {
public:
    SocketPipes(int port, std::shared_ptr<PipeState> state) : m_State(std::move(state)) {
        m_Fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_Fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(m_Fd);
            m_Fd = -1;
        }
    }
    ~SocketPipes() override { Close(); }

    int WriteSync(const unsigned char* data, int count, int, int* written) override {
        std::lock_guard<std::mutex> lk(m_State->m);
        *written = 0;
        if (m_State->gone) return LIBUSB_ERROR_NO_DEVICE;
        m_State->writes.push_back(count);
        if (m_State->failWrite == m_State->writes.size()) return LIBUSB_ERROR_IO;
        if (::send(m_Fd, data, static_cast<size_t>(count), MSG_NOSIGNAL) != count) return LIBUSB_ERROR_IO;
        m_State->sent.append(reinterpret_cast<const char*>(data), static_cast<size_t>(count));
        *written = count;
        return 0;
    }
    int ReadSync(unsigned char* buffer, int size, int timeoutMs, int* received) override {
        *received = 0;
        int limit;
        {
            std::lock_guard<std::mutex> lk(m_State->m);
            if (m_State->gone) return LIBUSB_ERROR_NO_DEVICE;
            limit = m_State->readLimit;
        }
        pollfd p{m_Fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs < 0 ? -1 : timeoutMs) <= 0) return LIBUSB_ERROR_TIMEOUT;
        ssize_t n = ::recv(m_Fd, buffer, static_cast<size_t>(std::min(size, limit)), 0);
        if (n <= 0) return LIBUSB_ERROR_NO_DEVICE;
        *received = static_cast<int>(n);
        return 0;
    }
    int GetStatus() override {
        std::lock_guard<std::mutex> lk(m_State->m);
        if (!m_State->statusCodes.empty()) {
            int rc = m_State->statusCodes.front();
            m_State->statusCodes.pop_front();
            return rc;
        }
        return m_State->gone ? LIBUSB_ERROR_NO_DEVICE : 0;
    }
    void Close() override {
        if (m_Fd >= 0) ::close(m_Fd);
        m_Fd = -1;
    }

private:
    std::shared_ptr<PipeState> m_State;
    int m_Fd = -1;
};

class UsbioSeam : public ::testing::Test {
protected:
    // A link on pipes to kelsim with the table row of packet size packet.
    QX_USBIO* Open(int packet) {
        const UsbioDeviceRow* row = nullptr;
        for (const auto& r : UsbioDeviceTable())
            if (r.maxPacketSize == packet) row = &r;
        EXPECT_NE(row, nullptr);
        UsbioDeviceInfo info;
        info.product = "Bench Controller";
        info.serialNumber = "0815";
        auto iface = std::make_shared<QX_USBIO>(std::make_unique<SocketPipes>(sim.Port(), state), *row, info);
        CInterfaceCollection::Instance().AddInterface(iface);
        iface->SetLongWait(3000);
        m_Links.push_back(iface);   // the fixture owns the links it opens
        return iface.get();
    }
    void Close(CInterface* iface) {
        iface->SetNotifyObserversOnClose(false);
        iface->CloseInterface();
        for (auto it = m_Links.begin(); it != m_Links.end(); ++it)
            if (it->get() == iface) {
                m_Links.erase(it);
                break;
            }
    }
    std::vector<std::shared_ptr<QX_USBIO>> m_Links;

    KelSim sim;
    std::shared_ptr<PipeState> state = std::make_shared<PipeState>();
};

// ---------------------------------------------------------------- transfers

TEST_F(UsbioSeam, ControllerWorksOverSmallPacketsAndWritesLeaveInPacketChunks) {
    QX_USBIO* iface = Open(64);
    const int id = CQxGKel2Collection::Instance().ConnectOnInterface(iface->shared_from_this());
    ASSERT_GE(id, 0);
    char idn[256] = {};
    ASSERT_TRUE(QX_qIDN(id, idn, sizeof idn));   // the answer came in 7-byte packets
    EXPECT_NE(std::string(idn).find(','), std::string::npos) << idn;

    // A line longer than two packets: full chunks, then the rest, nothing lost or doubled.
    const std::string command = "MOV 1 0." + std::string(140, '0') + "5";
    {
        std::lock_guard<std::mutex> lk(state->m);
        state->writes.clear();
        state->sent.clear();
    }
    ASSERT_TRUE(QX_KelCommandset(id, command.c_str()));
    std::lock_guard<std::mutex> lk(state->m);
    ASSERT_GE(state->writes.size(), 3u);
    // What went out is the command line (and the error query behind it), in 64-byte chunks.
    EXPECT_EQ(state->sent.rfind(command + "\n", 0), 0u) << state->sent;
    EXPECT_EQ(std::accumulate(state->writes.begin(), state->writes.end(), 0), static_cast<int>(state->sent.size()));
    for (size_t i = 0; i + 1 < state->writes.size(); ++i) {
        if (state->writes[i] != 64) {
            // Only the last chunk of one write may be short: the next write starts after it.
            EXPECT_EQ(i + 1, state->writes.size() - 1) << i;
        }
    }
    EXPECT_EQ(state->writes[0], 64);
    EXPECT_EQ(state->writes[1], 64);
    char description[256] = {};
    ASSERT_TRUE(QX_GetInterfaceDescription(id, description, sizeof description));
    EXPECT_EQ(std::string(description).rfind("USB - Bench Controller SN 0815 (USB driver", 0), 0u) << description;
    QX_CloseConnection(id);
}

TEST_F(UsbioSeam, FailedChunkEndsTheWriteAndReadsEndAtTheirTimeOut) {
    QX_USBIO* iface = Open(64);
    {
        std::lock_guard<std::mutex> lk(state->m);
        state->failWrite = 2;
    }
    EXPECT_FALSE(iface->SendString(std::string(150, 'A').c_str()));
    EXPECT_EQ(iface->GetPortError(), qx::COM_ERROR);
    {
        std::lock_guard<std::mutex> lk(state->m);
        EXPECT_EQ(state->writes, (std::vector<int>{64, 64}));   // no third chunk after the failure
        state->failWrite = 0;
    }
    // Nothing asked, nothing comes: the read ends at the time-out with -7.
    iface->SetLongWait(200);
    char line[IF_MAX_NUMBER_OF_BYTES];
    EXPECT_FALSE(iface->ReceiveString(line, true));
    EXPECT_EQ(iface->GetPortError(), qx::COM_TIMEOUT);
    Close(iface);
}

TEST_F(UsbioSeam, StatusTimeOutIsAskedAgainAndAGoneDeviceClosesTheLink) {
    QX_USBIO* iface = Open(512);
    struct Case {
        std::deque<int> codes;
        bool connected;
    };
    const Case cases[] = {
        {{}, true},
        {{LIBUSB_ERROR_TIMEOUT, 0}, true},
        {{LIBUSB_ERROR_TIMEOUT, LIBUSB_ERROR_TIMEOUT}, false},
        {{LIBUSB_ERROR_PIPE}, false},
    };
    for (const Case& c : cases) {
        {
            std::lock_guard<std::mutex> lk(state->m);
            state->statusCodes = c.codes;
        }
        EXPECT_EQ(iface->IsConnected(), c.connected) << c.codes.size();
    }
    // Unplugged: a device change closes the link; later sends fail with -4.
    {
        std::lock_guard<std::mutex> lk(state->m);
        state->statusCodes.clear();
        state->gone = true;
    }
    CDeviceChangeWatcher::Instance().Dispatch("remove");
    EXPECT_FALSE(iface->IsConnected());
    EXPECT_FALSE(iface->SendString("*IDN?"));
    EXPECT_EQ(iface->GetPortError(), qx::NOT_CONNECTED_ERROR);
    Close(iface);
}

// ---------------------------------------------------------------- the device table, no device

TEST(UsbioTable, RowsAreUsableAndUnknownDevicesAreRefused) {
    const auto& table = UsbioDeviceTable();
    EXPECT_EQ(table.size(), 12u);
    std::set<std::pair<int, int>> ids;
    for (const auto& r : table) {
        EXPECT_TRUE(ids.insert({r.vendorId, r.productId}).second) << std::hex << r.productId;
        EXPECT_NE(r.inEndpoint & 0x80, 0) << std::hex << r.productId;
        EXPECT_EQ(r.outEndpoint & 0x80, 0) << std::hex << r.productId;
        EXPECT_TRUE(r.maxPacketSize == 64 || r.maxPacketSize == 512) << std::hex << r.productId;
        EXPECT_EQ(g_QX_USBIO_DeviceInList(r.vendorId, r.productId), &r);
    }
    EXPECT_EQ(g_QX_USBIO_DeviceInList(0x0403, 0x6001), nullptr);   // a converter chip: not ours
    EXPECT_EQ(g_QX_USBIO_DeviceInList(0x0000, 0x0000), nullptr);
    EXPECT_EQ(g_QX_USBIO_DeviceInList(table[0].vendorId, 0xFFFF), nullptr);
}

TEST(UsbioTable, WithoutADeviceNothingIsListedAndNothingOpens) {
    char list[256] = "unchanged";
    const int n = UsbioDevices::Enumerate(list, sizeof list, nullptr);
    // No supported device is attached here (libusb may not even find a USB bus).
    ASSERT_TRUE(n == 0 || n == qx::COM_ERROR) << n;
    if (n == 0) {
        EXPECT_STREQ(list, "");
    }
    QX_USBIO iface("Bench Controller", "0815");
    EXPECT_EQ(iface.GetPortError(), qx::NOT_CONNECTED_ERROR);
    EXPECT_FALSE(iface.IsConnected());
    EXPECT_FALSE(iface.SendString("*IDN?"));
    EXPECT_EQ(QX_ConnectUSB("Bench Controller K-204"), -1);   // own USB interface only: none here
}

// The flat functions over the same: an empty list, and no ID for a device that is not there,
// nor for one whose kind of interface is switched off.
TEST(UsbioTable, FlatFunctionsWithoutADeviceListNothingAndGiveNoId) {
    char list[256] = "unchanged";
    const int n = IFenumerateUSBIODevices(list, sizeof list, nullptr);
    ASSERT_TRUE(n == 0 || n == qx::COM_ERROR) << n;
    if (n == 0) {
        EXPECT_STREQ(list, "");
        EXPECT_EQ(IFenumerateUSBIODevices(nullptr, 0, "Bench"), 0);   // the count alone
    }
    int error = 0;
    EXPECT_EQ(IFconnectUSBIODescription("Bench Controller", &error), -1);
    EXPECT_EQ(error, qx::NOT_CONNECTED_ERROR);
    EXPECT_EQ(IFconnectUSBIODescription(nullptr), -1);
    const int mask = SetInterfaceTypeMask(~IF_TYPE_USBIO);
    EXPECT_EQ(IFconnectUSBIODescription("Bench Controller", &error), -1);
    EXPECT_EQ(error, qx::COM_NOT_IMPLEMENTED);
    SetInterfaceTypeMask(mask);
}

// ---------------------------------------------------------------- the model table

TEST(UsbConnectPlan, ModelsChooseInterfaceAndRates) {
    using qx::usb::PlanFor;
    const std::vector<int> slow = {9600, 19200, 38400, 115200};
    const std::vector<int> fast = {115200, 230400, 460800, 57600, 38400, 19200, 9600};
    const std::vector<int> other = {9600, 19200, 38400, 57600, 115200};
    struct Case {
        const char* description;
        bool usbio, ifPresent;
        std::vector<int> rates;
    };
    const Case cases[] = {
        {"K-204 Motion Controller", true, false, {}},
        {"Controller K211", true, false, {}},
        {"K-501", true, false, {}},
        {"K-216 Hexapod", false, true, {115200}},
        {"K-212 Piezo", false, false, slow},
        {"K-203", false, false, slow},
        {"Stage K-502 SN 12", false, false, fast},
        {"K-219", false, false, {115200}},
        {"K-2040 Controller", false, true, other},   // another model, not K-204
        {"Bench Controller", false, true, other},
        {"", false, true, other},
    };
    for (const Case& c : cases) {
        const auto plan = PlanFor(c.description);
        EXPECT_EQ(plan.usbio, c.usbio) << c.description;
        EXPECT_EQ(plan.usbioIfPresent, c.ifPresent) << c.description;
        EXPECT_EQ(plan.rates, c.rates) << c.description;
    }
}

TEST(UsbList, BothKindsJoinedWithABlankBeforeTheLineFeedBetweenThem) {
    struct Case {
        std::string converters;
        int nConverters;
        std::string own;
        int nOwn;
        int result;
        std::string text;
    };
    const Case cases[] = {
        {"A SN 1\nB SN 2\n", 2, "", 0, 2, "A SN 1\nB SN 2\n"},   // converters only: no " \n"
        {"", 0, "C SN 3\n", 1, 1, "C SN 3\n"},
        {"A SN 1\nB SN 2\n", 2, "C SN 3\n", 1, 3, "A SN 1\nB SN 2 \nC SN 3\n"},
        {"", 0, "", 0, 0, ""},
    };
    for (const Case& c : cases) {
        char buffer[64] = "unchanged";
        EXPECT_EQ(qx::usb::JoinUsbLists(c.converters, c.nConverters, c.own, c.nOwn, buffer, sizeof buffer), c.result)
            << c.text;
        EXPECT_EQ(std::string(buffer), c.text);
        // A buffer exactly as long as the text has no room for its NUL.
        std::vector<char> exact(c.text.size() + 1);
        EXPECT_EQ(qx::usb::JoinUsbLists(c.converters, c.nConverters, c.own, c.nOwn, exact.data(),
                                        static_cast<int>(c.text.size())),
                  -5)
            << c.text;
    }
}

TEST(UsbConnectPlan, ListEntriesSplitAtTheLastSerialMarker) {
    std::string d, s;
    ASSERT_TRUE(qx::usb::SplitListEntry("Stage SN Box SN 0123456789", d, s));
    EXPECT_EQ(d, "Stage SN Box");
    EXPECT_EQ(s, "0123456789");
    EXPECT_FALSE(qx::usb::SplitListEntry("Stage Box", d, s));
}

} // namespace
