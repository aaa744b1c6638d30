// The engine of every link: the same receive, count, binary and write-batch behaviour over
// a polled, a threaded and a line-queueing port, each a few lines of port primitives around
// an in-memory wire.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "interfaces/Exchange.h"

#include "common/ErrorCodes.h"
#include "interfaces/Interface.h"
#include "platform/Thread.h"
#include "support/ThreadState.h"

namespace {

// The controller's side of an in-memory link: bytes it sends, bytes it received.
struct Wire {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::string> inbound;   // blocks as they arrive
    std::vector<std::string> writes;   // one entry per port write
    bool wake = false;
    int failure = 0;                   // the port breaks with this code

    void Arrive(const std::string& bytes) {
        { std::lock_guard<std::mutex> lk(mutex); inbound.push_back(bytes); }
        cv.notify_all();
    }
    void Break(int code) {
        { std::lock_guard<std::mutex> lk(mutex); failure = code; }
        cv.notify_all();
    }
    std::vector<std::string> Writes() {
        std::lock_guard<std::mutex> lk(mutex);
        return writes;
    }
    // Waits for input (or a wake-up) up to ms; 0 with the bytes, -7, or the port's failure.
    int Take(int ms, std::string& bytes, bool wakeable) {
        std::unique_lock<std::mutex> lk(mutex);
        auto ready = [&] { return failure != 0 || !inbound.empty() || (wakeable && wake); };
        if (ms < 0) cv.wait(lk, ready);
        else cv.wait_for(lk, std::chrono::milliseconds(ms), ready);
        if (failure != 0) return failure;
        if (wakeable && wake) {
            wake = false;
            if (inbound.empty()) return 0;
        }
        if (inbound.empty()) return qx::COM_TIMEOUT;
        bytes = std::move(inbound.front());
        inbound.pop_front();
        return 0;
    }
};

// Common test surface of the doubles.
class DoubleBase : public CInterface {
public:
    bool GetConnectParameters(InterfaceParameterRecord&) override { return true; }
    int GetInterfaceType() override { return IF_TYPE_TCPIP; }
    bool ClearBuffers(int*) override {
        DrainInput();
        ClearFIFOs();
        return true;
    }
    bool IsConnected() override { return true; }
    int GetDescription(char*, int) override { return 0; }
    Wire wire;
};

// Reads and writes in the caller's thread, as a socket link does.
class PolledDouble : public DoubleBase {
public:
    PolledDouble() { SetPortTraits({"PolledDouble", true, true}); }
    int interruptions = 0;   // the next reads end at once as a signal would cut them
    int reads = 0;
    int failAfterAdding = 0;   // the next read adds what came, then fails with this code

protected:
    bool PortWrite(const unsigned char* d, int n) override {
        std::lock_guard<std::mutex> lk(wire.mutex);
        wire.writes.emplace_back(reinterpret_cast<const char*>(d), n);
        return true;
    }
    bool PortRead(int ms) override {
        ++reads;
        if (interruptions > 0) {
            --interruptions;
            m_PortError = qx::COM_SOCKET_INTERRUPTED;
            return false;
        }
        std::string bytes;
        if (int rc = wire.Take(ms, bytes, false); rc != 0) {
            m_PortError = rc;
            return false;
        }
        const bool added =
            AddNewBytes(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr);
        if (failAfterAdding != 0) {
            m_PortError = std::exchange(failAfterAdding, 0);
            return false;
        }
        return added;
    }
};

// A communication thread reads and writes; callers hand over and wait.
class ThreadedDouble : public DoubleBase {
public:
    explicit ThreadedDouble(int idleMs = 60000) {
        SetPortTraits({"ThreadedDouble", false, true});
        m_CommIdleWaitMs = idleMs;   // far longer than any wait of a test: only wake-ups move it
        StartCommThread();
    }
    ~ThreadedDouble() override { StopCommThread(); }
    std::atomic<int> waits{0};

protected:
    int ThreadPortWrite(const unsigned char* d, int n) override {
        std::lock_guard<std::mutex> lk(wire.mutex);
        if (wire.failure) return wire.failure;
        wire.writes.emplace_back(reinterpret_cast<const char*>(d), n);
        return 0;
    }
    int ThreadPortWait(int ms) override {
        ++waits;
        std::string bytes;
        int rc = wire.Take(ms, bytes, true);
        if (rc == 0 && !bytes.empty())
            AddNewBytes(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr);
        return rc;
    }
    void WakeCommThread() override {
        { std::lock_guard<std::mutex> lk(wire.mutex); wire.wake = true; }
        wire.cv.notify_all();
    }
};

// A driver that delivers whole lines (each inbound block is one line).
class LineQueueDouble : public PolledDouble {
public:
    LineQueueDouble() { SetPortTraits({"LineQueueDouble", true, false}); }

protected:
    bool PortRead(int ms) override {
        std::string line;
        if (int rc = wire.Take(ms, line, false); rc != 0) {
            m_PortError = rc;
            return false;
        }
        return QueueLine(line.data(), static_cast<int>(line.size()));
    }
};

struct Kind {
    const char* name;
    std::function<std::unique_ptr<DoubleBase>()> make;
    bool wholeLines;   // the wire delivers lines, not a byte stream
};

const Kind kKinds[] = {
    {"polled", [] { return std::make_unique<PolledDouble>(); }, false},
    {"threaded", [] { return std::make_unique<ThreadedDouble>(); }, false},
    {"line-queueing", [] { return std::make_unique<LineQueueDouble>(); }, true},
};

std::string Receive(CInterface& link, bool wait, int* error = nullptr) {
    char buffer[IF_MAX_NUMBER_OF_BYTES];
    bool ok = link.ReceiveString(buffer, wait);
    if (error) *error = ok ? 0 : link.GetPortError();
    return ok ? std::string(buffer) : std::string("<none>");
}

// Waits (bounded) until cond holds.
template <typename Cond>
bool Eventually(Cond cond) {
    for (int i = 0; i < 250 && !cond(); ++i) qx::platform::SleepMs(20);
    return cond();
}

} // namespace

