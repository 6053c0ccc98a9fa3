/*
 * Shows packed help text one page at a time in a fixed window. The file's first line gives the
 * page count, and each turn reopens the file, reads forward to the wanted page, draws it and waits
 * for a key or click. PgUp and PgDn change the page; other keys close the window. The click
 * handler leaves its choice in viewer, which the loop reads as if the key had been pressed.
 */
#include "forms/help_viewer.h"
#include "dialog/input.h"

#include <string>

#include "common/globals.h"
#include "dialog/messages.h"
#include "forms/settings.h"
#include "machine/dos.h"
#include "machine/heap.h"
#include "machine/keyboard.h"
#include "screen/mouse.h"
#include "screen/screen.h"
#include "screen/windows.h"

namespace keldar {

namespace {

namespace scan = machine::scan;

// The frame leaves rows 6 to 21, exactly the 16 lines of a page, and the 62 text columns from 10
// end at 71, just inside the right edge. These numbers must change together.
constexpr int kLeft = 8, kTop = 5, kRight = 72, kBottom = 22;
constexpr int kTextColumn = 10;
constexpr int kTextColumns = 62;
constexpr std::size_t kBufferBytes = 4096;
constexpr char kDoubleLine = static_cast<char>(205);

struct Viewer {
    bool has_previous = false;
    bool has_next = false;
    std::uint8_t clicked_code = 0;  // the extended key an accepted click stands for
} viewer;

void HelpClickHandler() {
    int zone = ClickZone(kLeft, kTop, kRight, kBottom);
    if (zone == 0) {
        ClickKey = 27;
        ClickAccepted = true;
        return;
    }
    if (zone != 1 || ClickRow != kBottom) return;
    std::uint8_t code = 0;
    if (ClickColumn >= 11 && ClickColumn <= 20)
        code = scan::kF1;
    else if (ClickColumn >= 61 && ClickColumn <= 64)
        code = scan::kPgUp;
    else if (ClickColumn >= 66 && ClickColumn <= 69) {
        // The markers move: with a next page PgUp stands at 61 to 64 and PgDn at 66 to 69, but on
        // the last page PgUp takes the right-hand place.
        if (viewer.has_next)
            code = scan::kPgDn;
        else if (viewer.has_previous)
            code = scan::kPgUp;
    }
    // A click elsewhere on the bottom frame is not accepted.
    if (code == 0) return;
    viewer.clicked_code = code;
    ClickKey = 0;  // an extended key; its code is in clicked_code
    ClickAccepted = true;
}

// The page count of the first line: leading blanks, then decimal digits; modulo 256.
int ReadPageCount(const std::string& line) {
    std::size_t i = 0;
    while (i < line.size() && line[i] == ' ') ++i;
    if (i == line.size() || line[i] < '0' || line[i] > '9') return 0;
    unsigned count = 0;
    // Reducing at each digit keeps the number small however long it is: 300 gives 44.
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) count = (count * 10 + (line[i] - '0')) % 256;
    return static_cast<int>(count);
}

std::string HelpFileName() { return HelpFilePath.empty() ? ProgramSiblingName("HLP") : HelpFilePath; }

}  // namespace

void DrawHelpLine(std::string_view text, int x, int y) {
    // Blanks the whole row first, so that a shorter line leaves nothing of the previous page
    // behind.
    WriteAt(x, y, HelpTextAttr, std::string(kTextColumns, ' '));
    // The palette's choice, not only the adapter's: the monochrome switch on a colour screen
    // gives the monochrome palette, and its help text must be black on the grey window too.
    const bool mono = MonochromePalette || IsMonoMode();
    const int normal = mono ? 0 : 15;
    const int highlight = mono ? 0 : 14;
    // Each line starts in the normal colour; a highlight left on does not reach the next line. The
    // switch characters take no column.
    int colour = normal;
    const int end = x + kTextColumns;  // a longer line is cut at the window's edge
    for (char c : text) {
        if (c == kHelpHighlightOn)
            colour = highlight;
        else if (c == kHelpHighlightOff)
            colour = normal;
        else if (x < end)
            WriteAt(x++, y, Attr(colour, HelpBackground), std::string(1, c));
    }
}

void ShowHelp(std::uint16_t requested_page) {
    int page = requested_page;
    OpenWindow(kLeft, kTop, kRight, kBottom, HelpFrameColour, HelpBackground, 4);
    void* buffer = machine::GetMem(kBufferBytes);
    const std::string name = HelpFileName();
    machine::DosTextFile file(kBufferBytes);
    std::string line;
    int page_count = 0;
    if (file.Reset(name) == machine::DosError::None) {
        file.ReadLine(line);
        page_count = ReadPageCount(line);
    }
    CheckIOError();
    if (LastIOError != 0) {
        CloseWindow();
        machine::FreeMem(buffer, kBufferBytes);
        return;
    }
    for (;;) {
        viewer.has_previous = page > 0;
        // Pages count from 0: with five pages, page 3 has a next one and page 4 does not. A count
        // of 0 never offers one.
        viewer.has_next = page_count - 1 > page;
        // Rewind: open the file again and pass over the page count.
        file.Close();
        // Takes the result of closing, so that the check below concerns the reopening.
        machine::TakeIOResult();
        if (file.Reset(name) == machine::DosError::None) file.ReadLine(line);
        CheckIOError();
        if (LastIOError != 0) break;

        // Redraws the bottom frame to remove the previous page's markers before the new ones are
        // written.
        WriteAt(10, kBottom, HelpTextAttr, std::string(61, kDoubleLine));
        if (viewer.has_next) WriteAt(65, kBottom, HelpTextAttr, " PgDn ");
        if (viewer.has_previous)
            WriteAt(viewer.has_next ? 60 : 65, kBottom, HelpTextAttr, viewer.has_next ? " PgUp/" : " PgUp ");

        bool more = true;
        // Page 2 passes over 32 lines. If the file ends first, more stays false and the page is
        // drawn empty.
        for (long skip = static_cast<long>(page) * static_cast<long>(kHelpPageLines); skip > 0 && more; --skip)
            more = file.ReadLine(line);
        for (int i = 1; i <= static_cast<int>(kHelpPageLines); ++i) {
            // Past the end of the file the lines are empty.
            if (!more || !file.ReadLine(line)) {
                more = false;
                line.clear();
            }
            DrawHelpLine(UnpackHelpLine(line), kTextColumn, i + kTop);
        }
        machine::TakeIOResult();

        ClickHandler = HelpClickHandler;
        // Cleared before each wait, so that an earlier click's code is not taken for a new one.
        viewer.clicked_code = 0;
        std::uint8_t key = WaitForKeyOrClick();
        // Any character key closes the help, as does a click outside the window, which arrives as
        // Esc.
        if (key != 0) break;
        // An accepted click has no scan code waiting at the keyboard, so its code comes from
        // viewer; ReadKey is for a real extended key.
        std::uint8_t code = ClickAccepted && viewer.clicked_code != 0 ? viewer.clicked_code : machine::ReadKey();
        if (code == scan::kPgDn) {
            // At either end the page number stays as it is and the same page is drawn again.
            if (viewer.has_next) ++page;
        } else if (code == scan::kPgUp) {
            if (page > 0) --page;
        } else {
            break;
        }
    }
    file.Close();
    machine::TakeIOResult();
    CloseWindow();
    machine::FreeMem(buffer, kBufferBytes);
}

}  // namespace keldar
