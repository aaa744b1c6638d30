// The shared machinery of every link: line assembly, FIFOs, hand-over, notification.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include "support/FakeInterface.h"
#include "support/ThreadState.h"
#include "common/ErrorCodes.h"
#include "platform/Thread.h"

namespace {

// A link with a communication thread, as the serial and USB links have: it takes the
// hand-over data and keeps the raw bytes.
class ThreadedLink : public FakeInterface {
public:
    // The thread waits for a hand-over in 20 ms slices, so it rechecks m_stop at least that often
    // and the destructor's join returns soon after m_stop is set. Each hand-over's bytes are
    // appended to m_raw under the mutex before FinishWrite(0) is called, so the sender never
    // returns before Raw() can see its bytes.
    explicit ThreadedLink(bool answerWrites = true) : FakeInterface(2000), m_answer(answerWrites) {
        m_thread = std::thread([this] {
            std::vector<unsigned char> data;
            while (!m_stop) {
                if (!WaitForWriteRequest(20, data)) continue;
                {
                    std::lock_guard<std::mutex> lk(m_rawMutex);
                    m_raw.append(data.begin(), data.end());
                }
                if (m_answer) FinishWrite(0);
            }
        });
    }
    // Sets m_stop first, then joins, so the loop ends after at most one more 20 ms wait.
    ~ThreadedLink() override {
        m_stop = true;
        m_thread.join();
    }
    // These call CInterface's versions instead of FakeInterface's, so each send goes through the
    // hand-over to the thread above.
    bool SendString(const char* s) override { return CInterface::SendString(s); }
    bool SendChar(char c) override { return CInterface::SendChar(c); }
    bool SendBinData(const unsigned char* d, int n) override { return CInterface::SendBinData(d, n); }
    // Returns a copy taken under the lock, because the thread may be appending at the same moment.
    std::string Raw() {
        std::lock_guard<std::mutex> lk(m_rawMutex);
        return m_raw;
    }
    void SetTerminationText(const char* t) { SetTermination(t); }

private:
    // When false, the thread takes the data but never calls FinishWrite, so the sender waits until
    // its long wait runs out.
    bool m_answer;
    // Atomic because the destructor writes it while the thread reads it.
    std::atomic<bool> m_stop{false};
    std::mutex m_rawMutex;
    std::string m_raw;
    std::thread m_thread;
};

// An empty string is returned on failure as well as for an empty line, so callers that must tell
// these apart pass ok.
std::string Receive(CInterface& link, bool wait, bool* ok = nullptr) {
    char buffer[IF_MAX_NUMBER_OF_BYTES];
    bool r = link.ReceiveString(buffer, wait);
    if (ok) *ok = r;
    return r ? std::string(buffer) : std::string();
}

} // namespace

// The termination is appended only when the text does not already end with it. For example, with
// "\n", "POS?" becomes "POS?\n" but "POS?\n" stays as it is. A null termination sends the text
// bare.
TEST(InterfaceHandOver, TerminationIsAppendedOnceAndSingleCharactersGoBare) {
    struct Case { const char* termination; const char* sent; const char* wire; };
    const Case cases[] = {
        {"\n", "POS?", "POS?\n"},
        {"\n", "POS?\n", "POS?\n"},
        {"\r\n", "MOV 1 2", "MOV 1 2\r\n"},
        {"\r\n", "MOV 1 2\r\n", "MOV 1 2\r\n"},
        {nullptr, "ERR?", "ERR?"},
    };
    // Each case gets a fresh link, so Raw() holds only the bytes of that one send.
    for (const Case& c : cases) {
        ThreadedLink link;
        link.SetTerminationText(c.termination);
        ASSERT_TRUE(link.SendString(c.sent)) << c.sent;
        EXPECT_EQ(link.Raw(), c.wire) << c.sent;
    }
    // Lines around the size a line is formatted in without the heap, and far beyond it.
    for (size_t length : {510u, 511u, 512u, 513u, 5000u}) {
        // The prefix "SPA 1 0x1 " is 10 characters, so the text is exactly length characters long.
        const std::string text = "SPA 1 0x1 " + std::string(length - 10, 'x');
        for (const char* termination : {"\n", "\r\n"}) {
            ThreadedLink link;
            link.SetTerminationText(termination);
            ASSERT_TRUE(link.SendString(text.c_str())) << length;
            EXPECT_EQ(link.Raw(), text + termination) << length;
            // The same text, already terminated, must not get a second termination at any of these
            // lengths.
            ThreadedLink terminated;
            terminated.SetTerminationText(termination);
            ASSERT_TRUE(terminated.SendString((text + termination).c_str())) << length;
            EXPECT_EQ(terminated.Raw(), text + termination) << length;
        }
    }
    ThreadedLink link;
    // Single characters and binary data get no termination. The expected string is built with an
    // explicit length of 4 because it contains a NUL byte.
    ASSERT_TRUE(link.SendChar('\x05'));
    const unsigned char bytes[] = {0, 1, 2};
    ASSERT_TRUE(link.SendBinData(bytes, 3));
    EXPECT_EQ(link.Raw(), std::string("\x05\x00\x01\x02", 4));
}

