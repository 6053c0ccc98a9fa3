// The console text channel: window, attribute, cursor and scrolling over video memory.
#include "machine/crt.h"

#include <algorithm>
#include <cstring>

#include "machine/system.h"
#include "machine/video.h"

namespace machine {
namespace {

struct Console {
    TextWindow window;
    std::uint8_t attr = 0x07;
};

Console& Con() {
    static Console c;
    return c;
}

std::uint8_t* CellAt(int col0, int row0) {
    return VideoMemory() + (row0 * kScreenColumns + col0) * 2;
}

void ScrollUp(const TextWindow& w, std::uint8_t attr) {
    int width = w.right - w.left + 1;
    for (int row = w.top; row < w.bottom; ++row)
        std::memmove(CellAt(w.left - 1, row - 1), CellAt(w.left - 1, row), static_cast<std::size_t>(width) * 2);
    std::uint8_t* last = CellAt(w.left - 1, w.bottom - 1);
    for (int i = 0; i < width; ++i) {
        last[i * 2] = ' ';
        last[i * 2 + 1] = attr;
    }
}

}  // namespace

std::uint8_t& TextAttr() { return Con().attr; }

void SetTextWindow(int left, int top, int right, int bottom) {
    int rows = ScreenRows();
    if (left < 1 || top < 1 || right > kScreenColumns || bottom > rows || left > right || top > bottom)
        return;
    Con().window = {left, top, right, bottom};
    Cursor().column = left - 1;
    Cursor().row = top - 1;
}

TextWindow CurrentTextWindow() { return Con().window; }

void GotoXY(int x, int y) {
    const TextWindow& w = Con().window;
    if (x < 1 || y < 1 || x > w.right - w.left + 1 || y > w.bottom - w.top + 1) return;
    Cursor().column = w.left - 1 + x - 1;
    Cursor().row = w.top - 1 + y - 1;
}

int WhereX() { return Cursor().column - (Con().window.left - 1) + 1; }
int WhereY() { return Cursor().row - (Con().window.top - 1) + 1; }

void ConsoleWrite(std::string_view text) {
    const TextWindow& w = Con().window;
    CursorState& c = Cursor();
    for (char ch : text) {
        auto b = static_cast<std::uint8_t>(ch);
        switch (b) {
            case '\r': c.column = w.left - 1; break;
            case '\n':
                if (c.row + 1 >= w.bottom)
                    ScrollUp(w, Con().attr);
                else
                    ++c.row;
                break;
            case 7: Sound(900, 100); break;
            case 8:
                if (c.column > w.left - 1) --c.column;
                break;
            default: {
                std::uint8_t* cell = CellAt(c.column, c.row);
                cell[0] = b;
                cell[1] = Con().attr;
                if (c.column + 1 >= w.right) {
                    c.column = w.left - 1;
                    if (c.row + 1 >= w.bottom)
                        ScrollUp(w, Con().attr);
                    else
                        ++c.row;
                } else {
                    ++c.column;
                }
            }
        }
    }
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

void ClearToEndOfLine() {
    const TextWindow& w = Con().window;
    for (int col = Cursor().column; col < w.right; ++col) {
        std::uint8_t* cell = CellAt(col, Cursor().row);
        cell[0] = ' ';
        cell[1] = Con().attr;
    }
}

void ResetTextMode() {
    Regs r;
    r.ax = static_cast<std::uint16_t>(CurrentVideoMode());
    Int10h(r);
    Con().window = {1, 1, kScreenColumns, ScreenRows()};
}

}  // namespace machine
