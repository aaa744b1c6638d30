// A serial session behind a symlink (as /dev/serial/by-id names an adapter): the line goes
// away and comes back as another tty, the symlink follows it, and the same ID serves again,
// the controller's state kept. kelsim's "PTY NEW" closes its pty (its device node goes) and
// opens another.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "QX_KEL2_DLL.h"
#include "support/KelSim.h"
#include "support/WaitFor.h"
#include "SessionEvents.h"

using kelsim_test::WaitFor;
using session_test::EventLog;

namespace {

// A symlink in a directory of its own, re-pointed atomically (a new link renamed over it).
class Symlink {
public:
    explicit Symlink(const std::string& target) {
        char dir[] = "/tmp/qx-serial-session-XXXXXX";
        if (!::mkdtemp(dir)) throw std::runtime_error("mkdtemp");
        m_Dir = dir;
        m_Path = m_Dir + "/usb-QX_controller-if00";
        PointAt(target);
    }
    ~Symlink() {
        ::unlink(m_Path.c_str());
        ::rmdir(m_Dir.c_str());
    }
    void PointAt(const std::string& target) {
        const std::string fresh = m_Path + ".new";
        ::unlink(fresh.c_str());
        if (::symlink(target.c_str(), fresh.c_str()) != 0 || ::rename(fresh.c_str(), m_Path.c_str()) != 0)
            throw std::runtime_error("symlink");
    }
    const std::string& Path() const { return m_Path; }

private:
    std::string m_Dir, m_Path;
};

std::string Trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

TEST(SerialSession, ALineThatComesBackUnderAnotherNameIsFoundThroughItsSymlink) {
    kelsim_test::KelSim sim({"--pty", "--axes", "2"});
    Symlink link(sim.PtyPath());
    const int id = QX_ConnectRS232ByDevName(link.Path().c_str(), 115200);
    ASSERT_GE(id, 0);
    QX_SetTimeout(id, 2000);
    EventLog log;
    ASSERT_TRUE(QX_SetConnectionCallback(id, &EventLog::Callback, &log));
    ASSERT_FALSE(QX_EnableReconnect(id, TRUE));
    const double vel = 3;
    ASSERT_TRUE(QX_VEL(id, "1", &vel));

    const std::string newPty = Trimmed(sim.Control("PTY NEW"));
    ASSERT_NE(newPty, sim.PtyPath());
    ASSERT_TRUE(WaitFor([&] { return ::access(sim.PtyPath().c_str(), F_OK) != 0; }, 10000));
    double v = 0;
    EXPECT_FALSE(QX_qVEL(id, "1", &v));   // the line has gone: the call fails, the reconnect starts
    QX_GetError(id);
    ASSERT_TRUE(WaitFor([&] { return QX_GetSessionState(id) == QX_SESSION_RECONNECTING; }, 10000));
    link.PointAt(newPty);

    ASSERT_TRUE(WaitFor([&] { return log.Kinds().size() >= 2; }, 20000));
    EXPECT_EQ(log.Kinds(), (std::vector<int>{QX_EVENT_LINK_LOST, QX_EVENT_LINK_BACK}));
    EXPECT_EQ(QX_GetSessionState(id), QX_SESSION_CONNECTED);
    ASSERT_TRUE(QX_qVEL(id, "1", &v));
    EXPECT_EQ(v, 3);   // the same controller, its state kept
    QX_CloseConnection(id);
}

// A daisy chain on a serial line (its link runs the communication-thread variant) behind the
// same kind of symlink: the line goes and comes back as another tty, the chain's link reopens
// once, and each device's session hears "lost" and "back" and answers with its own state.
TEST(SerialSession, AChainOnALineThatComesBackUnderAnotherNameFollowsItsLink) {
    kelsim_test::KelSim sim({"--pty", "--chain", "2", "--axes", "1"});
    Symlink link(sim.PtyPath());
    constexpr int kPort = 37;   // the chain opens by number: its variable names the symlink
    const std::string variable = "QX_COM" + std::to_string(kPort);
    ::setenv(variable.c_str(), link.Path().c_str(), 1);
    session_test::ChainOfTwo c;
    ASSERT_NO_FATAL_FAILURE(c.Open([](int* count, char* list, int size) {
        return QX_OpenRS232DaisyChain(kPort, 115200, count, list, size);
    }, 4, 2000));
    int* ids = c.ids;
    EventLog* logs = c.logs;

    const std::string newPty = Trimmed(sim.Control("PTY NEW"));
    ASSERT_NE(newPty, sim.PtyPath());
    ASSERT_TRUE(WaitFor([&] { return ::access(sim.PtyPath().c_str(), F_OK) != 0; }, 10000));
    double v = 0;
    EXPECT_FALSE(QX_qVEL(ids[0], "1", &v));   // the line has gone: the link notices
    QX_GetError(ids[0]);
    ASSERT_TRUE(WaitFor([&] { return QX_GetSessionState(ids[0]) == QX_SESSION_RECONNECTING; }, 10000));
    link.PointAt(newPty);

    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(k + 1);
        ASSERT_TRUE(WaitFor([&] { return logs[k].Kinds().size() >= 2; }, 20000))
            << ::testing::PrintToString(logs[k].Kinds()) << " state " << QX_GetSessionState(ids[k]);
        EXPECT_EQ(logs[k].Kinds(), (std::vector<int>{QX_EVENT_LINK_LOST, QX_EVENT_LINK_BACK}));
        EXPECT_EQ(QX_GetSessionState(ids[k]), QX_SESSION_CONNECTED);
        ASSERT_TRUE(QX_qVEL(ids[k], "1", &v)) << QX_GetError(ids[k]);
        EXPECT_EQ(v, 4 + k);
    }
    ::unsetenv(variable.c_str());
}

}  // namespace
