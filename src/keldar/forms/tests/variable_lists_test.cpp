#include "forms/variable_lists.h"

#include "screen/screen.h"
#include "test_support.h"

namespace keldar::testing {
namespace {

class Lists : public FormsTest {
protected:
    void SetUp() override {
        FormsTest::SetUp();
        static bool allocated = false;
        if (!allocated) AllocateVariables();
        allocated = true;
        SetVariables({"X", "Y", "Z"});
        PickerTop = 1;
        PickerRow = 1;
    }
    void SetVariables(const std::vector<std::string>& names) {
        Dictionary.VariableCount = static_cast<std::uint16_t>(names.size());
        for (std::size_t i = 0; i < names.size(); ++i) Dictionary.Var(static_cast<int>(i) + 1).Name = names[i];
    }
    std::string Pick(std::string text, int cursor, int max_length, const char* keys) {
        machine::StuffKeys(keys);
        PickVariable(text, cursor, max_length);
        cursor_ = cursor;
        return text;
    }
    int cursor_ = 0;
};

TEST_F(Lists, InsertionSeparatesNamesFromTheText) {
    struct Case {
        std::string text;
        int cursor;
        int row;  // highlighted variable
        std::string result;
        int cursor_after;
    };
    // clang-format off
    const Case cases[] = {
        {"",      1, 1, "X",      2},
        {"A,",    3, 1, "A, X",   5},  // after a comma: a blank first
        {"F(",    3, 2, "F(Y",    4},  // after an opening parenthesis: none
        {"A+",    3, 1, "A+X",    4},
        {"B*Z",   3, 1, "B*X Z",  5},  // before a capital: a blank after
        {"A+2",   3, 3, "A+Z 2",  5},  // before a digit
        {"A+b",   3, 1, "A+Xb",   4},
        {"A^",    3, 1, "A^X",    4},
    };
    // clang-format on
    for (const Case& c : cases) {
        PickerTop = 1;
        PickerRow = c.row;
        EXPECT_EQ(Pick(c.text, c.cursor, 70, "<Enter><Esc>"), c.result) << c.text;
        EXPECT_EQ(cursor_, c.cursor_after) << c.text;
    }
}

TEST_F(Lists, TooLongAnInsertionIsRefused) {
    PickerRow = 1;
    SetVariables({"XY"});
    EXPECT_EQ(Pick("A+", 3, 3, "<Enter><Esc>"), "A+");
    EXPECT_EQ(Pick("A", 2, 2, ".<Esc>"), "A");
    EXPECT_EQ(Pick("A", 2, 3, ".<Esc>"), "A..");
}

TEST_F(Lists, EnterMovesDownAndStaysOnTheLast) {
    EXPECT_EQ(Pick("", 1, 70, "<Enter><Enter><Enter><Enter><Esc>"), "X Y Z Z");
    EXPECT_EQ(PickerRow, 3);  // kept for the next opening
    EXPECT_EQ(Pick("", 1, 70, "<Enter><Esc>"), "Z");
}

TEST_F(Lists, CursorKeysMoveTheInsertionPoint) {
    // Each Enter also moves the highlight down: X, then Y, then Z.
    EXPECT_EQ(Pick("AB", 3, 70, "<Home><Enter><Esc>"), "X AB");
    EXPECT_EQ(Pick("AB", 1, 70, "<End><Enter><Esc>"), "AB Y");
    EXPECT_EQ(Pick("A+B", 1, 70, "<Right><Right><Enter><F10>"), "A+Z B");
    EXPECT_EQ(Pick("AB", 1, 70, "<Left><Enter><A-V>"), "Z AB");
}

TEST_F(Lists, NoVariablesInsertNothing) {
    SetVariables({});
    EXPECT_EQ(Pick("A", 2, 70, "<Enter><Down><Esc>"), "A");
}

TEST_F(Lists, PagesAndTheirMarkers) {
    std::vector<std::string> names;
    for (int i = 1; i <= 30; ++i) names.push_back("V" + std::to_string(i));
    SetVariables(names);
    RecordWaits();
    WriteAt(1, 25, FormTextAttr, "bottom line");
    Pick("", 1, 70, "<PgDn><PgUp><PgUp><Down><Esc>");
    const std::string line(6, static_cast<char>(196));
    struct Expect {
        std::string first_name;  // row 3
        std::string markers;     // columns 66..77 of row 24
    };
    const Expect expected[] = {
        {" V1 ", line + " PgDn "},
        {" V10 ", line + " PgUp "},
        {" V1 ", line + " PgDn "},  // back on the first page: no PgUp marker
        {" V1 ", line + " PgDn "},  // PgUp on the first page stays there
    };
    ASSERT_EQ(snaps_.size(), 5u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(snaps_[i].Text(66, 3, static_cast<int>(expected[i].first_name.size())), expected[i].first_name) << i;
        EXPECT_EQ(snaps_[i].Text(66, 24, 12), expected[i].markers) << i;
    }
    // After PgDn the last page is full: V10 to V30 on rows 3 to 23.
    EXPECT_EQ(snaps_[1].Text(66, 23, 5), " V30 ");
    // The highlighted row is shown in the edit colours; the text being edited on the bottom row.
    EXPECT_EQ(snaps_[0].AttrAt(70, 3), EditAttr);
    EXPECT_EQ(snaps_[0].AttrAt(70, 4), Attr(0, 7));
    EXPECT_EQ(snaps_[0].AttrAt(1, 25), EditAttr);
    // Both markers in the middle of the list.
    PickerTop = 5;
    PickerRow = 1;
    RecordWaits();
    Pick("", 1, 70, "<Esc>");
    EXPECT_EQ(snaps_[0].Text(66, 24, 12), std::string(1, static_cast<char>(196)) + " PgUp/PgDn ");
    // The bottom row comes back when the picker closes.
    EXPECT_EQ(ScreenText(1, 25, 11), "bottom line");
}

TEST_F(Lists, ChoiceListWrapsAndKeepsTheSelectionOnEsc) {
    struct Case {
        std::uint8_t selected;
        const char* keys;
        std::uint8_t result;
        std::uint8_t last_key;
    };
    // clang-format off
    const Case cases[] = {
        {1, "<Right><Down><Enter>",        2, 77},
        {1, "<Right><Down><Down><Enter>",  1, 77},  // Down on the last item wraps
        {1, "<Right><Up><Enter>",          2, 77},  // Up on the first wraps
        {2, "<Right><Down><Esc><Tab>",     2, 9},   // Esc closes the list and keeps the field
        {7, "<Tab>",                       1, 9},   // outside the items: the first
        {2, "<Down>",                      2, 80},
        {2, "<F10>",                       2, 68},
        {1, "x<PgDn><Esc>",                1, 27},
    };
    // clang-format on
    for (const Case& c : cases) {
        std::uint8_t selected = c.selected;
        machine::StuffKeys(c.keys);
        EditChoice(49, 22, 1, 2, selected, 0);
        EXPECT_EQ(selected, c.result) << c.keys;
        EXPECT_EQ(LastKey, c.last_key) << c.keys;
        EXPECT_EQ(ExitRequested, c.last_key == 27) << c.keys;
        EXPECT_EQ(ScreenText(49, 22, 9), PadRight(ChoiceItems[c.result], 9)) << c.keys;
        EXPECT_EQ(AttrAt(49, 22), FormTextAttr);
    }
}

TEST_F(Lists, ChoiceFieldAndItsListOnTheScreen) {
    RecordWaits();
    std::uint8_t selected = 1;
    machine::StuffKeys("<Right><Down><Enter>");
    EditChoice(49, 22, 1, 2, selected, 0);
    ASSERT_EQ(snaps_.size(), 3u);
    EXPECT_EQ(snaps_[0].Text(49, 22, 9), "150 DPI \x10");
    EXPECT_EQ(snaps_[0].AttrAt(49, 22), Attr(15, TextColour));
    // The list: columns 52 to 62, rows 21 to 24 (moved up to stay on the screen).
    EXPECT_EQ(ListLeft, 52);
    EXPECT_EQ(ListTop, 21);
    EXPECT_EQ(snaps_[1].Text(53, 22, 9), " 150 DPI ");
    EXPECT_EQ(snaps_[1].AttrAt(54, 22), Attr(15, TextColour));
    EXPECT_EQ(snaps_[1].Text(53, 23, 9), " 300 DPI ");
    EXPECT_EQ(snaps_[1].AttrAt(54, 23), FormTextAttr);
    EXPECT_EQ(snaps_[2].AttrAt(54, 23), Attr(15, TextColour));
}

TEST_F(Lists, ChoiceListClicks) {
    // A click on an item row selects it; a click outside closes the list unchanged.
    std::uint8_t selected = 1;
    Script({Keys("<Right>"), Click(55, 23)});
    EditChoice(49, 22, 1, 2, selected, 0);
    EXPECT_EQ(selected, 2);
    Script({Keys("<Right>"), Click(5, 5), Keys("<Tab>")});
    EditChoice(49, 22, 1, 2, selected, 0);
    EXPECT_EQ(selected, 2);
    EXPECT_EQ(LastKey, 9);
    Script({Keys("<Right>"), ClickAndKeys(52, 22, "<Enter>")});  // the frame: ignored
    EditChoice(49, 22, 1, 2, selected, 0);
    EXPECT_EQ(selected, 2);
}

}  // namespace
}  // namespace keldar::testing
