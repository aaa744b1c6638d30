// Writing command lines and reading answers: send paths, multi-line answers, the
// daisy-chain lock, raw single-line access, error take-and-clear, time-outs.
#include <cstring>

#include "Kel2Fixture.h"

using LineProtocol = Kel2Test;

// The send path follows the length: one byte goes through SendCharCode, anything longer through
// SendString, and both land in the sent list.
TEST_F(LineProtocol, OneCharacterGoesThroughSendCharTwoThroughSendString) {
    EXPECT_TRUE(kel.WriteStringCommand("\x05"));
    EXPECT_EQ(fake->charSends, 1);
    EXPECT_EQ(fake->stringSends, 0);
    EXPECT_TRUE(kel.WriteStringCommand("AB"));
    EXPECT_EQ(fake->charSends, 1);
    EXPECT_EQ(fake->stringSends, 1);
    EXPECT_EQ(Sent(), (std::vector<std::string>{"\x05", "AB"}));
}

// ReadStringCommand keeps reading while a line ends in " \n" and replaces the caller's text
// ("old") with all lines joined as received.
TEST_F(LineProtocol, AnswersAreJoinedLineByLine) {
    struct Case {
        const char* wire;
        const char* joined;
    } cases[] = {
        {"a \nb \nc\n", "a \nb \nc\n"},
        {"5\n", "5\n"},
        {"A=0.5 \nB=0.75\n", "A=0.5 \nB=0.75\n"},
    };
    for (const Case& c : cases) {
        fake->Feed(c.wire);
        std::string answer = "old";
        EXPECT_TRUE(kel.ReadStringCommand(answer)) << c.wire;
        EXPECT_EQ(answer, c.joined);
    }
}

// A chain lock taken without an owner token blocks both directions with QX_INTERFACE_LOCKED. The
// caller's string is left as is and nothing is sent.
TEST_F(LineProtocol, DaisyChainLockStopsWriteAndRead) {
    ASSERT_TRUE(fake->TryLockDaisyChain());
    fake->Feed("1\n");
    EXPECT_FALSE(kel.WriteStringCommand("POS?"));
    EXPECT_EQ(kel.GetError(), qx::QX_INTERFACE_LOCKED);
    std::string answer = "untouched";
    EXPECT_FALSE(kel.ReadStringCommand(answer));
    EXPECT_EQ(kel.GetError(), qx::QX_INTERFACE_LOCKED);
    EXPECT_EQ(answer, "untouched");
    EXPECT_TRUE(Sent().empty());
    fake->UnlockDaisyChain();
    EXPECT_TRUE(kel.ReadStringCommand(answer));   // the line was not consumed
    EXPECT_EQ(answer, "1\n");
}

// Against a lock held by another owner token, kel can neither lock nor unlock. Once kel holds the
// lock itself, taking it again succeeds, its own traffic passes, and every other taker, with or
// without a token, is refused until UnlockChain.
TEST_F(LineProtocol, ChainLockHolderWorksAndOnlyOtherControllersAreLockedOut) {
    const int otherController = 0;   // the owner token of another controller on the chain
    ASSERT_TRUE(fake->TryLockDaisyChain(&otherController));
    EXPECT_FALSE(kel.WriteStringCommand("POS?"));
    EXPECT_EQ(kel.GetError(), qx::QX_INTERFACE_LOCKED);
    EXPECT_FALSE(kel.LockChain());
    EXPECT_FALSE(kel.UnlockChain());   // not the holder: the lock stays
    EXPECT_TRUE(fake->UnlockDaisyChain(&otherController));

    ASSERT_TRUE(kel.LockChain());
    EXPECT_TRUE(kel.LockChain());   // the holder taking it again is no conflict
    fake->Feed("1\n");
    EXPECT_TRUE(kel.WriteStringCommand("POS?"));
    std::string answer;
    EXPECT_TRUE(kel.ReadStringCommand(answer));
    EXPECT_EQ(answer, "1\n");
    EXPECT_FALSE(fake->TryLockDaisyChain(&otherController));
    EXPECT_TRUE(fake->IsDaisyChainLockedAgainst(&otherController));
    EXPECT_FALSE(fake->TryLockDaisyChain());
    EXPECT_TRUE(kel.UnlockChain());
    EXPECT_FALSE(fake->IsDaisyChainLocked());
    EXPECT_EQ(Sent(), (std::vector<std::string>{"POS?"}));
}

// ReadLine hands out one line per call, keeping the continuation blank, with no joining.
TEST_F(LineProtocol, ReadLineOnContinuedLineSucceeds) {
    fake->Feed("a \nb\n");
    std::string line;
    EXPECT_TRUE(kel.ReadLine(line));
    EXPECT_EQ(line, "a \n");
    EXPECT_TRUE(kel.ReadLine(line));
    EXPECT_EQ(line, "b\n");
}

