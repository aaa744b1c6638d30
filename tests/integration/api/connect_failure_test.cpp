// QX_GetLastConnectError: a failed connect says what failed, with a code of the error table and
// a text naming the cause, on every kind of connect: TCP (refused, unknown host, no connection in
// time, a peer that is no controller, a silent peer, one that hangs up), serial (missing device,
// no serial port, a port held by another connection, a silent peer), a background attempt, a
// chain device. The reason is the calling thread's; a connect that succeeds clears it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "QX_KEL2_DLL.h"
#include "integration/tcp/LoopbackServer.h"
#include "support/PtyPeer.h"
#include "support/WaitFor.h"

using kelsim_test::PtyPeer;
using kelsim_test::WaitFor;

namespace {

struct Reason {
    int code = 0;
    std::string text;
};

Reason LastConnectError() {
    char text[1024];
    Reason r;
    r.code = QX_GetLastConnectError(text, sizeof text);
    r.text = text;
    return r;
}

// A loopback socket bound to a port but not listening: connects to it are refused.
class BoundSocket {
public:
    explicit BoundSocket(int backlog = -1) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        if (backlog >= 0) ::listen(m_fd, backlog);
    }
    ~BoundSocket() {
        for (int fd : m_clients) ::close(fd);
        ::close(m_fd);
    }
    int Port() const { return m_port; }
    // Fills the queue of a listener that never accepts: later connects get no answer at all.
    bool FillQueue() {
        for (int i = 0; i < 8; ++i) {
            int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(m_port));
            ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
            m_clients.push_back(c);
        }
        return true;
    }

private:
    int m_fd = -1;
    int m_port = 0;
    std::vector<int> m_clients;
};

LoopbackServer::Reply Say(const std::string& bytes) { return {bytes}; }

const char* kIdentification = "QX Simulation,K000 Simulated Controller,100000001,1.0.0\n";

// A controller at the far end of a pty: answers the identification and the error query.
std::string ControllerScript(const std::string& line) {
    if (line == "*IDN?") return kIdentification;
    if (line == "ERR?") return "0\n";
    return "";
}

class ConnectFailure : public ::testing::Test {
protected:
    void SetUp() override {
        QX_SetConnectTimeout(-1);
        QX_EnableBaudRateScan(FALSE);   // one rate: the silent peer is asked once
    }
    void TearDown() override {
        for (int id : opened) QX_CloseConnection(id);
        QX_SetConnectTimeout(-1);
        QX_EnableBaudRateScan(TRUE);
        unsetenv("QX_COM41");
    }
    // Connects, expects a failure, returns its reason.
    Reason Fails(const std::function<int()>& connect) {
        const int id = connect();
        EXPECT_LT(id, 0);
        if (id >= 0) opened.push_back(id);
        return LastConnectError();
    }
    std::vector<int> opened;
};

