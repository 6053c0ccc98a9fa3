// Number and text formatting: every worked result and edge case as one table, then the rounding
// rules that the table's values do not reach.
#include "common/format.h"

#include <gtest/gtest.h>

#include <string>

#include "common/globals.h"
#include "common/sysmis.h"

namespace keldar {
namespace {

// Spells out leading padding as a number, so a row's blanks plus its visible characters can be
// checked against the width.
std::string Blanks(int n) { return std::string(static_cast<std::size_t>(n), ' '); }

struct RealCase {
    double value;
    int width;
    // May be negative: the row with -1 expects the same text as no decimals would give.
    int decimals;
    // Copied to the global FormOpen before the call; the rows with it set expect a zero before the
    // point, as in 0.250 against .250.
    bool form_open;
    std::string expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in RealCase's namespace; a
// failing row then shows its call instead of raw bytes.
void PrintTo(const RealCase& c, std::ostream* os) {
    *os << "RealText(" << c.value << ", " << c.width << ", " << c.decimals << ")"
        << (c.form_open ? " with the form open" : "") << " = \"" << c.expected << "\"";
}

class RealTextTable : public ::testing::TestWithParam<RealCase> {};

TEST_P(RealTextTable, GivesTheText) {
    const RealCase& c = GetParam();
    // RealText takes no argument for this, so the state goes in through the global.
    FormOpen = c.form_open;
    EXPECT_EQ(RealText(c.value, c.width, c.decimals), c.expected);
    // EXPECT_EQ does not leave the function on a mismatch, so the flag is cleared even after a
    // failed row and cannot reach later tests.
    FormOpen = false;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(WorkedResults, RealTextTable, ::testing::Values(
    //       value            width dec  form   result
    RealCase{90,               6,   3,  false, Blanks(1) + "90.00"},
    RealCase{7.9,              6,   2,  false, Blanks(2) + "7.90"},
    RealCase{0,                10,  3,  false, Blanks(6) + ".000"},
    RealCase{1.5,              11,  2,  false, Blanks(7) + "1.50"},
    RealCase{20,               11,  0,  false, Blanks(9) + "20"},
    RealCase{-0.25,            11,  3,  false, Blanks(6) + "-.250"},
    RealCase{1234567.891,      11,  3,  false, Blanks(1) + "1234567.89"},
    RealCase{12345678901.0,    11,  2,  false, Blanks(1) + "1.2345E+10"},
    RealCase{-12345678901.0,   11,  2,  false, "-1.2345E+10"},
    RealCase{SYSMIS,           11,  2,  false, Blanks(11)},
    RealCase{SYSMIS,           11,  7,  false, Blanks(11)},
    RealCase{0.25,             10,  3,  true,  Blanks(5) + "0.250"}));

// Limits of the width: 0.000001234 with 12 decimals expects 13 characters in a width of 11, so the
// text is not cut. A value that rounds to zero keeps its minus sign, and 1e40 switches to
// scientific form.
INSTANTIATE_TEST_SUITE_P(EdgeCases, RealTextTable, ::testing::Values(
    RealCase{987654321.0,      11,  2,  false, Blanks(11)},
    RealCase{987654320.0,      11,  0,  false, Blanks(2) + "987654320"},
    RealCase{1234567890.5,     11,  2,  false, Blanks(1) + "1234567890"},
    RealCase{0.000001234,      11,  12, false, ".000001234000"},
    RealCase{1,                11,  2,  false, Blanks(7) + "1.00"},
    RealCase{-1,               11,  2,  false, Blanks(6) + "-1.00"},
    RealCase{1e40,             11,  2,  false, Blanks(1) + "1.0000E+40"},
    RealCase{-0.0001,          10,  3,  true,  Blanks(4) + "-0.000"},
    RealCase{-0.0001,          10,  3,  false, Blanks(5) + "-.000"}));

// A carry may lengthen the integer part: 9.996 becomes 10.00. At width 8, 99999.96 would need all
// eight columns as 100000.0, and the expected text drops the point along with the decimal.
INSTANTIATE_TEST_SUITE_P(Rounding, RealTextTable, ::testing::Values(
    // Halves go away from zero, also where binary rounding of the C library goes to even.
    RealCase{0.125,            8,   2,  true,  Blanks(4) + "0.13"},
    RealCase{-0.125,           8,   2,  true,  Blanks(3) + "-0.13"},
    RealCase{2.5,              5,   0,  false, Blanks(4) + "3"},
    RealCase{0.5,              5,   0,  false, Blanks(4) + "1"},
    RealCase{-2.5,             5,   0,  false, Blanks(3) + "-3"},
    // The 18 significant digits decide: 2.675 is 2.67499999999999982 in binary.
    RealCase{2.675,            8,   2,  false, Blanks(4) + "2.67"},
    RealCase{9.996,            8,   2,  false, Blanks(3) + "10.00"},
    RealCase{99.96,            6,   1,  false, Blanks(1) + "100.0"},
    // A carry that makes the integer part too long drops the decimals.
    RealCase{99999.96,         8,   1,  false, Blanks(2) + "100000"},
    // The scientific mantissa carries into the exponent: 9.99999E+10 rounds to 1.00000E+11.
    RealCase{99999999999.9,    11,  2,  false, Blanks(1) + "1.0000E+11"},
    RealCase{1e-300,           8,   3,  false, Blanks(4) + ".000"},
    RealCase{1.7976931348623157e308, 11, 2, false, Blanks(1) + "1.797E+308"},
    RealCase{5,                11,  -1, false, Blanks(10) + "5"}));
// clang-format on

TEST(IntTextTest, RightAlignsAndNeverCuts) {
    EXPECT_EQ(IntText(50, 4), "  50");
    // The width is a minimum: five digits in a width of 2 come out whole.
    EXPECT_EQ(IntText(12345, 2), "12345");
    EXPECT_EQ(IntText(-7, 3), " -7");
    EXPECT_EQ(IntText(0, 0), "0");
    // Written as a subtraction because 2147483648 does not fit a 32-bit int. This value has no
    // positive counterpart in that type, so code that negates first would overflow.
    EXPECT_EQ(IntText(-2147483647 - 1, 1), "-2147483648");
}

TEST(TrimTest, RemovesOnlyBlanks) {
    EXPECT_EQ(Trim(std::string_view("     ")), "");
    EXPECT_EQ(Trim(std::string_view("  a b  ")), "a b");
    // Tabs count as text, and they also shield the blank next to them from being trimmed.
    EXPECT_EQ(Trim(std::string_view("\ta \t")), "\ta \t");
    std::string s = "  x ";
    // The overload for a string variable changes it in place, while the calls above return the
    // result.
    Trim(s);
    EXPECT_EQ(s, "x");
}

TEST(RepeatTest, CountsFromZeroToAFullShortString) {
    EXPECT_EQ(Repeat('-', 0), "");
    EXPECT_EQ(Repeat('=', 3), "===");
    EXPECT_EQ(Repeat('x', 254).size(), 254u);
    EXPECT_EQ(Repeat('x', 255).size(), 255u);
    // Counts above 255, the most a short string's length byte can hold, are cut to 255; negative
    // ones give an empty text.
    EXPECT_EQ(Repeat('x', 300).size(), 255u);
    EXPECT_EQ(Repeat('x', -1), "");
}

TEST(RealCompareTest, IsExactWithoutTolerance) {
    // In binary the sum is 0.30000000000000004, one step above 0.3, so any tolerance in the
    // comparisons would fail the three checks below.
    const double a = 0.1 + 0.2, b = 0.3;
    EXPECT_TRUE(RealDiffers(a, b));
    EXPECT_FALSE(RealEqual(a, b));
    EXPECT_TRUE(RealLess(b, a));
    // The decimal literal must convert to the very bit pattern SYSMIS is built from, since
    // equality is exact.
    EXPECT_TRUE(RealEqual(SYSMIS, -1.66e308));
    EXPECT_FALSE(RealDiffers(1.0, 1.0));
    EXPECT_FALSE(RealLess(1.0, 1.0));
}

}  // namespace
}  // namespace keldar
