// Query frames and set commands over the in-memory link: the exact wire text, the values
// parsed, chunking of long axis lists, argument checks, locale independence.
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>

#include "Kel2Fixture.h"
#include "common/QXString.h"

using Frames = Kel2Test;

namespace {

// Space-separated identifiers 1 to n: AxisList(3) is "1 2 3".
std::string AxisList(int n) {
    std::string s;
    for (int i = 1; i <= n; ++i) s += (i > 1 ? " " : "") + std::to_string(i);
    return s;
}

// Answers "k=<k*10>" for every identifier of a query line.
std::optional<std::string> EchoTimesTen(const std::string& sent) {
    // Token 0 is the command, so identifiers start at index 1. std::stoi throws on a non-numeric
    // token, so this responder only suits numeric identifier lists.
    QXTokenList tokens(sent);
    std::string answer;
    for (size_t i = 1; i < tokens.Count(); ++i) {
        answer += tokens[i] + "=" + std::to_string(std::stoi(tokens[i]) * 10);
        // The same separators as a real multi-line answer: " \n" between lines and "\n" after the
        // last.
        answer += i + 1 < tokens.Count() ? " \n" : "\n";
    }
    return answer;
}

} // namespace

// Identifier and value alternate after the command, with doubles in FormatDouble form. White space
// around and inside axis lists collapses to single blanks, and a null or empty list sends the bare
// command. SetStringPairs interleaves its two lists. SetItemParamStrings takes one text per line,
// drops the trailing CR LF, and keeps inner blanks ("first name").
TEST_F(Frames, SetCommandsWireText) {
    const double d[] = {1.5, 2};
    const int iv[] = {3, -4};
    const unsigned char bv[] = {1, 0};
    const int ids[] = {1, 2};
    const double vd[] = {2.5, 3};
    const unsigned params[] = {1, 2};
    const int64_t big[] = {8589934592LL, -1};

    EXPECT_TRUE(kel.SetAxesDoubles("MOV", "A B", d));
    EXPECT_TRUE(kel.SetAxesDoubles("MOV", " A\tB \r\n", d));
    EXPECT_TRUE(kel.SetAxesInts("CMO", "1 2", iv));
    EXPECT_TRUE(kel.SetAxesBools("SVO", "1 2", bv));
    EXPECT_TRUE(kel.SetAxes("INI", "1  2"));
    EXPECT_TRUE(kel.SetAxes("INI", nullptr));
    EXPECT_TRUE(kel.SetAxes("INI", ""));
    EXPECT_TRUE(kel.SetStringPairs("SAI", "a1 a2", "b1 b2"));
    EXPECT_TRUE(kel.SetIds("DTC", ids, 2));
    EXPECT_TRUE(kel.SetIdsDoubles("VMA", ids, vd, 2));
    EXPECT_TRUE(kel.SetIdsInts("WGO", ids, iv, 2));
    EXPECT_TRUE(kel.SetItemParamDoubles("SPA", "A B", params, vd));
    EXPECT_TRUE(kel.SetItemParamInt64("SPA", "A B", params, big));
    EXPECT_TRUE(kel.SetItemParamStrings("SPA", "A B", params, "first name\nsecond\r\n"));
    const double small[] = {0.1, 123456789.123456};
    EXPECT_TRUE(kel.SetAxesDoubles("MOV", "X Y", small));
    EXPECT_EQ(Sent(), (std::vector<std::string>{
                          "MOV A 1.5 B 2",
                          "MOV A 1.5 B 2",
                          "CMO 1 3 2 -4",
                          "SVO 1 1 2 0",
                          "INI 1 2",
                          "INI",
                          "INI",
                          "SAI a1 b1 a2 b2",
                          "DTC 1 2",
                          "VMA 1 2.5 2 3",
                          "WGO 1 3 2 -4",
                          "SPA A 1 2.5 B 2 3",
                          "SPA A 1 8589934592 B 2 -1",
                          "SPA A 1 first name B 2 second",
                          "MOV X 0.1 Y 123456789.123",
                      }));
}