TEST(PortEngine, AnswersArriveAsLinesWhateverThePortDelivers) {
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        auto link = kind.make();
        link->SetLongWait(5000);
        link->TrimEndOfMsg(true);
        ASSERT_TRUE(link->SendString("POS? 1 2"));
        ASSERT_TRUE(Eventually([&] { return !link->wire.Writes().empty(); }));
        EXPECT_EQ(link->wire.Writes().back(), "POS? 1 2\n");
        // The answer comes later, while the read waits, and on a byte stream cut in odd places.
        const pid_t reader = kelsim_test::ThisThreadId();
        std::thread controller([&] {
            kelsim_test::WaitUntilAsleep(reader);
            if (kind.wholeLines) {
                link->wire.Arrive("1=0.5 \n");
                link->wire.Arrive("2=0.75\n");
            } else {
                link->wire.Arrive("1=0");
                link->wire.Arrive(".5 \n2=");
                link->wire.Arrive("0.75\n");
            }
        });
        char buffer[64];
        EXPECT_EQ(link->readLine(buffer, sizeof buffer), qx::COM_MULTILINE_RESPONSE);
        EXPECT_STREQ(buffer, "1=0.5 ");
        EXPECT_EQ(link->readLine(buffer, sizeof buffer), 0);
        EXPECT_STREQ(buffer, "2=0.75");
        controller.join();
    }
}

// An answer that a port read added before the port failed is the reader's: it is delivered,
// whole and once, by the line reader and by the exchange, and the line behind it stays for
// the next read.
TEST(PortEngine, AnAnswerAddedByAReadThatThenFailsIsDelivered) {
    for (const bool exchange : {false, true}) {
        SCOPED_TRACE(exchange ? "exchange" : "line reader");
        PolledDouble link;
        link.SetLongWait(5000);
        link.TrimEndOfMsg(true);
        ASSERT_TRUE(link.SendString("POS? 1"));
        link.wire.Arrive("1=0.5\nextra\n");
        link.failAfterAdding = qx::COM_SOCKET_TERMINATED;
        char buffer[64] = "";
        if (exchange) {
            EXPECT_EQ(qx::link::ReadFirstLine(link, buffer, sizeof buffer), 0);
        } else {
            EXPECT_EQ(link.readLine(buffer, sizeof buffer), 0);
        }
        EXPECT_STREQ(buffer, "1=0.5");
        EXPECT_EQ(link.readLine(buffer, sizeof buffer), 0);
        EXPECT_STREQ(buffer, "extra");
    }
}

