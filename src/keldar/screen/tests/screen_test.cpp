// The screen library read back from video memory: primitives, the window stack and the mouse wait.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "machine/heap.h"
#include "machine/keyboard.h"
#include "machine/mouse.h"
#include "machine/session.h"
#include "machine/system.h"
#include "machine/video.h"
#include "screen/mouse.h"
#include "screen/screen.h"
#include "screen/windows.h"
#include "tests/keldar_test.h"

namespace keldar {
namespace {

// Drives the screen module against the emulated adapter and checks the outcome by reading
// characters and attributes straight from video memory, along with cursor lines, heap free space
// and mouse call counts. The fixture first brings the adapter, screen, window stack and mouse to a
// known state, because all of these are shared by the whole program. Tests that change the adapter
// call InitScreen again when they need the segment and snow check to follow it. Window tests
// compare the whole segment before opening with the segment after closing.
std::uint8_t Char(int x, int y) { return machine::VideoMemory()[(y - 1) * 160 + (x - 1) * 2]; }
// The attribute is the odd byte of a cell: column 4 of row 4 is at 3 * 160 + 3 * 2 + 1 = 487.
// Nothing checks the range, so the position must lie inside the segment.
std::uint8_t CellAttr(int x, int y) { return machine::VideoMemory()[(y - 1) * 160 + (x - 1) * 2 + 1]; }

// Copies the whole segment, not just the 80 columns by 25 rows in view, so a stray write below the
// screen also makes two snapshots differ.
std::vector<std::uint8_t> Snapshot() {
    const std::uint8_t* m = machine::VideoMemory();
    return {m, m + machine::kVideoBytes};
}

// Every cell different, so that a restore to the wrong place shows.
void FillPattern() {
    std::uint8_t* m = machine::VideoMemory();
    for (std::size_t i = 0; i < machine::kVideoBytes; i += 2) {
        m[i] = static_cast<std::uint8_t>('A' + (i / 2) % 26);
        // Characters repeat every 26 cells and attributes every 111, so a pair recurs only after
        // 2886 cells. The attributes run from 0x10 to 0x7E and so can't be mistaken for the
        // shadow's 0x08.
        m[i + 1] = static_cast<std::uint8_t>(0x10 + (i / 2) % 0x6F);
    }
}

class ScreenTest : public testing::KeldarTest {
protected:
    void SetUp() override {
        KeldarTest::SetUp();
        // The adapter must be chosen before InitScreen, which derives VideoSegment and SnowCheck
        // from what the BIOS calls report.
        machine::SetAdapterKind(machine::AdapterKind::Vga);
        machine::ClearVideo();
        machine::FlushKeyboard();
        InitScreen();
        InitWindows();
        InitMouse();
        machine::SetMouseInstalled(false);
        PlaceCursor(1, 1);
    }
    // Tests switch to CGA or monochrome, and both the adapter and the variables derived from it
    // outlive the test, so both are put back here.
    void TearDown() override {
        machine::SetAdapterKind(machine::AdapterKind::Vga);
        InitScreen();
    }
};

TEST_F(ScreenTest, WriteAtRunsOnIntoTheNextRowAndStopsAtTheSegmentEnd) {
    // Columns 75 to 80 take "012345"; the remaining four characters go to columns 1 to 4 of row 4,
    // since the cell offset simply keeps growing by two.
    WriteAt(75, 3, 0x1E, "0123456789");
    EXPECT_EQ(Char(75, 3), '0');
    EXPECT_EQ(Char(80, 3), '5');
    EXPECT_EQ(Char(1, 4), '6');
    EXPECT_EQ(Char(4, 4), '9');
    EXPECT_EQ(CellAttr(4, 4), 0x1E);
    EXPECT_EQ(Char(5, 4), ' ');
    WriteAt(1, 1, 0x70, "");
    EXPECT_EQ(CellAttr(1, 1), 0x07);
    // Past the last cell of the segment and before the first nothing is written.
    const int last_row = static_cast<int>(machine::kVideoBytes / 160);
    WriteAt(79, last_row, 0x07, "abcdef");
    // Column -2 starts at offset -6, so 'w', 'x' and 'y' fall at -6, -4 and -2 and are skipped,
    // while 'z' lands at offset 0. The position still advances over skipped cells.
    WriteAt(-2, 1, 0x4F, "wxyz");
    EXPECT_EQ(Char(1, 1), 'z');
    EXPECT_EQ(Char(80, last_row), 'b');
}

TEST_F(ScreenTest, PaintAndClearKeepTheirBounds) {
    WriteAt(1, 2, 0x07, "abc");
    // Foreground 14 on background 1 gives 1 * 16 + 14 = 0x1E; only the attribute bytes change, so
    // the letters stay.
    PaintAttr(1, 2, 2, 3, 14, 1);
    EXPECT_EQ(Char(1, 2), 'a');
    EXPECT_EQ(CellAttr(2, 2), 0x1E);
    EXPECT_EQ(CellAttr(3, 2), 0x07);
    EXPECT_EQ(CellAttr(2, 3), 0x1E);
    PaintAttr(5, 2, 4, 2, 14, 1);   // narrower than a cell: nothing
    PaintAttr(1, 5, 80, 4, 14, 1);  // y2 above y1: nothing
    EXPECT_EQ(CellAttr(4, 2), 0x07);
    EXPECT_EQ(CellAttr(1, 4), 0x07);
    PaintCells(1, 6, 0x70, 0);
    EXPECT_EQ(CellAttr(1, 6), 0x07);
    WriteAt(1, 8, 0x07, "x");
    // Unclipped, the 13 blanks would fill columns 78 to 80 and run on over columns 1 to 10 of row
    // 8, wiping out the 'x' placed there.
    ClearRect(78, 7, 90, 7, 0, 3);  // limited to column 80
    EXPECT_EQ(CellAttr(80, 7), 0x30);
    EXPECT_EQ(Char(1, 8), 'x');
    EXPECT_EQ(CellAttr(1, 8), 0x07);
}

TEST_F(ScreenTest, FramesAndBoxes) {
    EXPECT_EQ(RuleText(81, '-'), "-");
    EXPECT_EQ(RuleText(0, '-'), "");
    EXPECT_EQ(RuleText(80, '-').size(), 80u);
    // The horizontal rule is 14 - 10 - 1 = 3 characters long, between corners that are written
    // separately.
    DrawBox(10, 5, 14, 8, 15, 1, 2);
    EXPECT_EQ(Char(10, 5), 201);
    EXPECT_EQ(Char(11, 5), 205);
    EXPECT_EQ(Char(14, 5), 187);
    EXPECT_EQ(Char(10, 6), 186);
    EXPECT_EQ(Char(14, 7), 186);
    EXPECT_EQ(Char(10, 8), 200);
    EXPECT_EQ(Char(14, 8), 188);
    EXPECT_EQ(CellAttr(12, 6), 0x1F);
    // Two columns wide: corners only, nothing inside.
    WriteAt(22, 11, 0x07, "...");
    // The rule length is 21 - 20 - 1 = 0, and the interior would run from column 21 to column 20,
    // which ClearRect rejects. The dots next to the box show that nothing spills to the right.
    DrawBox(20, 10, 21, 12, 7, 0, 1);
    EXPECT_EQ(Char(20, 10), 218);
    EXPECT_EQ(Char(21, 10), 191);
    EXPECT_EQ(Char(20, 11), 179);
    EXPECT_EQ(Char(21, 11), 179);
    EXPECT_EQ(Char(20, 12), 192);
    EXPECT_EQ(Char(21, 12), 217);
    EXPECT_EQ(Char(22, 11), '.');
    DrawFrame(30, 1, 35, 3, 7, 0, 5);  // not a frame style: nothing drawn
    EXPECT_EQ(Char(30, 1), ' ');
}

TEST_F(ScreenTest, CursorShapes) {
    struct Row {
        int mode;
        std::uint16_t colour, mono;
    };
    // The last cell line is 7 in colour and 13 on monochrome. Half block starts at bottom / 2 + 1,
    // giving 4 and 7, hence 0x0407 and 0x070D. SetCursorShape asks the BIOS for the mode on each
    // call, so no InitScreen is needed after the switch.
    for (Row r : {Row{0, 0x0607, 0x0C0D}, Row{1, 0x0407, 0x070D}, Row{2, 0x2000, 0x2000}}) {
        machine::SetAdapterKind(machine::AdapterKind::Vga);
        SetCursorShape(r.mode);
        EXPECT_EQ(machine::Cursor().lines, r.colour) << "mode " << r.mode;
        machine::SetAdapterKind(machine::AdapterKind::Monochrome);
        SetCursorShape(r.mode);
        EXPECT_EQ(machine::Cursor().lines, r.mono) << "mode " << r.mode;
    }
    // A monochrome screen whose BIOS reports the colour default gets its own underline back.
    machine::Cursor().lines = 0x0607;
    // The loop above left the monochrome adapter selected, which is what turns the reported 0x0607
    // into 0x0C0D here.
    SaveCursorShape();
    SetCursorShape(2);
    SetCursorShape(3);
    EXPECT_EQ(machine::Cursor().lines, 0x0C0D);
    SetCursorShape(9);
    EXPECT_EQ(machine::Cursor().lines, 0x0C0D);
    machine::SetAdapterKind(machine::AdapterKind::Vga);
    machine::Cursor().lines = 0x0607;
    SaveCursorShape();
    EXPECT_EQ(SavedCursorShape, 0x0607);
}

TEST_F(ScreenTest, AdapterDetection) {
    EXPECT_TRUE(EgaOrBetter());
    EXPECT_EQ(VideoSegment, 0xB800);
    EXPECT_FALSE(SnowCheck);
    machine::SetAdapterKind(machine::AdapterKind::Cga);
    EXPECT_FALSE(EgaOrBetter());
    // EgaOrBetter queries the BIOS afresh, but SnowCheck keeps its old value until InitScreen runs
    // again.
    InitScreen();
    EXPECT_TRUE(SnowCheck);
    machine::SetAdapterKind(machine::AdapterKind::Monochrome);
    InitScreen();
    EXPECT_EQ(VideoSegment, 0xB000);
    EXPECT_FALSE(SnowCheck);
    EXPECT_TRUE(IsMonoMode());
}

TEST_F(ScreenTest, SnowCheckWaitsForTheNextRetraceBeforeEachStore) {
    machine::SetAdapterKind(machine::AdapterKind::Cga);
    InitScreen();
    ASSERT_TRUE(SnowCheck);
    // In display-disabled time, then display, then the next horizontal retrace: five reads.
    const std::uint8_t script[] = {0x01, 0x01, 0x00, 0x00, 0x01, 0x42};
    // The sixth byte is a marker: if the wait consumed exactly five, the next read of the port
    // returns 0x42. One read too many or too few would show up there.
    machine::SetStatusPortScript(script, sizeof script);
    WriteAt(3, 3, 0x1F, "Q");
    EXPECT_EQ(Char(3, 3), 'Q');
    EXPECT_EQ(machine::ReadStatusPort(), 0x42);
    // A vertical retrace stores at once.
    const std::uint8_t vertical[] = {0x08, 0x43};
    machine::SetStatusPortScript(vertical, sizeof vertical);
    PaintCells(3, 3, 0x2F, 1);
    EXPECT_EQ(CellAttr(3, 3), 0x2F);
    EXPECT_EQ(machine::ReadStatusPort(), 0x43);
    // The window copies wait per cell too.
    std::uint8_t buffer[4];
    // One retrace byte for each of the two cells: reading video memory waits just as writing does,
    // and 0x44 marks the end.
    const std::uint8_t two_cells[] = {0x08, 0x08, 0x44};
    machine::SetStatusPortScript(two_cells, sizeof two_cells);
    SaveRect(3, 3, 4, 3, buffer);
    EXPECT_EQ(buffer[0], 'Q');
    EXPECT_EQ(machine::ReadStatusPort(), 0x44);
}

TEST_F(ScreenTest, TextRoutines) {
    // Text that is too long loses its right end even in PadLeft; only the padding goes on the
    // left.
    EXPECT_EQ(PadLeft("ABCDEF", 4), "ABCD");
    EXPECT_EQ(PadLeft("AB", 4), "  AB");
    EXPECT_EQ(PadRight("AB", 4), "AB  ");
    EXPECT_EQ(PadRight("ABCDEF", 4), "ABCD");
    EXPECT_EQ(PadRight("AB", 0), "");
    // Only 'a' to 'z' change: 0x84 and '{', the character just after 'z', pass through.
    EXPECT_EQ(UpperCase(std::string_view("abz\x84{")), "ABZ\x84{");
    std::string s = "mixed Case";
    UpperCase(s);
    EXPECT_EQ(s, "MIXED CASE");
}

TEST_F(ScreenTest, Switches) {
    machine::SetArgumentsForTest({"-mono"});
    unsetenv("TABULON");
    EXPECT_TRUE(SwitchGiven('M'));  // -mono is -MONO once capitalised
    // OptionGiven puts a blank before each argument, so a search text with a leading blank matches
    // only where an argument, or a word within one, begins.
    EXPECT_TRUE(OptionGiven(" -MONO"));
    EXPECT_FALSE(OptionGiven("-mono"));  // callers pass capitals
    EXPECT_FALSE(SwitchGiven('X'));
    setenv("TABULON", "/X", 1);
    EXPECT_TRUE(SwitchGiven('X'));
    setenv("TABULON", "-x", 1);
    EXPECT_FALSE(SwitchGiven('X'));  // the environment is not capitalised
    unsetenv("TABULON");
    machine::SetArgumentsForTest({});
}

// ---- windows ----------------------------------------------------------------------------------

TEST_F(ScreenTest, ShadowedWindowRestoresEverythingItCovered) {
    FillPattern();
    PlaceCursor(7, 20);
    const auto before = Snapshot();
    const std::size_t free_before = machine::MemAvail();
    // Style 4 means a shadow plus frame style 4 - 2 = 2. Columns 10 to 72 and rows 5 to 16 are
    // saved, 63 * 12 * 2 = 1512 bytes. The shadow is painted first from (11, 6) to (72, 16), and
    // the box then covers all of it but columns 71 and 72 and row 16.
    OpenWindow(10, 5, 70, 15, 15, 1, 4);
    EXPECT_EQ(OpenWindowCount(), 1);
    EXPECT_EQ(Char(10, 5), 201);                          // double frame
    EXPECT_EQ(CellAttr(40, 10), 0x1F);                    // box colours
    EXPECT_EQ(CellAttr(72, 16), 0x08);                    // the shadow: dark grey on black
    EXPECT_EQ(Char(72, 16), before[(15 * 80 + 71) * 2]);  // characters stay under it
    EXPECT_EQ(CellAttr(71, 6), 0x08);
    EXPECT_NE(CellAttr(73, 16), 0x08);
    EXPECT_NE(CellAttr(10, 16), 0x08);  // the shadow starts one column in
    EXPECT_LT(machine::MemAvail(), free_before);
    // Moves the cursor away, so that finding it at (7, 20) afterwards proves CloseWindow restored
    // it.
    PlaceCursor(30, 10);
    CloseWindow();
    EXPECT_EQ(Snapshot(), before);
    int column = 0, row = 0;
    GetCursor(column, row);
    EXPECT_EQ(column, 7);
    EXPECT_EQ(row, 20);
    EXPECT_EQ(machine::MemAvail(), free_before);
    EXPECT_EQ(OpenWindowCount(), 0);
}

TEST_F(ScreenTest, ShadowAtTheRightEdgeIsClippedToColumn80) {
    FillPattern();
    const auto before = Snapshot();
    // The shadow would reach column 81, which in memory is column 1 of the following row; it is
    // cut at 80, and the saved rectangle with it.
    OpenWindow(60, 3, 79, 8, 0, 7, 3);
    EXPECT_EQ(Char(60, 3), 218);
    EXPECT_EQ(CellAttr(80, 9), 0x08);
    EXPECT_EQ(CellAttr(1, 10), before[(9 * 80) * 2 + 1]);  // nothing wrapped into the next row
    EXPECT_EQ(CellAttr(1, 5), before[(4 * 80) * 2 + 1]);
    CloseWindow();
    EXPECT_EQ(Snapshot(), before);
}

TEST_F(ScreenTest, MonochromeWindowHasNoShadow) {
    machine::SetAdapterKind(machine::AdapterKind::Monochrome);
    // Sets VideoSegment to 0xB000, the value that makes OpenWindow leave out the shadow.
    InitScreen();
    FillPattern();
    const auto before = Snapshot();
    OpenWindow(10, 5, 30, 9, 7, 0, 4);
    EXPECT_EQ(Char(10, 5), 201);
    EXPECT_EQ(CellAttr(32, 10), before[(9 * 80 + 31) * 2 + 1]);
    EXPECT_EQ(CellAttr(31, 6), before[(5 * 80 + 30) * 2 + 1]);
    CloseWindow();
    EXPECT_EQ(Snapshot(), before);
}

TEST_F(ScreenTest, NestedWindowsClosedInReverseRestoreScreenAndCursor) {
    FillPattern();
    PlaceCursor(3, 4);
    const auto before = Snapshot();
    OpenWindow(5, 5, 40, 15, 15, 1, 4);
    // The second window saves this position, not (3, 4), so each close must bring back a different
    // cursor.
    PlaceCursor(10, 10);
    const auto middle = Snapshot();
    OpenWindow(20, 8, 60, 20, 0, 7, 3);
    PlaceCursor(25, 12);
    CloseWindow();
    EXPECT_EQ(Snapshot(), middle);
    int column = 0, row = 0;
    GetCursor(column, row);
    EXPECT_EQ(column, 10);
    EXPECT_EQ(row, 10);
    CloseWindow();
    EXPECT_EQ(Snapshot(), before);
    GetCursor(column, row);
    EXPECT_EQ(column, 3);
    EXPECT_EQ(row, 4);
    // Closing with nothing open changes nothing.
    CloseWindow();
    EXPECT_EQ(Snapshot(), before);
    GetCursor(column, row);
    EXPECT_EQ(column, 3);
}

TEST_F(ScreenTest, WindowsBeyondTheDesignedEightStayPaired) {
    FillPattern();
    const auto before = Snapshot();
    const std::size_t free_before = machine::MemAvail();
    // The windows overlap and run through styles 0 to 4 twice, with and without shadow, so the
    // screen only comes back if they are closed in exactly the reverse order.
    for (int i = 0; i < 10; ++i) OpenWindow(2 + i * 3, 2 + i, 40 + i * 3, 12 + i, 15, i % 8, i % 5);
    EXPECT_EQ(OpenWindowCount(), 10);
    for (int i = 0; i < 10; ++i) CloseWindow();
    EXPECT_EQ(Snapshot(), before);
    EXPECT_EQ(machine::MemAvail(), free_before);
}

TEST_F(ScreenTest, CursorServices) {
    CursorOff();
    EXPECT_EQ(machine::Cursor().lines, 0x0E00);
    CursorOn();
    EXPECT_EQ(machine::Cursor().lines, 0x0607);
    PlaceCursor(80, 25);
    EXPECT_EQ(machine::Cursor().column, 79);
    EXPECT_EQ(machine::Cursor().row, 24);
    FillPattern();
    // Sets the mode that InitWindows recorded during SetUp; the mode change also blanks the
    // pattern.
    RestoreTextMode();
    EXPECT_EQ(Char(1, 1), ' ');
    EXPECT_EQ(machine::CurrentVideoMode(), 3);
}

// ---- mouse ------------------------------------------------------------------------------------

TEST_F(ScreenTest, ClickZoneTellsInsideFrameAndOutside) {
    struct Row {
        int column, row, zone;
    };
    // A 3 by 3 rectangle has a single inside cell, (11, 6); its other eight cells are frame.
    for (Row r : {Row{11, 6, 2}, Row{10, 6, 1}, Row{12, 7, 1}, Row{13, 6, 0}, Row{11, 8, 0}, Row{11, 4, 0}}) {
        ClickColumn = static_cast<std::uint8_t>(r.column);
        ClickRow = static_cast<std::uint8_t>(r.row);
        EXPECT_EQ(ClickZone(10, 5, 12, 7), r.zone) << r.column << "," << r.row;
    }
    // Two rows high: no inside.
    ClickColumn = 11;
    ClickRow = 5;
    EXPECT_EQ(ClickZone(10, 5, 12, 6), 1);
    ClickRow = 6;
    EXPECT_EQ(ClickZone(10, 5, 12, 6), 1);
}

TEST_F(ScreenTest, WithoutADriverTheWaitMakesNoMouseCall) {
    // With the mouse enabled, the missing driver is the only thing left to hold back the calls.
    MouseEnabled = true;
    const auto calls = machine::MouseCallCount();
    EXPECT_FALSE(MouseDriverPresent());
    machine::PushExtendedKey(machine::scan::kF1);
    EXPECT_EQ(WaitKeyOrClick(), 0);
    EXPECT_EQ(machine::ReadKey(), machine::scan::kF1);  // the scan code stays for the caller
    MouseShow();
    MouseHide();
    EXPECT_EQ(machine::MouseCallCount(), calls);
}

// A click handler takes no arguments and returns nothing, so the test passes it the key code
// through this variable.
std::uint8_t handler_key = 0;
// Accepts clicks in the 3 by 3 square at the top left, frame included. On any other click it
// returns without setting ClickAccepted, and the wait goes on.
void AcceptClick() {
    if (ClickZone(1, 1, 3, 3) == 0) return;
    ClickKey = handler_key;
    ClickAccepted = true;
}

TEST_F(ScreenTest, AnAcceptedClickEndsTheWaitUnlessAKeyIsWaiting) {
    machine::SetMouseInstalled(true);
    MouseEnabled = true;
    ClickHandler = AcceptClick;
    handler_key = 13;
    const auto calls = machine::MouseCallCount();
    machine::MouseReportPress(0, 1, 1);  // the top-left cell
    EXPECT_EQ(WaitKeyOrClick(), 13);
    EXPECT_EQ(ClickColumn, 1);
    EXPECT_EQ(ClickRow, 1);
    EXPECT_GT(machine::MouseCallCount(), calls);
    // A key together with an accepted click: the key wins.
    machine::MouseReportPress(0, 2, 2);
    machine::PushKey('k');
    EXPECT_EQ(WaitKeyOrClick(), 'k');
    // A click the handler does not accept only moves the click position.
    machine::MouseReportPress(0, 40, 12);
    // The declined click can't end the wait, so this key is what lets it return.
    machine::PushKey(27);
    EXPECT_EQ(WaitKeyOrClick(), 27);
    EXPECT_EQ(ClickColumn, 40);
    EXPECT_EQ(ClickRow, 12);
    // Accepting without a key code gives 1.
    handler_key = 1;
    machine::MouseReportPress(0, 3, 3);
    EXPECT_EQ(WaitKeyOrClick(), 1);
    machine::SetMouseInstalled(false);
}

}  // namespace
}  // namespace keldar
