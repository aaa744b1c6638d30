// Writer of the array text format, round trip through the reader, locale independence.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <locale>
#include <locale.h>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "data/KELArray.h"

namespace {

std::string Write(const CKELArray& a) {
    // Writes the whole array, header and values, through the stream operator and returns the text.
    std::ostringstream os;
    os << a;
    return os.str();
}

// The values are moved in as given; callers pass rows × cols values in row-major order.
CKELArray MakeTable(int rows, int cols, std::vector<double> values) {
    CKELArray a(cols, CKELArrayHeader::TYPE_TABLE);
    a.GetHeader().SetAllCounts(rows);
    a.GetValues() = std::move(values);
    return a;
}

TEST(KelArrayWriter, TableText) {
    CKELArray a = MakeTable(2, 2, {1.5, -2, 1.0 / 3, 1e20});
    a.GetHeader().GetDimData(0)->m_Name = "x";
    a.GetHeader().GetDimData(1)->m_Name = "y";
    // Values are written with up to 10 significant digits (1/3 gives 0.3333333333, 1e20 gives
    // 1e+20), the columns of one row separated by TAB, code 9.
    EXPECT_EQ(Write(a),
              "# VERSION = 1\n# TYPE = 1\n# SEPARATOR = 9\n# DIM = 2\n# NDATA = 2\n#\n# NAME0 = x\n# NAME1 = y\n#\n"
              "# END_HEADER\n1.5\t-2\n0.3333333333\t1e+20\n");
}

TEST(KelArrayWriter, GridText) {
    CKELArray a(3, CKELArrayHeader::TYPE_GRID);
    CKELArrayHeader& h = a.GetHeader();
    h.SetRemark("a\nb");
    h.SetSeparator(' ');
    h.SetSampleTime(0.001);
    h.GetDimData(0)->m_dDelta = 0.5;
    h.GetDimData(0)->m_nCount = 2;
    h.GetDimData(1)->m_dStart = 1;
    h.GetDimData(1)->m_dEnd = 3;
    h.GetDimData(1)->m_bHasEnd = true;
    h.GetDimData(1)->m_nCount = 3;
    h.GetDimData(2)->m_nCount = 6;
    h.GetDimData(2)->m_DispUnit = "um";
    h.GetDimData(2)->m_nRatioNom = 2;
    a.GetValues() = {1, 2, 3, 4, 5, 6};
    // Each remark line gets its own REM line; a grid's earlier dimensions write START, then END or
    // DELTA as set, then NDATA, while the last dimension writes only its name; RATIO and DISP_UNIT
    // lines appear only for dimension 2, the one where they were set.
    EXPECT_EQ(Write(a),
              "# REM a\n# REM b\n#\n# VERSION = 1\n# TYPE = 0\n# SEPARATOR = 32\n# DIM = 3\n# SAMPLE_TIME = 0.001\n#\n"
              "# START0 = 0\n# DELTA0 = 0.5\n# NDATA0 = 2\n# NAME0 = \n# START1 = 1\n# END1 = 3\n# NDATA1 = 3\n"
              "# NAME1 = \n# NAME2 = \n#\n# RATIO_NOM2 = 2\n# RATIO_DENOM2 = 1\n# DISP_UNIT2 = um\n# END_HEADER\n"
              "1 2 3\n4 5 6\n");
}

TEST(KelArrayWriter, OneValuePerLineAndEmptyArray) {
    CKELArray a(2, CKELArrayHeader::TYPE_GRID);
    a.GetHeader().GetDimData(0)->m_nCount = 2;
    a.GetHeader().GetDimData(1)->m_nCount = 2;
    // A grid without values writes nothing at all, not even its header.
    EXPECT_EQ(Write(a), "");  // no values, nothing written
    a.GetValues() = {0.25, 123456789012.0};
    const std::string text = Write(a);
    // 123456789012 needs more than 10 digits, so it is written in exponent form, 1.23456789e+11.
    EXPECT_NE(text.find("# END_HEADER\n0.25\n1.23456789e+11\n"), std::string::npos) << text;
}

TEST(KelArrayWriter, AnswerStyleBlankBeforeEveryLineEndButLast) {
    CKELArray a = MakeTable(1, 2, {1, 2});
    a.GetHeader().SetRemark("note");
    a.GetHeader().SetAnswerStyle(true);
    std::ostringstream os;
    os << a.GetHeader();
    // In answer style every header line but END_HEADER must end in a blank, and END_HEADER must be
    // the header's last line; the header is then read back with a data row and compared for
    // equality.
    const std::string header = os.str();
    std::istringstream lines(header);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        if (line == "# END_HEADER") {
            EXPECT_TRUE(lines.peek() == EOF);
        } else {
            ASSERT_FALSE(line.empty());
            EXPECT_EQ(line.back(), ' ') << line;
        }
    }
    EXPECT_GT(count, 5);
    CKELArray back(header + "3 4\n");
    ASSERT_TRUE(back.CheckArray()) << back.GetErrorMsg();
    EXPECT_TRUE(back.GetHeader() == a.GetHeader());
}