// No argument can put a second line (or any control byte) on the wire.
TEST_F(Frames, ArgumentsCannotInjectCommands) {
    const double d[] = {1, 2};
    const unsigned params[] = {1, 2};
    double out[2];
    char buffer[16];
    char axesWithCtl[] = "A\x01 B";
    char axesCtlFirst[] = "A \x02" "B";
    char axesDelLast[] = "1 2\x7F";
    char axesPlain[] = "A";
    int ints[2];
    // Each case puts a control byte, line feed or carriage return into the command, an axis, a
    // parameter text or a raw line. Each must fail with QX_INVALID_ARGUMENT, and the check after
    // the loop shows nothing was sent.
    const std::pair<const char*, std::function<bool()>> cases[] = {
        {"control byte in an axis", [&] { return kel.SetAxesDoubles("MOV", "A\x18", d); }},
        {"line feed in a command", [&] { return kel.QueryString("IDN?\nRBT", buffer, 16); }},
        {"control byte in a query axis", [&] { return kel.QueryAxesDoubles("POS?", axesWithCtl, out); }},
        {"control byte starting a query axis", [&] { return kel.QueryAxesDoubles("POS?", axesCtlFirst, out); }},
        {"delete byte ending a query axis", [&] { return kel.QueryAxesInts("CMO?", axesDelLast, ints); }},
        {"control byte in a query command", [&] { return kel.QueryAxesDoubles("POS?\x01", axesPlain, out); }},
        {"carriage return in a parameter text",
         [&] { return kel.SetItemParamStrings("SPA", "A", params, "x\rRBT"); }},
        {"extra line in a parameter text",
         [&] { return kel.SetItemParamStrings("SPA", "A", params, "x\nRBT"); }},
        {"line feed in a raw line", [&] { return kel.SendCommand("MOV A 1\nRBT"); }},
    };
    for (const auto& [what, call] : cases) {
        EXPECT_FALSE(call()) << what;
        EXPECT_EQ(kel.GetError(), qx::QX_INVALID_ARGUMENT) << what;
    }
    EXPECT_TRUE(Sent().empty());

    // Line breaks in an axis list only separate identifiers: one line goes out.
    EXPECT_TRUE(kel.SetAxesDoubles("MOV", "A\r\nB", d));
    EXPECT_EQ(Sent(), std::vector<std::string>{"MOV A 1 B 2"});
}

TEST_F(Frames, MissingArgumentsFailBeforeSending) {
    const double d[] = {1};
    const int ids[] = {1};
    char axes[] = "A";
    char buffer[8];
    int i = 0;
    // Null pointers, an empty axis list, a zero count or size, and lists whose counts differ each
    // fail with QX_INVALID_ARGUMENT before anything is written to the link.
    const std::pair<const char*, std::function<bool()>> cases[] = {
        {"null values", [&] { return kel.SetAxesDoubles("MOV", "A", nullptr); }},
        {"empty axes", [&] { return kel.SetAxesDoubles("MOV", " ", d); }},
        {"null command", [&] { return kel.SetAxes(nullptr, "A"); }},
        {"pair counts differ", [&] { return kel.SetStringPairs("SAI", "a b", "c"); }},
        {"null pair list", [&] { return kel.SetStringPairs("SAI", "a", nullptr); }},
        {"null ids", [&] { return kel.SetIdsDoubles("VMA", nullptr, d, 1); }},
        {"zero count", [&] { return kel.SetIdsDoubles("VMA", ids, d, 0); }},
        {"null query output", [&] { return kel.QueryAxesDoubles("POS?", axes, nullptr); }},
        {"null int output", [&] { return kel.Do_Query_CmdIntValue("ERR?", nullptr); }},
        {"null text buffer", [&] { return kel.QueryString("IDN?", nullptr, 8); }},
        {"zero text size", [&] { return kel.QueryString("IDN?", buffer, 0); }},
        {"null tio output", [&] { return kel.qTIO(&i, nullptr); }},
        {"null id query output", [&] { return kel.QueryIdsDoubles("VMA?", ids, nullptr, 1); }},
        {"string count differs", [&] { return kel.SetItemParamStrings("SPA", "A B", nullptr, "x"); }},
    };
    for (const auto& [what, call] : cases) {
        EXPECT_FALSE(call()) << what;
        EXPECT_EQ(kel.GetError(), qx::QX_INVALID_ARGUMENT) << what;
    }
    EXPECT_TRUE(Sent().empty());
}