TEST_F(ConnectFailure, TcpSaysWhatFailed) {
    BoundSocket refusing;
    BoundSocket full(0);
    ASSERT_TRUE(full.FillQueue());
    LoopbackServer chatter([](const std::string&) { return Say("hello there\n"); });
    LoopbackServer silent([](const std::string&) { return Say(""); });
    LoopbackServer hangsUp([](const std::string&) { return Say(""); }, true);
    const struct {
        const char* name;
        std::string host;
        int port;
        int connectTimeoutMs;
        int code;
        std::string text;
    } cases[] = {
        {"refused", "127.0.0.1", refusing.Port(), -1, -58,
         "connection refused by 127.0.0.1:" + std::to_string(refusing.Port())},
        {"unknown host", "nonexistent.invalid", 50000, -1, -62, "host \"nonexistent.invalid\" not found"},
        {"no host name", "", 50000, -1, -62, "no host name given"},
        {"no connection in time", "127.0.0.1", full.Port(), 300, -7,
         "no connection to 127.0.0.1:" + std::to_string(full.Port()) + " within 300 ms"},
        {"not a controller", "127.0.0.1", chatter.Port(), -1, -1004,
         "answered the identification query *IDN? with \"hello there\", which names no controller"},
        {"silent", "127.0.0.1", silent.Port(), -1, -7, "did not answer the identification query *IDN?"},
        {"hangs up", "127.0.0.1", hangsUp.Port(), -1, -57, "closed the connection before answering"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QX_SetConnectTimeout(c.connectTimeoutMs);
        const Reason r = Fails([&] { return QX_ConnectTCPIP(c.host.c_str(), c.port); });
        EXPECT_EQ(r.code, c.code) << r.text;
        EXPECT_NE(r.text.find(c.text), std::string::npos) << r.text;
    }
    // The description form goes the same way.
    const std::string description = "a controller (127.0.0.1:" + std::to_string(refusing.Port()) + ")";
    const Reason r = Fails([&] { return QX_ConnectTCPIPByDescription(description.c_str()); });
    EXPECT_EQ(r.code, -58) << r.text;
}

TEST_F(ConnectFailure, SerialSaysWhatFailed) {
    PtyPeer controller(ControllerScript);
    PtyPeer silent([](const std::string&) { return std::string(); });
    const int held = QX_ConnectRS232ByDevName(controller.Path().c_str(), 115200);
    ASSERT_GE(held, 0);
    opened.push_back(held);
    const struct {
        const char* name;
        std::string device;
        int code;
        std::string text;
    } cases[] = {
        {"missing device", "/dev/qx-no-such-port", -60, "cannot open /dev/qx-no-such-port"},
        {"no serial port", "/dev/null", -6, "/dev/null is not a serial port"},
        {"held by another connection", controller.Path(), -52, controller.Path()},
        {"silent", silent.Path(), -7, "did not answer the identification query *IDN?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Reason r = Fails([&] { return QX_ConnectRS232ByDevName(c.device.c_str(), 115200); });
        EXPECT_EQ(r.code, c.code) << r.text;
        EXPECT_NE(r.text.find(c.text), std::string::npos) << r.text;
    }
}

// A background attempt's reason reaches the thread that asks for its controller ID once it has
// ended; a chain device that cannot be connected says why too.
TEST_F(ConnectFailure, BackgroundAttemptAndChainDevice) {
    PtyPeer silent([](const std::string&) { return std::string(); });
    setenv("QX_COM41", silent.Path().c_str(), 1);
    const int job = QX_TryConnectRS232(41, 115200);
    ASSERT_GE(job, 0);
    BOOL connecting = TRUE;
    ASSERT_TRUE(WaitFor([&] { return QX_IsConnecting(job, &connecting) && !connecting; }, 20000));
    EXPECT_EQ(QX_GetControllerID(job), -1);
    Reason r = LastConnectError();
    EXPECT_EQ(r.code, -7) << r.text;
    EXPECT_NE(r.text.find("did not answer the identification query"), std::string::npos) << r.text;

    r = Fails([] { return QX_ConnectDaisyChainDevice(987654, 1); });
    EXPECT_EQ(r.code, -9) << r.text;
    EXPECT_NE(r.text.find("no open daisy chain has the ID 987654"), std::string::npos) << r.text;
}

// The reason belongs to the thread whose connect failed; the next connect that succeeds clears
// it; a buffer too small gets the text cut, NUL-terminated; no buffer gets the code alone.
TEST_F(ConnectFailure, ReasonIsPerThreadAndClearedBySuccess) {
    BoundSocket refusing;
    PtyPeer controller(ControllerScript);
    EXPECT_LT(QX_ConnectTCPIP("127.0.0.1", refusing.Port()), 0);
    EXPECT_EQ(LastConnectError().code, -58);
    EXPECT_EQ(std::async(std::launch::async, [] { return LastConnectError().code; }).get(), 0);

    char small[8];
    EXPECT_EQ(QX_GetLastConnectError(small, sizeof small), -58);
    EXPECT_STREQ(small, "connect");
    EXPECT_EQ(QX_GetLastConnectError(nullptr, 0), -58);

    const int id = QX_ConnectRS232ByDevName(controller.Path().c_str(), 115200);
    ASSERT_GE(id, 0);
    opened.push_back(id);
    const Reason r = LastConnectError();
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.text, "");
}

}  // namespace