// ---- property-style round trip ----

// Values that survive "%.10g" unchanged, so that the read-back must be exact.
double Representable10(double v) {
    char buf[64];
    // Rounding through "%.10g" gives values the writer's 10-digit output carries exactly, so the
    // read-back can be compared with ==.
    std::snprintf(buf, sizeof buf, "%.10g", v);
    return std::strtod(buf, nullptr);
}
double Representable6(double v) {
    // Rounds to six significant digits with "%g"; axis values and the sample time are made with it
    // so that the compared headers match exactly.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", v);
    return std::strtod(buf, nullptr);
}

// The fixed seed makes every generated array, and so every failure, repeat from run to run.
class Generator {
public:
    explicit Generator(unsigned seed) : m_rng(seed) {}
    int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(m_rng); }
    bool Coin() { return Int(0, 1) == 1; }
    // Text without line ends, leading blanks/TABs or a trailing blank (the format's own limits).
    std::string Text(int maxLen) {
        // The alphabet has no line ends and no TAB; blanks are stripped from both ends, because
        // the writer's text could not carry them back.
        static const std::string chars = "abcXYZ019_-.,=#:/ ()";
        std::string s;
        for (int i = Int(0, maxLen); i > 0; --i) s += chars[static_cast<size_t>(Int(0, int(chars.size()) - 1))];
        while (!s.empty() && s.front() == ' ') s.erase(0, 1);
        while (!s.empty() && s.back() == ' ') s.pop_back();
        return s;
    }
    double Value() {
        // Eight equally likely branches: NaN, an infinity, a small integer, a value scaled by
        // 2^-300 to 2^300, and in the other four cases a value within one million.
        switch (Int(0, 7)) {
        case 0: return std::numeric_limits<double>::quiet_NaN();
        case 1: return Coin() ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
        case 2: return Int(-1000, 1000);
        case 3: return Representable10(std::ldexp(std::uniform_real_distribution<double>(-1, 1)(m_rng), Int(-300, 300)));
        default: return Representable10(std::uniform_real_distribution<double>(-1e6, 1e6)(m_rng));
        }
    }
    double Axis() { return Representable6(std::uniform_real_distribution<double>(-100, 100)(m_rng)); }

    CKELArray Array() {
        const int type = Int(0, 1);
        const int dim = Int(1, 5);
        CKELArray a(dim, type);
        CKELArrayHeader& h = a.GetHeader();
        static const char seps[] = {'\t', ' ', ',', ';'};
        h.SetSeparator(seps[Int(0, 3)]);
        h.SetVersion(Int(1, 3));
        h.SetAnswerStyle(Coin());
        if (Coin()) h.SetSampleTime(Representable6(std::uniform_real_distribution<double>(1e-6, 1)(m_rng)));
        std::string remark;
        for (int i = Int(0, 3); i > 0; --i) {
            std::string piece = Text(12);
            if (piece.empty()) piece = "r";
            remark += (remark.empty() ? "" : "\n") + piece;
        }
        h.SetRemark(remark);
        // One row count is shared by every table column, as a table needs.
        const int rows = Int(1, 12);
        for (int i = 0; i < dim; ++i) {
            DimensionRecord& r = *h.GetDimData(i);
            r.m_Name = Text(10);
            if (Coin()) r.m_DispUnit = Text(4);
            if (Coin()) r.m_TransUnit = Text(4);
            if (Int(0, 3) == 0) {
                r.m_nRatioNom = Int(-5, 100);
                r.m_nRatioDenom = Int(1, 100);
            }
            if (type == CKELArrayHeader::TYPE_TABLE) {
                r.m_nCount = rows;
            } else if (i < dim - 1) {
                r.m_nCount = Int(1, 6);
                r.m_dStart = Axis();
                if (Coin()) {
                    r.m_dEnd = Axis();
                    r.m_bHasEnd = true;
                } else {
                    r.m_dDelta = Axis();
                    r.m_bHasDelta = true;
                }
            }
        }
        // The last count becomes the data size of the dimensions before it, as in the reader's
        // grid where counts 2 and 3 give 6; the same size then sets how many values are pushed.
        if (type == CKELArrayHeader::TYPE_GRID) h.GetDimData(dim - 1)->m_nCount = h.GetDataSize();
        for (int i = h.GetDataSize(); i > 0; --i) a.GetValues().push_back(Value());
        return a;
    }