TEST_F(Frames, AxisQueriesParseKeyedAnswers) {
    Answer({{"POS? B A", "A=1.5 \nB=-2\n"},
            {"SVO? 1 2", "1=1 \n2=0\n"},
            {"CMO? 1", "1=0x10\n"},
            {"CST? 1 2", "1=STAGE_A \n2=NOSTAGE\n"},
            {"TMN? A", "A=-INF\n"},
            {"POS? C", "A=1\n"}});
    double d[2];
    char axes[] = "B A";
    EXPECT_TRUE(kel.QueryAxesDoubles("POS?", axes, d));
    EXPECT_EQ(d[0], -2);
    EXPECT_EQ(d[1], 1.5);
    // Any white space around and between identifiers: the same line goes out.
    for (const char* text : {" B A", "B A ", "B  A", "B\tA", "\r\n B \t A\r\n"}) {
        std::string spaced = text;
        d[0] = d[1] = 0;
        EXPECT_TRUE(kel.QueryAxesDoubles("POS?", spaced.data(), d)) << text;
        EXPECT_EQ(d[0], -2) << text;
        EXPECT_EQ(Sent().back(), "POS? B A") << text;
    }

    unsigned char b[2];
    char ax2[] = "1 2";
    EXPECT_TRUE(kel.QueryAxesBools("SVO?", ax2, b));
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(b[1], 0);

    int iv[1];
    char ax1[] = "1";
    EXPECT_TRUE(kel.QueryAxesInts("CMO?", ax1, iv));
    EXPECT_EQ(iv[0], 16);

    char text[32];
    EXPECT_TRUE(kel.QueryAxesStrings("CST?", ax2, text, sizeof text));
    EXPECT_STREQ(text, "STAGE_A \nNOSTAGE\n");

    char a[] = "A";
    EXPECT_TRUE(kel.QueryAxesDoubles("TMN?", a, d));
    EXPECT_EQ(d[0], -3.402823e38);

    char c[] = "C";
    // An answer keyed A for a request of C: the marker in d[0] and QX_UNEXPECTED_RESPONSE.
    EXPECT_FALSE(kel.QueryAxesDoubles("POS?", c, d));
    EXPECT_EQ(kel.GetError(), qx::QX_UNEXPECTED_RESPONSE);
    EXPECT_EQ(d[0], kDoubleMarker);
}

TEST_F(Frames, AllAxesMarkerSendsNoIdentifiers) {
    Answer({{"POS?", "A=1 \nB=2\n"}, {"SVO?", "1=1 \n2=0 \n3=1\n"}});
    char axes[kAllAxesBufferSize] = {AllAxesMarker, 0};
    double d[3] = {0, 0, 99};
    // With the marker the bare command goes out, the found keys replace the marker, and d[2] keeps
    // its 99 since only two keys came back.
    EXPECT_TRUE(kel.QueryAxesDoubles("POS?", axes, d));
    EXPECT_EQ(Sent(), std::vector<std::string>{"POS?"});
    EXPECT_EQ(d[0], 1);
    EXPECT_EQ(d[1], 2);
    EXPECT_EQ(d[2], 99);
    EXPECT_STREQ(axes, "A \nB\n");

    char sv[kAllAxesBufferSize] = {AllAxesMarker, 0};
    unsigned char b[129] = {};
    // A limit of 32 does not split the marker form: the three-key answer still comes from one
    // line.
    kel.SetItemsPerCommandLimit(32);   // the marker form is never split
    EXPECT_TRUE(kel.QueryAxesBools("SVO?", sv, b));
    EXPECT_EQ(b[2], 1);
    EXPECT_STREQ(sv, "1 \n2 \n3\n");
}

