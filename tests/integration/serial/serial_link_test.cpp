// The serial link over real pseudo-terminals, kelsim serving the other end: connecting by COM
// number and by device path, both variants (polled, communication thread) chosen per open,
// the baud-rate scan and its cancel, the open errors and other holders of a port, a line that
// goes away under a waiting command, a close under a waiting command, and the COM-port helpers.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <barrier>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <string>
#include <vector>

#include "QX_KEL2_DLL.h"
#include "api/Registry.h"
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

RS232Settings OnDevice(const std::string& path, int baud = 115200, bool threaded = false) {
    RS232Settings s;
    s.device = path;
    s.baudRate = baud;
    s.threaded = threaded;
    return s;
}

// A controller on the serial line at path, of the variant asked for (the exports open the
// polled one; a chain's link is the threaded one): its ID, or -1.
int ConnectVariant(const std::string& path, bool threaded) {
    int error = 0;
    std::shared_ptr<CInterface> link = CInterfaceFactory::OpenNewRS232(OnDevice(path, 115200, threaded), true, &error);
    if (!link) {
        ADD_FAILURE() << path << ": " << error;
        return -1;
    }
    return CQxGKel2Collection::Instance().ConnectOnInterface(std::move(link));
}

// Whether the link of a controller runs a communication thread.
bool Threaded(int id) {
    std::shared_ptr<CQxGKel2Controller> c = CQxGKel2Collection::Instance().GetController(id);
    return c && c->Interface() && c->Interface()->IsCommThreadRunning();
}

// Waits until the simulator has received a line that begins with text.
bool WaitUntilReceived(KelSim& sim, const std::string& text) {
    return WaitFor([&] { return sim.Control("RECV? *").find(text) != std::string::npos; }, 10000);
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
    int id = ConnectVariant(sim->PtyPath(), true);
    EXPECT_TRUE(Threaded(id));
    ExerciseController(id);
    QX_CloseConnection(id);
}

