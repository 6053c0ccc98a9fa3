// Case selection expressions and weights, evaluated on cases put straight into a CaseBlock.
#include <gtest/gtest.h>

#include <limits>

#include <cstring>
#include <vector>

#include "common/globals.h"
#include "data/dictionary.h"
#include "data/selection.h"
#include "tests/keldar_test.h"

namespace keldar {
namespace {

class SelectionTest : public testing::KeldarTest {
protected:
    // Variables P, Q, R, X, AGE, AGE2, Y, ORDER; X's user-missing value is 9.
    void SetUp() override {
        KeldarTest::SetUp();
        AllocateVariables();
        ResetDictionary();
        const char* names[] = {"P", "Q", "R", "X", "AGE", "AGE2", "Y", "ORDER"};
        for (const char* name : names) {
            ++Dictionary.VariableCount;
            VariableInfo& v = Dictionary.Var(Dictionary.VariableCount);
            v.Name = name;
            v.Type = 5;
            v.Width = 8;
            v.MissingValue = SYSMIS;
        }
        Dictionary.Var(4).MissingValue = 9;
        Dictionary.IsOpen = true;
        block_.assign(kCaseBlockBytes, 0);
        Block.Values = block_.data();
        Block.Count = 1;
    }
    void TearDown() override {
        Block.Values = nullptr;
        Block.Count = 0;
        SelectionActive = false;
        WeightVariable = 0;
        Host.SelectionText.clear();
        ResetDictionary();
    }
    void Set(int variable, double value) { std::memcpy(CaseValueBytes(1, variable), &value, 8); }

    std::vector<std::uint8_t> block_;
};

struct Example {
    const char* text;
    std::vector<double> values;  // P, Q, R, X, AGE, AGE2, Y, ORDER (missing ones: 0)
    bool selected;
};

TEST_F(SelectionTest, ExpressionsEvaluateLeftToRight) {
    const double M = SYSMIS;
    const Example examples[] = {
        {"", {}, true},
        // AND, OR and XOR have one precedence and apply from left to right.
        {"P>1 AND Q=2 OR R<3", {0, 0, 1}, true},
        {"P>1 AND Q=2 OR R<3", {0, 2, 5}, false},
        {"P>1 AND Q=2 OR R<3", {2, 2, 9}, true},
        {"P>1 AND (Q=2 OR R<3)", {0, 0, 1}, false},
        {"(P>1) XOR (Q>1)", {2, 0}, true},
        {"(P>1) XOR (Q>1)", {0, 2}, true},
        {"(P>1) XOR (Q>1)", {2, 2}, false},
        {"(P>1) XOR (Q>1)", {0, 0}, false},
        // Relational runs.
        {"P<>1", {1}, false},
        {"P<>1", {2}, true},
        {"P<=1", {1}, true},
        {"P=<1", {0}, true},
        {"P>=1", {1}, true},
        {"P=>1", {0}, false},
        {"P = Q", {3, 3}, true},
        {"P>-2.5", {-2}, true},
        {"P<Q", {1, 2}, true},
        {"P>1-2", {0.5}, true},  // 1-2 does not convert: it is 0
        // The system-missing value is a very negative number.
        {"X=SYSMIS", {0, 0, 0, M}, true},
        {"X=SYSMIS", {0, 0, 0, 0}, false},
        {"X>0", {0, 0, 0, M}, false},
        {"X<0", {0, 0, 0, M}, true},
        {"X=MISSING(X)", {0, 0, 0, 9}, true},
        {"X=MISSING(X)", {0, 0, 0, 8}, false},
        {"Y=MISSING(Y)", {0, 0, 0, 0, 0, 0, M}, true},
        {"Y=MISSING(Y)", {0, 0, 0, 0, 0, 0, 1}, false},
        // The first variable whose name begins the text wins: AGE2 reads as AGE then 2.
        {"AGE>5", {0, 0, 0, 0, 10, 10}, true},
        {"AGE2>5", {0, 0, 0, 0, 10, 10}, false},
        {"AGE2>5 OR P>1", {5, 0, 0, 0, 10, 10}, false},
        // Keywords come before names: ORDER reads as OR DER, an error.
        {"ORDER>1", {0, 0, 0, 0, 0, 0, 0, 5}, false},
        // Names and keywords match only in their own letter case.
        {"p>1", {5}, false},
        {"P>1 and Q>1", {5, 0}, true},
        // An error stops the evaluation; the result so far decides.
        {"P>1 )", {5}, true},
        {") P>1", {5}, false},
        {"P>1 AND (Q>1", {5, 5}, true},
        {"P>", {5}, false},
        {"P 1", {5}, false},
        {"P>1 OR", {5}, true},
        {"#", {}, false},
    };
    for (const Example& e : examples) {
        SCOPED_TRACE(e.text);
        for (int v = 1; v <= 8; ++v) Set(v, v <= static_cast<int>(e.values.size()) ? e.values[v - 1] : 0);
        EXPECT_EQ(EvaluateSelection(e.text, 1), e.selected);
    }
}

TEST_F(SelectionTest, SelectionAppliesOnlyWhenActive) {
    Set(1, 0);
    Host.SelectionText = "P>100";
    EXPECT_TRUE(CaseSelected(1));
    SelectionActive = true;
    EXPECT_FALSE(CaseSelected(1));
    Set(1, 200);
    EXPECT_TRUE(CaseSelected(1));
    Host.SelectionText.clear();
    Set(1, 0);
    EXPECT_TRUE(CaseSelected(1));
    // At most 254 characters are evaluated: a comparison beyond them is not seen.
    Host.SelectionText = "P<1" + std::string(260, ' ') + "AND P>1";
    EXPECT_TRUE(CaseSelected(1));
}

TEST_F(SelectionTest, WeightsAreTruncatedCounts) {
    EXPECT_EQ(CaseWeight(1), 1);
    WeightVariable = 2;
    const struct {
        double weight;
        int times;
    } weights[] = {{2.9, 2},
                   {1, 1},
                   {0.5, 0},
                   {0, 0},
                   {-3.5, -3},
                   {SYSMIS, 0},
                   {40000, -25536},
                   {70000.7, 4464},
                   {-70000, -4464},
                   {65536, 0},
                   {std::numeric_limits<double>::quiet_NaN(), 0},
                   {std::numeric_limits<double>::infinity(), 0}};
    for (const auto& w : weights) {
        Set(2, w.weight);
        EXPECT_EQ(CaseWeight(1), w.times) << w.weight;
    }
}

}  // namespace
}  // namespace keldar

