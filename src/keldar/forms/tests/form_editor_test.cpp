#include "machine/system.h"
#include "screen/screen.h"
#include "test_support.h"

namespace keldar::testing {
namespace {

using Form = FormsTest;

TEST_F(Form, PageLayout) {
    struct Case {
        int first, last;
        int label_width, value_width, left, top, right, bottom;
    };
    const Case cases[] = {
        {1, 18, 15, 56, 2, 3, 79, 22},
        {20, 41, 23, 10, 21, 1, 60, 24},
        {42, 42, 12, 59, 2, 11, 79, 13},  // 12 + 70 is cut to 71 columns
    };
    for (const Case& c : cases) {
        FormLayout l = ComputeFormLayout(static_cast<std::uint8_t>(c.first), static_cast<std::uint8_t>(c.last));
        EXPECT_EQ(l.label_width, c.label_width) << c.first;
        EXPECT_EQ(l.value_width, c.value_width) << c.first;
        EXPECT_EQ(l.left, c.left) << c.first;
        EXPECT_EQ(l.top, c.top) << c.first;
        EXPECT_EQ(l.right, c.right) << c.first;
        EXPECT_EQ(l.bottom, c.bottom) << c.first;
        EXPECT_EQ(l.ValueColumn(), c.left + c.label_width + 5);
    }
}

TEST_F(Form, DrawsLabelsValuesAndTheF10Label) {
    FormFields[1].SetTextValue(std::string(60, 'T'));
    FormFields[8].SetRealValue(5);
    RecordWaits();
    machine::StuffKeys("<F10>");
    EditForm(1, 18, 1);
    ASSERT_EQ(snaps_.size(), 1u);
    const Snapshot& s = snaps_[0];
    EXPECT_EQ(s.Text(65, 22, 13), " F10-Proceed ");
    EXPECT_EQ(s.AttrAt(66, 22), FrameAttr);
    EXPECT_EQ(s.AttrAt(70, 22), Attr(EditBackground, WindowBackground));
    // Field 3 on row 6: the label right-aligned in 15 columns from column 4, the value at 22.
    EXPECT_EQ(s.Text(4, 6, 28), "     PARAMETERS : A,B1,B2,B3");
    EXPECT_EQ(s.AttrAt(4, 6), FormTextAttr);
    // A text longer than the value width shows its first 56 characters; the field being edited
    // shows in the edit colours.
    EXPECT_EQ(s.Text(22, 4, 57), std::string(56, 'T') + " ");
    EXPECT_EQ(s.AttrAt(22, 4), EditAttr);
    EXPECT_EQ(s.Text(4, 10, 23), "CONSTRAIN (low) :      ");  // SYSMIS: nothing after " : "
    EXPECT_EQ(s.Text(4, 11, 24), "         (high) : 5     ");
    EXPECT_EQ(s.Text(4, 12, 21), "     COVARIANCE : No ");
    EXPECT_EQ(s.Text(4, 16, 21), "      TOLERANCE : 10 ");
    EXPECT_EQ(s.Text(4, 17, 21), "     ITERATIONS : 50 ");
    EXPECT_EQ(s.Text(4, 18, 23), "     CONFIDENCE : 90   ");
    EXPECT_FALSE(FormOpen);
}

TEST_F(Form, SecondPageShowsChoiceAndPlotWidth) {
    FormFields[41].SetRealValue(7.9);
    RecordWaits();
    machine::StuffKeys("<F10>");
    EditForm(20, 41, 20);
    const Snapshot& s = snaps_.at(0);
    EXPECT_EQ(s.Text(46, 24, 13), " F10-Proceed ");  // right 60: columns 46 to 58
    EXPECT_EQ(s.Text(23, 22, 34), "     Printer resolution : 150 DPI ");
    EXPECT_EQ(s.Text(23, 23, 30), "             Plot width : 7.90");
    EXPECT_EQ(s.Text(23, 2, 30), "   VARIABLE SCATTERPLOT : Yes ");
}

// The field being edited at every wait, for keys that each end a field.
class FormWalk : public Form {
protected:
    std::vector<int> Walk(int first, int last, int start, const char* keys) {
        std::vector<int> fields;
        WaitObserver = [&] { fields.push_back(CurrentField); };
        machine::StuffKeys(keys);
        EditForm(static_cast<std::uint8_t>(first), static_cast<std::uint8_t>(last), static_cast<std::uint8_t>(start));
        return fields;
    }
};

TEST_F(FormWalk, MovesWrapsAndSkipsCaptions) {
    struct Case {
        const char* keys;
        int first, last, start;
        std::vector<int> fields;
    };
    // clang-format off
    const Case cases[] = {
        {"<Up><F10>",                      1, 18,  1, {1, 18}},
        {"<Enter><F10>",                   1, 18, 18, {18, 1}},
        {"<Tab><Down><F10>",               1, 18,  1, {1, 3, 4}},       // field 2 is a Caption
        {"<Up><F10>",                      1, 18,  3, {3, 1}},
        {"<S-Tab><S-Tab><F10>",            1, 18,  7, {7, 5, 4}},
        {"<Up><F10>",                      1, 18, 17, {17, 15}},
        {"<PgDn><PgUp><F10>",              1, 18,  4, {4, 4, 4}},
        {"<Down><Down><F10>",             20, 41, 38, {38, 40, 41}},  // 39 is a Caption
        {"<Down><F10>",                   20, 41, 41, {41, 20}},
        {"<Enter><Tab><Up><Down><F10>",   42, 42, 42, {42, 42, 42, 42, 42}},
        {"<C-A>",                          1, 18,  1, {1}},
        {"y<F10>",                        20, 41, 20, {20, 21}},       // a letter sets the toggle and moves on
    };
    // clang-format on
    for (const Case& c : cases) {
        EXPECT_EQ(Walk(c.first, c.last, c.start, c.keys), c.fields) << c.keys << " from " << c.start;
        EXPECT_FALSE(FormOpen);
    }
}

TEST_F(FormWalk, LeadingCaptionIsPassedDownwards) {
    // A page that starts with a Caption: Up from the field below lands on it, and its empty turn
    // moves back down.
    EXPECT_EQ(Walk(2, 5, 3, "<Up><F10>"), (std::vector<int>{3, 3}));
}

TEST_F(FormWalk, StandAloneEscAsksAndNoGoesBack) {
    StandAlone = true;
    RecordWaits();
    std::vector<int> fields;
    auto record = WaitObserver;
    WaitObserver = [&] {
        record();
        fields.push_back(CurrentField);
    };
    machine::StuffKeys("<Esc>n<Esc><Esc><F10>");
    EditForm(1, 18, 1);
    // Field 1, the question, No: field 18; Esc, question answered Esc: field 17; F10.
    EXPECT_EQ(fields, (std::vector<int>{1, 1, 18, 18, 17}));
    EXPECT_NE(snaps_[1].Row(11).find("Exit program Yes/No ?"), std::string::npos);
    EXPECT_EQ(snaps_[0].Row(11).find("Exit program"), std::string::npos);
}

TEST_F(FormWalk, EscWithoutStandAloneEndsTheProgramAtOnce) {
    EXPECT_EXIT(
        {
            ExitExpected = true;
            StandAlone = false;
            machine::StuffKeys("<Esc>");
            EditForm(1, 18, 1);
            std::exit(3);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(FormWalk, YesToExitProgramEndsTheProgram) {
    EXPECT_EXIT(
        {
            ExitExpected = true;
            StandAlone = true;
            machine::StuffKeys("<Tab><Esc>y");
            EditForm(20, 41, 20);
            std::exit(3);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(Form, EditsStayInTheTable) {
    // TITLE, then PARAMETERS cleared and retyped, ITERATIONS refused once.
    machine::StuffKeys("My fit<Enter><C-K>A,B<Enter><F10>");
    EditForm(1, 18, 1);
    EXPECT_EQ(FormFields[1].TextValue(), "My fit");
    EXPECT_EQ(FormFields[3].TextValue(), "A,B");
    EXPECT_EQ(FormFields[4].TextValue(), "");
    EXPECT_EQ(AcceptedChars, TextChars());

    machine::StuffKeys("<Up><C-K>8<Enter>x<C-K>7.9<Enter><F10>");
    EditForm(20, 41, 20);
    EXPECT_EQ(FormFields[41].RealValue(), 7.9);
}

}  // namespace
}  // namespace keldar::testing

namespace keldar::testing {
namespace {

class FormClicks : public FormsTest {
protected:
    // The field being edited at every wait.
    std::vector<int> Fields() const { return fields_; }
    void Track() {
        auto inner = WaitObserver;
        WaitObserver = [this, inner] {
            fields_.push_back(CurrentField);
            inner();
        };
    }
    std::vector<int> fields_;
};

TEST_F(FormClicks, ClicksChooseFieldsAndTheF10Label) {
    // Page 1: rows 4 to 21 hold fields 1 to 18; the F10 label spans columns 65 to 76 of row 22.
    Script({Click(30, 8), Click(30, 5), ClickAndKeys(2, 12, "<Tab>"), Click(76, 22)});
    Track();
    EditForm(1, 18, 1);
    // Field 5 chosen; the Caption row 2 leads to field 3; a click on the frame is ignored and
    // Tab moves on; the F10 label ends the page.
    EXPECT_EQ(Fields(), (std::vector<int>{1, 5, 3, 4}));
    EXPECT_FALSE(FormOpen);
}

TEST_F(FormClicks, ClickOnTheToggleBeingEditedFlipsIt) {
    // Page 2: field 20 on row 2, field 21 on row 3.
    Script({Click(50, 2), Click(50, 3), Keys("<F10>")});
    Track();
    EditForm(20, 41, 20);
    EXPECT_EQ(FormFields[20].State(), 0);  // flipped by the click on itself
    EXPECT_EQ(FormFields[21].State(), 1);  // chosen from field 20: no flip
    EXPECT_EQ(Fields(), (std::vector<int>{20, 20, 21}));
}

TEST_F(FormClicks, ClickOnTheChoiceBeingEditedOpensItsList) {
    FormFields[40].SetSelected(1);
    Script({Keys("<Up>"), Keys("<Up>"), Click(50, 22), Keys("<Down><Enter>"), Keys("<F10>")});
    Track();
    EditForm(20, 41, 20);
    EXPECT_EQ(FormFields[40].Selected(), 2);
}

TEST_F(FormClicks, ClickOutsideInStandAloneAsksToExit) {
    StandAlone = true;
    Script({Click(1, 1), Keys("n"), Keys("<F10>")});
    Track();
    EditForm(1, 18, 3);
    EXPECT_EQ(Fields(), (std::vector<int>{3, 3, 1}));
    EXPECT_NE(snaps_[1].Row(11).find("Exit program"), std::string::npos);
}

TEST_F(FormClicks, ClickOutsideFromTheHostEndsTheProgram) {
    EXPECT_EXIT(
        {
            ExitExpected = true;
            Script({Click(1, 1)});
            EditForm(1, 18, 1);
            std::exit(3);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace keldar::testing
