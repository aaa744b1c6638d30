// Reader of the array text format: header keys, data tokens, error texts, hostile headers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "data/KELArray.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Reads the text through the stream operator into a default-constructed array; whatever the reader
// leaves in it, error text included, is returned for the test to inspect.
CKELArray Read(const std::string& text) {
    CKELArray array;
    std::istringstream is(text);
    is >> array;
    return array;
}

// NaN never compares equal, so an expected NaN is matched with isnan and every other value must be
// exactly equal; a size mismatch stops the comparison before indexing.
void ExpectValues(const std::vector<double>& got, const std::vector<double>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        if (std::isnan(want[i]))
            EXPECT_TRUE(std::isnan(got[i])) << "value " << i;
        else
            EXPECT_EQ(got[i], want[i]) << "value " << i;
    }
}

// Header of a one-column table expecting 3 values; cases append their own data lines to it.
const std::string kTable1 = "# TYPE = 1\n# DIM = 1\n# NDATA = 3\n# END_HEADER\n";

struct GoodCase {
    const char* name;
    std::string text;
    int type;
    int dim;
    std::vector<int> counts;
    std::vector<double> values;
};

class ReaderGood : public testing::TestWithParam<GoodCase> {};

TEST_P(ReaderGood, ReadsShapeAndValues) {
    const GoodCase& c = GetParam();
    CKELArray a = Read(c.text);
    EXPECT_TRUE(a.CheckArray()) << a.GetErrorMsg();
    EXPECT_EQ(a.GetErrorMsg(), "");
    EXPECT_EQ(a.GetHeader().GetType(), c.type);
    ASSERT_EQ(a.GetHeader().GetDim(), c.dim);
    // Counts are compared only as far as both the read dimension count and the expected list
    // reach, so a case may list fewer counts than dimensions.
    for (int i = 0; i < c.dim && i < static_cast<int>(c.counts.size()); ++i)
        EXPECT_EQ(a.GetHeader().GetDimData(i)->m_nCount, c.counts[static_cast<size_t>(i)]) << "dimension " << i;
    ExpectValues(a.GetValues(), c.values);
    // The number of values read must equal the number stored, so no case may pad or drop values.
    EXPECT_EQ(a.GetNDataRead(), static_cast<int>(c.values.size()));
}

