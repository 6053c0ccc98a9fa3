/*
 * Checks start-up from its small helpers up to whole runs of StartUp against files in the scratch
 * folder. The helper tests cover derived paths, file lookup, splitting the data file name and the
 * palette. The runs that end early go through a death test, because StartUp then exits the
 * process. The runs that complete write a data file and a link file first, then look at the
 * globals StartUp has filled from them.
 */
#include "driver/startup.h"
#include "data/selection.h"

#include "driver/run_cycle.h"
#include "driver/tests/driver_fixture.h"
#include "machine/crt.h"

namespace keldar {
namespace {

using testing::DriverTest;

TEST(DerivedFilePath, CutsAtTheFirstDotAndAtSixtyCharacters) {
    struct Case {
        std::string program;
        const char* ext;
        std::string expected;
    } cases[] = {
        {"Z:\\KELDAR.EXE", "DEF", "Z:\\KELDAR.DEF"},
        {"C:\\TOOLS\\KELDAR.EXE", "HLP", "C:\\TOOLS\\KELDAR.HLP"},
        {"C:\\V1.0\\KELDAR.EXE", "DEF", "C:\\V1.DEF"},
        {"C:\\KELDAR", "DEF", "C:\\KELDAR.DEF"},
        {"C:\\" + std::string(70, 'A') + ".EXE", "DEF", ("C:\\" + std::string(70, 'A')).substr(0, 60)},
    };
    // The first dot counts even inside a folder name, so C:\V1.0\KELDAR.EXE becomes C:\V1.DEF.
    // With 70 letters after the drive, the cut at 60 characters leaves no room for the extension.
    for (const auto& c : cases) EXPECT_EQ(DerivedFilePath(c.program, c.ext), c.expected) << c.program;
}

TEST_F(DriverTest, FileExistsFindsFilesFoldersAndPatterns) {
    WriteFile("GROWTH.CSV", "x,y\n");
    std::filesystem::create_directory(Path("SUB"));
    EXPECT_TRUE(FileExists("GROWTH.CSV"));
    EXPECT_TRUE(FileExists("growth.csv"));
    EXPECT_TRUE(FileExists("SUB"));
    EXPECT_TRUE(FileExists("*.CSV"));
    EXPECT_FALSE(FileExists("*.DBF"));
    EXPECT_FALSE(FileExists("MISSING.TBN"));
    EXPECT_FALSE(FileExists(""));
    // The lookups that found nothing must not leave an I/O error pending for whoever checks next.
    EXPECT_EQ(machine::PeekIOResult(), machine::DosError::None);
}

TEST_F(DriverTest, OpenInputFileSplitsTheNameOrEmptiesIt) {
    std::filesystem::create_directory(Path("DATA"));
    WriteFile("DATA/growth.xyz", "not data");
    DataFileName = "data\\growth.xyz";
    Dictionary.FileName = "OLD";
    // Finding the file is enough here: its content is no data file, yet the name is split after
    // the backslash and put in capitals.
    OpenInputFile();
    EXPECT_EQ(Dictionary.FileDir, "DATA\\");
    EXPECT_EQ(Dictionary.FileName, "GROWTH.XYZ");

    DataFileName = "DATA\\NOSUCH.TBN";
    OpenInputFile();
    EXPECT_EQ(Dictionary.FileName, "");

    Dictionary.FileName = "KEPT";
    DataFileName.clear();
    // An empty name leaves the dictionary's name as it was, unlike the name of a missing file just
    // above, which empties it.
    OpenInputFile();
    EXPECT_EQ(Dictionary.FileName, "KEPT");
}

// The ends of start-up that come before the settings are loaded never touch the defaults file.
TEST_F(DriverTest, EarlyEndsLeaveTheDefaultsFileAlone) {
    // 4452 bytes are 42 records of 106, the size OrderlyExit writes for 42 form fields.
    const std::string defaults(4452, 'D');
    struct Case {
        const char* what;
        bool link;
        std::size_t link_size;
        int exit_code;
    } cases[] = {
        {"stand-alone: no input file", false, 0, 0},
        {"data file missing", true, kLinkFileBytes, 0},
        {"link file shorter than its items", true, 4000, 1},
    };
    for (const auto& c : cases) {
        // Files outlive the child process of the round before, so each round writes the defaults
        // file anew and removes the old link file.
        WriteFile("DRIVER_TEST.DEF", defaults);
        std::filesystem::remove(Path(kLinkFileName));
        if (c.link) {
            LinkContents link;
            link.DataFileName = "NOSUCH.CSV";
            auto bytes = BuildLinkFile(link);
            // Cutting to 4000 bytes makes the parser refuse the file, and the exit code is then 1;
            // a missing data file ends with 0.
            bytes.resize(c.link_size);
            WriteFile(kLinkFileName, bytes);
        }
        // StartUp runs in a child process, so the globals it sets are lost here, but a write to
        // the defaults file would be seen by the comparison below.
        EXPECT_EXIT(StartUp(), ::testing::ExitedWithCode(c.exit_code), "") << c.what;
        EXPECT_EQ(ReadFile("DRIVER_TEST.DEF"), defaults) << c.what;
    }
}

TEST_F(DriverTest, PaletteFollowsTheMonochromeChoice) {
    // In these attribute bytes the high digit is the background and the low one the foreground:
    // 0x70 is black on light grey, 0x07 the reverse.
    ChoosePalette(true);
    EXPECT_EQ(FormTextAttr, 0x70);
    EXPECT_EQ(EditAttr, 0x07);
    EXPECT_EQ(FrameAttr, 0x70);
    EXPECT_EQ(HelpTextAttr, 0x70);
    EXPECT_EQ(LaunchBackground, 0);
    ChoosePalette(false);
    EXPECT_EQ(FormTextAttr, 0x70);
    EXPECT_EQ(EditAttr, 0x0F);
    EXPECT_EQ(FrameAttr, 0x74);
    EXPECT_EQ(HelpTextAttr, 0x3F);
    EXPECT_EQ(LaunchBackground, 1);
}

// A start from the host with a data file that the readers accept.
class StartUpFromHost : public DriverTest {
protected:
    // Writes a data file of three cases, T = 0, 1, 2 and N = 10, 20, 30, then the link file, and
    // runs StartUp in the test's own process. A failed ASSERT returns from this helper alone, so
    // callers must check HasFatalFailure before going on.
    void StartWith(LinkContents link, std::size_t size = kLinkFileBytes) {
        SystemFileWriter writer;
        std::vector<SystemFileVariable> vars(2);
        vars[0].name = "T";
        vars[1].name = "N";
        vars[1].decimals = 1;
        ASSERT_TRUE(writer.Create("GROWTH.TBN", vars)) << writer.Error();
        for (double t : {0.0, 1.0, 2.0}) ASSERT_TRUE(writer.AddCase({{t, ""}, {10 * (t + 1), ""}}));
        ASSERT_TRUE(writer.Finish());
        link.DataFileName = "growth.tbn";
        // Variable numbers count from 1: without a choice by the caller, T is the independent
        // variable and N the dependent one.
        if (link.Dependent.Count == 0) {
            link.Independent.Count = 1;
            link.Independent.Numbers[0] = 1;
            link.Dependent.Count = 1;
            link.Dependent.Numbers[0] = 2;
        }
        auto bytes = BuildLinkFile(link);
        // Another size gets the items-first layout. It must be at least kLinkFileBytes, since the
        // two blocks copied fill that many bytes.
        if (size != kLinkFileBytes) {
            std::vector<std::uint8_t> other(size, 0);
            std::copy(bytes.begin() + HostConfig::kBytes, bytes.end(), other.begin());
            std::copy(bytes.begin(), bytes.begin() + HostConfig::kBytes, other.begin() + kLinkItemsBytes);
            bytes = other;
        }
        WriteFile(kLinkFileName, bytes);
        StartUp();
    }
};

TEST_F(StartUpFromHost, ReadsTheLinkFileAndCompletes) {
    LinkContents link;
    link.Host.PageWidth = 100;
    link.ScreenRows = 43;
    link.OutputCounter = 12;
    link.HostDirectory = "C:\\HOST";
    link.Host.CursorX = 5;
    link.Host.CursorY = 3;
    StartWith(link);
    if (HasFatalFailure()) return;
    EXPECT_FALSE(StandAlone);
    EXPECT_EQ(Host.PageWidth, 100);
    EXPECT_EQ(ScreenRows, 43);
    auto w = machine::CurrentTextWindow();
    // Of the 43 rows, the first and the last stay outside the text window, which leaves rows 2 to
    // 42.
    EXPECT_EQ(w.top, 2);
    EXPECT_EQ(w.bottom, 42);
    EXPECT_EQ(OutputCounter, 12);
    // StartUp adds the closing backslash that the link file's directory lacks.
    EXPECT_EQ(HostDirectory, "C:\\HOST\\");
    EXPECT_EQ(Dictionary.FileName, "GROWTH.TBN");
    EXPECT_TRUE(Dictionary.IsOpen);
    EXPECT_EQ(DefaultsFilePath, "Z:\\DRIVER_TEST.DEF");
    EXPECT_EQ(HelpFilePath, "Z:\\DRIVER_TEST.HLP");
    EXPECT_FALSE(DefaultsFileFound);
    EXPECT_TRUE(StartUpComplete);
    // The form ends the program on Esc through the orderly exit.
    EXPECT_EQ(FormExitWork, &OrderlyExit);
    EXPECT_EQ(machine::WhereX(), 5);
    EXPECT_EQ(machine::WhereY(), 3);
}

TEST_F(StartUpFromHost, OtherSizeReadsTheSettingsAfterTheItems) {
    LinkContents link;
    link.Host.PageWidth = 132;
    link.HostDirectory = std::string(60, 'H');  // full: no backslash fits
    link.Host.SelectionText = "N>15";
    link.Host.WeightVariable = 1;
    // One byte more than the standard size is enough to switch the parser to the items-first
    // layout.
    StartWith(link, kLinkFileBytes + 1);
    if (HasFatalFailure()) return;
    EXPECT_EQ(Host.PageWidth, 132);
    EXPECT_EQ(HostDirectory, std::string(60, 'H'));
    EXPECT_TRUE(SelectionActive);
    EXPECT_EQ(WeightVariable, 1);
    // Both are globals; they go back to the values a start without selection or weight gives.
    SelectionActive = false;
    WeightVariable = 0;
}

// The host's selection text turns the selection on, and its weight variable (a word of the host
// settings at offset 642, zero in a file that carries none) is taken; without them neither is.
TEST_F(StartUpFromHost, TheHostsSelectionAndWeightAreInForce) {
    LinkContents link;
    StartWith(link);
    if (HasFatalFailure()) return;
    EXPECT_FALSE(SelectionActive);
    EXPECT_EQ(WeightVariable, 0);

    link.Host.SelectionText = "T>0";
    link.Host.WeightVariable = 2;
    const auto bytes = BuildLinkFile(link);
    // The host settings come first in the built file, so offset 642 within them is also the offset
    // in the file.
    EXPECT_EQ(bytes[642] | (bytes[643] << 8), 2);
    // The second start rewrites both files and runs over the state of the first, where the
    // selection was off and the weight 0.
    StartWith(link);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(SelectionActive);
    EXPECT_EQ(WeightVariable, 2);
    SelectionActive = false;
    WeightVariable = 0;
}

}  // namespace
}  // namespace keldar
