// The console text channel: window, attribute, cursor and scrolling over video memory.
#include "machine/crt.h"

#include <algorithm>
#include <cstring>

#include "machine/system.h"
#include "machine/video.h"

namespace machine {
namespace {

// Window bounds are 1-based and inclusive, while the shared Cursor() holds 0-based screen
// positions, so the code below shifts by one between them.
struct Console {
    TextWindow window;
    std::uint8_t attr = 0x07;
};

Console& Con() {
    static Console c;
    return c;
}

// A cell is two bytes, character then attribute, so column 2 of row 1 lies at (kScreenColumns + 2)
// * 2.
std::uint8_t* CellAt(int col0, int row0) { return VideoMemory() + (row0 * kScreenColumns + col0) * 2; }

// Moves the rows up by one and blanks the bottom one; the cursor is left to the caller. A one-row
// window moves nothing and is just blanked.
void ScrollUp(const TextWindow& w, std::uint8_t attr) {
    int width = w.right - w.left + 1;
    if (width == kScreenColumns) {
        // Full-width rows are contiguous: one move for the whole window.
        std::memmove(CellAt(0, w.top - 1), CellAt(0, w.top),
                     static_cast<std::size_t>(w.bottom - w.top) * kScreenColumns * 2);
    } else {
        for (int row = w.top; row < w.bottom; ++row)
            std::memmove(CellAt(w.left - 1, row - 1), CellAt(w.left - 1, row), static_cast<std::size_t>(width) * 2);
    }
    std::uint8_t* last = CellAt(w.left - 1, w.bottom - 1);
    // The character sits in the low byte, so memcpy on a little-endian host stores it first:
    // attribute 0x07 gives 0x0720, written as 20 07.
    const auto blank = static_cast<std::uint16_t>(' ' | attr << 8);
    for (int i = 0; i < width; ++i) std::memcpy(last + i * 2, &blank, 2);
}

// The first comparison settles most bytes at once; bell, backspace, line feed and carriage return
// are the codes left to the switch.
bool Ordinary(std::uint8_t b) { return b > '\r' || (b != '\r' && b != '\n' && b != 7 && b != 8); }

}  // namespace

std::uint8_t& TextAttr() { return Con().attr; }

// Bounds that don't fit the screen leave window and cursor as they were; good ones also home the
// cursor.
void SetTextWindow(int left, int top, int right, int bottom) {
    int rows = ScreenRows();
    if (left < 1 || top < 1 || right > kScreenColumns || bottom > rows || left > right || top > bottom) return;
    Con().window = {left, top, right, bottom};
    Cursor().column = left - 1;
    Cursor().row = top - 1;
}

TextWindow CurrentTextWindow() { return Con().window; }

// Positions count from the window's corner: with left at 10, x = 1 is screen column 9, counted
// from 0. Positions outside the window are ignored.
void GotoXY(int x, int y) {
    const TextWindow& w = Con().window;
    if (x < 1 || y < 1 || x > w.right - w.left + 1 || y > w.bottom - w.top + 1) return;
    Cursor().column = w.left - 1 + x - 1;
    Cursor().row = w.top - 1 + y - 1;
}

int WhereX() { return Cursor().column - (Con().window.left - 1) + 1; }
int WhereY() { return Cursor().row - (Con().window.top - 1) + 1; }

void ConsoleWrite(std::string_view text) {
    // The window, the attribute and the cursor are kept in locals while the cells are written
    // (cell stores through a byte pointer would otherwise force them to be reloaded each time):
    // the output stream writes whole lines through here.
    const TextWindow w = Con().window;
    CursorState& c = Cursor();
    std::uint8_t* const mem = VideoMemory();
    const std::uint8_t attr = Con().attr;
    int col = c.column, row = c.row;
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n; ++i) {
        auto b = p[i];
        // A stretch of ordinary characters that stays inside the row: straight into the cells.
        if (Ordinary(b)) {
            // The last cell is left to the switch, which knows how to wrap. With right = 80 and
            // col = 77, room is 2: columns 77 and 78 go here, 79 below.
            const std::size_t room = static_cast<std::size_t>(w.right - 1 - col);  // cells before the last
            const std::size_t end = std::min(n, i + room);
            std::size_t k = i;
            while (k < end && Ordinary(p[k])) ++k;
            std::uint8_t* cell = mem + (row * kScreenColumns + col) * 2;
            for (std::size_t j = i; j < k; ++j, cell += 2) {
                const auto pair = static_cast<std::uint16_t>(p[j] | attr << 8);  // character, attribute
                std::memcpy(cell, &pair, 2);
            }
            col += static_cast<int>(k - i);
            if (k > i) {
                // The loop's own ++i then lands on k, the first byte not yet written.
                i = k - 1;
                continue;
            }
        }
        switch (b) {
            case '\r': col = w.left - 1; break;
            case '\n':
                // row is 0-based and bottom 1-based, so row + 1 equals bottom on the last line,
                // where the text scrolls and row stays. The column is kept.
                if (row + 1 >= w.bottom)
                    ScrollUp(w, attr);
                else
                    ++row;
                break;
            case 7: Sound(900, 100); break;
            case 8:
                // Backspace moves without erasing and stops at the window's left edge.
                if (col > w.left - 1) --col;
                break;
            default: {
                std::uint8_t* cell = mem + (row * kScreenColumns + col) * 2;
                cell[0] = b;
                cell[1] = attr;
                if (col + 1 >= w.right) {
                    col = w.left - 1;
                    if (row + 1 >= w.bottom)
                        ScrollUp(w, attr);
                    else
                        ++row;
                } else {
                    ++col;
                }
            }
        }
    }
    // The shared cursor is updated once, after the whole text.
    c.column = col;
    c.row = row;
}

void ClearWindow() {
    const TextWindow& w = Con().window;
    for (int row = w.top; row <= w.bottom; ++row)
        for (int col = w.left; col <= w.right; ++col) {
            std::uint8_t* cell = CellAt(col - 1, row - 1);
            cell[0] = ' ';
            cell[1] = Con().attr;
        }
    Cursor().column = w.left - 1;
    Cursor().row = w.top - 1;
}

// Blanks from the cursor to the window's right edge; the cursor stays put.
void ClearToEndOfLine() {
    const TextWindow& w = Con().window;
    for (int col = Cursor().column; col < w.right; ++col) {
        std::uint8_t* cell = CellAt(col, Cursor().row);
        cell[0] = ' ';
        cell[1] = Con().attr;
    }
}

// INT 10h with AH zero sets the mode in AL, here the current one again. The window is reset
// afterwards, from the rows then in force.
void ResetTextMode() {
    Regs r;
    r.ax = static_cast<std::uint16_t>(CurrentVideoMode());
    Int10h(r);
    Con().window = {1, 1, kScreenColumns, ScreenRows()};
}

}  // namespace machine
