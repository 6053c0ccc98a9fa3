// The launch front-end: its texts, and a run as the run driver makes it, seen in video memory,
// the cursor, the current folder and from the child's side.
#include "launch/launch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/globals.h"
#include "launch/swap_engine.h"
#include "launch_fixture.h"
#include "machine/crt.h"
#include "machine/dos.h"
#include "machine/system.h"
#include "machine/video.h"
#include "screen/screen.h"

namespace keldar {
namespace {

namespace fs = std::filesystem;
using testing::ReadReport;

// Both functions stop at the first blank, so a folder name with a blank in it is cut: "C:\MY
// PROGS\CURVAX.EXE" has the leading word "C:\MY ", whose last separator is at "C:\". A path behind
// the blank, as in "CURVAX.EXE X:\Y\", does not count at all.
TEST(LaunchTextTest, LeadingWordAndDirectoryPart) {
    struct Case {
        const char* text;
        const char* leading_word;
        const char* directory;
    } cases[] = {
        {"\\CURVAX\\CURVAX.EXE", "\\CURVAX\\CURVAX.EXE", "\\CURVAX\\"},
        {"C:\\MY PROGS\\CURVAX.EXE", "C:\\MY ", "C:\\"},
        {"C:CURVAX.EXE", "C:CURVAX.EXE", "C:"},
        {"CURVAX.EXE", "CURVAX.EXE", ""},
        {"CURVAX.EXE X:\\Y\\", "CURVAX.EXE ", ""},
        {"/opt/curvax/bin/curvax", "/opt/curvax/bin/curvax", "/opt/curvax/bin/"},
        {"", "", ""},
        {" LEADING", " ", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LeadingWord(c.text), c.leading_word) << c.text;
        EXPECT_EQ(DirectoryPart(c.text), c.directory) << c.text;
    }
    // The folder part is cut to 67 characters.
    std::string deep = "C:";
    while (deep.size() < 90) deep += "\\FOLDER";
    // The loop stops at 2 + 13 * 7 = 93 characters, so the folder part with its closing "\" would
    // be 94 long and the limit of 67 takes effect.
    deep += "\\CURVAX.EXE";
    EXPECT_EQ(DirectoryPart(deep), deep.substr(0, 67));
}

// LeadingWord keeps its blank, which is why "C:\MY  file not found" has two. A path without a
// folder leaves the message for 3 starting with a blank. The number is padded to two places but
// not cut: 5 gives "  5" after the "#", 255 stays whole.
TEST(LaunchTextTest, StatusMessages) {
    const std::string path = "\\CURVAX\\NOPE\\CURVAX.EXE";
    struct Case {
        std::uint8_t status;
        std::string path;
        std::string message;
    } cases[] = {
        {0, path, ""},
        {1, path, "Swap error"},
        {2, path, "\\CURVAX\\NOPE\\CURVAX.EXE file not found"},
        {2, "C:\\MY PROG\\CURVAX.EXE", "C:\\MY  file not found"},
        {3, path, "\\CURVAX\\NOPE\\ path not found"},
        {3, "NOWHERE", " path not found"},
        {8, path, "Not enough memory"},
        {5, path, "Dos error #  5"},
        {11, path, "Dos error # 11"},
        {255, path, "Dos error # 255"},
    };
    for (const Case& c : cases) EXPECT_EQ(LaunchStatusMessage(c.status, c.path), c.message) << int(c.status);
}

class LaunchRegressionTest : public testing::LaunchFixture {
protected:
    // The palette and the row count must be set before a launch, which takes its colours and the
    // row to blank from them.
    void SetUp() override {
        LaunchFixture::SetUp();
        machine::ClearVideo(0x07);
        ScreenRows = 25;
        ChoosePalette(false);
        machine::SetTextWindow(1, 2, 80, ScreenRows - 1);
        Host.CursorX = 0x0105;  // only the low bytes count
        Host.CursorY = 0x0207;
    }
    // Host and the text window are global, so they are put back for the tests that follow.
    void TearDown() override {
        Host = HostConfig{};
        machine::SetTextWindow(1, 1, 80, 25);
        LaunchFixture::TearDown();
    }
    // Rows count from 1 and take 160 bytes, a character and its attribute for each of 80 columns:
    // row 25 starts at 24 * 160 = 3840, with its characters at the even offsets.
    std::string Row(int row) const {
        const std::uint8_t* v = machine::VideoMemory() + (row - 1) * 160;
        std::string s;
        for (int i = 0; i < 80; ++i) s += static_cast<char>(v[2 * i]);
        return s;
    }
    // The attributes are the odd bytes of the same cells.
    bool RowAttrIs(int row, std::uint8_t attr) const {
        const std::uint8_t* v = machine::VideoMemory() + (row - 1) * 160;
        for (int i = 0; i < 80; ++i)
            if (v[2 * i + 1] != attr) return false;
        return true;
    }
    // 0x0105 & 0xFF is 5 and 0x0207 & 0xFF is 7. LaunchRegression goes there at its end, whether
    // the program ran or not.
    void ExpectCursorBack() const {
        EXPECT_EQ(machine::WhereX(), 5);
        EXPECT_EQ(machine::WhereY(), 7);
    }
};

TEST_F(LaunchRegressionTest, RunsTheProgramOnTheCommandFileUnderTheWaitNotice) {
    // Filled beforehand, so that blanks found in the row afterwards must come from the launch.
    WriteAt(1, 25, 0x70, std::string(80, '#'));
    FillArena(100000);
    const auto sounds = machine::SoundCount();
    LaunchRegression(LAUNCH_CHILD, "KELDAR.VRX");
    auto r = ReadReport(report_);
    ASSERT_TRUE(r.exists);
    EXPECT_EQ(r.args, std::vector<std::string>{"KELDAR.VRX"});
    EXPECT_GT(r.swap_bytes, 0) << "the child ran while the image was on disk";
    // Index 72 is column 73. The notice " WAIT " has six characters and ends at column 80, so two
    // more blanks stand before it in these eight.
    EXPECT_EQ(Row(1).substr(72), "   WAIT ");
    const std::uint8_t* status = machine::VideoMemory() + 72 * 2;
    for (int i = 0; i < 8; ++i) EXPECT_EQ(status[2 * i + 1], EditAttr | 0x80) << "blinking, column " << 73 + i;
    EXPECT_EQ(Row(25), std::string(80, ' '));
    EXPECT_TRUE(RowAttrIs(25, Attr(15, LaunchBackground)));
    EXPECT_EQ(machine::SoundCount(), sounds) << "no message box";
    EXPECT_TRUE(ArenaUnchanged());
    EXPECT_FALSE(SwapFileExists());
    EXPECT_FALSE(SwapFileOpen);
    ExpectCursorBack();
}

TEST_F(LaunchRegressionTest, AChildThatCrashesLeavesScreenAndDataAsTheyWere) {
    WriteAt(1, 5, 0x1E, "OUTPUT SO FAR");
    // Only 24 rows are kept, because the launch blanks row 25 itself.
    std::vector<std::uint8_t> screen(machine::VideoMemory(), machine::VideoMemory() + 24 * 160);
    FillArena(80000);
    // With the sound on a message box would raise the count, so an unchanged count shows that none
    // appeared.
    Host.SoundOn = 1;
    const auto sounds = machine::SoundCount();
    setenv("LAUNCH_CHILD_DO", "crash", 1);
    LaunchRegression(LAUNCH_CHILD, "KELDAR.VRX");
    EXPECT_TRUE(ReadReport(report_).exists);
    EXPECT_EQ(machine::SoundCount(), sounds) << "the child ran: nothing to report";
    // Rows 2 to 24 as they were; row 1 carries the WAIT notice.
    EXPECT_TRUE(std::equal(screen.begin() + 160, screen.end(), machine::VideoMemory() + 160));
    EXPECT_TRUE(ArenaUnchanged());
    EXPECT_FALSE(SwapFileExists());
    ExpectCursorBack();
}

TEST_F(LaunchRegressionTest, AnEmptyHeapIsNoReasonNotToRun) {
    // With nothing in use the top would equal the base, a region InitSwap refuses;
    // LaunchRegression therefore swaps at least 16 bytes.
    ASSERT_EQ(machine::HeapTop(), 0u);
    LaunchRegression(LAUNCH_CHILD, "KELDAR.VRX");
    EXPECT_TRUE(ReadReport(report_).exists);
    EXPECT_FALSE(SwapFileExists());
}

TEST_F(LaunchRegressionTest, AfterAFailedRunTheUserIsToldTheSwapFileIsGoneAndTheCursorBack) {
    // The folder stands in for a program in the "SUB" case.
    fs::create_directories(dir_ / "sub");
    struct Case {
        std::string path;
        std::int64_t free_bytes;  // on the current drive; -1: as it is
        bool waited;              // the WAIT notice was shown: the swap file was made
    } cases[] = {
        {"NOPROG.EXE", -1, true}, {"NODIR\\PROG.EXE", -1, true}, {"MY PROG.EXE", -1, true},
        {"SUB", -1, true},        {LAUNCH_CHILD, 0, false},  // no room for the swap file: the child does not run
    };
    Host.SoundOn = 1;  // every message box sounds its tone
    for (const Case& c : cases) {
        machine::ResetHeap();
        // Wipes the notice of the case before, which would otherwise be found in the last case,
        // where none is shown.
        machine::ClearVideo(0x07);
        FillArena(50000);
        // With 0 bytes free InitSwap refuses, so the launch reports the missing swap space before
        // it draws the notice.
        machine::SetDiskFreeOverride('C', c.free_bytes);
        // Moves the cursor away, so that the place left by the previous case cannot satisfy
        // ExpectCursorBack.
        machine::GotoXY(1, 1);
        const auto sounds = machine::SoundCount();
        LaunchRegression(c.path, "KELDAR.VRX");
        EXPECT_EQ(machine::SoundCount(), sounds + 1) << c.path << ": one message box";
        EXPECT_EQ(Row(1).substr(72) == "   WAIT ", c.waited) << c.path;
        EXPECT_TRUE(ArenaUnchanged()) << c.path;
        EXPECT_FALSE(SwapFileExists()) << c.path;
        EXPECT_FALSE(ReadReport(report_).exists) << c.path;
        ExpectCursorBack();
    }
}

}  // namespace
}  // namespace keldar