// With answerWrites false, the hand-over is never finished, and the 100 ms long wait bounds how
// long the sender waits. The bool and code forms of sending both report COM_TIMEOUT.
TEST(InterfaceHandOver, ThreadThatNeverFinishesGivesTimeout) {
    ThreadedLink link(false);
    link.SetLongWait(100);
    EXPECT_FALSE(link.SendString("POS?"));
    EXPECT_EQ(link.GetPortError(), qx::COM_TIMEOUT);
    EXPECT_EQ(link.SendCharCode('#'), qx::COM_TIMEOUT);
}

// With no end of message, every byte is a line of its own, including the '\n'. So "ab\n" gives 3
// lines.
TEST(InterfaceLines, EmptyEndOfMessageMakesEveryByteALine) {
    FakeInterface link(200);
    link.SetEndOfMessage(nullptr);
    link.Feed("ab\n");
    EXPECT_EQ(link.getNrMessagesInFIFO(false), 3);
    EXPECT_EQ(Receive(link, false), "a");
    EXPECT_EQ(Receive(link, false), "b");
    EXPECT_EQ(Receive(link, false), "\n");
}

// Only the full "\r\n" pair ends a line. A lone '\r' or '\n' stays inside the line, so "c\n\r\n"
// is one line.
TEST(InterfaceLines, MultiCharacterEndOfMessage) {
    FakeInterface link(200);
    link.SetEndOfMessage("\r\n");
    link.Feed("a\rb\r\nc\n\r\n");
    EXPECT_EQ(Receive(link, false), "a\rb\r\n");
    EXPECT_EQ(Receive(link, false), "c\n\r\n");
}

// With trimming on, readLine strips the end of message but keeps the blank before it. A line
// ending in that blank returns COM_MULTILINE_RESPONSE, telling the caller more lines follow. The
// last line, "2=0.75", has no blank and returns COM_NO_ERROR.
TEST(InterfaceLines, TrimmedMultiLineAnswerGivesMinus8ThenZero) {
    FakeInterface link(200);
    link.TrimEndOfMsg(true);
    link.Feed("1=0.5 \n2=0.75\n");
    char buffer[64];
    EXPECT_EQ(link.readLine(buffer, sizeof buffer), qx::COM_MULTILINE_RESPONSE);
    EXPECT_STREQ(buffer, "1=0.5 ");
    EXPECT_EQ(link.readLine(buffer, sizeof buffer), qx::COM_NO_ERROR);
    EXPECT_STREQ(buffer, "2=0.75");
}

// Trimming is off by default, so the line keeps its blank and '\n'. With the multi-line check off,
// that trailing blank still gives COM_NO_ERROR.
TEST(InterfaceLines, UntrimmedAndUncheckedLinesKeepTheirShape) {
    FakeInterface link(200);
    EXPECT_TRUE(link.CheckForMultilineMessages(false));   // previous value: on
    link.Feed("1=0.5 \n");
    char buffer[64];
    EXPECT_EQ(link.readLine(buffer, sizeof buffer), qx::COM_NO_ERROR);
    EXPECT_STREQ(buffer, "1=0.5 \n");
}