private:
    std::mt19937 m_rng;
};

// Each of 400 arrays is written and read back: the header must compare equal and every value
// exactly, NaN matched by isnan.
TEST(KelArrayRoundTrip, WrittenArraysReadBackEqual) {
    Generator gen(20261213);
    for (int iteration = 0; iteration < 400; ++iteration) {
        CKELArray a = gen.Array();
        const std::string text = Write(a);
        SCOPED_TRACE(text);
        CKELArray back(text);
        ASSERT_TRUE(back.CheckArray()) << back.GetErrorMsg();
        EXPECT_TRUE(back.GetHeader() == a.GetHeader());
        ASSERT_EQ(back.GetValues().size(), a.GetValues().size());
        for (size_t i = 0; i < a.GetValues().size(); ++i) {
            const double want = a.GetValues()[i], got = back.GetValues()[i];
            if (std::isnan(want))
                ASSERT_TRUE(std::isnan(got)) << i;
            else
                ASSERT_EQ(got, want) << i;
        }
    }
}

// Damaged texts (bytes replaced, dropped or inserted) never crash the reader and never
// leave more values than the text holds.
TEST(KelArrayRoundTrip, DamagedTextsFailCleanly) {
    Generator gen(7);
    // A second generator picks the edit positions, while gen picks the edit count, kind and
    // character, so both stay reproducible.
    std::mt19937 rng(11);
    // The noise holds digits, signs, format characters and line ends, so edits often still look
    // like header or data text.
    static const std::string noise = "0123456789#=-+.,eE \t\r\nNAINDX\x7f\xff";
    for (int iteration = 0; iteration < 300; ++iteration) {
        std::string text = Write(gen.Array());
        for (int edits = gen.Int(1, 6); edits > 0 && !text.empty(); --edits) {
            const size_t at = std::uniform_int_distribution<size_t>(0, text.size() - 1)(rng);
            const char c = noise[static_cast<size_t>(gen.Int(0, int(noise.size()) - 1))];
            switch (gen.Int(0, 2)) {
            case 0: text[at] = c; break;
            case 1: text.erase(at, 1); break;
            default: text.insert(at, 1, c); break;
            }
        }
        try {
            CKELArray a(text);
            // Each value takes at least one byte of text, so more values than bytes would show
            // values invented from the header.
            EXPECT_LE(a.GetValues().size(), text.size());
            if (a.CheckArray()) {
                EXPECT_EQ(a.GetValues().size(), static_cast<size_t>(a.GetHeader().GetDataSize()));
            }
        } catch (const EKELArrayException& e) {
            EXPECT_STREQ(e.what(), "non-number characters found in data");
        }
    }
}

// ---- locale independence ----

struct CommaPunct : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
};

