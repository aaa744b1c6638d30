// The answer parsers as pure functions: answer text and requested identifiers in,
// values, markers and codes out.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "commands/QxKel2Functions.h"
#include "common/ErrorCodes.h"

using K = CQxKel2Functions;
// The code every parser returns when an answer cannot be read as asked; the tables below compare
// return codes against it.
constexpr int kBad = qx::QX_UNEXPECTED_RESPONSE;
// Pre-filled into output arrays so that an expectation of this value proves the parser left that
// element unwritten. It is kept apart from kDoubleMarker, which the parser itself writes into a
// requested slot it could not fill.
constexpr double kUntouched = 777.0;

// With replacement on, IsValidNumber accepts decimal and exponent forms with leading blanks. The
// replaced text drops trailing white space ("1.5 \t\r\n" becomes "1.5") and turns signed INF into
// a finite signed magnitude. A 0x hex number becomes its 32-bit signed decimal, so "0XFFFFFFFF"
// becomes "-1". Bare INF, NAN, a comma, a second sign, and hex with a leading blank or a bad digit
// are all rejected.
TEST(NumberForms, ValidityTest) {
    struct Case {
        const char* text;
        bool valid;
        // The replaced text is only compared for valid cases.
        const char* replaced;   // with replacement; nullptr = not checked
    } cases[] = {
        {"1.5E-3", true, "1.5E-3"},
        {" 42", true, " 42"},
        {"-0.5", true, "-0.5"},
        {"1.5 \t\r\n", true, "1.5"},
        {"", false, nullptr},
        {"  ", false, nullptr},
        {"NAN", false, nullptr},
        {"1,5", false, nullptr},
        {"INF", false, nullptr},
        {"-INF", true, "-3.402823e+38"},
        {"+inf", true, "3.402823e+38"},
        {"0x1A", true, "26"},
        {"0XFFFFFFFF", true, "-1"},
        {"0x80000000", true, "-2147483648"},
        {"0x", false, nullptr},
        {" 0x1A", false, nullptr},
        {"10x1", false, nullptr},
        {"0x1G", false, nullptr},
        {"1\t2", false, nullptr},
        {"1e5x", false, nullptr},
        {"--1.5", false, nullptr},   // a second sign: no number (not 1.5, nor atof's 0)
        {"+-2", false, nullptr},
        {"1E--5", false, nullptr},
        {"1E+5", true, "1E+5"},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(K::IsValidNumber(c.text, true, &out), c.valid) << '"' << c.text << '"';
        if (c.valid && c.replaced) {
            EXPECT_EQ(out, c.replaced) << c.text;
        }
    }
    // A two-byte string, "1" followed by a NUL. The NUL counts as a stray byte rather than ending
    // the text, so this fails even though "1" alone would pass.
    std::string nul("1\0", 2);
    EXPECT_FALSE(K::IsValidNumber(nul, true));
}