// The size counts the waiting line plus its NUL: "1=2\n" is 4 characters, so 5. It is 0 when
// nothing waits.
TEST_F(LineProtocol, RawAnswerSizeAndFetch) {
    int size = -1;
    EXPECT_TRUE(kel.KelGetAnswerSize(&size));
    EXPECT_EQ(size, 0);

    fake->Feed("1=2\n");
    EXPECT_TRUE(kel.KelGetAnswerSize(&size));
    EXPECT_EQ(size, 5);
    char buffer[8];
    EXPECT_TRUE(kel.KelGetAnswer(buffer, 5));
    EXPECT_STREQ(buffer, "1=2\n");

    fake->Feed("1=2\n");
    std::memset(buffer, 'x', sizeof buffer);
    // A buffer too small still consumes the line, leaves the buffer unwritten and sets
    // COM_BUFFER_OVERFLOW.
    EXPECT_FALSE(kel.KelGetAnswer(buffer, 4));
    EXPECT_EQ(kel.GetError(), qx::COM_BUFFER_OVERFLOW);
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_TRUE(kel.KelGetAnswerSize(&size));
    EXPECT_EQ(size, 0);   // the line is gone

    EXPECT_FALSE(kel.KelGetAnswer(nullptr, 4));
    EXPECT_EQ(kel.GetError(), qx::QX_INVALID_ARGUMENT);
    EXPECT_FALSE(kel.KelGetAnswerSize(nullptr));
    EXPECT_EQ(kel.GetError(), qx::QX_INVALID_ARGUMENT);
}

TEST_F(LineProtocol, GetErrorTakesAndClears) {
    kel.SetError(-7);
    EXPECT_EQ(kel.GetError(), -7);
    EXPECT_EQ(kel.GetError(), 0);
}

TEST_F(LineProtocol, TimeoutThenLateAnswerIsDropped) {
    // SetTimeout returns the previous value, here the default.
    EXPECT_EQ(kel.SetTimeout(100), IF_DEFAULT_TIMEOUT_MS);
    int value = 0;
    EXPECT_FALSE(kel.Do_Query_CmdIntValue("ERR?", &value));
    EXPECT_EQ(kel.GetError(), qx::COM_TIMEOUT);
    fake->Feed("99\n");   // the late answer
    // The late "99\n" must not be taken as the next query's answer; the scripted "0" is.
    Answer({{"ERR?", "0\n"}});
    EXPECT_TRUE(kel.Do_Query_CmdIntValue("ERR?", &value));
    EXPECT_EQ(value, 0);
}

// A continuation line followed by silence keeps what was read, ending in an extra line feed, and
// reports COM_TIMEOUT.
TEST_F(LineProtocol, FailedContinuationKeepsTheLinesRead) {
    kel.SetTimeout(100);
    fake->Feed("a \n");
    std::string answer;
    EXPECT_FALSE(kel.ReadStringCommand(answer));
    EXPECT_EQ(kel.GetError(), qx::COM_TIMEOUT);
    EXPECT_EQ(answer, "a \n\n");
}

// The link drops the over-long line; which code the wait ends with is the link's
// (-5 where the reader sees the overflow, -7 where it only sees no line).
TEST_F(LineProtocol, OverlongLineFailsAndLinkStaysUsable) {
    kel.SetTimeout(200);
    Answer({{"IDN?", std::string(3000, 'x') + "\n"}, {"ERR?", "0\n"}});
    char buffer[64];
    EXPECT_FALSE(kel.QueryString("IDN?", buffer, sizeof buffer));
    int code = kel.GetError();
    EXPECT_TRUE(code == qx::COM_BUFFER_OVERFLOW || code == qx::COM_TIMEOUT) << code;
    // A following query still succeeds, so the over-long line left nothing behind on the link.
    int value = -1;
    EXPECT_TRUE(kel.Do_Query_CmdIntValue("ERR?", &value));
    EXPECT_EQ(value, 0);
}

TEST_F(LineProtocol, DisconnectedLinkReportsItsError) {
    fake->SetConnected(false);
    EXPECT_FALSE(kel.IsConnected());
    EXPECT_FALSE(kel.WriteStringCommand("MOV A 1"));
    EXPECT_EQ(kel.GetError(), qx::NOT_CONNECTED_ERROR);
}

// Built from a raw pointer. The default hook exists but is disabled, and setting null restores
// such a hook rather than leaving none.
TEST(LineProtocolOwnership, CommandLoggerDefaultsToTheSilentHook) {
    CQxKel2Functions kel(new FakeInterface());
    auto hook = kel.GetCommandLogger();
    ASSERT_TRUE(hook);
    EXPECT_TRUE(hook->IsDisabled());
    EXPECT_FALSE(hook->ReservedQuery());
    EXPECT_EQ(hook->GetText(), "");
    kel.SetCommandLogger(nullptr);   // falls back to the built-in hook
    EXPECT_TRUE(kel.GetCommandLogger()->IsDisabled());
}
