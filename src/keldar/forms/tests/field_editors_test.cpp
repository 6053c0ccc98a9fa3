/*
 * Runs the line, toggle, integer and real editors on stuffed or scripted input and checks the
 * value, the ending key and the screen they leave. An editor returns only after a key or click
 * that ends the field, so the input is queued before the call and has to contain one. Options such
 * as InsertMode, AcceptedChars and UppercaseInput are globals set ahead of the call, while LastKey
 * and ExitRequested are read after it. RecordWaits starts a fresh list of screen snapshots in
 * snaps_, one for each wait for input, which shows what was on the screen during the edit.
 */
#include "forms/variable_lists.h"
#include "screen/screen.h"
#include "test_support.h"

namespace keldar::testing {
namespace {

using Editors = FormsTest;

TEST_F(Editors, LineEditorKeys) {
    struct Case {
        const char* name;
        std::string text;
        // width is the number of columns shown and max_length the limit for typing. Where the
        // limit is larger the view scrolls: "abcdefg" in 5 columns shows "defg ", with the cursor
        // behind the g in the last column.
        int width, max_length;
        bool insert;
        const char* keys;
        std::string result;
        // Enter, Tab and Esc give their ASCII codes 13, 9 and 27. Up, Down, F10 and Shift-Tab give
        // their PC scan codes 72, 80, 68 and 15, and Ctrl-A counts as F10.
        std::uint8_t last_key;
        std::string view;  // what the field showed at the last wait
    };
    // clang-format off
    const Case cases[] = {
        {"insert into a full text drops its last character", "abcde", 5, 5, true,  "X<Enter>",         "Xabcd",  13, "Xabcd"},
        {"overwrite replaces",                                "abcde", 5, 5, false, "XY<Tab>",          "XYcde",   9, "XYcde"},
        {"overwrite appends after the end",                   "ab",    5, 5, false, "<End>c<Enter>",    "abc",    13, "abc  "},
        {"a full text ignores a character after its end",     "abcde", 5, 5, false, "<End><Right>x<Enter>", "abcde", 13, "bcde "},
        {"typing scrolls the view",                           "",      5, 10, false, "abcdefg<Enter>",  "abcdefg", 13, "defg "},
        {"backspace in a scrolled view",                      "",      5, 10, false, "abcdefg<BS><Enter>", "abcdef", 13, "cdef "},
        {"end puts the cursor on the last character",         "abcdef", 3, 10, false, "<End>X<Enter>",  "abcdeX", 13, "eX "},
        {"del in a scrolled view scrolls back",               "abcdef", 3, 10, false, "<End><Left><Del><Enter>", "abcdf", 13, "cdf"},
        {"ctrl-k cuts from the cursor",                       "abcdef", 6, 6, false, "<Right><Right><C-K><Enter>", "ab", 13, "ab    "},
        {"home goes back to the start",                       "abc",   5, 5, false, "<End>d<Home>e<Enter>", "ebcd", 13, "ebcd "},
        {"left at the start and right at the end stop",       "ab",    5, 5, false, "<Left>x<Right><Right><Right>y<Enter>", "xby", 13, "xby  "},
        {"esc restores the text",                             "hello", 5, 5, false, "xyz<Del><C-K><Esc>", "hello", 27, "xyz  "},
        {"ctrl-a proceeds",                                   "a",     5, 5, false, "<C-A>",            "a",      68, "a    "},
        {"up",                                                "a",     5, 5, false, "<Up>",             "a",      72, "a    "},
        {"down",                                              "a",     5, 5, false, "<Down>",           "a",      80, "a    "},
        {"f10",                                               "a",     5, 5, false, "<F10>",            "a",      68, "a    "},
        {"shift-tab",                                         "a",     5, 5, false, "<S-Tab>",          "a",      15, "a    "},
        {"page keys and other function keys are ignored",     "a",     5, 5, false, "<PgUp><PgDn><F3>b<Enter>", "b", 13, "b    "},
        {"ins switches to insert mode",                       "bc",    5, 5, false, "<Ins>a<Enter>",    "abc",    13, "abc  "},
    };
    // clang-format on
    for (const Case& c : cases) {
        // Called for every row, so that the last snapshot belongs to this row and not to an
        // earlier one.
        RecordWaits();
        InsertMode = c.insert;
        std::string text = c.text;
        machine::StuffKeys(c.keys);
        EditLine(text, 10, 5, c.width, c.max_length);
        EXPECT_EQ(text, c.result) << c.name;
        EXPECT_EQ(LastKey, c.last_key) << c.name;
        EXPECT_EQ(ExitRequested, c.last_key == 27) << c.name;
        // Must stop the test, since back() on an empty vector is undefined.
        ASSERT_FALSE(snaps_.empty());
        // The last wait comes before the ending key takes effect. In the Esc row "hello" becomes
        // "xyzlo", Del makes it "xyzo" and Ctrl-K "xyz", which is the view; only then does Esc
        // bring "hello" back.
        EXPECT_EQ(snaps_.back().Text(10, 5, c.width), c.view) << c.name;
        EXPECT_EQ(snaps_.back().AttrAt(10, 5), EditAttr) << c.name;
        // Left: the text from its first character in the form's colours.
        EXPECT_EQ(ScreenText(10, 5, c.width), PadRight(c.result, c.width)) << c.name;
        EXPECT_EQ(AttrAt(10, 5), FormTextAttr) << c.name;
        // An edit that ended too early would leave keys behind for the next row to read.
        EXPECT_FALSE(machine::KeyPressed()) << c.name;
    }
    EXPECT_TRUE(InsertMode);  // stays as the last edit left it
}

TEST_F(Editors, LineEditorTakesOnlyAcceptedCharacters) {
    // Characters are checked one by one and not as a number: the "a" and the "." are dropped, but
    // the "-" is taken even in the middle.
    AcceptedChars = IntegerChars();
    std::string text;
    machine::StuffKeys("1a-2.<Enter>");
    EditLine(text, 1, 1, 5, 5);
    EXPECT_EQ(text, "1-2");
    AcceptedChars = TextChars();
    UppercaseInput = true;
    // Without this the editor would start on the "1-2" left from above.
    text.clear();
    machine::StuffKeys("a1:c10<Enter>");
    EditLine(text, 1, 1, 10, 10);
    EXPECT_EQ(text, "A1:C10");
}

TEST_F(Editors, ToggleByLetterBlankAndKeys) {
    struct Case {
        int pair;
        std::uint8_t state;
        const char* keys;
        std::uint8_t result;
        // A letter that picks a state ends the field at once and is reported in upper case, even
        // when typed as "y".
        std::uint8_t last_key;
    };
    // clang-format off
    const Case cases[] = {
        {1, 0, "y",            1, 'Y'},
        {1, 1, "N",            0, 'N'},
        {1, 0, " <Enter>",     1, 13},
        {1, 0, "  <Tab>",      0, 9},
        {1, 1, "x<F3><Enter>", 1, 13},   // other keys are ignored
        {1, 0, " <Esc>",       1, 27},   // Esc keeps the flips made
        {1, 0, "<C-A>",        0, 68},
        {1, 0, "<Up>",         0, 72},
        {1, 0, "<S-Tab>",      0, 15},
        {1, 0, "<BS>",         0, 8},
        {3, 0, "r",            1, 'R'},  // both texts start with R: state 1 wins
        {13, 1, "l",           0, 'L'},
    };
    // clang-format on
    for (const Case& c : cases) {
        std::uint8_t state = c.state;
        machine::StuffKeys(c.keys);
        EditToggle(20, 7, state, static_cast<std::uint8_t>(c.pair));
        EXPECT_EQ(state, c.result) << c.keys;
        EXPECT_EQ(LastKey, c.last_key) << c.keys;
        EXPECT_EQ(ExitRequested, c.last_key == 27) << c.keys;
        // Only the first three columns are compared, so longer texts are shortened to match.
        EXPECT_EQ(ScreenText(20, 7, 3), std::string(ToggleText(c.pair, c.result)).substr(0, 3)) << c.keys;
        EXPECT_EQ(AttrAt(20, 7), FormTextAttr);
    }
}

// Equal lengths let either text cover the other completely when it is drawn in its place; "No"
// needs a trailing blank to match "Yes".
TEST_F(Editors, ToggleTextsOfAPairHaveOneLength) {
    for (int pair = 1; pair <= 19; ++pair) {
        // Checked separately because two empty texts would pass the length comparison.
        EXPECT_FALSE(ToggleText(pair, 0).empty()) << pair;
        EXPECT_EQ(ToggleText(pair, 0).size(), ToggleText(pair, 1).size()) << pair;
    }
}

TEST_F(Editors, IntegerEditorInsistsOnTheRange) {
    RecordWaits();
    std::int16_t value = 50;
    // Empty reads as 0: the range message, then 0 comes back for editing.
    machine::StuffKeys("<C-K><Enter>x<C-K>999<Enter>x<C-K>150<Enter>");
    // The keys make three attempts: an empty entry, 999, and 150. The "x" after each refused one
    // closes the message, and Ctrl-K clears the text that came back before the next number is
    // typed.
    EditInteger(value, 5, 200, 30, 8);
    EXPECT_EQ(value, 150);
    EXPECT_EQ(LastKey, 13);
    const std::string message = "Illegal value - Valid range 5 to 200";
    int first = FindWait(message, 11);
    // first is used as an index below, so -1 must end the test here.
    ASSERT_GE(first, 0);
    // The refused entry comes back as 0, and 999 brings the message again.
    EXPECT_EQ(snaps_[static_cast<std::size_t>(first) + 1].Text(30, 8, 3), "0  ");
    // The search starts one snapshot later, so that it finds the message for 999 and not the first
    // one again.
    EXPECT_GE(FindWait(message, 11, static_cast<std::size_t>(first) + 1), 0);
    EXPECT_EQ(AcceptedChars, IntegerChars());
}

TEST_F(Editors, IntegerEditorEscKeepsTheOldValue) {
    // Esc has to return 50 and not the 0 that the refused empty entry put into the field: a
    // refused value does not reach the caller's variable.
    std::int16_t value = 50;
    machine::StuffKeys("<C-K><Enter>x<Esc>");
    EditInteger(value, 5, 200, 30, 8);
    EXPECT_EQ(value, 50);
    EXPECT_TRUE(ExitRequested);
    value = 12;
    machine::StuffKeys("<C-K>7<Tab>");  // TOLERANCE: two columns
    EditInteger(value, 1, 15, 30, 8);
    EXPECT_EQ(value, 7);
    EXPECT_EQ(LastKey, 9);
}

TEST_F(Editors, RealEditorRangeMessageAndBlank) {
    FormOpen = true;
    RecordWaits();
    double width = SYSMIS;
    machine::StuffKeys("8<Enter>x<C-K>7.9<Enter>");
    // 8 is above 7.9 and brings the message, "x" closes it, and Ctrl-K clears the field for the
    // accepted 7.9.
    EditReal(width, 2, 10, 40, 9, 2, 7.9);
    EXPECT_EQ(width, 7.9);
    // The bounds appear with the field's 2 decimals, as 2.00 and 7.90.
    EXPECT_GE(FindWait("The value must be between 2.00 and 7.90", 11), 0);
    EXPECT_EQ(ScreenText(40, 9, 10), "7.90      ");

    // Blank stores SYSMIS without a message, whatever the bounds.
    machine::ClearVideo();
    // A new recording is needed here, or the search for the message below would find the one from
    // the first edit.
    RecordWaits();
    machine::StuffKeys("<C-K><Enter>");
    EditReal(width, 2, 10, 40, 9, 2, 7.9);
    EXPECT_EQ(width, SYSMIS);
    EXPECT_EQ(FindWait("The value", 11), -1);

    // Without bounds any number goes; a lone minus reads as 0 and comes back as 0.
    double low = SYSMIS;
    machine::ClearVideo();
    RecordWaits();
    machine::StuffKeys("-<Enter><Enter>");
    EditReal(low, 0, 10, 40, 9, SYSMIS, SYSMIS);
    EXPECT_EQ(low, 0);
    // Stops the test on a wrong count, because snaps_[2] is read next.
    ASSERT_EQ(snaps_.size(), 3u);  // "-", Enter, then Enter on the 0 that came back
    EXPECT_EQ(snaps_[2].Text(40, 9, 2), "0 ");
    EXPECT_EQ(FindWait("The value", 11), -1);
    machine::StuffKeys("<C-K>-5<Enter>");
    EditReal(low, 0, 10, 40, 9, SYSMIS, SYSMIS);
    EXPECT_EQ(low, -5);

    // Esc after a refused entry gives the old value back.
    double confidence = 90;
    // "1.2.3" is not a number and is refused like a value out of range; the "x" closes the message
    // before Esc.
    machine::StuffKeys("<C-K>1.2.3<Enter>x<Esc>");
    EditReal(confidence, 0, 6, 40, 9, 55, 99.999);
    EXPECT_EQ(confidence, 90);
    EXPECT_TRUE(ExitRequested);
}

TEST_F(Editors, RealFieldText) {
    FormOpen = true;
    // A SYSMIS value gives blanks over the full width, whatever the number of decimals.
    EXPECT_EQ(RealFieldText(SYSMIS, 6, 2), "      ");
    EXPECT_EQ(RealFieldText(7.9, 10, 2), "7.90      ");
    EXPECT_EQ(RealFieldText(-5, 10, 0), "-5        ");
    // More decimals than the field's where the value needs them, as far as the field holds them.
    EXPECT_EQ(RealFieldText(99.5, 6, 0), "99.5  ");
    EXPECT_EQ(RealFieldText(99.999, 6, 0), "99.999");
    EXPECT_EQ(RealFieldText(0.001, 10, 0), "0.001     ");
    // The leading "0." takes two of the six columns, which leaves room for four decimals.
    EXPECT_EQ(RealFieldText(1.0 / 3, 6, 0), "0.3333");
    // With its decimal the value would need seven columns, so it is rounded to 12346 and padded to
    // six.
    EXPECT_EQ(RealFieldText(12345.5, 6, 0), "12346 ");
}

// Passing over a field keeps what it holds: a text longer than the field stays whole (only an
// inserted character cuts it), and a real that its text cannot show exactly stays as it was.
TEST_F(Editors, PassingOverAFieldKeepsItsValue) {
    FormOpen = true;
    // 23 characters in a field that takes 15. Enter alone leaves them whole; the inserted X then
    // cuts the text to X and its first 14 characters.
    std::string text = "K1=1.5,K2=2.25,K3=3.125";
    machine::StuffKeys("<Enter>");
    EditLine(text, 10, 5, 15, 15);
    EXPECT_EQ(text, "K1=1.5,K2=2.25,K3=3.125");
    InsertMode = true;
    machine::StuffKeys("X<Enter>");
    EditLine(text, 10, 5, 15, 15);
    EXPECT_EQ(text, "XK1=1.5,K2=2.25");
    InsertMode = false;
    // The field shows 1/3 as "0.3333", so reading the text back would change the value. Likewise
    // 99.5 rounded to the field's 0 decimals would be 100, above the limit of 99.999.
    double third = 1.0 / 3, confidence = 99.5;
    machine::StuffKeys("<Enter>");
    EditReal(third, 0, 6, 40, 9, 0, 1);
    EXPECT_EQ(third, 1.0 / 3);
    machine::StuffKeys("<Enter>");
    EditReal(confidence, 0, 6, 40, 9, 55, 99.999);
    EXPECT_EQ(confidence, 99.5);
}

}  // namespace
}  // namespace keldar::testing