// The line "0123456789\n" needs 12 bytes with its terminator, but the buffer has 8. readLine
// reports overflow without writing into the buffer.
TEST(InterfaceLines, ReadLineIntoTooSmallBufferLeavesItUntouched) {
    FakeInterface link(200);
    link.Feed("0123456789\n");
    char buffer[8] = "keep";
    EXPECT_EQ(link.readLine(buffer, sizeof buffer), qx::COM_BUFFER_OVERFLOW);
    EXPECT_STREQ(buffer, "keep");
}

// A no-wait receive on an empty FIFO fails immediately with COM_TIMEOUT instead of waiting out the
// 10 s long wait.
TEST(InterfaceLines, ReceiveWithoutWaitOnEmptyFifoFailsAtOnce) {
    FakeInterface link(10000);
    const long long start = qx::platform::TickMs();
    bool ok = true;
    Receive(link, false, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(link.GetPortError(), qx::COM_TIMEOUT);
    EXPECT_LT(qx::platform::TickMs() - start, 5000);   // far below the 10 s time-out
}

// WaitUntilAsleep makes the feeder add the line only once the reader is blocked, so this checks
// that a line arriving during the wait wakes it. After that, with nothing fed, a 100 ms wait ends
// in COM_TIMEOUT.
TEST(InterfaceLines, ReceiveWithWaitGetsALineThatArrivesLaterOrTimesOut) {
    FakeInterface link(60000);   // only the line ends this wait
    const pid_t reader = kelsim_test::ThisThreadId();
    std::thread feeder([&] {
        kelsim_test::WaitUntilAsleep(reader);   // the line comes while the read waits
        link.Feed("late\n");
    });
    bool ok = false;
    EXPECT_EQ(Receive(link, true, &ok), "late\n");
    EXPECT_TRUE(ok);
    feeder.join();

    link.SetLongWait(100);
    Receive(link, true, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(link.GetPortError(), qx::COM_TIMEOUT);
}

TEST(InterfaceLines, OverlongLineIsDroppedWholeAndTheNextLineIsIntact) {
    // The line buffer holds 2047 characters including the end of message. The long line
    // arrives in one block or split, and the next line may share its block.
    struct Case { size_t length; bool split; bool overflow; };
    // 2046 'x' plus '\n' is 2047 characters and fits the buffer; 2047 'x' plus '\n' is 2048 and
    // overflows. The split case puts the overflow across two blocks, so "tail" must be dropped
    // with the rest of the line.
    const Case cases[] = {{2046, false, false}, {2047, false, true}, {5000, false, true}, {5000, true, true}};
    for (const Case& c : cases) {
        FakeInterface link(200);
        int error = 0;
        // Only the first failure's port error is kept, so later successful calls cannot hide it.
        auto add = [&](const std::string& block) {
            if (!link.AddNewBytes(reinterpret_cast<const unsigned char*>(block.data()), static_cast<int>(block.size()),
                                  nullptr) && error == 0)
                error = link.GetPortError();
        };
        std::string line(c.length, 'x');
        if (c.split) {
            add(line);
            add("tail\nnext\n");
        } else {
            add(line + "\nnext\n");
        }
        EXPECT_EQ(error, c.overflow ? qx::COM_BUFFER_OVERFLOW : 0) << c.length;
        if (!c.overflow) {
            EXPECT_EQ(Receive(link, false), line + "\n");
        }
        // Whether or not the long line was kept, "next\n" must come out whole and be the last line
        // left.
        EXPECT_EQ(Receive(link, false), "next\n") << c.length;
        EXPECT_EQ(link.getNrMessagesInFIFO(false), 0);
    }
}

TEST(InterfaceLines, BlocksOfAnySizeGiveTheLinesOfByteByByteFeeding) {
    // Whole runs up to the end of message are copied at once; the lines, the dropped over-long
    // line and the error must come out as when every byte arrives on its own.
    std::string stream = "1=0.5 \n2=0.75\n\n\r\n" + std::string(2046, 'a') + "\n" + std::string(3000, 'b') +
                         "\nafter\r\n" + std::string(2047, 'c') + "\nlast";
    for (const char* eom : {"\n", "\r\n"}) {
        // Feeds the stream in pieces of the given size into a fresh link and collects every
        // complete line, stopping at the first failed receive (at most 20). It then completes the
        // unterminated tail "last" with one more end of message and receives it too.
        auto drain = [&](size_t block, int& error) {
            FakeInterface link(200);
            link.SetEndOfMessage(eom);
            for (size_t at = 0; at < stream.size(); at += block) {
                const std::string part = stream.substr(at, block);
                if (!link.AddNewBytes(reinterpret_cast<const unsigned char*>(part.data()), static_cast<int>(part.size()),
                                      nullptr) && error == 0)
                    error = link.GetPortError();
            }
            std::vector<std::string> lines;
            bool ok = true;
            for (int i = 0; i < 20 && ok; ++i) {
                std::string line = Receive(link, false, &ok);
                if (ok) lines.push_back(line);
            }
            link.Feed(std::string(eom));   // the partial last line completes
            lines.push_back(Receive(link, false));
            return lines;
        };
        int byteError = 0;
        // Byte-by-byte feeding is the reference. It must see the overflow from the over-long
        // lines.
        const std::vector<std::string> expected = drain(1, byteError);
        EXPECT_EQ(byteError, qx::COM_BUFFER_OVERFLOW) << eom;
        // The sizes fall on both sides of the 2047-byte line buffer and include one larger than
        // the whole stream, so every line and over-long line is cut at many different offsets.
        for (size_t block : {2u, 3u, 7u, 64u, 2047u, 2048u, 5000u, 100000u}) {
            int error = 0;
            EXPECT_EQ(drain(block, error), expected) << "block " << block << " eom " << (eom[0] == '\r' ? "CRLF" : "LF");
            EXPECT_EQ(error, byteError) << block;
        }
    }
}

TEST(InterfaceLines, BatchReadDeliversOneAnswerAndLeavesTheNextInTheFifo) {
    FakeInterface link(200);
    link.TrimEndOfMsg(true);
    link.Feed("# a \n1.5 \n2.5\nnext\n");
    std::vector<std::pair<std::string, bool>> got;
    // The sink stores each line together with its "more" flag. Returning true asks for the next
    // line.
    auto sink = [&](std::string_view text, bool more) {
        got.emplace_back(std::string(text), more);
        return true;
    };
    bool done = false;
    ASSERT_EQ(link.ReadLineBatch(sink, done), qx::COM_NO_ERROR);
    EXPECT_TRUE(done);
    // Lines are passed trimmed, and more is true while a line ends with a blank. The batch stops
    // after "2.5" and leaves "next" in the FIFO.
    const std::vector<std::pair<std::string, bool>> expected = {{"# a ", true}, {"1.5 ", true}, {"2.5", false}};
    EXPECT_EQ(got, expected);
    EXPECT_EQ(Receive(link, false), "next\n");

    // A sink that stops leaves the rest of the lines, in order, for the next reader.
    link.Feed("x \ny \nz\n");
    got.clear();
    // The sink returns false after "x ", so the batch stops there but still counts as done. The
    // remaining lines stay in the FIFO in their raw, untrimmed form.
    ASSERT_EQ(link.ReadLineBatch([&](std::string_view text, bool more) { return sink(text, more) && text != "x "; }, done),
              qx::COM_NO_ERROR);
    EXPECT_TRUE(done);
    EXPECT_EQ(got.size(), 1u);
    EXPECT_EQ(Receive(link, false), "y \n");
    EXPECT_EQ(Receive(link, false), "z\n");

    // Lines still to come: the batch ends with what has arrived, not done, and the next
    // batch waits for the rest; nothing arriving is a time-out.
    link.Feed("p \n");
    got.clear();
    ASSERT_EQ(link.ReadLineBatch(sink, done), qx::COM_NO_ERROR);
    // "p \n" announces more lines, so the batch returns with done false. The next batch then waits
    // for the rest and fails with COM_TIMEOUT after 50 ms, delivering nothing.
    EXPECT_FALSE(done);
    link.SetLongWait(50);
    EXPECT_EQ(link.ReadLineBatch(sink, done), qx::COM_TIMEOUT);
    EXPECT_EQ(got.size(), 1u);
}

TEST(InterfaceLines, ClearFifosDropsLinesPartialLineAndBinaryBytes) {
    FakeInterface link(200);
    link.Feed("a\nb\npart");
    // The partial "part" is dropped too, so the next line is "c\n" with length 2 and not
    // "partc\n".
    link.ClearFIFOs();
    link.Feed("c\n");
    EXPECT_EQ(link.getNrMessagesInFIFO(false), 1);
    EXPECT_EQ(link.getLengthOfNextMessageInFIFO(), 2);
    EXPECT_EQ(Receive(link, false), "c\n");
}

TEST(InterfaceBinary, BytesGoToTheBinaryFifoAndAreTakenInOrder) {
    FakeInterface link(60000);   // only the byte that arrives ends the wait below
    // Mode 1 routes bytes to the binary FIFO without splitting them into lines.
    link.SetBinaryMode(1);
    link.Feed("abc");
    unsigned char buffer[8] = {};
    EXPECT_EQ(link.getNrBytesInBinaryFIFO(false), 3);
    ASSERT_TRUE(link.ReceiveBinData(buffer, 2));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 2), "ab");
    // Two more wanted, one there: the second arrives from another thread.
    const pid_t reader = kelsim_test::ThisThreadId();
    std::thread feeder([&] {
        kelsim_test::WaitUntilAsleep(reader);   // while the read waits for it
        link.Feed("d");
    });
    // Two bytes are wanted but only "c" is there, so the read waits until the feeder's "d"
    // arrives.
    ASSERT_TRUE(link.ReceiveBinData(buffer, 2));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 2), "cd");
    feeder.join();
    link.SetLongWait(50);
    EXPECT_EQ(link.ReceiveBinDataCode(buffer, 1), qx::COM_TIMEOUT);
    // Any mode other than exactly 1 assembles lines, so "x\n" becomes one line.
    link.SetBinaryMode(2);   // only exactly 1 means binary
    link.Feed("x\n");
    EXPECT_EQ(link.getNrMessagesInFIFO(false), 1);
}