// The variant is the open's own choice: opens of both variants in two threads at once, and
// serial chains (whose links are threaded) opened in two threads at once, leave every plain
// serial connection polled.
TEST_F(SerialPty, EachOpenGetsTheVariantItAsksForWhileOthersOpen) {
    constexpr int kRounds = 4;
    std::vector<std::unique_ptr<KelSim>> sims;
    for (int i = 0; i < 2; ++i) sims.push_back(std::make_unique<KelSim>(std::vector<std::string>{"--pty"}));
    std::barrier sync(2);
    auto opener = [&](int t) {
        for (int round = 0; round < kRounds; ++round) {
            const bool threaded = (t + round) % 2 == 0;
            sync.arrive_and_wait();
            int error = 0;
            std::shared_ptr<CInterface> link =
                CInterfaceFactory::OpenNewRS232(OnDevice(sims[t]->PtyPath(), 115200, threaded), false, &error);
            if (!link) {
                ADD_FAILURE() << "thread " << t << " round " << round << ": " << error;
                continue;
            }
            EXPECT_EQ(link->IsCommThreadRunning(), threaded) << "thread " << t << " round " << round;
            char answer[IF_MAX_NUMBER_OF_BYTES] = "";
            link->SetLongWait(5000);
            EXPECT_EQ(link->SendStringReadLine("ERR?", answer, sizeof answer), 0) << "thread " << t;
            link->CloseInterface();
        }
    };
    std::thread other(opener, 1);
    opener(0);
    other.join();

    // Chains over two serial ports, opened in lockstep.
    std::vector<std::unique_ptr<KelSim>> chains;
    for (int i = 0; i < 2; ++i) {
        chains.push_back(std::make_unique<KelSim>(std::vector<std::string>{"--pty", "--chain", "2", "--instant"}));
        setenv(("QX_COM" + std::to_string(21 + i)).c_str(), chains[i]->PtyPath().c_str(), 1);
    }
    auto chainOpener = [&](int t) {
        for (int round = 0; round < kRounds; ++round) {
            sync.arrive_and_wait();
            int count = 0;
            char list[1024] = "";
            // The scan gives each device a fixed short time to answer: on a loaded machine the
            // simulator can miss it, which says nothing of the variant. Such an open is tried
            // again (a bounded number of times); any other failure is one.
            int chain = -1, why = 0;
            for (int attempt = 0; attempt < 5 && chain < 0; ++attempt) {
                chain = QX_OpenRS232DaisyChain(21 + t, 115200, &count, list, sizeof list);
                why = chain < 0 ? QX_GetLastConnectError(nullptr, 0) : 0;
                if (why != qx::COM_TIMEOUT) break;
            }
            EXPECT_GE(chain, 0) << "thread " << t << " round " << round << ": " << why;
            EXPECT_EQ(count, 2);
            QX_CloseDaisyChain(chain);
        }
    };
    std::thread otherChain(chainOpener, 1);
    chainOpener(0);
    otherChain.join();
    for (int i = 0; i < 2; ++i) unsetenv(("QX_COM" + std::to_string(21 + i)).c_str());

    Start();
    const int id = QX_ConnectRS232(kCom, 115200);
    ASSERT_GE(id, 0);
    EXPECT_FALSE(Threaded(id));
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

// The first try is held on the line (its time-out is far beyond the test's waits), so the cancel
// always meets it: the scan must end there. What the cancelled attempt did is read off the
// simulator's record of line rates up to the first rate of the next attempt, which can only
// begin after the cancel has returned.
TEST_F(SerialScan, CancelEndsTheScanBeforeTheNextRate) {
    QX_SetConnectTimeout(600000);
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
    ASSERT_TRUE(WaitFor(collect, 20000));   // the first try is on the line
    EXPECT_EQ(seen, std::vector<std::string>{"9600"});

    EXPECT_EQ(QX_CancelConnect(thread), TRUE);   // returns once the attempt has ended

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
    // Between the first try and the next attempt's own rate, the line saw no other rate.
    ASSERT_TRUE(WaitFor([&] { collect(); return seen.back() == "19200"; }, 20000));
    EXPECT_EQ(seen, (std::vector<std::string>{"9600", "19200"})) << "a try after the cancel";
    EXPECT_FALSE(QX_IsConnecting(next, nullptr));
    EXPECT_EQ(QX_CancelConnect(next), TRUE);   // ended already: removed at once, the controller stays
    EXPECT_TRUE(QX_IsConnected(id));
    QX_CloseConnection(id);
    QX_SetConnectTimeout(-1);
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
    EXPECT_EQ(qx::platform::SerialPort::DescribeHolders(pty), "this process");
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

// A process that holds the port open: a child that opens it as a plain reader does (no lock),
// with TIOCEXCL or not, and stays until the test lets it go.
class PortHolder {
public:
    PortHolder(const std::string& path, bool exclusive) {
        int ready[2], release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
            if (fd >= 0 && exclusive) ::ioctl(fd, TIOCEXCL);
            const char ok = fd >= 0 ? 'y' : 'n';
            (void)!::write(ready[1], &ok, 1);
            char c;
            (void)!::read(release[0], &c, 1);   // until the parent closes its end
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        m_release = release[1];
        char ok = 'n';
        m_holding = ::read(ready[0], &ok, 1) == 1 && ok == 'y';
        ::close(ready[0]);
    }
    ~PortHolder() {
        if (m_release >= 0) ::close(m_release);
        if (m_pid > 0) ::waitpid(m_pid, nullptr, 0);
    }
    bool Holding() const { return m_holding; }
    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    int m_release = -1;
    bool m_holding = false;
};

// Another holder of the port would read answers meant for the library: an open while there
// is one is refused (-52) and its log names the holder; a later open by a program that does
// not lock is kept out by TIOCEXCL (not root's).
TEST_F(SerialPty, AnotherHolderOfThePortRefusesTheOpen) {
    Start();
    const std::string pty = sim->PtyPath();
    for (bool exclusive : {false, true}) {
        SCOPED_TRACE(exclusive ? "holder with TIOCEXCL" : "plain reader");
        auto holder = std::make_unique<PortHolder>(pty, exclusive);
        ASSERT_TRUE(holder->Holding());
        int error = 0;
        for (bool threaded : {false, true}) {
            EXPECT_EQ(CInterfaceFactory::OpenNewRS232(OnDevice(pty, 115200, threaded), false, &error), nullptr);
            EXPECT_EQ(error, qx::COM_PORT_ALREADY_OPEN);
        }
        EXPECT_EQ(QX_ConnectRS232ByDevName(pty.c_str(), 115200), -1);
        EXPECT_NE(qx::platform::SerialPort::DescribeHolders(pty).find("(pid " + std::to_string(holder->Pid()) + ")"),
                  std::string::npos);
        holder.reset();
        std::shared_ptr<CInterface> link = CInterfaceFactory::OpenNewRS232(OnDevice(pty), false, &error);
        ASSERT_NE(link, nullptr) << error;
        link->CloseInterface();
    }
    // This process holding the port on a descriptor of its own counts as well.
    const int fd = ::open(pty.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    int error = 0;
    EXPECT_EQ(CInterfaceFactory::OpenNewRS232(OnDevice(pty), false, &error), nullptr);
    EXPECT_EQ(error, qx::COM_PORT_ALREADY_OPEN);
    ::close(fd);

    // Opened, the port keeps out later plain opens (root's excepted).
    std::shared_ptr<CInterface> link = CInterfaceFactory::OpenNewRS232(OnDevice(pty), false, &error);
    ASSERT_NE(link, nullptr) << error;
    const int later = ::open(pty.c_str(), O_RDWR | O_NOCTTY);
    if (::geteuid() != 0) {
        EXPECT_LT(later, 0);
        EXPECT_EQ(errno, EBUSY);
    }
    if (later >= 0) ::close(later);
    link->CloseInterface();
}

// ---------------------------------------------------------------- the line going away

// The far end hangs up (the device or the other side of the line goes, and no udev daemon
// tells of it): a command waiting on the line fails at once, and the connection closes as it
// does when its device is reported removed, waiting or idle.
TEST_F(SerialPty, OtherEndHangingUpClosesTheConnection) {
    for (bool threaded : {false, true}) {
        for (bool waitingCommand : {true, false}) {
            SCOPED_TRACE(std::string(threaded ? "threaded" : "polled") + (waitingCommand ? ", waiting" : ", idle"));
            Start();
            int id = ConnectVariant(sim->PtyPath(), threaded);
            ASSERT_GE(id, 0);
            QX_SetTimeout(id, 60000);
            sim->Control("SILENT ON POS?");
            std::future<BOOL> waiting;
            if (waitingCommand) {
                waiting = std::async(std::launch::async, [id] {
                    double pos[1];
                    return QX_qPOS(id, "1", pos);
                });
                ASSERT_TRUE(WaitUntilReceived(*sim, "POS? 1"));
            }
            sim->Stop();
            if (waitingCommand) {
                // Not the minute of the time-out.
                ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
                EXPECT_FALSE(waiting.get());
            }
            EXPECT_TRUE(WaitFor([&] { return !QX_IsConnected(id); }, 10000));
            // The ID is closed: later calls fail as for any closed ID; nothing hangs or crashes.
            double pos[1];
            EXPECT_FALSE(QX_qPOS(id, "1", pos));
            EXPECT_EQ(QX_GetError(id), qx::COM_INVALID_ID);
            QX_CloseConnection(id);
            sim.reset();
        }
    }
}

// A connection closed by another thread while a call waits on it: the call ends at once,
// whatever the time-out (0: none), and the port is free again when the close returns.
TEST_F(SerialPty, CloseConnectionEndsAWaitingCallAndFreesThePort) {
    for (bool threaded : {false, true}) {
        for (int timeout : {60000, 0}) {
            SCOPED_TRACE(std::string(threaded ? "threaded" : "polled") + ", time-out " + std::to_string(timeout));
            Start();
            const int id = ConnectVariant(sim->PtyPath(), threaded);
            ASSERT_GE(id, 0);
            QX_SetTimeout(id, timeout);
            sim->Control("SILENT ON POS?");
            auto waiting = std::async(std::launch::async, [id] {
                double pos[1];
                return QX_qPOS(id, "1", pos);
            });
            ASSERT_TRUE(WaitUntilReceived(*sim, "POS? 1"));
            QX_CloseConnection(id);
            sim->Control("SILENT OFF");
            const int again = QX_ConnectRS232ByDevName(sim->PtyPath().c_str(), 115200);
            EXPECT_GE(again, 0) << "the port stayed locked";
            QX_CloseConnection(again);
            const bool ended = waiting.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
            EXPECT_TRUE(ended) << "the waiting call went on";
            if (!ended) sim->Stop();   // ends it, so that the test itself ends
            EXPECT_FALSE(waiting.get());
            EXPECT_FALSE(QX_IsConnected(id));
            sim.reset();
        }
    }
}

TEST_F(SerialPty, CloseEndsAReadWaitingForASilentController) {
    for (bool threaded : {false, true}) {
        SCOPED_TRACE(threaded ? "threaded" : "polled");
        Start();
        int error = 0;
        std::shared_ptr<CInterface> link =
            CInterfaceFactory::OpenNewRS232(OnDevice(sim->PtyPath(), 115200, threaded), false, &error);
        ASSERT_NE(link, nullptr) << error;
        link->SetLongWait(60000);
        sim->Control("FAULT * SILENT");
        auto waiting = std::async(std::launch::async, [link] {
            char answer[IF_MAX_NUMBER_OF_BYTES];
            return link->SendStringReadLine("POS? 1", answer, sizeof answer);
        });
        ASSERT_TRUE(WaitUntilReceived(*sim, "POS? 1"));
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
