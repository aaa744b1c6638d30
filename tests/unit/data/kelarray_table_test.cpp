// Table editing of CKELArray: resize, append, set and delete rows, column maximum.
#include <gtest/gtest.h>

#include <vector>

#include "data/KELArray.h"

namespace {

// rows x cols table with value = 10 * row + col.
CKELArray Table(int rows, int cols) {
    // Rows are set in the header first and values appended row by row, so the values are stored
    // row-major.
    CKELArray a(cols, CKELArrayHeader::TYPE_TABLE);
    a.GetHeader().SetAllCounts(rows);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) a.GetValues().push_back(10.0 * r + c);
    return a;
}

// Checks that columns are dimensions, every column's count is the row count, and rows × columns
// values are stored.
void ExpectShape(const CKELArray& a, int rows, int cols) {
    ASSERT_EQ(a.GetHeader().GetDim(), cols);
    for (int c = 0; c < cols; ++c) EXPECT_EQ(a.GetHeader().GetDimData(c)->m_nCount, rows);
    EXPECT_EQ(a.GetValues().size(), static_cast<size_t>(rows * cols));
}

// Resizing keeps each value at the same row and column: 2 × 2 {0, 1, 10, 11} to 3 rows adds a zero
// row, then to 2 rows of 3 drops row 2 and pads each row with a zero column, and 1 × 1 keeps only
// the value at 0, 0.
TEST(KelArrayTable, ResizeKeepsOverlapAndZeroFills) {
    CKELArray a = Table(2, 2);
    ASSERT_TRUE(a.TableResize(3, 2));
    ExpectShape(a, 3, 2);
    EXPECT_EQ(a.GetValues(), (std::vector<double>{0, 1, 10, 11, 0, 0}));
    ASSERT_TRUE(a.TableResize(2, 3));
    ExpectShape(a, 2, 3);
    EXPECT_EQ(a.GetValues(), (std::vector<double>{0, 1, 0, 10, 11, 0}));
    ASSERT_TRUE(a.TableResize(1, 1));
    ExpectShape(a, 1, 1);
    EXPECT_EQ(a.GetValues(), (std::vector<double>{0}));
}

// A grid is refused, as are negative sizes and a size past kMaxArrayValues values; a refused
// resize leaves the 2 × 2 table unchanged.
TEST(KelArrayTable, ResizeRefusals) {
    CKELArray grid(2, CKELArrayHeader::TYPE_GRID);
    EXPECT_FALSE(grid.TableResize(2, 2));
    CKELArray a = Table(2, 2);
    EXPECT_FALSE(a.TableResize(-1, 2));
    EXPECT_FALSE(a.TableResize(2, -1));
    EXPECT_FALSE(a.TableResize(kMaxArrayValues, 2));  // would exceed the array bound
    ExpectShape(a, 2, 2);
}

TEST(KelArrayTable, EmptyTableIsCreated) {
    // A table with no columns takes the shape of its first resize or of the first appended row.
    CKELArray a(0, CKELArrayHeader::TYPE_TABLE);
    ASSERT_TRUE(a.TableResize(2, 3));
    ExpectShape(a, 2, 3);
    const double row[] = {7, 8};
    CKELArray b(0, CKELArrayHeader::TYPE_TABLE);
    ASSERT_TRUE(b.AppendTableRow(row, 2));
    ExpectShape(b, 1, 2);
    EXPECT_EQ(b.GetValues(), (std::vector<double>{7, 8}));
}

TEST(KelArrayTable, AppendAndSetRows) {
    CKELArray a = Table(1, 3);
    // Appending without data adds a row of zeros, and a row shorter than the width is zero-filled
    // ({5, 6} becomes 5, 6, 0); a row longer than the width is refused, and an index equal to the
    // row count or negative is out of range.
    ASSERT_TRUE(a.AppendTableRow());
    const double row[] = {5, 6};
    ASSERT_TRUE(a.AppendTableRow(row, 2));
    ExpectShape(a, 3, 3);
    EXPECT_EQ(a.GetValues(), (std::vector<double>{0, 1, 2, 0, 0, 0, 5, 6, 0}));
    const double longRow[] = {1, 2, 3, 4};
    EXPECT_FALSE(a.AppendTableRow(longRow, 4));
    EXPECT_FALSE(a.SetTableDataRow(1, longRow, 4));
    EXPECT_FALSE(a.SetTableDataRow(3, row, 2));
    EXPECT_FALSE(a.SetTableDataRow(-1, row, 2));
    // With count 3 only the first 3 of the 4 values are used, replacing row 1.
    ASSERT_TRUE(a.SetTableDataRow(1, longRow, 3));
    EXPECT_EQ(a.GetValues(), (std::vector<double>{0, 1, 2, 1, 2, 3, 5, 6, 0}));
    ExpectShape(a, 3, 3);
}

TEST(KelArrayTable, DeleteRows) {
    struct Case {
        int first, count;
        bool ok;
        std::vector<double> values;
    };
    // Rows 1..1 of the 3-row table go, leaving rows 0 and 2; a count of 0 is allowed and changes
    // nothing, while deleting every row, reaching past row 2 or a negative argument is refused and
    // keeps all 3 rows.
    const std::vector<Case> cases = {
        {1, 1, true, {0, 1, 20, 21}},
        {0, 2, true, {20, 21}},
        {2, 0, true, {0, 1, 10, 11, 20, 21}},
        {0, 3, false, {}},   // not every row
        {2, 2, false, {}},   // past the end
        {4, 0, false, {}},
        {-1, 1, false, {}},
        {1, -1, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << "," << c.count);
        CKELArray a = Table(3, 2);
        EXPECT_EQ(a.DeleteTableRows(c.first, c.count), c.ok);
        if (c.ok) {
            EXPECT_EQ(a.GetValues(), c.values);
            ExpectShape(a, 3 - c.count, 2);
        } else {
            ExpectShape(a, 3, 2);
        }
    }
}

TEST(KelArrayTable, MaxIndexInColumn) {
    CKELArray a = Table(3, 2);
    // Index 2 is row 1, column 0 of the 2-column table, so column 0's maximum moves to row 1;
    // column 1 keeps its maximum 21 in row 2.
    a.GetValues()[2] = 99;  // row 1, column 0
    EXPECT_EQ(a.GetMaxIndexInColumn(0), 1);
    EXPECT_EQ(a.GetMaxIndexInColumn(1), 2);
    // A column outside the table, a table with no values or a grid all give -1.
    EXPECT_EQ(a.GetMaxIndexInColumn(2), -1);
    EXPECT_EQ(a.GetMaxIndexInColumn(-1), -1);
    CKELArray empty(2, CKELArrayHeader::TYPE_TABLE);
    EXPECT_EQ(empty.GetMaxIndexInColumn(0), -1);
    CKELArray grid(2, CKELArrayHeader::TYPE_GRID);
    grid.GetValues() = {1, 2};
    EXPECT_EQ(grid.GetMaxIndexInColumn(0), -1);
}

TEST(KelArrayTable, ColumnAccess) {
    CKELArray a = Table(3, 2);
    std::vector<double> col;
    // Column 1 of the 3 × 2 table holds 1, 11, 21; column 2 does not exist, so GetColumn returns
    // false.
    ASSERT_TRUE(a.GetColumn(1, col));
    EXPECT_EQ(col, (std::vector<double>{1, 11, 21}));
    EXPECT_FALSE(a.GetColumn(2, col));
}

} // namespace