TEST_F(Frames, LongAxisListsAreSplit) {
    // At most 32 identifiers per line, so 70 axes go out as 32, 32 and 6, each line counting the
    // command as one more token. Set commands count an identifier-value pair as two items, so 16
    // pairs per line: 70 = 4 × 16 + 6 gives five lines, the last holding axes 65 to 70.
    kel.SetItemsPerCommandLimit(32);
    fake->SetResponder(EchoTimesTen);
    std::string list = AxisList(70);
    std::vector<double> d(70, 0);
    std::vector<char> axes(list.begin(), list.end());
    axes.push_back('\0');
    ASSERT_TRUE(kel.QueryAxesDoubles("POS?", axes.data(), d.data()));
    std::vector<std::string> sent = Sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(QXTokenList(sent[0]).Count(), 33u);
    EXPECT_EQ(QXTokenList(sent[1]).Count(), 33u);
    EXPECT_EQ(QXTokenList(sent[2]).Count(), 7u);
    EXPECT_EQ(sent[2], "POS? 65 66 67 68 69 70");
    for (int i = 0; i < 70; ++i) ASSERT_EQ(d[i], (i + 1) * 10.0) << i;

    fake->ClearSent();
    std::vector<double> values(70, 1.0);
    ASSERT_TRUE(kel.SetAxesDoubles("MOV", list.c_str(), values.data()));
    sent = Sent();
    ASSERT_EQ(sent.size(), 5u);
    for (int g = 0; g < 4; ++g) EXPECT_EQ(QXTokenList(sent[g]).Count(), 33u) << g;   // 16 pairs
    EXPECT_EQ(sent[4], "MOV 65 1 66 1 67 1 68 1 69 1 70 1");

    // Without a limit: one line.
    fake->ClearSent();
    // -1 removes the limit.
    kel.SetItemsPerCommandLimit(-1);
    ASSERT_TRUE(kel.QueryAxesDoubles("POS?", axes.data(), d.data()));
    EXPECT_EQ(Sent().size(), 1u);
}

TEST_F(Frames, SplitQueryStopsAtTheFirstFailingGroup) {
    // With two identifiers per line, the second line fails on "3=x" and the third is never sent.
    // d[1] keeps its value from the first group, d[2] gets the marker, and d[4] stays 0.
    kel.SetItemsPerCommandLimit(2);
    fake->SetResponder([](const std::string& sent) -> std::optional<std::string> {
        if (sent == "POS? 3 4") return std::string("3=x\n4=1\n");
        return EchoTimesTen(sent);
    });
    char axes[] = "1 2 3 4 5 6";
    double d[6] = {};
    EXPECT_FALSE(kel.QueryAxesDoubles("POS?", axes, d));
    EXPECT_EQ(kel.GetError(), qx::QX_UNEXPECTED_RESPONSE);
    EXPECT_EQ(Sent().size(), 2u);
    EXPECT_EQ(d[1], 20);
    EXPECT_EQ(d[2], kDoubleMarker);
    EXPECT_EQ(d[4], 0);
}

TEST_F(Frames, IdentifierQueries) {
    Answer({{"VMA? 1 2", "1=2.5 \n2=3\n"},
            {"TNS?", "1=0.5 \n2=0.25 \n3=1\n"},
            {"WGC? 1", "1=2.6\n"},
            {"TAD? 2", "2=0x20\n"},
            {"PUN? 1 2", "1=mm \n2=deg\n"}});
    const int ids[] = {1, 2};
    double d[3];
    EXPECT_TRUE(kel.QueryIdsDoubles("VMA?", ids, d, 2));
    EXPECT_EQ(d[1], 3);
    // Null identifiers with count 0 send the bare command and take up to the fifth argument's 3
    // values in line order.
    EXPECT_TRUE(kel.QueryIdsDoubles("TNS?", nullptr, d, 0, 3));
    EXPECT_EQ(d[2], 1);
    int iv[1];
    // The rounding int query turns 2.6 into 3, and the exact form reads hex "0x20" as 32.
    EXPECT_TRUE(kel.QueryIdsInts("WGC?", ids, iv, 1));
    EXPECT_EQ(iv[0], 3);
    EXPECT_TRUE(kel.QueryIdsIntsExact("TAD?", ids + 1, iv, 1));
    EXPECT_EQ(iv[0], 32);
    char text[16];
    EXPECT_TRUE(kel.QueryIdsStrings("PUN?", ids, 2, text, sizeof text));
    EXPECT_STREQ(text, "mm \ndeg\n");
}