// Notable cases: with SEPARATOR = 59 the empty piece in ";;" is skipped, so "4;;5;6" gives 4, 5,
// 6; the first NDATA wins, so 2 values are expected, not 5; a grid's last count is the product of
// the others (2 × 3 = 6); headerless data of 3 lines of 4 values becomes a 4-column table of 3
// rows, while ragged lines give one column of 5.
INSTANTIATE_TEST_SUITE_P(
    Data, ReaderGood,
    testing::Values(
        // Blanks delimit values although the separator defaults to TAB.
        GoodCase{"BlankSeparatedTable",
                 "# TYPE = 1\n# DIM = 2\n# NDATA = 3\n# END_HEADER\n1 2\n3 4\n5 6\n", 1, 2, {3, 3}, {1, 2, 3, 4, 5, 6}},
        GoodCase{"LowerCaseKeys", "# type = 1\n# dim = 1\n# ndata = 2\n# end_header\n1\n2\n", 1, 1, {2}, {1, 2}},
        GoodCase{"TrailingLineEndsAccepted", kTable1 + "1\n2\n3\r\n\r\n\n", 1, 1, {3}, {1, 2, 3}},
        GoodCase{"LastValueWithoutLineEnd", kTable1 + "1\t2\t3", 1, 1, {3}, {1, 2, 3}},
        GoodCase{"NanTokensAnyCase", kTable1 + "nan\n-1.#IND\n1.#qnan\n", 1, 1, {3}, {kNaN, kNaN, kNaN}},
        GoodCase{"SignsInfHexAndOverflow", kTable1 + "+1.5 0x10 1e400\n", 1, 1, {3}, {1.5, 16, kInf}},
        GoodCase{"CommaDecimalMark", kTable1 + "1,5\n-2,25\n3.5\n", 1, 1, {3}, {1.5, -2.25, 3.5}},
        GoodCase{"CrLfHeader", "# TYPE = 1\r\n# DIM = 1\r\n# NDATA = 2\r\n# END_HEADER\r\n1\r\n2\r\n", 1, 1, {2}, {1, 2}},
        GoodCase{"SemicolonSeparator",
                 "# TYPE = 1\n# DIM = 3\n# SEPARATOR = 59\n# NDATA = 2\n# END_HEADER\n1;2;3\n4;;5;6\n", 1, 3, {2, 2, 2},
                 {1, 2, 3, 4, 5, 6}},
        GoodCase{"FirstOfDuplicateKeysWins", "# TYPE = 1\n# DIM = 1\n# NDATA = 2\n# NDATA = 5\n# END_HEADER\n1 2\n", 1,
                 1, {2}, {1, 2}},
        GoodCase{"GridDimOneHasOneValue", "# TYPE = 0\n# DIM = 1\n# END_HEADER\n7\n", 0, 1, {1}, {7}},
        GoodCase{"GridWithAxes",
                 "# TYPE = 0\n# DIM = 3\n# START0 = 0\n# DELTA0 = 0.5\n# NDATA0 = 2\n# START1 = 1\n# END1 = 3\n"
                 "# NDATA1 = 3\n# END_HEADER\n1 2 3\n4 5 6\n",
                 0, 3, {2, 3, 6}, {1, 2, 3, 4, 5, 6}},
        GoodCase{"HeaderEndsWithoutEndHeaderLine", "# TYPE = 1\n# DIM = 1\n# NDATA = 1\n5\n", 1, 1, {1}, {5}},
        // Data without a header.
        GoodCase{"HeaderlessRectangular", "1 2 3 4\n5 6 7 8\n9 10 11 12\n", 1, 4, {3, 3, 3, 3},
                 {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        GoodCase{"HeaderlessRagged", "1 2\n3 4 5\n", 1, 1, {5}, {1, 2, 3, 4, 5}},
        GoodCase{"HeaderlessTrailingBlankLine", "1 2\n3 4\n\n", 1, 2, {2, 2}, {1, 2, 3, 4}}),
    [](const testing::TestParamInfo<GoodCase>& info) { return std::string(info.param.name); });

struct BadCase {
    const char* name;
    std::string text;
    std::string error;
};

class ReaderBad : public testing::TestWithParam<BadCase> {};

// Every bad case must fail both the array check and the load flag and leave exactly the expected
// error text, including whether it ends in a line break.
TEST_P(ReaderBad, FailsWithText) {
    const BadCase& c = GetParam();
    CKELArray a = Read(c.text);
    EXPECT_FALSE(a.CheckArray());
    EXPECT_FALSE(a.IsLoadOK());
    EXPECT_EQ(a.GetErrorMsg(), c.error);
    // Whatever the header claimed, nothing beyond the values present was kept.
    EXPECT_LE(a.GetValues().size(), 8u);
    // The capacity bound shows that a huge NDATA in the header is not used to reserve memory
    // beyond kMaxReserveValues before the values arrive.
    EXPECT_LE(a.GetValues().capacity(), static_cast<size_t>(kMaxReserveValues));
}

const std::string kLimit = std::to_string(kMaxArrayValues);

// A DIM or NDATA that is not a number is reported like a value out of range (DIM <= 0, negative
// count, also for NDATA = 0); 1000 columns of 100000 rows and two grid counts of 2147483647, whose
// product overflows int, both end in the limit message; with DIM = 1 the two trailing blanks after
// "3" are expected to count as one value too many.
INSTANTIATE_TEST_SUITE_P(
    Data, ReaderBad,
    testing::Values(
        BadCase{"NoType", "# DIM = 1\n# NDATA = 1\n# END_HEADER\n1\n", "\"TYPE\" not found in header"},
        BadCase{"NoDim", "# TYPE = 1\n# NDATA = 1\n# END_HEADER\n1\n", "\"DIM\" not found in header"},
        BadCase{"DimZero", "# TYPE = 1\n# DIM = 0\n# NDATA = 1\n# END_HEADER\n1\n", "DIM in header has value <= 0"},
        BadCase{"DimNegative", "# TYPE = 1\n# DIM = -3\n# NDATA = 1\n# END_HEADER\n1\n", "DIM in header has value <= 0"},
        BadCase{"DimNotANumber", "# TYPE = 1\n# DIM = two\n# NDATA = 1\n# END_HEADER\n1\n",
                "DIM in header has value <= 0"},
        BadCase{"DimAbsurd", "# TYPE = 1\n# DIM = 2000000000\n# NDATA = 1\n# END_HEADER\n1\n",
                "DIM in header exceeds the limit of " + std::to_string(kMaxArrayDim)},
        BadCase{"DimBeyondInt", "# TYPE = 1\n# DIM = 99999999999999999999999\n# NDATA = 1\n# END_HEADER\n1\n",
                "DIM in header exceeds the limit of " + std::to_string(kMaxArrayDim)},
        BadCase{"NoNdata", "# TYPE = 1\n# DIM = 1\n# END_HEADER\n1\n", "\"NDATA\" not found in header\n"},
        BadCase{"NoIndexedNdata", "# TYPE = 0\n# DIM = 2\n# START0 = 0\n# DELTA0 = 1\n# END_HEADER\n1\n",
                "\"NDATA0\" not found in header\n"},
        BadCase{"NoStart", "# TYPE = 0\n# DIM = 2\n# NDATA0 = 1\n# DELTA0 = 1\n# END_HEADER\n1\n",
                "\"START0\" not found in header\n"},
        BadCase{"NoDeltaOrEnd", "# TYPE = 0\n# DIM = 2\n# NDATA0 = 1\n# START0 = 1\n# END_HEADER\n1\n",
                "\"DELTA0\" not found in header\n"},
        BadCase{"NdataZero", "# TYPE = 1\n# DIM = 1\n# NDATA = 0\n# END_HEADER\n", "negative number of data values\n"},
        BadCase{"NdataNegative", "# TYPE = 1\n# DIM = 1\n# NDATA = -4\n# END_HEADER\n1\n",
                "negative number of data values\n"},
        BadCase{"NdataNotANumber", "# TYPE = 1\n# DIM = 1\n# NDATA = many\n# END_HEADER\n1\n",
                "negative number of data values\n"},
        BadCase{"NdataBeyondInt", "# TYPE = 1\n# DIM = 1\n# NDATA = 99999999999999999999\n# END_HEADER\n1\n",
                "number of data values exceeds the limit of " + kLimit + "\n"},
        BadCase{"TableProductTooBig", "# TYPE = 1\n# DIM = 1000\n# NDATA = 100000\n# END_HEADER\n1\n",
                "number of data values exceeds the limit of " + kLimit + "\n"},
        BadCase{"GridProductOverflows",
                "# TYPE = 0\n# DIM = 3\n# START0 = 0\n# DELTA0 = 1\n# NDATA0 = 2147483647\n# START1 = 0\n"
                "# DELTA1 = 1\n# NDATA1 = 2147483647\n# END_HEADER\n1\n",
                "number of data values exceeds the limit of " + kLimit + "\n"},
        BadCase{"LetterAfterDigits", kTable1 + "1\n2x\n3\n", "Invalid data"},
        BadCase{"DoubleSign", kTable1 + "1\n--2\n3\n", "Invalid data"},
        BadCase{"OneValueTooMany", kTable1 + "1\n2\n3\n4\n", "number of values read out larger than expected from header"},
        BadCase{"BlankAfterLastValue", kTable1 + "1 2 3  \n", "number of values read out larger than expected from header"},
        BadCase{"EmptyInput", "", "I/O error"}),
    [](const testing::TestParamInfo<BadCase>& info) { return std::string(info.param.name); });

// DIM 2 with NDATA 1000000 expects 2000000 values but 3 arrive; the array fails yet keeps those 3
// values and flags data as missing rather than invalid.
TEST(KelArrayReader, MissingValuesKeepWhatWasRead) {
    CKELArray a = Read("# TYPE = 1\n# DIM = 2\n# NDATA = 1000000\n# END_HEADER\n1 2\n3\n");
    EXPECT_FALSE(a.CheckArray());
    EXPECT_TRUE(a.IsDataMissing());
    EXPECT_EQ(a.GetErrorMsg(), "number of values read out smaller than expected from header");
    EXPECT_EQ(a.GetNDataRead(), 3);
    ExpectValues(a.GetValues(), {1, 2, 3});
}

TEST(KelArrayReader, InvalidTokenKeepsValuesBefore) {
    // The invalid token stops reading, and the 2 values before it stay counted.
    CKELArray a = Read(kTable1 + "1 2 x\n");
    EXPECT_EQ(a.GetErrorMsg(), "Invalid data");
    EXPECT_EQ(a.GetNDataRead(), 2);
}

TEST(KelArrayReader, HeaderFieldsRemarkAndUnits) {
    // REM lines keep their case and lose leading whitespace and one trailing blank; SAMPLE_TIME
    // takes a comma decimal mark (0,001 gives 0.001); an unknown key does not fail the check, and
    // a name such as "a,b.c" stays text.
    CKELArray a = Read(
        "#   REM   first line  \n#\tREM Second Line\n# VERSION = 2\n# TYPE = 1\n# DIM = 2\n# SAMPLE_TIME = 0,001\n"
        "# NDATA = 1\n# name0 = Pos Axis\n# NAME1 = a,b.c\n# DISP_UNIT1 = mm\n# trans_unit0 = um\n"
        "# RATIO_NOM1 = 3\n# RATIO_DENOM1 = 4\n# UNKNOWN_KEY = 1\n# END_HEADER\n1 2\n");
    ASSERT_TRUE(a.CheckArray()) << a.GetErrorMsg();
    const CKELArrayHeader& h = a.GetHeader();
    // One trailing blank of a line is dropped; the text keeps its case.
    EXPECT_EQ(h.GetRemark(), "first line \nSecond Line");
    EXPECT_EQ(h.GetVersion(), 2);
    EXPECT_EQ(h.GetSeparator(), '\t');
    EXPECT_DOUBLE_EQ(h.GetSampleTime(), 0.001);
    EXPECT_EQ(h.GetDimData(0)->m_Name, "Pos Axis");
    EXPECT_EQ(h.GetDimData(1)->m_Name, "a,b.c");  // names are text, not numbers
    EXPECT_EQ(h.GetDimData(1)->m_DispUnit, "mm");
    EXPECT_EQ(h.GetDimData(0)->m_TransUnit, "um");
    EXPECT_EQ(h.GetDimData(1)->m_nRatioNom, 3);
    EXPECT_EQ(h.GetDimData(1)->m_nRatioDenom, 4);
    // A dimension without RATIO_NOM keeps the default of 1.
    EXPECT_EQ(h.GetDimData(0)->m_nRatioNom, 1);
}

TEST(KelArrayReader, MissingVersionIsOne) {
    // No VERSION key still counts as a found header, with version 1.
    CKELArray a = Read(kTable1 + "1 2 3\n");
    EXPECT_EQ(a.GetHeader().GetVersion(), 1);
    EXPECT_TRUE(a.GetHeader().IsHeaderFound());
}

TEST(KelArrayReader, UnknownTypeIsRefused) {
    // TYPE 7 is neither grid nor table, so the data size is -1 and no value is stored.
    CKELArray a = Read("# TYPE = 7\n# DIM = 1\n# END_HEADER\n1\n");
    EXPECT_FALSE(a.CheckArray());
    EXPECT_EQ(a.GetHeader().GetDataSize(), -1);
    EXPECT_TRUE(a.GetValues().empty());
}

TEST(KelArrayReader, HeaderlessLetterThrows) {
    // Without a header a non-number token throws EKELArrayException with code 0 instead of setting
    // an error text, even "NaN", which a header-led table accepts.
    for (const char* text : {"1 2\n3 a\n", "x\n", "1e5 NaN\n"}) {
        try {
            Read(text);
            ADD_FAILURE() << "no exception for " << text;
        } catch (const EKELArrayException& e) {
            EXPECT_EQ(e.GetCode(), 0);
            EXPECT_STREQ(e.what(), "non-number characters found in data");
        }
    }
}

// dim and type are passed to the constructor before reading headerless data; 0, 0 lets the data
// choose the shape, while a preset shape must match the column count, or for dim 4 the 2 × 4 = 8
// elements preset below.
TEST(KelArrayReader, HeaderlessWithPresetShape) {
    struct Case {
        int dim, type;
        std::string text;
        bool ok;
        std::string error;
        std::vector<int> counts;
    };
    const std::vector<Case> cases = {
        {0, 0, "1\n2\n3\n", true, "", {3, 3}},
        {0, 0, "1 2 3\n4 5 6\n", true, "", {2, 3, 6}},
        {3, 0, "1 2\n3\n", false, "invalid format: data has not 3 columns", {}},
        {2, 1, "1 2 3\n4 5 6\n", false, "invalid format: data has not 2 columns", {}},
        {4, 1, "1 2 3\n", false, "invalid format: data has 3 element(s)\nexpected 8 element(s)", {}},
        {2, 1, "1 2\n3 4\n", true, "", {2, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CKELArray a(c.dim, c.type);
        // Only the 4-column case presets its row counts, to show the element-count message rather
        // than the column-count one.
        if (c.dim == 4) a.GetHeader().SetAllCounts(2);
        std::istringstream is(c.text);
        is >> a;
        EXPECT_EQ(a.CheckArray(), c.ok);
        EXPECT_EQ(a.GetErrorMsg(), c.error);
        for (size_t i = 0; i < c.counts.size(); ++i)
            EXPECT_EQ(a.GetHeader().GetDimData(static_cast<int>(i))->m_nCount, c.counts[i]);
    }
}

TEST(KelArrayReader, HeaderOnlyReaderLeavesDataInStream) {
    // Reading only a header must stop after the END_HEADER line, so the next getline yields the
    // data line.
    std::istringstream is("# TYPE = 1\n# DIM = 1\n# NDATA = 1\n# END_HEADER\n42\n");
    CKELArrayHeader h;
    is >> h;
    EXPECT_TRUE(h.CheckHeader());
    std::string rest;
    std::getline(is, rest);
    EXPECT_EQ(rest, "42");
}

TEST(KelArrayReader, NoHeaderLeavesHeaderNotOk) {
    // Plain data lines hold no header, so the header reader reports nothing found and no load.
    std::istringstream is("1 2 3\n");
    CKELArrayHeader h;
    is >> h;
    EXPECT_FALSE(h.IsHeaderFound());
    EXPECT_FALSE(h.IsLoadOK());
    EXPECT_FALSE(h.CheckHeader());
}

// Values cross the reader's block boundaries in every token form, with a separator that
// cannot be part of a number and with one that can ('x', as in hexadecimal).
TEST(KelArrayReader, LongDataAcrossBlocks) {
    // 40000 rows of 3 columns give 120000 values, so tokens fall across many read blocks and some
    // must be joined across a boundary.
    const int rows = 40000;
    for (char sep : {'\t', 'x'}) {
        SCOPED_TRACE(sep);
        // SEPARATOR is written as the character code, 9 for TAB and 120 for 'x'.
        std::string text = "# TYPE = 1\n# DIM = 3\n# SEPARATOR = " + std::to_string(int(sep)) + "\n# NDATA = " +
                           std::to_string(rows) + "\n# END_HEADER\n";
        std::vector<double> want;
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < 3; ++c) {
                const int i = r * 3 + c;
                // std::to_string formats with six decimals, and the expected value is parsed back
                // from that same text, so the reader must reproduce it exactly.
                std::string token = std::to_string(r * 0.001 + c * 12345.678 + 1e-7);
                double v = std::stod(token);
                // Index 3 gets a leading '+', index 1 a comma mark, index 2 (2 % 7 = 2, 2 % 5 = 2,
                // 2 % 11 = 2) the NaN token; the comma changes the text only, so the expected
                // value stays.
                if (i % 7 == 3) {
                    token = "+" + token;
                } else if (i % 5 == 1) {
                    token.replace(token.find('.'), 1, ",");
                } else if (i % 11 == 2) {
                    token = "-1.#IND";
                    v = kNaN;
                }
                want.push_back(v);
                // The last column of each row ends with CR LF instead of the separator.
                text += token + (c < 2 ? std::string(1, sep) : "\r\n");
            }
        }
        CKELArray a = Read(text);
        ASSERT_TRUE(a.CheckArray()) << a.GetErrorMsg();
        ExpectValues(a.GetValues(), want);
    }
}

TEST(KelArrayReader, SeparatorThatCanBePartOfANumber) {
    // SEPARATOR = 45 makes '-' the separator, so "1-2.5-3" reads as three positive values.
    const std::string header = "# TYPE = 1\n# DIM = 3\n# SEPARATOR = 45\n# NDATA = 1\n# END_HEADER\n";
    CKELArray a = Read(header + "1-2.5-3\n");
    ASSERT_TRUE(a.CheckArray()) << a.GetErrorMsg();
    ExpectValues(a.GetValues(), {1, 2.5, 3});
    // '-' separates, so "1e-2" is the tokens "1e" and "2".
    EXPECT_EQ(Read(header + "1e-2-3\n").GetErrorMsg(), "Invalid data");
}

TEST(KelArrayReader, DataSizeRules) {
    // A grid of one dimension holds one value; a default header has no valid size (-1); a 3-column
    // table of 5 rows holds 15; a count of kMaxArrayValues per column or grid counts of INT32_MAX
    // give -1 rather than an overflowed product.
    CKELArrayHeader grid(1, CKELArrayHeader::TYPE_GRID);
    EXPECT_EQ(grid.GetDataSize(), 1);
    CKELArrayHeader empty;
    EXPECT_EQ(empty.GetDataSize(), -1);
    CKELArrayHeader table(3, CKELArrayHeader::TYPE_TABLE);
    table.SetAllCounts(5);
    EXPECT_EQ(table.GetDataSize(), 15);
    table.SetAllCounts(kMaxArrayValues);
    EXPECT_EQ(table.GetDataSize(), -1);
    CKELArrayHeader big(4, CKELArrayHeader::TYPE_GRID);
    big.SetAllCounts(INT32_MAX);
    EXPECT_EQ(big.GetDataSize(), -1);
    EXPECT_EQ(big.GetDimData(4), nullptr);
    // Adding kMaxArrayDim dimensions is refused and leaves the dimension count at 4; indices
    // outside 0..3 give nullptr.
    EXPECT_FALSE(big.AddDim(kMaxArrayDim));
    EXPECT_EQ(big.GetDim(), 4);
    EXPECT_EQ(big.GetDimData(-1), nullptr);
}

TEST(KelArrayReader, ParseOneDim) {
    struct Case {
        std::string text;
        bool ok;
        std::string failure;
        std::vector<double> values;
    };
    // ParseOneDimKelArray returns false with a failure text for more than one column, for any read
    // the array check rejects (too few values, or an NDATA over the limit), and for a headerless
    // letter, whose exception text becomes the failure; headerless values with trailing blanks are
    // accepted.
    const std::vector<Case> cases = {
        {kTable1 + "1\n2\n3\n", true, "", {1, 2, 3}},
        {"0.5 \n1.5 \n2.5\n", true, "", {0.5, 1.5, 2.5}},
        {"# TYPE = 1\n# DIM = 2\n# NDATA = 1\n# END_HEADER\n1 2\n", false, "array has DIM != 1", {}},
        {kTable1 + "1\n2\n", false, "could not create valid array from string", {}},
        {"# TYPE = 1\n# DIM = 1\n# NDATA = 9999999999\n", false, "could not create valid array from string", {}},
        {"1\nabc\n", false, "non-number characters found in data", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<double> values;
        std::string failure;
        EXPECT_EQ(ParseOneDimKelArray(c.text, values, failure), c.ok);
        EXPECT_EQ(failure, c.failure);
        if (c.ok) ExpectValues(values, c.values);
    }
}

} // namespace