namespace keldar::testing {
namespace {

using EditorsMore = FormsTest;

TEST_F(EditorsMore, AltVPicksANameIntoTheLineAndKeepsTheCursorInView) {
    // The static flag limits the allocation to one per process, even when the test is repeated in
    // the same run.
    static bool allocated = false;
    if (!allocated) AllocateVariables();
    allocated = true;
    Dictionary.VariableCount = 2;
    Dictionary.Var(1).Name = "TIME";
    Dictionary.Var(2).Name = "DOSE";
    // The picker keeps its position in these globals; starting at the first name makes one Down
    // land on DOSE.
    PickerTop = PickerRow = 1;
    RecordWaits();
    // A view of 5 columns on a longer text: the name goes in at the end and the view follows.
    std::string text = "A*exp(-B*";
    // End puts the cursor on the last "*" and Right moves it behind, where the name goes in. Enter
    // takes the name, Esc leaves the picker only, and typing goes on in the line with ")".
    machine::StuffKeys("<End><Right><A-V><Down><Enter><Esc>)<Enter>");
    EditLine(text, 10, 5, 5, 20);
    EXPECT_EQ(text, "A*exp(-B*DOSE)");
    // The text has 14 characters and the cursor stands at position 15, so the five columns show
    // positions 11 to 15.
    EXPECT_EQ(snaps_.back().Text(10, 5, 5), "OSE) ");  // the cursor after ")" in the last column
    EXPECT_EQ(LastKey, 13);
}

TEST_F(EditorsMore, AClickWithNoFormOnTheScreenCountsAsEsc) {
    std::string text = "A1..B2";
    // The typed "x" shows that the click restores the old text as Esc does, and does not just end
    // the edit.
    Script({Keys("x"), Click(40, 12)});
    EditLine(text, 10, 5, 10, 10);
    EXPECT_EQ(text, "A1..B2");
    EXPECT_EQ(LastKey, 27);
    EXPECT_TRUE(ExitRequested);
}

TEST_F(EditorsMore, FormPutsTheCursorBackAtTheOutputPosition) {
    // The host's cursor position counts from 1 and machine::Cursor from 0, so 7 and 9 come back as
    // column 6 and row 8.
    Host.CursorX = 7;
    Host.CursorY = 9;
    machine::StuffKeys("<F10>");
    EditForm(1, 18, 1);
    EXPECT_EQ(machine::Cursor().column, 6);
    EXPECT_EQ(machine::Cursor().row, 8);
}

}  // namespace
}  // namespace keldar::testing