TEST_F(Frames, ItemParameterQueries) {
    Answer({{"SPA? A 1 B 2", "A 0x1=2.5 \nB 0x2=3\n"},
            {"SPA?", "A 0x1=2.5 \nB 0x2=3\n"},
            {"SEP? A 3", "A 3=12345678901\n"},
            {"SPA? A 7", "A 7=stage name\n"}});
    const unsigned params[] = {1, 2};
    double d[2];
    EXPECT_TRUE(kel.QueryItemParamDoubles("SPA?", "A B", params, d));
    EXPECT_EQ(d[0], 2.5);
    EXPECT_EQ(d[1], 3);

    char all[kAllAxesBufferSize] = {AllAxesMarker, 0};
    EXPECT_TRUE(kel.QueryItemParamDoubles("SPA?", all, nullptr, d));
    EXPECT_STREQ(all, "A 0x1 \nB 0x2\n");

    const unsigned p3[] = {3};
    int64_t w;
    EXPECT_TRUE(kel.QueryItemParamInt64("SEP?", "A", p3, &w));
    EXPECT_EQ(w, 12345678901LL);

    const unsigned p7[] = {7};
    char text[32];
    EXPECT_TRUE(kel.QueryItemParamStrings("SPA?", "A", p7, text, sizeof text));
    EXPECT_STREQ(text, "stage name\n");
}