namespace keldar {
namespace {

// The host's check before the run: the grammar read strictly, with the data file's names; what is
// wrong is said with its column.
TEST_F(SelectionTest, TheCheckBeforeTheRunSaysWhatIsWrong) {
    const struct {
        const char* text;
        const char* error;  // "" when the text is fine; otherwise a part of the message
    } cases[] = {
        {"", ""},
        {"P>2 AND Q<>0", ""},
        {"(P>1) XOR (Q>1)", ""},
        {"P>1 AND (Q=2 OR R<3)", ""},
        {"X=SYSMIS OR X=MISSING(X)", ""},
        {"P>=-1.5 AND 2<Q", ""},
        {"P GT 2", "\"GT\" at column 3 is no variable of the data file"},
        {"p>2", "\"p\" at column 1 is no variable of the data file, number, SYSMIS, MISSING(name), AND, OR or XOR "
                "(names and keywords are written as the data file has them, in capitals)"},
        {"P>2 and Q<1", "\"and\" at column 5"},
        {"NOSUCH>1", "\"NOSUCH\" at column 1"},
        {"AGE2>5", "a comparison operator (<, >, =, <>, <=, >=) is wanted at column 4 (\"2>5\")"},
        {"P>", "a variable or number after the comparison operator is wanted at the end"},
        {"P", "a comparison operator (<, >, =, <>, <=, >=) is wanted at the end"},
        {"(P>1", "the \"(\" at column 1 is not closed"},
        {"P>1)", "\")\" closes no \"(\" at column 4"},
        {"P>1 Q<2", "AND, OR or XOR is wanted between two comparisons at column 5"},
        {"AND P>1", "a comparison is wanted at column 1"},
        {"P>1-2", "\"1-2\" at column 3 is not a number"},
        {"X=MISSING X", "MISSING at column 3 wants a variable in parentheses"},
        {"P>1 @ Q<2", "\"@\" at column 5 ends the selection"},
    };
    for (const auto& c : cases) {
        const std::string error = SelectionSyntaxError(c.text);
        if (std::string(c.error).empty())
            EXPECT_EQ(error, "") << c.text;
        else
            EXPECT_NE(error.find(c.error), std::string::npos) << c.text << "\n  got: " << error;
    }
    EXPECT_NE(SelectionSyntaxError("P>1" + std::string(260, ' ')).find("at most 254"), std::string::npos);
    // Against names alone, as the host's launcher has them.
    const std::vector<std::string> names = {"HOURS", "CELLS"};
    EXPECT_EQ(SelectionSyntaxError("HOURS>2 AND CELLS<>0", names), "");
    EXPECT_NE(SelectionSyntaxError("P>2", names).find("\"P\" at column 1"), std::string::npos);
}

}  // namespace
}  // namespace keldar