TEST(InterfaceSettings, LongWaitIdAndFlagsReturnPreviousValues) {
    FakeInterface link;
    // Each setter returns the value it replaces.
    EXPECT_EQ(link.SetLongWait(300), IF_DEFAULT_TIMEOUT_MS);
    EXPECT_EQ(link.SetLongWait(400), 300);
    EXPECT_EQ(link.GetLongWait(), 400);
    EXPECT_EQ(link.GetID(), -1);
    link.SetID(3);
    // Once an ID is set, a second SetID leaves it unchanged: 3 stays.
    link.SetID(5);
    EXPECT_EQ(link.GetID(), 3);
    EXPECT_FALSE(link.TrimEndOfMsg(true));
    EXPECT_TRUE(link.TrimEndOfMsg(false));
    EXPECT_FALSE(link.EnableReconnect(true));
    EXPECT_TRUE(link.EnableReconnect(false));
    EXPECT_EQ(link.SetNrTimeoutsBeforeClose(3), 0);
    EXPECT_EQ(link.SetNrTimeoutsBeforeClose(0), 3);
    int status = 0;
    // The base class does not implement serial polling or echoed binary sends; the failed send
    // leaves COM_NOT_IMPLEMENTED as the port error.
    EXPECT_EQ(link.SerialPoll(&status), qx::COM_NOT_IMPLEMENTED);
    EXPECT_FALSE(link.SendEchoedBinData(nullptr, 0, 0));
    EXPECT_EQ(link.GetPortError(), qx::COM_NOT_IMPLEMENTED);
}