TEST_F(Frames, UnkeyedQueries) {
    Answer({{"IDN?", "maker,model,1,2\n"},
            {"ERR?", "0\n"},
            {"BAD?", "zero\n"},
            {"HEX?", "80000000\n"},
            {"HX2?", "0X1F\t\n"},
            {"HX3?", "100000000\n"},
            {"DBL?", "1.25\n"},
            {"VER?", "a \nb\n"}});
    char buffer[17];
    EXPECT_TRUE(kel.QueryString("IDN?", buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "maker,model,1,2\n");
    std::memset(buffer, 'x', sizeof buffer);
    // A buffer needs the text plus its NUL: "maker,model,1,2\n" is 16 characters, so 17 bytes
    // pass, while 16 overflow and leave the buffer unwritten.
    EXPECT_FALSE(kel.QueryString("IDN?", buffer, 16));   // 16 characters need 17 bytes
    EXPECT_EQ(kel.GetError(), qx::COM_BUFFER_OVERFLOW);
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_FALSE(kel.QueryString("IDN?", buffer, 1));
    EXPECT_EQ(kel.GetError(), qx::COM_BUFFER_OVERFLOW);

    std::string all;
    EXPECT_TRUE(kel.QueryString("VER?", all));
    EXPECT_EQ(all, "a \nb\n");

    int v = -1;
    EXPECT_TRUE(kel.qERR(&v));
    EXPECT_EQ(v, 0);
    EXPECT_FALSE(kel.Do_Query_CmdIntValue("BAD?", &v));
    EXPECT_EQ(kel.GetError(), qx::QX_UNEXPECTED_RESPONSE);
    // The hex query reads the answer as hex with or without a 0x prefix and with trailing white
    // space, keeping all 32 bits in an int. Nine hex digits fail.
    EXPECT_TRUE(kel.Do_Query_CmdHexIntValue("HEX?", &v));
    EXPECT_EQ(v, static_cast<int>(0x80000000u));
    EXPECT_TRUE(kel.Do_Query_CmdHexIntValue("HX2?", &v));
    EXPECT_EQ(v, 31);
    EXPECT_FALSE(kel.Do_Query_CmdHexIntValue("HX3?", &v));
    EXPECT_EQ(kel.GetError(), qx::QX_UNEXPECTED_RESPONSE);
    double d = 0;
    EXPECT_TRUE(kel.QueryDouble("DBL?", &d));
    EXPECT_EQ(d, 1.25);
}

TEST_F(Frames, InputOutputCount) {
    struct Case {
        const char* answer;
        bool ok;
        int in, out;
    } cases[] = {
        {"I=4 \nO=2\n", true, 4, 2},
        {"I=0x10 \nO=1\n", true, 16, 1},
        {"I=4\n", false, 0, 0},
        {"O=2\nX=1\n", false, 0, 0},
        {"I=a\nO=2\n", false, 0, 0},
        {"I=\n", false, 0, 0},
    };
    for (const Case& c : cases) {
        AnswerAll(c.answer);
        int in = -1, out = -1;
        EXPECT_EQ(kel.qTIO(&in, &out), c.ok) << c.answer;
        if (c.ok) {
            EXPECT_EQ(in, c.in);
            EXPECT_EQ(out, c.out);
        } else {
            EXPECT_EQ(kel.GetError(), qx::QX_UNEXPECTED_RESPONSE) << c.answer;
            EXPECT_EQ(in, -1);
        }
    }
    EXPECT_EQ(Sent().back(), "TIO?");
}

TEST_F(Frames, TwoAndThreeValueQueries) {
    Answer({{"TWO? A B", "A=1 2 \nB=3 4\n"}, {"THR? A", "A=1 2 3\n"}});
    char axes[] = "A B";
    double a[2], b[2];
    EXPECT_TRUE(kel.QueryAxesDoubleDouble("TWO?", axes, a, b));
    EXPECT_EQ(b[1], 4);
    char one[] = "A";
    double x, y, z;
    EXPECT_TRUE(kel.QueryAxesDoubleDoubleDouble("THR?", one, &x, &y, &z));
    EXPECT_EQ(z, 3);
}

// Enabled hook that keeps every logged text for inspection.
class RecordingHook : public CommandLogger {
public:
    void Log(const std::string& text) override { records.push_back(text); }
    bool IsDisabled() override { return false; }
    std::vector<std::string> records;
};

TEST_F(Frames, PositionQueryFeedsTheCommandLog) {
    auto hook = std::make_shared<RecordingHook>();
    kel.SetCommandLogger(hook);
    Answer({{"POS? A", "A=1\n"}});
    char axes[] = "A";
    double d;
    // The fourth argument turns command logging on for that call only, so one record results:
    // command and raw answer in one tab-separated text.
    EXPECT_TRUE(kel.QueryAxesDoubles("POS?", axes, &d, true));
    EXPECT_TRUE(kel.QueryAxesDoubles("POS?", axes, &d, false));
    ASSERT_EQ(hook->records.size(), 1u);
    EXPECT_EQ(hook->records[0], "szCommand:\"POS? A\"\tsBuffer:\"A=1\n\"");
}

// A caller with a ',' decimal mark still gets '.' on the wire and in parsed values.
TEST_F(Frames, NumbersIgnoreTheCallersLocale) {
    const char* name = "de_DE.UTF-8";
    // If the system lacks de_DE, the test tries to build it with localedef into a private
    // directory named by LOCPATH.
    if (!std::setlocale(LC_ALL, name)) {
        // Build the locale into a private directory when the system has its sources.
        std::string dir = (std::filesystem::temp_directory_path() / "qx_kel2_locale").string();
        std::filesystem::create_directories(dir);
        setenv("LOCPATH", dir.c_str(), 1);
        std::string cmd = "localedef -i de_DE -f UTF-8 " + dir + "/" + name + " >/dev/null 2>&1";
        if (!std::setlocale(LC_ALL, name) && std::system(cmd.c_str()) == 0) std::setlocale(LC_ALL, name);
    }
    char probe[16];
    // The probe checks that a decimal comma is really in effect; otherwise the locale is restored
    // and the test skipped.
    std::snprintf(probe, sizeof probe, "%.1f", 1.5);
    if (std::string(probe) != "1,5") {
        std::setlocale(LC_ALL, "C");
        GTEST_SKIP() << "no locale with a decimal comma available";
    }
    Answer({{"POS? A", "A=1.5\n"}, {"TWO? A", "A=1.5 2.5\n"}, {"DBL?", "0.25\n"}});
    const double v[] = {1.5};
    EXPECT_TRUE(kel.SetAxesDoubles("MOV", "A", v));
    char axes[] = "A";
    double d = 0, e = 0;
    EXPECT_TRUE(kel.QueryAxesDoubles("POS?", axes, &d));
    EXPECT_EQ(d, 1.5);
    EXPECT_TRUE(kel.QueryAxesDoubleDouble("TWO?", axes, &d, &e));
    EXPECT_EQ(e, 2.5);
    EXPECT_TRUE(kel.QueryDouble("DBL?", &d));
    EXPECT_EQ(d, 0.25);
    // The locale is process-wide, so it goes back to "C" before the last check, and later tests
    // run under "C".
    std::setlocale(LC_ALL, "C");
    EXPECT_EQ(Sent()[0], "MOV A 1.5");
}
