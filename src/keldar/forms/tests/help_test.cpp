#include "forms/help_viewer.h"

#include "machine/heap.h"
#include "machine/video.h"
#include "screen/screen.h"
#include "screen/windows.h"
#include "test_support.h"

namespace keldar::testing {
namespace {

using Help = FormsTest;

std::string Bytes(std::initializer_list<int> codes) {
    std::string s;
    for (int c : codes) s += static_cast<char>(c);
    return s;
}

TEST_F(Help, UnpackingCases) {
    const std::string half_blocks(10, static_cast<char>(220));
    struct Case {
        std::string stored;
        std::string text;
    };
    const Case cases[] = {
        {Bytes({123, 123, 123}), "      "},  // pair blank, blank
        {Bytes({255}), "nv"},
        {Bytes({3, 42}), half_blocks},  // a run of 42 - 32
        {Bytes({0, 5}), Bytes({5})},    // the escape passes any byte
        {"abc", "abc"},
        {Bytes({1, 32}), ""},  // a run of none
        {Bytes({30, 'a', 31}), Bytes({30, 'a', 31})},
        // Bytes a well-formed file does not hold: nothing, or a blank for byte 9.
        {Bytes({1, 20, 'x'}), "x"},  // a count below 32
        {Bytes({'x', 2}), "x"},      // a run without its count
        {Bytes({'x', 0}), "x"},      // an escape at the end
        {Bytes({'a', 9, 'b'}), "a b"},
    };
    for (const Case& c : cases) EXPECT_EQ(UnpackHelpLine(c.stored), c.text);
    // However long the runs, a line holds at most 255 characters.
    EXPECT_EQ(UnpackHelpLine(Bytes({8, 255, 8, 255, 8, 255})).size(), 255u);
}

TEST_F(Help, PackingRoundTripsAndUsesRunsAndPairs) {
    std::mt19937 random(7);
    const std::string alphabet = std::string(" aeiohnstrX0.-") + Bytes({196, 220, 249, 30, 31, 5, 127, 200, 123, 9});
    for (int round = 0; round < 500; ++round) {
        std::string text;
        const std::size_t n = random() % 120;
        for (std::size_t i = 0; i < n; ++i) {
            std::size_t repeat = random() % 6 == 0 ? random() % 40 : 1;
            text.append(repeat, alphabet[random() % alphabet.size()]);
        }
        if (text.size() > 120) text.resize(120);  // short enough to fit even as escapes
        std::string stored;
        ASSERT_TRUE(PackHelpLine(text, stored));
        EXPECT_EQ(UnpackHelpLine(stored), text);
        EXPECT_EQ(stored.find_first_of(Bytes({10, 13, 26})), std::string::npos);
    }
    std::string stored;
    ASSERT_TRUE(PackHelpLine(std::string(60, ' '), stored));
    EXPECT_EQ(stored, Bytes({1, 92}));
    ASSERT_TRUE(PackHelpLine("on the", stored));
    EXPECT_EQ(stored.size(), 3u);  // "on", " t", "he"
    EXPECT_FALSE(PackHelpLine(Bytes({'a', 13}), stored));
    EXPECT_FALSE(PackHelpLine(Bytes({'a', 10}), stored));
}

class HelpViewer : public FormsTest {
protected:
    // A help file of pages whose line i reads "page p line i".
    void WriteHelp(const std::string& count_line, int pages) {
        std::string file = count_line + "\r\n";
        for (int p = 0; p < pages; ++p)
            for (int i = 1; i <= 16; ++i) {
                std::string stored;
                PackHelpLine("page " + std::to_string(p) + " line " + std::to_string(i), stored);
                file += stored + "\r\n";
            }
        WriteBytes(dir_ / "PROGRAM.HLP", std::vector<std::uint8_t>(file.begin(), file.end()));
    }
    std::string Markers(std::size_t wait) const { return snaps_[wait].Text(58, 22, 14); }
};

TEST_F(HelpViewer, PagesAndMarkers) {
    WriteHelp("3", 3);
    WriteAt(8, 5, FormTextAttr, "under the window");
    RecordWaits();
    machine::StuffKeys("<PgDn><PgDn><PgDn><PgUp><Esc>");
    ShowHelp(0);
    ASSERT_EQ(snaps_.size(), 5u);
    const std::string line(2, static_cast<char>(205));
    EXPECT_EQ(snaps_[0].Text(10, 6, 14), "page 0 line 1 ");
    EXPECT_EQ(snaps_[0].Text(10, 21, 15), "page 0 line 16 ");
    EXPECT_EQ(Markers(0),
              line + std::string(5, static_cast<char>(205)) + " PgDn " + std::string(1, static_cast<char>(205)));
    EXPECT_EQ(snaps_[1].Text(10, 6, 13), "page 1 line 1");
    EXPECT_EQ(Markers(1), line + " PgUp/PgDn " + std::string(1, static_cast<char>(205)));
    EXPECT_EQ(snaps_[2].Text(10, 6, 13), "page 2 line 1");
    EXPECT_EQ(Markers(2),
              line + std::string(5, static_cast<char>(205)) + " PgUp " + std::string(1, static_cast<char>(205)));
    EXPECT_EQ(snaps_[3].Text(10, 6, 13), "page 2 line 1");  // PgDn on the last page: the same page
    EXPECT_EQ(snaps_[4].Text(10, 6, 13), "page 1 line 1");
    EXPECT_EQ(snaps_[0].AttrAt(10, 6), Attr(15, HelpBackground));
    // Closed: the screen under the window is back, the buffer freed.
    EXPECT_EQ(ScreenText(8, 5, 16), "under the window");
    EXPECT_EQ(OpenWindowCount(), 0);
}

TEST_F(HelpViewer, SinglePageShowsNoMarkerAndAShortFileShowsBlankLines) {
    WriteHelp(" 1", 1);
    RecordWaits();
    machine::StuffKeys("<Esc>");
    ShowHelp(0);
    EXPECT_EQ(Markers(0), std::string(14, static_cast<char>(205)));
    // Five pages announced, one present: page 3 is blank, with both markers.
    WriteHelp("5", 1);
    RecordWaits();
    machine::StuffKeys("<Esc>");
    ShowHelp(3);
    ASSERT_EQ(snaps_.size(), 1u);
    for (int y = 6; y <= 21; ++y) EXPECT_EQ(snaps_[0].Text(10, y, 62), std::string(62, ' ')) << y;
    EXPECT_EQ(Markers(0),
              std::string(2, static_cast<char>(205)) + " PgUp/PgDn " + std::string(1, static_cast<char>(205)));
    // A first line that is no number: no pages, and no marker.
    WriteHelp("pages", 1);
    RecordWaits();
    machine::StuffKeys("<Esc>");
    ShowHelp(0);
    EXPECT_EQ(snaps_[0].Text(10, 6, 13), "page 0 line 1");
    EXPECT_EQ(Markers(0), std::string(14, static_cast<char>(205)));
}

TEST_F(HelpViewer, MissingFileShowsTheErrorAndCloses) {
    RecordWaits();
    machine::StuffKeys("<Esc>");
    const auto free_before = machine::MemAvail();
    ShowHelp(1);
    ASSERT_EQ(snaps_.size(), 1u);  // only the message waited
    EXPECT_NE(snaps_[0].Row(11).find("File not found"), std::string::npos);
    EXPECT_EQ(LastIOError, 2);
    EXPECT_EQ(OpenWindowCount(), 0);
    EXPECT_EQ(machine::MemAvail(), free_before);
}

TEST_F(HelpViewer, BadBytesShowWithoutHarm) {
    // Control bytes, short runs and stray escapes in every line.
    std::string file = "2\r\n";
    for (int i = 0; i < 40; ++i) file += Bytes({1, 5, 9, 0, 8, 200, 2, 31, 30, 0}) + "\r\n";
    file += std::string(300, 'x');  // longer than a line may be, and no line end
    WriteBytes(dir_ / "PROGRAM.HLP", std::vector<std::uint8_t>(file.begin(), file.end()));
    machine::StuffKeys("<PgDn><PgDn><Esc>");
    ShowHelp(0);
    EXPECT_EQ(OpenWindowCount(), 0);
}

TEST_F(HelpViewer, HighlightColourAndMonochrome) {
    DrawHelpLine(Bytes({'a', 30, 'b', 31, 'c'}), 10, 6);
    EXPECT_EQ(ScreenText(10, 6, 4), "abc ");
    EXPECT_EQ(AttrAt(10, 6), Attr(15, HelpBackground));
    EXPECT_EQ(AttrAt(11, 6), Attr(14, HelpBackground));
    EXPECT_EQ(AttrAt(12, 6), Attr(15, HelpBackground));
    EXPECT_EQ(AttrAt(71, 6), HelpTextAttr);
    // A line longer than the window stops at its edge.
    DrawHelpLine(std::string(200, 'x'), 10, 7);
    EXPECT_EQ(ScreenText(72, 7, 1), " ");

    machine::Regs r;
    r.ax = 0x0007;
    machine::Int10h(r);
    ChoosePalette(true);
    DrawHelpLine(Bytes({'a', 30, 'b'}), 10, 6);
    EXPECT_EQ(AttrAt(10, 6), AttrAt(11, 6));
    r.ax = 0x0003;
    machine::Int10h(r);
}

TEST_F(HelpViewer, ClicksOnTheBottomLine) {
    WriteHelp("3", 3);
    // Row 22: PgDn at 66..69, PgUp at 61..64, F1 at 11..20 closes; outside closes too.
    Script({Click(67, 22), Click(62, 22), Click(67, 22), Click(67, 22), Click(67, 22), Click(15, 22)});
    ShowHelp(0);
    ASSERT_EQ(snaps_.size(), 6u);
    const char* expected[] = {"page 0", "page 1", "page 0", "page 1", "page 2", "page 1"};
    // On the last page the PgDn place stands for PgUp.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(snaps_[static_cast<std::size_t>(i)].Text(10, 6, 6), expected[i]) << i;
    EXPECT_EQ(OpenWindowCount(), 0);
    Script({Click(1, 1)});
    ShowHelp(0);
    EXPECT_EQ(snaps_.size(), 1u);
}

TEST_F(HelpViewer, TheInstalledHelpFileHasAPageForEverySetting) {
    std::filesystem::copy_file(std::filesystem::path(KELDAR_BIN_DIR) / "KELDAR.HLP", dir_ / "PROGRAM.HLP");
    auto bytes = FileBytes(dir_ / "PROGRAM.HLP");
    ASSERT_GT(bytes.size(), 100u);
    for (int n = 1; n <= 42; ++n) {
        const FormField& f = FormFields[static_cast<std::size_t>(n)];
        if (f.Kind() == FieldKind::Caption) continue;
        RecordWaits();
        machine::StuffKeys("<Esc>");
        ShowHelp(f.HelpPage());
        ASSERT_EQ(snaps_.size(), 1u) << n;
        EXPECT_NE(snaps_[0].Text(10, 6, 62), std::string(62, ' ')) << "field " << n << " page " << f.HelpPage();
        std::string page;
        for (int y = 6; y <= 21; ++y) page += UpperCase(snaps_[0].Text(10, y, 62));
        if (!f.Label().empty() && n != 42) {
            EXPECT_NE(page.find(UpperCase(f.Label())), std::string::npos) << "field " << n << " page " << f.HelpPage();
        }
    }
}

TEST_F(HelpViewer, F1InAFieldOpensItsPage) {
    std::filesystem::copy_file(std::filesystem::path(KELDAR_BIN_DIR) / "KELDAR.HLP", dir_ / "PROGRAM.HLP");
    RecordWaits();
    machine::StuffKeys("<Tab><Tab><Tab><Tab><Tab><F1><Esc><F10>");
    EditForm(1, 18, 1);
    int shown = FindWait("{", 6);  // never: braces are markup
    EXPECT_EQ(shown, -1);
    EXPECT_GE(FindWait("CONSTRAIN (low)", 6), 0);
}

}  // namespace
}  // namespace keldar::testing
