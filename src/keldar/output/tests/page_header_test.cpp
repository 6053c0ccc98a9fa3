// The page header and the status line.
#include <string>

#include "common/globals.h"
#include "data/dictionary.h"
#include "dialog/messages.h"
#include "machine/heap.h"
#include "output/page_header.h"
#include "output_test_support.h"

namespace keldar {
namespace {

using testing::OutputTest;

class PageHeaderTest : public OutputTest {};

// Column c (1-based) onwards of a line.
std::string At(const std::string& line, int column, std::size_t count) {
    // Turns a screen column into a string index: column 44 is index 43.
    return line.substr(static_cast<std::size_t>(column - 1), count);
}

TEST_F(PageHeaderTest, LayoutOfTheHeader) {
    const std::string date = FormatDate();
    struct Case {
        std::string tmpl;
        int width;
        std::string expected;  // the whole line
    };
    auto line = [](int width, std::initializer_list<std::pair<int, std::string>> parts) {
        std::string s(static_cast<std::size_t>(width), ' ');
        // Later parts overwrite earlier ones where they overlap; the gaps stay blank.
        for (auto& [col, text] : parts) s.replace(static_cast<std::size_t>(col - 1), text.size(), text);
        return s;
    };
    // The first "<" ends the left part, the next ">" starts the right part, and what lies between
    // is centred. Centred text starts in column (width - length) / 2 - 1: 20 characters in 80 give
    // 60 / 2 - 1 = 29. In "<<x>y>z" the left part is empty, "<x" is centred at 8 / 2 - 1 = 3, and
    // "y>z" ends in column 10. Further marks are plain text.
    const Case cases[] = {
        {"$D<$S>$P", 80, line(80, {{1, date}, {33, "Tabulon 2.0"}, {75, "Page 3"}})},
        {"$P $P", 80, line(80, {{34, "Page 3 $P"}})},  // only the first code is replaced
        {std::string(20, 'm'), 80, line(80, {{29, std::string(20, 'm')}})},
        {"L<", 80, line(80, {{1, "L"}})},
        {">R", 80, line(80, {{80, "R"}})},
        {"<$F>", 80, line(80, {{35, "CARS.SYS"}})},
        {"$S", 336, line(80, {{33, "Tabulon 2.0"}})},            // PageWidth 336: low byte 80
        {std::string(79, 'w'), 80, std::string(79, 'w') + " "},  // too long to centre: from column 1
        {">" + std::string(90, 'r'), 80, std::string(80, 'r')},  // too long on the right: from column 1
        {"<<x>y>z", 10, line(10, {{8, "y>z"}, {3, "<x"}})},
        {"", 10, std::string(10, ' ')},
    };
    // Supplies the number that "$P" shows as "Page 3".
    OutputCounter = 3;
    for (const Case& c : cases) {
        Host.PageWidth = static_cast<std::uint16_t>(c.width);
        EXPECT_EQ(BuildPageHeader(c.tmpl), c.expected) << c.tmpl;
    }
}

TEST_F(PageHeaderTest, DateAndTime) {
    // Month, day and two-digit year are padded with blanks to two places, so 2000 gives " 0". In a
    // time the hour is not padded, while minutes and seconds get a leading zero.
    EXPECT_EQ(FormatDate({1993, 5, 3, 1}), " 5/ 3/93");
    EXPECT_EQ(FormatDate({2000, 1, 1, 6}), " 1/ 1/ 0");
    EXPECT_EQ(FormatDate({2026, 12, 21, 1}), "12/21/26");
    EXPECT_EQ(FormatTime({9, 5, 3, 0}), "9:05:03");
    EXPECT_EQ(FormatTime({14, 30, 0, 0}), "14:30:00");
    EXPECT_EQ(FormatTime({0, 0, 7, 0}), "0:00:07");
}

TEST_F(PageHeaderTest, StatusLineSwitchesAndFields) {
    struct Case {
        bool pause, print, disk;
        std::string columns44to59;
    };
    // Built with a count, because a NUL in a plain literal would end the string early. Pause and
    // Print leave NULs when off, but Disk leaves blanks.
    const std::string nul6(6, '\0'), nul5(5, '\0'), nul1(1, '\0');
    const Case cases[] = {
        {true, true, true, "Pause Print" + nul1 + "Disk"},
        {false, false, false, nul6 + nul5 + nul1 + "    "},
        {false, false, true, nul6 + nul5 + nul1 + "Disk"},
        {true, false, false, "Pause " + nul5 + nul1 + "    "},
    };
    for (const Case& c : cases) {
        Host.PauseOn = c.pause;
        Host.PrintOn = c.print;
        Host.DiskOn = c.disk;
        DrawStatusLine();
        const std::string row = ScreenRow(25);
        EXPECT_EQ(At(row, 44, 16), c.columns44to59);
        EXPECT_EQ(AttrAt(44, 25), 0x07);
        // Column 56 is where "Disk" begins: 44 plus 6 for Pause, 5 for Print and 1 between them.
        // This field changes its attribute with the switch, whereas column 44 keeps 07 either way.
        EXPECT_EQ(AttrAt(56, 25), c.disk ? 0x07 : FormTextAttr);
    }
    const std::string row = ScreenRow(25);
    EXPECT_EQ(At(row, 1, 42), " F1-Help  F2-Browse  F3-Variables        \xB3");
    EXPECT_EQ(AttrAt(2, 25), FrameAttr);
    EXPECT_EQ(AttrAt(4, 25), FormTextAttr);
    EXPECT_EQ(At(row, 61, 1), "\xB3");
    // The name is set to the right in columns 68 to 79: "CARS.SYS" fills 72 to 79, with blanks
    // before it and one after.
    EXPECT_EQ(At(row, 67, 14), "     CARS.SYS ");
    EXPECT_EQ(At(row, 66, 1), "K");
}

TEST_F(PageHeaderTest, TextImportShowsTheTextFileButTheHeaderTheTemporaryFile) {
    Dictionary.Kind = DataFileKind::TextImportFile;
    Dictionary.FileName = "TABULON.TMP";
    Dictionary.SourceFileName = "A_VERY_LONG_NAME.TXT";
    DrawStatusLine();
    // The name field holds 12 characters, so a longer name keeps its beginning and loses its end.
    EXPECT_EQ(At(ScreenRow(25), 68, 12), "A_VERY_LONG_");
    EXPECT_EQ(BuildPageHeader("$F<"), "TABULON.TMP" + std::string(69, ' '));
}

TEST_F(PageHeaderTest, FreeMemoryInKilobytes) {
    machine::ResetHeap();
    // Take blocks until exactly 300,000 bytes are free.
    std::size_t free_now = machine::MemAvail();
    // The size is unsigned, so with less memory free the subtraction below would wrap to a huge
    // request.
    ASSERT_GT(free_now, 300000u);
    void* block = machine::GetMem(free_now - 300000);
    ASSERT_EQ(machine::MemAvail(), 300000u);
    ShowFreeMemory();
    // 300,000 / 1024 is 292.97 and shows as 293, so the figure is not simply cut off. It takes
    // four places, with the K in column 66.
    EXPECT_EQ(At(ScreenRow(25), 62, 5), " 293K");
    EXPECT_EQ(AttrAt(62, 25), FrameAttr);
    // The block is given back with the same size it was taken with, as the heap calls pass the
    // size explicitly.
    machine::FreeMem(block, free_now - 300000);
}

}  // namespace
}  // namespace keldar