// Reads the rest of an answer in blocks (at most 200 calls); the blocks joined, or "<error N>".
std::string ReadBlocks(CInterface& link) {
    std::string text;
    bool done = false;
    for (int i = 0; i < 200 && !done; ++i) {
        const int rc = link.ReadAnswerBlocks([&](std::string_view block) {
            text.append(block);
            return true;
        }, done);
        if (rc != 0) return "<error " + std::to_string(rc) + ">";
    }
    return done ? text : "<not done>";
}

// A block reader gets the answer's text as it came, up to and including its last line, however
// the port cut it and whether or not its first lines were assembled already; the line behind
// the answer stays a line for the next reader.
TEST(PortEngine, BlockReadingHandsOverExactlyTheAnswer) {
    std::string answer = "# NDATA = 40 \n";
    for (int i = 0; i < 40; ++i) answer += std::to_string(1000 + i) + " \n";
    answer += "7\n";
    const std::string behind = "NEXT\n";
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        for (bool firstLineWaiting : {false, true}) {
            auto link = kind.make();
            link->SetLongWait(5000);
            link->TrimEndOfMsg(true);
            if (kind.wholeLines) {
                for (size_t p = 0; p < answer.size();) {
                    size_t lf = answer.find('\n', p) + 1;
                    link->wire.Arrive(answer.substr(p, lf - p));
                    p = lf;
                }
                link->wire.Arrive(behind);
            } else {
                link->wire.Arrive(answer.substr(0, 20));
                link->wire.Arrive(answer.substr(20) + behind);
            }
            if (firstLineWaiting) {
                ASSERT_TRUE(Eventually([&] { return link->getNrMessagesInFIFO(false) >= 1; }));
            }
            EXPECT_EQ(ReadBlocks(*link), answer) << "first line waiting: " << firstLineWaiting;
            EXPECT_EQ(Receive(*link, true), "NEXT\n");
        }
    }
    // Every place a read may cut the stream, including right before the last line feed and
    // inside a blank-line-feed pair.
    for (size_t cut = 1; cut < answer.size(); ++cut) {
        PolledDouble link;
        link.SetLongWait(5000);
        link.TrimEndOfMsg(true);
        link.wire.Arrive(answer.substr(0, cut));
        link.wire.Arrive(answer.substr(cut) + behind);
        ASSERT_EQ(ReadBlocks(link), answer) << "cut at " << cut;
        ASSERT_EQ(Receive(link, true), "NEXT\n") << "cut at " << cut;
    }
}

TEST(PortEngine, WaitsEndAtTheirDeadlineWithMinus7AndNoWaitDoesNotWait) {
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        auto link = kind.make();
        link->SetLongWait(150);
        int error = 0;
        const long long start = qx::platform::TickMs();
        EXPECT_EQ(Receive(*link, true, &error), "<none>");
        EXPECT_EQ(error, qx::COM_TIMEOUT);
        EXPECT_GE(qx::platform::TickMs() - start, 150);   // not a moment before the deadline
        link->SetLongWait(60000);
        EXPECT_EQ(Receive(*link, false, &error), "<none>");   // would take a minute if it waited
        EXPECT_EQ(error, qx::COM_TIMEOUT);
        // A line that has arrived on the port is seen by a count and taken without wait.
        link->wire.Arrive("late\n");
        EXPECT_TRUE(Eventually([&] { return link->getNrMessagesInFIFO(false) == 1; }));
        EXPECT_EQ(link->getLengthOfNextMessageInFIFO(), 5);
        EXPECT_EQ(Receive(*link, false), "late\n");
    }
}

TEST(PortEngine, AnInterruptedReadGoesOnForTheTimeLeft) {
    PolledDouble link;
    link.SetLongWait(5000);
    link.interruptions = 3;
    const pid_t reader = kelsim_test::ThisThreadId();
    std::thread controller([&] {
        kelsim_test::WaitUntilAsleep(reader);   // past the interruptions, waiting again
        link.wire.Arrive("after the signals\n");
    });
    EXPECT_EQ(Receive(link, true), "after the signals\n");
    controller.join();

    link.SetLongWait(120);
    link.interruptions = 2;
    int error = 0;
    const long long start = qx::platform::TickMs();
    Receive(link, true, &error);
    EXPECT_EQ(error, qx::COM_TIMEOUT);   // the time-out, not the interruption
    EXPECT_GE(qx::platform::TickMs() - start, 120);
}

