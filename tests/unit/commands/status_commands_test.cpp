// Single-character commands: masks, ready byte, error-status word, stop-all.
#include "Kel2Fixture.h"

using Status = Kel2Test;

// Each case sets one reply. The mask is read as a 32-bit hexadecimal word, with or without 0x and
// with trailing whitespace allowed. So "ffffffff" gives -1, and "80000000" gives only the sign
// bit, built through an unsigned cast. Text, the nine digits of "123456789" (more than 32 bits)
// and an empty line must fail.
TEST_F(Status, AxisMasksAreHexadecimalWords) {
    struct Case {
        const char* answer;
        bool ok;
        int mask;
    } cases[] = {
        {"3\n", true, 3},
        {"0\n", true, 0},
        {"80000000\n", true, static_cast<int>(0x80000000u)},
        {"0x1F\n", true, 31},
        {"ffffffff\t\n", true, -1},
        {"OK\n", false, 0},
        {"123456789\n", false, 0},
        {"\n", false, 0},
    };
    for (const Case& c : cases) {
        AnswerAll(c.answer);
        // The sentinel 12345 matches no expected mask, so a success that left mask unwritten would
        // fail the comparison.
        int mask = 12345;
        EXPECT_EQ(kel.QueryAxisMask(0x05, &mask), c.ok) << c.answer;
        if (c.ok) {
            EXPECT_EQ(mask, c.mask) << c.answer;
        } else {
            EXPECT_EQ(kel.GetError(), qx::QX_UNEXPECTED_RESPONSE) << c.answer;
        }
    }
    // Only the last query's command byte is checked; stringSends staying 0 shows every query went
    // out as a single character.
    EXPECT_EQ(Sent().back(), "\x05");
    EXPECT_EQ(fake->stringSends, 0);
}

// Answer pairs each command byte with its reply, so the buffer-size getter reads "12" only by
// sending 0x0B; both replies are decimal.
TEST_F(Status, DecimalCharacterQueries) {
    Answer({{"\x0B", "12\n"}, {"\x08", "0\n"}});
    int v = -1;
    EXPECT_TRUE(kel.GetDynamicMoveBufferSize(&v));
    EXPECT_EQ(v, 12);
    EXPECT_TRUE(kel.QueryCharInt(0x08, &v));
    EXPECT_EQ(v, 0);
}

// The reply must be exactly one byte before the newline, so text or two bytes fail. Failing cases
// expect ready to stay -1, so it is written only on success.
TEST_F(Status, ControllerReadyByte) {
    struct Case {
        std::string answer;
        bool ok;
        int ready;
    } cases[] = {
        {"\xB1\n", true, 1},
        {"\xB0\n", true, 0},
        {"OK\n", false, -1},
        {"\xB1\xB1\n", false, -1},
    };
    for (const Case& c : cases) {
        AnswerAll(c.answer);
        int ready = -1;
        EXPECT_EQ(kel.IsControllerReady(&ready), c.ok);
        EXPECT_EQ(ready, c.ready);
        if (!c.ok) {
            EXPECT_EQ(kel.GetError(), qx::QX_UNEXPECTED_RESPONSE);
        }
    }
    EXPECT_FALSE(kel.IsControllerReady(nullptr));
    EXPECT_EQ(kel.GetError(), qx::QX_INVALID_ARGUMENT);
}

// With the daisy chain already locked, the readiness query still succeeds but reports 0 and sends
// nothing.
TEST_F(Status, ControllerReadyWhileChainLockedSendsNothing) {
    ASSERT_TRUE(fake->TryLockDaisyChain());
    int ready = -1;
    EXPECT_TRUE(kel.IsControllerReady(&ready));
    EXPECT_EQ(ready, 0);
    EXPECT_TRUE(Sent().empty());
    fake->UnlockDaisyChain();
}

// One hexadecimal word is spread over four outputs of 8, 1, 8 and 8 flags. By these cases, 0x8103
// sets bits 0, 1, 8 and 15, giving d[0], d[1], c[0] and c[7]. Bits 17, 18 and 19 give a[6], a[7]
// and b[0]. Bit 16 alone raises a[0] through a[5].
TEST_F(Status, ErrorStatusBits) {
    struct Case {
        const char* answer;
        std::vector<int> a, b, c, d;
    } cases[] = {
        {"0x10000\n", {1, 1, 1, 1, 1, 1, 0, 0}, {0}, {0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"E0000\n", {0, 0, 0, 0, 0, 0, 1, 1}, {1}, {0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"0x40000\n", {0, 0, 0, 0, 0, 0, 0, 1}, {0}, {0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"8103\n", {0, 0, 0, 0, 0, 0, 0, 0}, {0}, {1, 0, 0, 0, 0, 0, 0, 1}, {1, 1, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        AnswerAll(c.answer);
        // Every output starts at 9, which is neither 0 nor 1, so each element must be written by
        // the call.
        std::vector<int> a(8, 9), b(1, 9), cc(8, 9), d(8, 9);
        ASSERT_TRUE(kel.GetErrorStatus(a.data(), b.data(), cc.data(), d.data())) << c.answer;
        EXPECT_EQ(a, c.a) << c.answer;
        EXPECT_EQ(b, c.b) << c.answer;
        EXPECT_EQ(cc, c.c) << c.answer;
        EXPECT_EQ(d, c.d) << c.answer;
    }
    // An unparsable reply fails and leaves the outputs unwritten, shown by a still holding all 9s.
    AnswerAll("zz\n");
    std::vector<int> a(8, 9), b(1, 9), cc(8, 9), d(8, 9);
    EXPECT_FALSE(kel.GetErrorStatus(a.data(), b.data(), cc.data(), d.data()));
    EXPECT_EQ(kel.GetError(), qx::QX_UNEXPECTED_RESPONSE);
    EXPECT_EQ(a, std::vector<int>(8, 9));
    EXPECT_FALSE(kel.GetErrorStatus(a.data(), nullptr, cc.data(), d.data()));
    EXPECT_EQ(kel.GetError(), qx::QX_INVALID_ARGUMENT);
    // The error-status query goes out as the byte 0x04.
    EXPECT_EQ(Sent().back(), "\x04");
}

// The word is always hexadecimal: "10" gives 16, not ten, and "G" is no hex digit, so it fails.
TEST_F(Status, InternalStatusWord) {
    struct Case {
        const char* answer;
        bool ok;
        int status;
    } cases[] = {
        {"0x1A\n", true, 26},
        {"1A\n", true, 26},   // hexadecimal with or without its prefix
        {"10\n", true, 16},
        {"0x80000000\n", true, static_cast<int>(0x80000000u)},
        {"G\n", false, 0},
    };
    for (const Case& c : cases) {
        AnswerAll(c.answer);
        int status = 0;
        EXPECT_EQ(kel.GetStatus(&status), c.ok) << c.answer;
        if (c.ok) {
            EXPECT_EQ(status, c.status) << c.answer;
        }
    }
}

// Input waiting before the stop must survive it. StopAll sends one byte through the character path
// and reads nothing, so the answer size stays positive.
TEST_F(Status, StopAllSendsOneByteAndReadsNothing) {
    fake->Feed("left over\n");
    EXPECT_TRUE(kel.StopAll());
    EXPECT_EQ(Sent(), std::vector<std::string>{"\x18"});
    EXPECT_EQ(fake->charSends, 1);
    int size = 0;
    EXPECT_TRUE(kel.KelGetAnswerSize(&size));
    EXPECT_GT(size, 0);   // nothing was read or cleared
}