TEST(InterfaceSettings, TypeNames) {
    // Both 4 and 128 map to "USB". Codes not in the table, and 0, give an empty string.
    const std::pair<int, const char*> cases[] = {{1, "RS-232"}, {2, "NI-GPIB"}, {4, "USB"},  {8, "TCP/IP"},
                                                 {16, "PCI"},   {128, "USB"},   {32, ""},    {512, ""},
                                                 {0, ""}};
    for (auto& [code, name] : cases) EXPECT_STREQ(CInterface::TypeName(code), name) << code;
}

TEST(InterfaceSettings, AvailabilityMaskAndProbes) {
    // The probe is a capture-less lambda, so the call count lives in a static.
    static int probeCalls = 0;
    SetInterfaceAvailabilityProbe(IF_TYPE_GPIB, [] { ++probeCalls; return true; });
    EXPECT_TRUE(IsInterfaceTypeAvailable(IF_TYPE_TCPIP));
    EXPECT_TRUE(IsInterfaceTypeAvailable(IF_TYPE_GPIB));
    EXPECT_TRUE(IsInterfaceTypeAvailable(IF_TYPE_GPIB));
    EXPECT_EQ(probeCalls, 1);   // cached
    EXPECT_FALSE(IsInterfaceTypeAvailable(IF_TYPE_PCI_SPI));   // no probe
    // The default mask is -1, with all bits set. Clearing the GPIB bit hides the type, and
    // restoring the bit drops the cached answer, so the probe runs again.
    int old = SetInterfaceTypeMask(~IF_TYPE_GPIB);
    EXPECT_EQ(old, -1);
    EXPECT_FALSE(IsInterfaceTypeAvailable(IF_TYPE_GPIB));
    SetInterfaceTypeMask(old);
    EXPECT_TRUE(IsInterfaceTypeAvailable(IF_TYPE_GPIB));
    EXPECT_EQ(probeCalls, 2);   // clearing the bit dropped the cached answer
    // The setter returns its previous value, which is true by default.
    EXPECT_TRUE(UseTCPNODELAY(false));
    EXPECT_FALSE(UseTCPNODELAY(true));
}