TEST(PortEngine, BinaryBytesAreTakenExactlyAsAsked) {
    for (const Kind& kind : kKinds) {
        if (kind.wholeLines) continue;   // a line driver has no byte stream
        SCOPED_TRACE(kind.name);
        auto link = kind.make();
        link->SetLongWait(5000);
        link->SetBinaryMode(1);
        link->wire.Arrive("ab");
        const pid_t reader = kelsim_test::ThisThreadId();
        std::thread controller([&] {
            kelsim_test::WaitUntilAsleep(reader);   // the rest comes while the read waits
            link->wire.Arrive("c\nd");
        });
        unsigned char bytes[8] = {};
        ASSERT_TRUE(link->ReceiveBinData(bytes, 4));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 4), "abc\n");
        controller.join();
        EXPECT_TRUE(Eventually([&] { return link->getNrBytesInBinaryFIFO(false) == 1; }));
        link->SetLongWait(100);
        EXPECT_FALSE(link->ReceiveBinData(bytes, 2));   // only one byte will ever be there
        EXPECT_EQ(link->GetPortError(), qx::COM_TIMEOUT);
    }
}

TEST(PortEngine, BatchedWritesLeaveInOneWriteBeforeTheAnswerIsAwaited) {
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        auto link = kind.make();
        link->SetLongWait(2000);
        const bool batches = !kind.wholeLines;   // the line double opts out
        link->BeginWriteBatch();
        ASSERT_TRUE(link->SendString("MOV 1 2"));
        ASSERT_TRUE(link->SendString("ERR?"));
        if (batches) {
            EXPECT_TRUE(link->wire.Writes().empty()) << "kept back";
        }
        link->wire.Arrive("0\n");
        EXPECT_EQ(Receive(*link, true), "0\n");
        EXPECT_TRUE(link->EndWriteBatch());
        const std::vector<std::string> expected =
            batches ? std::vector<std::string>{"MOV 1 2\nERR?\n"} : std::vector<std::string>{"MOV 1 2\n", "ERR?\n"};
        EXPECT_EQ(link->wire.Writes(), expected);
    }
}

// A query with the error check: the question leaves when its answer is awaited, and the batch
// ends there; the error query behind the answer is not kept back for a read that may never
// come, and a write of another thread meanwhile goes out at once.
TEST(PortEngine, ABatchEndsAtItsFirstReadAndLaterWritesGoAtOnce) {
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        auto link = kind.make();
        link->SetLongWait(2000);
        link->BeginWriteBatch();
        ASSERT_TRUE(link->SendString("POS? 1"));
        link->wire.Arrive("1=0.5\n");
        EXPECT_EQ(Receive(*link, true), "1=0.5\n");
        ASSERT_TRUE(link->SendString("ERR?"));
        EXPECT_EQ(link->wire.Writes(), (std::vector<std::string>{"POS? 1\n", "ERR?\n"})) << "sent at once";
        std::thread other([&] { EXPECT_TRUE(link->SendString("STP")); });
        other.join();
        EXPECT_TRUE(link->EndWriteBatch());
        EXPECT_EQ(link->wire.Writes(), (std::vector<std::string>{"POS? 1\n", "ERR?\n", "STP\n"}));
        // The next batch holds again.
        link->BeginWriteBatch();
        ASSERT_TRUE(link->SendString("MOV 1 2"));
        if (!kind.wholeLines) {
            EXPECT_EQ(link->wire.Writes().size(), 3u) << "kept back";
        }
        EXPECT_TRUE(link->EndWriteBatch());
        EXPECT_EQ(link->wire.Writes().back(), "MOV 1 2\n");
    }
}

TEST(PortEngine, CommThreadSleepingInItsPortWaitIsWokenForEveryWrite) {
    ThreadedDouble link;   // its idle wait is a minute: a write it did not wake for times out
    link.SetLongWait(5000);
    ASSERT_TRUE(Eventually([&] { return link.waits >= 1; }));   // asleep in the port wait
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(link.SendString(("W" + std::to_string(i)).c_str())) << i;
    EXPECT_EQ(link.wire.Writes().size(), 20u);
    // No polling: one port wait per wake-up, plus the one it started with.
    EXPECT_LE(link.waits.load(), 22);
}

