// The window stack: each OpenWindow saves the cells it (and its shadow) will cover, with the
// cursor, in two heap blocks; CloseWindow puts the top one back and frees both.
#include "screen/windows.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "machine/crt.h"
#include "machine/heap.h"
#include "machine/video.h"
#include "screen/screen.h"

namespace keldar {
namespace {

struct SavedWindow {
    std::uint8_t* buffer;
    std::uint8_t left, top, right, bottom;
    std::uint8_t cursor_column, cursor_row;
};

// The stack holds eight windows as designed; a ninth and further ones are still saved and
// drawn (the pointer list grows), so that every OpenWindow keeps its CloseWindow paired.
constexpr std::size_t kDesignedDepth = 8;

struct WindowStack {
    std::vector<SavedWindow*> windows;
    int start_mode = 3;
};

WindowStack& Stack() {
    static WindowStack s;
    return s;
}

std::size_t BufferBytes(const SavedWindow& w) {
    return static_cast<std::size_t>(w.right - w.left + 1) * static_cast<std::size_t>(w.bottom - w.top + 1) * 2;
}

int ActivePage() {
    machine::Regs r;
    r.ax = 0x0F00;
    machine::Int10h(r);
    return r.bh();
}

// The rows the video segment holds; a rectangle is never saved beyond them.
constexpr int kSegmentRows = static_cast<int>(machine::kVideoBytes / 160);

}  // namespace

void InitWindows() {
    auto& s = Stack();
    s.windows.clear();
    s.windows.reserve(kDesignedDepth);
    machine::Regs r;
    r.ax = 0x0F00;
    machine::Int10h(r);
    s.start_mode = r.al();
}

void OpenWindow(int left, int top, int right, int bottom, int foreground, int background, int style) {
    const bool shadowed = style == 3 || style == 4;
    // The shadow takes two more columns and one more row; the saved rectangle is clipped to the
    // screen's 80 columns exactly as the shadow is, so that it covers every changed cell.
    int save_right = shadowed ? right + 2 : right;
    int save_bottom = shadowed ? bottom + 1 : bottom;
    auto* w = static_cast<SavedWindow*>(machine::GetMem(sizeof(SavedWindow)));
    w->left = static_cast<std::uint8_t>(std::clamp(left, 1, machine::kScreenColumns));
    w->top = static_cast<std::uint8_t>(std::clamp(top, 1, kSegmentRows));
    w->right = static_cast<std::uint8_t>(std::clamp(save_right, static_cast<int>(w->left), machine::kScreenColumns));
    w->bottom = static_cast<std::uint8_t>(std::clamp(save_bottom, static_cast<int>(w->top), kSegmentRows));
    w->buffer = static_cast<std::uint8_t*>(machine::GetMem(BufferBytes(*w)));
    SaveRect(w->left, w->top, w->right, w->bottom, w->buffer);
    int column = 1, row = 1;
    GetCursor(column, row);
    w->cursor_column = static_cast<std::uint8_t>(column);
    w->cursor_row = static_cast<std::uint8_t>(row);
    Stack().windows.push_back(w);

    if (shadowed) {
        if (VideoSegment != 0xB000 && !MonoRequested)
            PaintAttr(left + 1, top + 1, std::min(right + 2, machine::kScreenColumns), bottom + 1, 8, 0);
        DrawBox(left, top, right, bottom, foreground, background, style - 2);
    } else {
        DrawBox(left, top, right, bottom, foreground, background, style);
    }
}

void CloseWindow() {
    auto& s = Stack();
    if (s.windows.empty()) return;
    SavedWindow* w = s.windows.back();
    s.windows.pop_back();
    RestoreRect(w->left, w->top, w->right, w->bottom, w->buffer);
    PlaceCursor(w->cursor_column, w->cursor_row);
    machine::FreeMem(w->buffer, BufferBytes(*w));
    machine::FreeMem(w, sizeof(SavedWindow));
}

int OpenWindowCount() { return static_cast<int>(Stack().windows.size()); }

void SaveRect(int left, int top, int right, int bottom, std::uint8_t* buffer) {
    if (right < left || bottom < top) return;
    const int width = right - left + 1;
    const std::uint8_t* video = machine::VideoMemory();
    for (int row = top; row <= bottom; ++row)
        ScreenCopy(video + (row - 1) * 160 + (left - 1) * 2, buffer + (row - top) * width * 2, width);
}

void RestoreRect(int left, int top, int right, int bottom, const std::uint8_t* buffer) {
    if (right < left || bottom < top) return;
    const int width = right - left + 1;
    std::uint8_t* video = machine::VideoMemory();
    for (int row = top; row <= bottom; ++row)
        ScreenCopy(buffer + (row - top) * width * 2, video + (row - 1) * 160 + (left - 1) * 2, width);
}

void ScreenCopy(const std::uint8_t* source, std::uint8_t* destination, int cells) {
    if (cells <= 0) return;
    if (!SnowCheck) {
        std::memmove(destination, source, static_cast<std::size_t>(cells) * 2);
        return;
    }
    for (int i = 0; i < cells; ++i) {
        std::uint8_t cell[2] = {source[i * 2], source[i * 2 + 1]};
        WaitForSnowFreeMoment();
        destination[i * 2] = cell[0];
        destination[i * 2 + 1] = cell[1];
    }
}

void GetCursor(int& column, int& row) {
    machine::Regs r;
    r.ax = 0x0300;
    r.bx = static_cast<std::uint16_t>(ActivePage() << 8);
    machine::Int10h(r);
    column = r.dl() + 1;
    row = r.dh() + 1;
}

void PlaceCursor(int column, int row) {
    machine::Regs r;
    r.ax = 0x0200;
    r.bx = static_cast<std::uint16_t>(ActivePage() << 8);
    r.dx = static_cast<std::uint16_t>(((row - 1) & 0xFF) << 8 | ((column - 1) & 0xFF));
    machine::Int10h(r);
}

void CursorOn() { SetCursorLines(VideoSegment == 0xB000 ? 0x0C0D : 0x0607); }
void CursorOff() { SetCursorLines(0x0E00); }

void RestoreTextMode() {
    machine::Regs r;
    r.ax = static_cast<std::uint16_t>(Stack().start_mode & 0xFF);
    machine::Int10h(r);
    machine::SetTextWindow(1, 1, machine::kScreenColumns, machine::ScreenRows());
}

}  // namespace keldar