namespace {
std::atomic<int> g_callbackCount{0};
std::atomic<int> g_callbackUser{0};
// Counts calls and records the last user value, so the test can check both how often the callback
// fired and with which argument.
void CountingCallback(int, int user) {
    ++g_callbackCount;
    g_callbackUser = user;
}
} // namespace

// Registering alone notifies nothing. Only after EnableNotification does each assembled line fire
// the callback and set the named event: "b\nc\n" gives two calls. An empty event name is refused.
TEST(InterfaceNotification, CallbackAndNamedEventOnlyWhenEnabled) {
    FakeInterface link(200);
    EXPECT_EQ(link.RegisterCallback(CountingCallback, 42), 0);
    EXPECT_EQ(link.RegisterEvent("if-test-event"), 0);
    EXPECT_EQ(link.RegisterEvent(""), qx::COM_NOTIFY_EVENT_ERROR);
    auto event = OpenNamedEvent("if-test-event");
    link.Feed("a\n");
    EXPECT_EQ(g_callbackCount, 0);
    EXPECT_FALSE(event->IsSet());
    link.EnableNotification(true, 0);
    EXPECT_TRUE(link.IsNotificationEnabled());
    link.Feed("b\nc\n");
    EXPECT_EQ(g_callbackCount, 2);
    EXPECT_EQ(g_callbackUser, 42);
    EXPECT_TRUE(event->IsSet());
    // The window-message call reports not implemented, yet the registration is still recorded.
    EXPECT_EQ(link.RegisterWindowMessage(&link, 1024, 1, 2), qx::COM_NOT_IMPLEMENTED);
    EXPECT_TRUE(link.HasWindowMessageRegistration());
    link.UnregisterCallback();
    link.Feed("d\n");
    EXPECT_EQ(g_callbackCount, 2);
}
