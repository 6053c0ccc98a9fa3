#include "common/format.h"
#include "data/dictionary.h"
#include "data/readers.h"
#include "machine/system.h"
#include "screen/screen.h"
#include "test_support.h"

namespace keldar::testing {
namespace {

using Messages = FormsTest;

// The text a message box shows on row 11, as it stood while the box waited.
std::string BoxText(const Snapshot& s, std::string_view expected) {
    int x1 = (80 - static_cast<int>(expected.size())) / 2;
    return s.Text(x1 + 2, 11, static_cast<int>(expected.size()));
}

TEST_F(Messages, MessageBoxShowsTheTextAndTakesAWholeFunctionKey) {
    RecordWaits();
    machine::StuffKeys("<F1>x");
    MessageBox("Program file not found");
    ASSERT_EQ(snaps_.size(), 1u);
    EXPECT_EQ(BoxText(snaps_[0], "Program file not found"), "Program file not found");
    int x1 = (80 - 22) / 2;
    EXPECT_EQ(snaps_[0].AttrAt(x1 + 2, 11), Attr(EditForeground, FrameColour));
    EXPECT_EQ(MessageKey, 0);
    // The scan code of F1 was taken with it: the next reader gets the next key.
    EXPECT_EQ(machine::ReadKey(), 'x');
}

TEST_F(Messages, DialogsSoundOnlyWhenTheHostSwitchedSoundOn) {
    const auto before = machine::SoundCount();
    machine::StuffKeys("xn");
    MessageBox("quiet");
    AskYesNo("Exit program");
    EXPECT_EQ(machine::SoundCount(), before);
    Host.SoundOn = 1;
    machine::StuffKeys("xn");
    MessageBox("loud");
    AskYesNo("Exit program");
    EXPECT_EQ(machine::SoundCount(), before + 2);
}

TEST_F(Messages, YesNoQuestionTakesOnlyItsAnswers) {
    struct Case {
        const char* keys;
        bool yes;
        bool exit_requested;
        std::size_t waits;
    };
    const Case cases[] = {
        {"<Enter>qy", true, false, 3},  // Enter gives the blank default, which is no answer
        {"<Up>n", false, false, 2},     // an extended key answers nothing
        {"N", false, false, 1},
        {"<Esc>", false, true, 1},
    };
    for (const Case& c : cases) {
        RecordWaits();
        ExitRequested = !c.exit_requested;
        machine::StuffKeys(c.keys);
        EXPECT_EQ(AskYesNo("Exit program"), c.yes) << c.keys;
        EXPECT_EQ(ExitRequested, c.exit_requested) << c.keys;
        EXPECT_EQ(snaps_.size(), c.waits) << c.keys;
        EXPECT_FALSE(machine::KeyPressed()) << c.keys;
    }
    // "Exit program Yes/No ?  " with Y and N marked, centred on row 11.
    const std::string shown = "Exit program Yes/No ?  ";
    const int x1 = (78 - static_cast<int>(shown.size())) / 2;
    EXPECT_EQ(snaps_[0].Text(x1 + 2, 11, static_cast<int>(shown.size())), shown);
    EXPECT_EQ(snaps_[0].AttrAt(x1 + 2 + 13, 11), FrameAttr);  // Y
    EXPECT_EQ(snaps_[0].AttrAt(x1 + 2 + 14, 11), FormTextAttr);
    EXPECT_EQ(snaps_[0].AttrAt(x1 + 2 + 17, 11), FrameAttr);  // N
}

TEST_F(Messages, AskQuestionReturnsTheCapitalAnswer) {
    machine::StuffKeys("xb");
    EXPECT_EQ(AskQuestion("@Abort, @Retry or @Bypass", "ARB", 'R'), 'B');
    EXPECT_EQ(MessageKey, 'B');
    machine::StuffKeys("<Enter>");
    EXPECT_EQ(AskQuestion("@Abort, @Retry or @Bypass", "ARB", 'R'), 'R');
}

TEST_F(Messages, CheckIOErrorNamesTheError) {
    struct Case {
        machine::DosError error;
        const char* text;
    };
    const Case cases[] = {
        {machine::DosError::FileNotFound, "File not found"},
        {machine::DosError::PathNotFound, "Path not found"},
        {machine::DosError::DiskFull, "Disk full - Press <ESC>"},
        {machine::DosError::WriteProtected, "Disk is write-protected"},
        {machine::DosError::DeviceNotReady, "Device not ready"},
        {machine::DosError::AccessDenied, "I/O Error #5"},
    };
    for (const Case& c : cases) {
        RecordWaits();
        machine::SetIOResult(c.error);
        machine::StuffKeys("<Esc>");
        CheckIOError();
        EXPECT_EQ(LastIOError, machine::ToInt(c.error));
        ASSERT_EQ(snaps_.size(), 1u) << c.text;
        EXPECT_EQ(BoxText(snaps_[0], c.text), c.text);
        EXPECT_EQ(MessageKey, 27);
        EXPECT_EQ(machine::PeekIOResult(), machine::DosError::None);
    }
    RecordWaits();
    CheckIOError();
    EXPECT_EQ(LastIOError, 0);
    EXPECT_TRUE(snaps_.empty());
}

TEST_F(Messages, RangeErrorsRoundTheBounds) {
    struct Case {
        double min, max;
        const char* text;
    };
    const Case cases[] = {
        {1, 15, "Illegal value - Valid range 1 to 15"},   {1.5, 15, "Illegal value - Valid range 2 to 15"},
        {5, 200, "Illegal value - Valid range 5 to 200"}, {-1.6E308, 10, "Illegal value - maximum value: 10"},
        {3, 1.6E308, "Illegal value - minimum value: 3"},
    };
    for (const Case& c : cases) {
        RecordWaits();
        machine::StuffKeys("x");
        ShowRangeError(c.min, c.max);
        ASSERT_EQ(snaps_.size(), 1u);
        EXPECT_EQ(BoxText(snaps_[0], c.text), c.text);
    }
}

TEST_F(Messages, StatusTextIsRightAlignedAndEscStopsTheRun) {
    ShowStatus("123", FormTextAttr);
    EXPECT_EQ(ScreenText(73, 1, 8), "     123");
    EXPECT_EQ(AttrAt(73, 1), FormTextAttr);
    ShowStatus("123456789", FormTextAttr);
    EXPECT_EQ(ScreenText(73, 1, 8), "12345678");
    machine::StuffKeys("<Esc>");
    ShowStatus("9", FormTextAttr);
    EXPECT_TRUE(UserAbort);
    machine::StuffKeys("<F3>");
    ShowStatus("10", FormTextAttr);
    EXPECT_FALSE(UserAbort);
    EXPECT_FALSE(machine::KeyPressed());  // the scan code went with it
}

// The case count after every block shows what the status text of its number shows.
TEST_F(Messages, CaseCountShowsAsTheStatusTextOfItsNumber) {
    const std::int32_t counts[] = {0, 7, 8, 99, 100, 1234, 99999, 1000000, 99999999, 100000000, 2147483647, -8};
    for (std::int32_t count : counts) {
        SCOPED_TRACE(count);
        CasesRead = count;
        ShowCaseProgress();
        machine::RunFrameHook();  // as the next frame shows it
        const std::string shown = ScreenText(73, 1, 8);
        ShowStatus(IntText(count, 4), EditAttr);
        EXPECT_EQ(shown, ScreenText(73, 1, 8));
        EXPECT_EQ(AttrAt(73, 1), EditAttr);
    }
    CasesRead = 0;
}

TEST_F(Messages, MarkedTextDrawsTheMarkedLettersInTheFrameColour) {
    DrawMarkedText("@Yes/@No", 5, 7);
    EXPECT_EQ(ScreenText(5, 7, 7), "Yes/No ");
    const std::uint8_t expected[] = {FrameAttr, FormTextAttr, FormTextAttr, FormTextAttr, FrameAttr, FormTextAttr};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(AttrAt(5 + i, 7), expected[i]) << i;
}

}  // namespace
}  // namespace keldar::testing