TEST(KelArrayLocale, StreamWithCommaLocaleStillGetsPoint) {
    CKELArray a(1, CKELArrayHeader::TYPE_GRID);
    a.GetHeader().SetSampleTime(0.5);
    a.GetValues() = {2.5};
    std::ostringstream os;
    // The stream's own locale uses ',' as decimal mark, yet the writer must still put '.' in the
    // header and in the values.
    os.imbue(std::locale(std::locale::classic(), new CommaPunct));
    os << a;
    EXPECT_NE(os.str().find("# SAMPLE_TIME = 0.5\n"), std::string::npos) << os.str();
    EXPECT_NE(os.str().find("\n2.5\n"), std::string::npos) << os.str();
}

// glibc's newlocale keeps its copy of LOCPATH for good; not a leak of ours.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
    return "leak:__argz_add_sep\nleak:__argz_create_sep\n";
}

// A C locale whose decimal mark is ','; built with localedef when none is installed.
locale_t CommaCLocale() {
    // Installed locales are tried first, with only the numeric category, which is the part the
    // test needs.
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "de_DE", "fr_FR"}) {
        if (locale_t loc = newlocale(LC_NUMERIC_MASK, name, static_cast<locale_t>(nullptr))) return loc;
    }
    // Without one, a de_DE locale is compiled into a fresh temporary directory; if creating the
    // directory or running localedef fails, null is returned and the test is skipped.
    char dir[] = "/tmp/kelarray_locale_XXXXXX";
    if (!mkdtemp(dir)) return static_cast<locale_t>(nullptr);
    const std::string cmd = std::string("localedef -i de_DE -f UTF-8 ") + dir + "/de_DE.UTF-8 >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return static_cast<locale_t>(nullptr);
    // LOCPATH points newlocale at that directory only for this one call and is removed again right
    // after.
    setenv("LOCPATH", dir, 1);
    locale_t loc = newlocale(LC_NUMERIC_MASK, "de_DE.UTF-8", static_cast<locale_t>(nullptr));
    unsetenv("LOCPATH");
    return loc;
}

TEST(KelArrayLocale, CommaThreadLocaleReadsAndWritesPoint) {
    locale_t comma = CommaCLocale();
    if (comma == static_cast<locale_t>(nullptr)) GTEST_SKIP() << "no locale with ',' as decimal mark available";
    // Everything runs in the comma locale on this thread only, and all results are captured before
    // the previous locale is restored, so a failing assertion cannot leave the thread in that
    // locale.
    locale_t previous = uselocale(comma);
    char probe[16];
    // The probe proves the C library really formats 0.5 as "0,5", so the checks below test
    // something.
    std::snprintf(probe, sizeof probe, "%.1f", 0.5);
    const std::string probeText = probe;

    CKELArray a = MakeTable(2, 1, {1.25, -3e-5});
    a.GetHeader().SetSampleTime(0.125);
    const std::string text = Write(a);
    CKELArray back(text);
    // Under the comma locale the reader must accept both marks, '.' in the header and data and ','
    // in the data.
    CKELArray mixed("# TYPE = 1\n# DIM = 1\n# NDATA = 2\n# SAMPLE_TIME = 0.5\n# END_HEADER\n1.5\n2,5\n");
    const char mark = CKELArrayHeader::RuntimeDecimalMark();

    uselocale(previous);
    freelocale(comma);
    // Constructing a header after the restore lets the decimal-mark flag follow the locale again,
    // so RuntimeDecimalMark then reports '.'.
    CKELArrayHeader restore;  // the flag follows the locale again

    ASSERT_EQ(probeText, "0,5");
    EXPECT_EQ(mark, ',');
    EXPECT_EQ(CKELArrayHeader::RuntimeDecimalMark(), '.');
    EXPECT_NE(text.find("# SAMPLE_TIME = 0.125\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n1.25\n-3e-05\n"), std::string::npos) << text;
    ASSERT_TRUE(back.CheckArray()) << back.GetErrorMsg();
    EXPECT_EQ(back.GetValues(), a.GetValues());
    ASSERT_TRUE(mixed.CheckArray()) << mixed.GetErrorMsg();
    EXPECT_EQ(mixed.GetValues(), (std::vector<double>{1.5, 2.5}));
    EXPECT_EQ(mixed.GetHeader().GetSampleTime(), 0.5);
}

} // namespace
