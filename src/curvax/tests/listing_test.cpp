// The column layout of the listing's tables: the header and the rows line up, and neighbouring
// fields never touch, whatever their lengths.
#include <gtest/gtest.h>

#include "listing/table.h"

namespace curvax::listing {
namespace {

TEST(Table, HeaderAndRowsShareTheColumns) {
    Table t;
    t.Column("Name", 6, Align::Left, 0).Column("Value", 9).Column("t", 6);
    EXPECT_EQ(t.Header(), "Name       Value      t");
    EXPECT_EQ(t.Row({"a", "1.5", "-2"}), "a            1.5     -2");
    EXPECT_EQ(t.TotalWidth(), 23);
    EXPECT_EQ(t.Span(1, 2, "both"), std::string(13, ' ') + "both");
    EXPECT_EQ(t.Spans({{0, 0, "N"}, {1, 2, "both"}}), "  N" + std::string(10, ' ') + "both");
    EXPECT_EQ(t.Spans({{0, 1, "a long heading"}, {2, 2, "t"}}), " a long heading    t");
    // A heading wider than its columns ends where they end.
    EXPECT_EQ(t.Span(2, 2, "a long one"), std::string(13, ' ') + "a long one");
}

TEST(Table, FieldsNeverRunTogether) {
    Table t;
    t.Column("Name", 4, Align::Left, 0).Column("A", 5).Column("B", 5).Column("C", 6);
    // Cells as wide as their columns, then wider: a blank always parts them.
    EXPECT_EQ(t.Row({"abcd", "12345", "67890"}), "abcd 12345 67890");
    EXPECT_EQ(t.Row({"abcdefg", "123456789", "x"}), "abcdefg 123456789 x");
    EXPECT_EQ(t.Row({"a", "1234567", "1"}), "a  1234567     1");
    // Numbers are written to fit: huge and tiny values lose digits, not the blank.
    EXPECT_EQ(t.Num(3, 6.455123e6, 6), "6E+06");
    EXPECT_EQ(t.Row({"A", t.Num(1, 1.549193e-7, 8), t.Num(2, 12.5, 4), t.Num(3, -6.455e6, 4)}),
              "A    2E-07 12.50 -6E+06");
    // Past what even one digit can show, the field is starred, still inside its column.
    EXPECT_EQ(t.Num(2, 1e300, 4), "*****");
}

}  // namespace
}  // namespace curvax::listing