namespace keldar::testing {
namespace {

using MessageClicks = FormsTest;

TEST_F(MessageClicks, QuestionAnswersByTheWordClicked) {
    // "Exit program Yes/No ?  ": 23 columns from x1 + 2 with x1 = 27; Y at 42, N at 46.
    struct Case {
        int column, row;
        const char* then;
        char answer;
    };
    const Case cases[] = {
        {42, 11, "", 'Y'},
        {44, 11, "", 'Y'},
        {45, 11, "", 'Y'},  // the "/" counts for Yes
        {46, 11, "", 'N'},
        {47, 11, "", 'N'},
        // Ignored clicks: the wait then runs out of keys, which answers Esc.
        {48, 11, "", 27},    // after the last answer column
        {41, 11, "", 27},    // before the first marked letter
        {42, 10, "", 27},    // the frame
        {42, 11, "n", 'N'},  // a key pressed with the click wins
        {1, 1, "", 27},      // outside: Esc
    };
    for (const Case& c : cases) {
        Script({ClickAndKeys(c.column, c.row, c.then)});
        char answer = AskQuestion("Exit program @Yes/@No", "YN", ' ');
        EXPECT_EQ(answer, c.answer) << c.column << "," << c.row;
    }
}

TEST_F(MessageClicks, AnyClickClosesAMessageBox) {
    Script({Click(3, 3)});
    MessageBox("Program file not found");
    EXPECT_EQ(MessageKey, 1);
}

}  // namespace
}  // namespace keldar::testing