// A leading 0 means octal: "010" is 8, and "08" fails on its digit 8. A 0x prefix means hex, and
// trailing blanks are allowed. Anything outside int fails, including 2147483648 and the 33-bit
// 0x100000000, while -2147483648 itself passes. Fractions, -INF, an empty text and inner blanks
// fail. The value is only checked when the conversion succeeds.
TEST(NumberForms, IntegerConversion) {
    struct Case {
        const char* text;
        bool ok;
        int value;
    } cases[] = {
        {"42", true, 42},        {"-7 ", true, -7},        {"0x1A", true, 26},
        {"010", true, 8},        {"08", false, 0},         {"1.5", false, 0},
        {"2147483647", true, 2147483647},                  {"2147483648", false, 0},
        {"-2147483648", true, -2147483647 - 1},            {"0x100000000", false, 0},
        {"-INF", false, 0},      {"", false, 0},           {"1 2", false, 0},
    };
    for (const Case& c : cases) {
        int v = 0;
        EXPECT_EQ(K::ToIntChecked(c.text, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

// At most twelve significant digits, with trailing zeros dropped. 123456789.123456 has nine
// integer digits, so three decimals remain ("123456789.123"). 2.0 prints as "2", and a tiny
// magnitude switches to exponent form.
TEST(NumberForms, DoublesAreFormattedTwelveDigits) {
    EXPECT_EQ(K::FormatDouble(0.1), "0.1");
    EXPECT_EQ(K::FormatDouble(123456789.123456), "123456789.123");
    EXPECT_EQ(K::FormatDouble(1.5), "1.5");
    EXPECT_EQ(K::FormatDouble(2.0), "2");
    EXPECT_EQ(K::FormatDouble(-1e-20), "-1e-20");
}

// One keyed case: answer text, the space-separated identifiers asked for, the expected return
// code, and the output array expected after the call.
struct DoubleCase {
    std::string answer;
    const char* axes;
    int rc;
    // The size of expect also sets how many output slots the test allocates.
    std::vector<double> expect;   // kUntouched = element not written
};

// Each requested key takes the value of its last "key=value" line, and values are written in
// request order. A key missing from the answer stops the fill in request order. Tracing
// "A=1\nC=3\n" with "A B C": A gets 1, B gets the marker, and C stays untouched although present.
// A value that does not parse ("B=bad") marks its own slot and leaves the earlier slots unwritten.
TEST(GetDoubleValues, KeyedAnswers) {
    const double M = kDoubleMarker;
    const DoubleCase cases[] = {
        {"A=1.5\nB=-2\n", "B A", 0, {-2, 1.5}},
        {"A=1\nB=2\n", "A C", kBad, {1, M}},
        {"A=1\nA=3\n", "A", 0, {3}},
        {"A=-INF\n", "A", 0, {-3.402823e38}},
        {"A=+INF\n", "A", 0, {3.402823e38}},
        {"A=INF\n", "A", kBad, {M}},
        {"A=1,5\n", "A", kBad, {M}},
        {"A= 1.5 \n", "A", 0, {1.5}},
        {"A=0x1A\n", "A", 0, {26}},
        {"A=NAN\n", "A", kBad, {M}},
        {"A=--1.5\n", "A", kBad, {M}},
        {"A=+-2\n", "A", kBad, {M}},
        {"A=1.5 \nB=2\n", "A\tB", 0, {1.5, 2}},
        {"A=1\nB=2\nC=3\n", "C", 0, {3}},
        {"A=1\n2\n", "A", 0, {2}},        // a line without "=" belongs to the key before it
        {"A=1\nB=bad\n", "A B", kBad, {kUntouched, M}},
        {"", "A", kBad, {M}},
        {"garbage\n", "A", kBad, {M}},
        {"=5\n", "A", kBad, {M}},
        {"A=\n", "A", kBad, {M}},
        {"A=", "A", kBad, {M}},
        {std::string("A=1\0\n", 5), "A", kBad, {M}},
        {std::string("A\0=1\n", 5), "A", kBad, {M}},   // key with a NUL is another key
        {"1=0.5 \n2=0.75\n", "1 2", 0, {0.5, 0.75}},
        {"A=1\nB=2\nC=3\n", "A B C", 0, {1, 2, 3}},
        {"A=1\nB=2\nA=3\n", "A B", 0, {3, 2}},           // a key again: its last line wins
        {"A=1\nB=2\n", "A B C", kBad, {1, 2, M}},
        {"A=1\nC=3\n", "A B C", kBad, {1, M, kUntouched}},
        {"C=3\nA=1\n", "A B C", kBad, {1, M, kUntouched}},
        {"A=1\nA=3\n", "A A", 0, {3, 3}},                  // a key asked twice: both places
        {"B=2\nA=1\n", "A B A", 0, {1, 2, 1}},
        {"A=1\nB=2\n", "A B A C", kBad, {1, 2, 1, M}},
    };
    for (const DoubleCase& c : cases) {
        // kUntouched in every slot, so the table can tell "never written" from the marker.
        std::vector<double> v(c.expect.size(), kUntouched);
        std::string axes = c.axes;
        EXPECT_EQ(K::GetDoubleValues(c.answer, axes.data(), v.data()), c.rc) << c.answer;
        EXPECT_EQ(v, c.expect) << c.answer;
        EXPECT_EQ(axes, c.axes);   // keyed mode never writes the identifiers
    }
}

// A first identifier byte of AllAxesMarker means no keys are requested. Values are taken in answer
// order, and the found keys are written back in the answer's line format. Each key but the last
// ends in " \n" and the last ends in "\n", so two keys give "A \nB\n" and one gives "X\n". Slots
// past the found keys stay untouched.
TEST(GetDoubleValues, AllAxesMarkerWritesFoundKeysBack) {
    char axes[kAllAxesBufferSize] = {AllAxesMarker, 0};
    double v[3] = {kUntouched, kUntouched, kUntouched};
    EXPECT_EQ(K::GetDoubleValues("A=1 \nB=2\n", axes, v), 0);
    EXPECT_EQ(v[0], 1);
    EXPECT_EQ(v[1], 2);
    EXPECT_EQ(v[2], kUntouched);
    EXPECT_STREQ(axes, "A \nB\n");

    char one[kAllAxesBufferSize] = {AllAxesMarker, 0};
    EXPECT_EQ(K::GetDoubleValues("X=5\n", one, v), 0);
    EXPECT_STREQ(one, "X\n");
}

TEST(GetDoubleValues, OrderedModeNeverWritesPastItsLimits) {
    // More values than the caller's array: overflow, nothing past the limit.
    char axes[kAllAxesBufferSize] = {AllAxesMarker, 0};
    double v[3] = {kUntouched, kUntouched, kUntouched};
    // The fourth argument caps the values written. Three keys against a limit of 2 is an overflow:
    // v[2] stays untouched and the marker is not replaced by keys.
    EXPECT_EQ(K::GetDoubleValues("A=1\nB=2\nC=3\n", axes, v, 2), qx::COM_BUFFER_OVERFLOW);
    EXPECT_EQ(v[2], kUntouched);
    EXPECT_EQ(axes[0], AllAxesMarker);

    // Found keys that do not fit the axis buffer: overflow, buffer still a valid string.
    char small[8] = {AllAxesMarker, 0, 'z', 'z', 'z', 'z', 'z', 'z'};
    // The fifth argument is the identifier buffer's size. "A \nB \nC\n" needs 9 bytes with its
    // NUL, one more than 8, so the call fails and leaves the marker followed by a NUL in place of
    // the 'z' fill.
    EXPECT_EQ(K::GetDoubleValues("A=1\nB=2\nC=3\n", small, v, 3, sizeof small), qx::COM_BUFFER_OVERFLOW);
    EXPECT_EQ(small[0], AllAxesMarker);
    EXPECT_EQ(small[1], '\0');

    // The real 2064-byte buffer with keys that need more.
    std::string answer;
    // 400 keys of 8 characters, each followed by at least a line feed, need more than 3600 bytes
    // written back.
    for (int i = 0; i < 400; ++i) answer += "AXIS" + std::to_string(1000 + i) + "=1\n";
    std::vector<double> many(400, kUntouched);
    // One byte past kAllAxesBufferSize, filled with 'g', shows whether the call (given no buffer
    // size) wrote beyond that many bytes.
    char full[kAllAxesBufferSize + 1];
    std::memset(full, 'g', sizeof full);
    full[0] = AllAxesMarker;
    full[1] = '\0';
    EXPECT_EQ(K::GetDoubleValues(answer, full, many.data(), 400), qx::COM_BUFFER_OVERFLOW);
    // After the overflow the buffer still reads as the marker alone.
    EXPECT_STREQ(full, "\x7F");
    EXPECT_EQ(full[kAllAxesBufferSize], 'g');

    // NULL identifiers: ordered, nothing written back.
    EXPECT_EQ(K::GetDoubleValues("A=4\n", nullptr, v), 0);
    EXPECT_EQ(v[0], 4);
}

// With text keys, hex converts, while a fraction, a value past int range, a non-number or a
// missing key gives kIntMarker and kBad.
TEST(GetIntValues, AxisKeys) {
    const int M = kIntMarker;
    struct Case {
        const char* answer;
        const char* axes;
        int rc;
        std::vector<int> expect;
    } cases[] = {
        {"A=5\nB=-3\n", "A B", 0, {5, -3}},
        {"A=0x1A\n", "A", 0, {26}},
        {"A=1.5\n", "A", kBad, {M}},
        {"A=2147483648\n", "A", kBad, {M}},
        {"A=x\n", "A", kBad, {M}},
        {"A=1\n", "B", kBad, {M}},
    };
    for (const auto& c : cases) {
        std::vector<int> v(c.expect.size(), 0);
        std::string axes = c.axes;
        EXPECT_EQ(K::GetIntValues(c.answer, axes.data(), v.data()), c.rc) << c.answer;
        EXPECT_EQ(v, c.expect) << c.answer;
    }
}

TEST(GetIntValues, FromDoublesRoundsAndChecksRange) {
    const int M = kIntMarker;
    struct Case {
        const char* answer;
        int rc;
        int value;
    } cases[] = {
        {"1=2147483647.4\n", 0, 2147483647},
        {"1=2147483648\n", kBad, M},
        {"1=2147483647.6\n", kBad, M},   // rounds out of range
        {"1=2.5\n", 0, 3},
        {"1=-2.5\n", 0, -3},
        {"1=-2147483647.9\n", 0, -2147483647 - 1},
        {"1=-2147483648\n", kBad, M},
        {"1=1e300\n", kBad, M},
        {"01=7\n", 0, 7},   // keys are numbers, not texts
    };
    const int ids[] = {1};
    for (const auto& c : cases) {
        int v = 0;
        EXPECT_EQ(K::GetIntValues(c.answer, ids, 1, &v), c.rc) << c.answer;
        EXPECT_EQ(v, c.value) << c.answer;
    }
    // No identifiers: line order.
    int v[3] = {0, 0, 42};
    EXPECT_EQ(K::GetIntValues("1=4\n2=5\n", nullptr, 0, v, 2), 0);
    EXPECT_EQ(v[0], 4);
    EXPECT_EQ(v[1], 5);
    EXPECT_EQ(v[2], 42);
}

// Any nonzero number is stored as 1 (5 becomes 1). A value that is not a number fails with kBad
// and leaves the slot 0. v[0] is reset to 9 first so that 0 shows a write.
TEST(GetBoolValues, NonzeroIsTrueAndMarkerIsFalse) {
    unsigned char v[3] = {9, 9, 9};
    char axes[] = "A B C";
    EXPECT_EQ(K::GetBoolValues("A=1\nB=0\nC=5\n", axes, v), 0);
    EXPECT_EQ(v[0], 1);
    EXPECT_EQ(v[1], 0);
    EXPECT_EQ(v[2], 1);
    v[0] = 9;
    char a[] = "A";
    EXPECT_EQ(K::GetBoolValues("A=yes\n", a, v), kBad);
    EXPECT_EQ(v[0], 0);
}

TEST(GetStringValues, JoinsValuesAndRespectsTheBuffer) {
    char out[32];
    char axes[] = "B A";
    // Values are everything after the first '=', so "bar=baz" stays whole. They are trimmed ("foo
    // " becomes "foo") and joined in request order with " \n" between them and "\n" at the end.
    EXPECT_EQ(K::GetStringValues("A=foo \nB=bar=baz\n", axes, out, sizeof out), 0);
    EXPECT_STREQ(out, "bar=baz \nfoo\n");

    std::memset(out, 'x', sizeof out);
    // "bar \nfoo\n" needs 10 bytes with its NUL, more than 8: overflow, and out is not written at
    // all.
    EXPECT_EQ(K::GetStringValues("A=foo \nB=bar\n", axes, out, 8), qx::COM_BUFFER_OVERFLOW);
    EXPECT_EQ(out[0], 'x');

    char all[kAllAxesBufferSize] = {AllAxesMarker, 0};
    EXPECT_EQ(K::GetStringValues("1=first\n2=second\n", all, out, sizeof out), 0);
    EXPECT_STREQ(out, "first \nsecond\n");
    EXPECT_STREQ(all, "1 \n2\n");

    // Too small for the values: the identifiers are not written back either.
    char all2[kAllAxesBufferSize] = {AllAxesMarker, 0};
    // "first \nsecond\n" needs 15 bytes with its NUL. With 4 the values fail, and the marker
    // buffer stays as it was, so keys are written back only when the values fit.
    EXPECT_EQ(K::GetStringValues("1=first\n2=second\n", all2, out, 4), qx::COM_BUFFER_OVERFLOW);
    EXPECT_EQ(all2[0], AllAxesMarker);
}

// Two-part keys "item param=value" compare both parts as numbers, so "0x1A" matches parameter 26.
// An answer lacking the second requested pair fails with kBad and marks that slot. Int64 values
// may exceed 32 bits. The double-and-string form writes the marker where a value is not a number
// but still joins every value into the text.
TEST(TwoPartKeys, IntegerItemAndParameter) {
    const int items[] = {1, 2};
    const int params[] = {26, 3};
    double d[2] = {0, 0};
    EXPECT_EQ(K::GetLongDoubleValues("1 0x1A=3\n2 3=4.5\n", items, params, 2, d), 0);
    EXPECT_EQ(d[0], 3);
    EXPECT_EQ(d[1], 4.5);
    EXPECT_EQ(K::GetLongDoubleValues("1 0x1A=3\n", items, params, 2, d), kBad);
    EXPECT_EQ(d[1], kDoubleMarker);

    int i[2] = {0, 0};
    EXPECT_EQ(K::GetLongLongValues("1 26=7\n2 3=0x10\n", items, params, 2, i), 0);
    EXPECT_EQ(i[0], 7);
    EXPECT_EQ(i[1], 16);

    int64_t w[2] = {0, 0};
    EXPECT_EQ(K::GetLongInt64Values("1 26=8589934592\n2 3=-1\n", items, params, 2, w), 0);
    EXPECT_EQ(w[0], 8589934592LL);
    EXPECT_EQ(w[1], -1);

    char text[32];
    EXPECT_EQ(K::GetLongStringValues("2 3=b\n1 26=a\n", items, params, 2, text, sizeof text), 0);
    EXPECT_STREQ(text, "a \nb\n");

    double nums[2];
    EXPECT_EQ(K::GetLongDoubleStringValues("1 26=1.5\n2 3=name\n", items, params, 2, nums, text, sizeof text), 0);
    EXPECT_EQ(nums[0], 1.5);
    EXPECT_EQ(nums[1], kDoubleMarker);
    EXPECT_STREQ(text, "1.5 \nname\n");
}

TEST(TwoPartKeys, ReadOuts) {
    int items[3], params[3], values[3], count = -1;
    // Read-out forms copy every answer line into parallel item, parameter and value arrays and set
    // count to the lines read. The fifth argument is the arrays' capacity, so two lines into
    // capacity 1 is an overflow.
    EXPECT_EQ(K::GetLongLongLongValues("1 0x10=5\n2 7=6\n", items, params, values, 3, &count), 0);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(items[1], 2);
    EXPECT_EQ(params[0], 16);
    EXPECT_EQ(values[1], 6);
    EXPECT_EQ(K::GetLongLongLongValues("1 1=5\n2 2=6\n", items, params, values, 1, &count),
              qx::COM_BUFFER_OVERFLOW);

    double dv[2];
    EXPECT_EQ(K::GetLongLongDoubleValues("4 5=0.25\n", items, params, dv, 2, &count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(dv[0], 0.25);

    const int req[] = {2, 1};
    int p[2] = {0, 0}, v[2] = {0, 0};
    // Each requested item is looked up, and its parameter and value land in request order: item 2
    // first gives 20 and 200.
    EXPECT_EQ(K::GetLongLongLongValues2("1 10=100\n2 20=200\n", req, 2, p, v), 0);
    EXPECT_EQ(p[0], 20);
    EXPECT_EQ(v[0], 200);
    EXPECT_EQ(p[1], 10);
    EXPECT_EQ(v[1], 100);
}

// Items are texts and parameters are numbers, so "0x1" matches 1. In the failing call, "A 0x2"
// matches no requested pair (A wants 1) and B is missing.
TEST(ItemParamKeys, TextItemsWithNumericParameters) {
    char items[] = "A B";
    const unsigned params[] = {1, 2};
    double v[2] = {0, 0};
    EXPECT_EQ(K::GetItemParamDoubleValues("A 0x1=2.5 \nB 2=3\n", items, params, v), 0);
    EXPECT_EQ(v[0], 2.5);
    EXPECT_EQ(v[1], 3);
    EXPECT_EQ(K::GetItemParamDoubleValues("A 0x2=2.5\n", items, params, v), kBad);

    int64_t w[2];
    EXPECT_EQ(K::GetItemParamInt64Values("A 1=10\nB 2=-20\n", items, params, w), 0);
    EXPECT_EQ(w[1], -20);

    char out[32];
    EXPECT_EQ(K::GetItemParamStringValues("B 2=two\nA 1=one\n", items, params, out, sizeof out), 0);
    EXPECT_STREQ(out, "one \ntwo\n");

    char all[kAllAxesBufferSize] = {AllAxesMarker, 0};
    // With the marker and null parameters, the whole two-part key is written back as spelled in
    // the answer, hex prefix included.
    EXPECT_EQ(K::GetItemParamDoubleValues("A 0x1=2.5\nB 0x2=3\n", all, nullptr, v), 0);
    EXPECT_STREQ(all, "A 0x1 \nB 0x2\n");
}

// Each key carries exactly two numbers, with white space allowed around the key and the '='. The
// bad answers have one number, three numbers, a second '=', a comma decimal, or nothing. The
// triple form likewise takes exactly three numbers.
TEST(MultiValues, TwoAndThreeNumbersPerKey) {
    double a[2] = {kUntouched, kUntouched}, b[2] = {kUntouched, kUntouched};
    char axes[] = "X Y";
    EXPECT_EQ(K::GetDoubleDoubleValues(" X = 1.5 2\nY=-1 4e2\n", axes, a, b), 0);
    EXPECT_EQ(a[0], 1.5);
    EXPECT_EQ(b[0], 2);
    EXPECT_EQ(a[1], -1);
    EXPECT_EQ(b[1], 400);

    struct Case {
        const char* answer;
    } bad[] = {{"X=1\nY=1 2\n"}, {"X=1 2 3\nY=1 2\n"}, {"X=1 2=3\nY=1 2\n"}, {"X=1,5 2\nY=1 2\n"}, {""}};
    for (const auto& c : bad) EXPECT_EQ(K::GetDoubleDoubleValues(c.answer, axes, a, b), kBad) << c.answer;

    double c3[1], d3[1], e3[1];
    char one[] = "1";
    EXPECT_EQ(K::GetDoubleDoubleDoubleValues("1=1 2 3\n", one, c3, d3, e3), 0);
    EXPECT_EQ(e3[0], 3);

    char all[kAllAxesBufferSize] = {AllAxesMarker, 0};
    EXPECT_EQ(K::GetDoubleDoubleValues("P=1 2\nQ=3 4\n", all, a, b, 2), 0);
    EXPECT_EQ(b[1], 4);
    EXPECT_STREQ(all, "P \nQ\n");
}

// Integer keys with values that must be exact integers (hex allowed), so 1.5 fails here where
// GetIntValues rounds. Results follow request order: ids {3, 1} give 48 then 10.
TEST(IntKeys, ExactIntegersAndTexts) {
    const int ids[] = {3, 1};
    int v[2];
    EXPECT_EQ(K::GetIntAxesAndIntValues("1=10\n3=0x30\n", ids, 2, v), 0);
    EXPECT_EQ(v[0], 48);
    EXPECT_EQ(v[1], 10);
    EXPECT_EQ(K::GetIntAxesAndIntValues("1=1.5\n3=1\n", ids, 2, v), kBad);

    char out[16];
    EXPECT_EQ(K::GetIntStringValues("1=a\n3=b\n", ids, 2, out, sizeof out), 0);
    EXPECT_STREQ(out, "b \na\n");
}

// Arbitrary bytes through every parser with tight buffers: no crash, no read or write
// outside the buffers (the sanitizer build checks), every failure a known code.
TEST(ParserRobustness, RandomAnswersStayInBounds) {
    // A fixed seed gives the same 3000 answers on every run, so a failure repeats.
    std::mt19937 rng(12345);
    // The bytes the parsers react to (key letters, digits, '=', hex prefix, signs, exponent,
    // separators, INF), plus a NUL and two bytes outside the printable range. The NUL is appended
    // on its own because a literal would end at it.
    const std::string alphabet = std::string("AB12=0x. -+E\n\t\r,INF") + std::string(1, '\0') + "\x7F\xB1";
    for (int round = 0; round < 3000; ++round) {
        std::string answer;
        const int len = static_cast<int>(rng() % 40);
        for (int i = 0; i < len; ++i) answer += alphabet[rng() % alphabet.size()];

        // Every buffer is heap-allocated at exactly the size passed with it, so the sanitizer
        // flags any access past it. The identifier buffer is 16 bytes, and every call on it passes
        // 16.
        auto d = std::make_unique<double[]>(2);
        auto n = std::make_unique<int[]>(2);
        auto b = std::make_unique<unsigned char[]>(2);
        auto w = std::make_unique<int64_t[]>(2);
        auto d2 = std::make_unique<double[]>(2);
        auto text = std::make_unique<char[]>(8);
        auto all = std::make_unique<char[]>(16);
        const int ids[2] = {1, 2};
        const unsigned params[2] = {1, 2};
        int count = 0;
        std::string axes = "A B";
        // Restores the marker before each call on the shared identifier buffer, because a
        // successful call replaces it with found keys.
        auto reset = [&] { all[0] = AllAxesMarker; all[1] = 0; };
        std::vector<int> codes;
        codes.push_back(K::GetDoubleValues(answer, axes.data(), d.get()));
        reset();
        codes.push_back(K::GetDoubleValues(answer, all.get(), d.get(), 2, 16));
        reset();
        codes.push_back(K::GetIntValues(answer, all.get(), n.get(), 2, 16));
        reset();
        codes.push_back(K::GetBoolValues(answer, all.get(), b.get(), 2, 16));
        reset();
        codes.push_back(K::GetStringValues(answer, all.get(), text.get(), 8, 16));
        codes.push_back(K::GetStringValues(answer, axes.data(), text.get(), 8));
        reset();
        codes.push_back(K::GetDoubleDoubleValues(answer, all.get(), d.get(), d2.get(), 2, 16));
        codes.push_back(K::GetDoubleValues(answer, ids, 2, d.get()));
        codes.push_back(K::GetDoubleValues(answer, ids, 0, d.get(), 2));
        codes.push_back(K::GetIntValues(answer, ids, 0, n.get(), 2));
        codes.push_back(K::GetIntStringValues(answer, ids, 0, text.get(), 8));
        codes.push_back(K::GetLongDoubleValues(answer, ids, ids, 2, d.get()));
        codes.push_back(K::GetLongInt64Values(answer, ids, ids, 2, w.get()));
        codes.push_back(K::GetLongLongLongValues(answer, n.get(), n.get(), n.get(), 2, &count));
        codes.push_back(K::GetLongLongLongValues2(answer, ids, 2, n.get(), n.get()));
        reset();
        codes.push_back(K::GetItemParamDoubleValues(answer, all.get(), params, d.get(), 2, 16));
        codes.push_back(K::GetItemParamStringValues(answer, axes.data(), params, text.get(), 8));
        // Every outcome must be one of the three known codes.
        for (int code : codes)
            ASSERT_TRUE(code == 0 || code == kBad || code == qx::COM_BUFFER_OVERFLOW) << code;
        // Whatever the parsers did, the write-back buffer must still end within its 16 bytes.
        ASSERT_NE(std::memchr(all.get(), '\0', 16), nullptr);
    }
}

// One number per line, with count set to the lines read. Three lines into capacity 2 overflow and
// leave count 0. A "# DIM = 2" header with a two-column row is rejected, as is a non-number line.
// A null output is an invalid argument, not kBad.
TEST(ArrayAnswers, OneDimension) {
    double v[3] = {kUntouched, kUntouched, kUntouched};
    int count = -1;
    EXPECT_EQ(K::GetDoubleValues1DimKelArray("0.5 \n1.5 \n2.5\n", v, 3, &count), 0);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(v[2], 2.5);
    EXPECT_EQ(K::GetDoubleValues1DimKelArray("0.5 \n1.5 \n2.5\n", v, 2, &count), qx::COM_BUFFER_OVERFLOW);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(K::GetDoubleValues1DimKelArray("# TYPE = 1\n# DIM = 2\n# NDATA = 1\n# END_HEADER\n1 2\n", v, 3, &count),
              kBad);
    EXPECT_EQ(K::GetDoubleValues1DimKelArray("1\nabc\n", v, 3, &count), kBad);
    EXPECT_EQ(K::GetDoubleValues1DimKelArray("1\n", nullptr, 3, &count), qx::QX_INVALID_ARGUMENT);
}