TEST(PortEngine, ACommThreadEndingOnAPortFailureFailsWaitersWithItsCodeAtOnce) {
    ThreadedDouble link;
    link.SetLongWait(60000);
    const pid_t reader = kelsim_test::ThisThreadId();
    std::thread breaker([&] {
        kelsim_test::WaitUntilAsleep(reader);   // the failure comes while the read waits
        link.wire.Break(qx::COM_SOCKET_TERMINATED);
    });
    int error = 0;
    Receive(link, true, &error);   // would wait a minute without the failure
    EXPECT_EQ(error, qx::COM_SOCKET_TERMINATED);
    breaker.join();
    EXPECT_TRUE(Eventually([&] { return !link.IsCommThreadRunning(); }));
    EXPECT_EQ(link.SendStringCode("POS?"), qx::COM_SOCKET_TERMINATED);
}

TEST(PortEngine, LongerLineThanTheBufferFromALineDriverIsDroppedWithMinus5) {
    LineQueueDouble link;
    link.SetLongWait(1000);
    link.wire.Arrive(std::string(IF_MAX_NUMBER_OF_BYTES, 'x'));
    link.wire.Arrive("next\n");
    int error = 0;
    Receive(link, true, &error);
    EXPECT_EQ(error, qx::COM_BUFFER_OVERFLOW);
    EXPECT_EQ(Receive(link, true), "next\n");
}

namespace {

// One controller of a chain: it waits on its link's pump for a line of its own.
class ChainDevice : public DoubleBase {
public:
    ChainDevice(CInterface& link, int number) : m_link(link) {
        m_DaisyDeviceNumber = number;
        SetPortTraits({"ChainDevice", false, false});
    }
    int Lines() {
        std::lock_guard<std::recursive_mutex> lk(m_Lock);
        return static_cast<int>(m_StringFIFO.size());
    }

protected:
    bool PortRead(int ms) override {
        if (m_link.Pump([this] { return Lines() > 0; }, ms, false)) return true;
        m_PortError = m_link.GetPortError();
        return false;
    }

private:
    CInterface& m_link;
};

} // namespace

TEST(PortEngine, ALineForAnotherChainDeviceDoesNotEndADevicesWait) {
    PolledDouble link;
    ChainDevice one(link, 1), two(link, 2);
    ASSERT_TRUE(link.AddDaisyChainDevice(&one));
    ASSERT_TRUE(link.AddDaisyChainDevice(&two));
    link.SetDaisyChainMode(true);
    one.SetLongWait(5000);

    std::string got;
    int error = -1;
    std::thread waiter([&] { got = Receive(one, true, &error); });
    // Device 2's answer arrives first; device 1 is still waiting when it has been routed.
    link.wire.Arrive("0 2 for two\n");
    ASSERT_TRUE(Eventually([&] { return two.Lines() == 1; }));
    link.wire.Arrive("0 1 for one\n");
    waiter.join();
    EXPECT_EQ(error, 0);
    EXPECT_EQ(got, "for one\n");
    EXPECT_EQ(Receive(two, false), "for two\n");
    link.CloseInterface();
}

TEST(PortEngine, ChainModeSwitchedOnAgainKeepsTheDeviceOfTheAnswerBeingRouted) {
    PolledDouble link;
    ChainDevice one(link, 1), two(link, 2);
    ASSERT_TRUE(link.AddDaisyChainDevice(&one));
    link.SetDaisyChainMode(true);
    one.SetLongWait(3000);
    // The first line of a two-line answer (a blank before its end) is routed...
    link.wire.Arrive("0 1 1=0.5 \n");
    EXPECT_EQ(Receive(one, true), "1=0.5 \n");
    // ...a further device joins the chain, which switches the mode on once more...
    ASSERT_TRUE(link.AddDaisyChainDevice(&two));
    link.SetDaisyChainMode(true);
    // ...and the second line, without a prefix, still belongs to device 1.
    link.wire.Arrive("2=0.75\n");
    EXPECT_EQ(Receive(one, true), "2=0.75\n");
    EXPECT_EQ(two.Lines(), 0);
    link.CloseInterface();
}
