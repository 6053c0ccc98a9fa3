// Screen primitives over the emulated adapter's text video memory.
#include "screen/screen.h"

#include <cstddef>
#include <string>

#include "machine/system.h"
#include "machine/video.h"

namespace keldar {

ScreenState ScreenModule;

void ResetScreenState() { ScreenModule = ScreenState{}; }

namespace {

// The drawing target: page 0 of the video segment. Cells outside the segment are never touched;
// on the PC a write past its end would land in whatever memory follows.
std::uint8_t* target = nullptr;

std::uint8_t* Target() {
    if (!target) target = machine::VideoMemory();
    return target;
}

std::uint8_t BiosVideoMode() {
    machine::Regs r;
    r.ax = 0x0F00;
    machine::Int10h(r);
    return r.al();
}

// Offset of column x, row y (1-based) from the drawing target; may lie outside the segment.
long CellOffset(int x, int y) { return (static_cast<long>(y) - 1) * 160 + (static_cast<long>(x) - 1) * 2; }

bool InSegment(long offset) { return offset >= 0 && offset + 1 < static_cast<long>(machine::kVideoBytes); }

}  // namespace

void WaitForSnowFreeMoment() {
    // Bit 3 (vertical retrace) allows the store at once; otherwise wait for the end of the
    // current display-disabled time, then for the start of the next horizontal retrace. A
    // vertical retrace seen while waiting also ends the wait.
    std::uint8_t status = machine::ReadStatusPort();
    if (status & 0x08) return;
    while (status & 0x01) {
        status = machine::ReadStatusPort();
        if (status & 0x08) return;
    }
    do {
        status = machine::ReadStatusPort();
    } while (!(status & 0x09));
}

void InitScreen() {
    target = machine::VideoMemory();
    if (BiosVideoMode() == 7) {
        VideoSegment = 0xB000;
        SnowCheck = false;
    } else {
        VideoSegment = 0xB800;
        SnowCheck = !EgaOrBetter();
    }
    MonoRequested = SwitchGiven('M');
}

bool EgaOrBetter() {
    machine::Regs r;
    r.ax = 0x1C00;  // save/restore video state: buffer size (VGA)
    r.cx = 0x0007;
    machine::Int10h(r);
    if (r.al() == 0x1C) return true;
    r = {};
    r.ax = 0x1200;  // alternate select: video addressing (VGA, some EGAs)
    r.bx = 0x0032;
    machine::Int10h(r);
    if (r.al() == 0x12) return true;
    r = {};
    r.ax = 0x1200;  // alternate select: EGA information
    r.bx = 0x0010;
    r.cx = 0xFFFF;
    machine::Int10h(r);
    return r.cx != 0xFFFF;
}

std::uint8_t Attr(int foreground, int background) { return static_cast<std::uint8_t>(background * 16 + foreground); }

void WriteAt(int x, int y, std::uint8_t attr, std::string_view text) {
    std::uint8_t* mem = Target();
    long off = CellOffset(x, y);
    if (!SnowCheck && off >= 0 && off + 2 * static_cast<long>(text.size()) <= static_cast<long>(machine::kVideoBytes)) {
        // The whole text lies inside the segment (the status cells after every block of cases).
        for (char c : text) {
            mem[off] = static_cast<std::uint8_t>(c);
            mem[off + 1] = attr;
            off += 2;
        }
        return;
    }
    for (char c : text) {
        if (InSegment(off)) {
            if (SnowCheck) WaitForSnowFreeMoment();
            mem[off] = static_cast<std::uint8_t>(c);
            mem[off + 1] = attr;
        }
        off += 2;
    }
}

std::uint8_t* DirectCells(int x, int y, int count) {
    const long off = CellOffset(x, y);
    if (SnowCheck || off < 0 || count < 0 || off + 2L * count > static_cast<long>(machine::kVideoBytes)) return nullptr;
    return Target() + off;
}

void PaintCells(int x, int y, std::uint8_t attr, std::uint16_t count) {
    std::uint8_t* mem = Target();
    long off = CellOffset(x, y);
    for (std::uint16_t i = 0; i < count; ++i, off += 2) {
        if (!InSegment(off)) continue;
        if (SnowCheck) WaitForSnowFreeMoment();
        mem[off + 1] = attr;
    }
}

void PaintAttr(int x1, int y1, int x2, int y2, int foreground, int background) {
    // A rectangle narrower than one cell paints nothing (the 16-bit count would otherwise wrap
    // around to the whole segment).
    if (x2 < x1) return;
    std::uint8_t attr = Attr(foreground, background);
    for (int y = y1; y <= y2; ++y) PaintCells(x1, y, attr, static_cast<std::uint16_t>(x2 - x1 + 1));
}

void ClearRect(int x1, int y1, int x2, int y2, int foreground, int background) {
    if (x2 > machine::kScreenColumns) x2 = machine::kScreenColumns;
    if (x2 < x1) return;
    std::string blanks(static_cast<std::size_t>(x2 - x1 + 1), ' ');
    std::uint8_t attr = Attr(foreground, background);
    for (int y = y1; y <= y2; ++y) WriteAt(x1, y, attr, blanks);
}

std::string RuleText(int count, char character) {
    if (count <= 0) return {};
    if (count > 80) return std::string(1, character);
    return std::string(static_cast<std::size_t>(count), character);
}

void DrawFrame(int x1, int y1, int x2, int y2, int foreground, int background, int style) {
    struct FrameChars {
        char top_left, top_right, bottom_left, bottom_right, horizontal, vertical;
    };
    // clang-format off
    //                                  TL      TR      BL      BR      horiz.  vert.
    static constexpr FrameChars kStyles[] = {
        /* 0 blank  */ {' ',    ' ',    ' ',    ' ',    ' ',    ' '},
        /* 1 single */ {'\xDA', '\xBF', '\xC0', '\xD9', '\xC4', '\xB3'},
        /* 2 double */ {'\xC9', '\xBB', '\xC8', '\xBC', '\xCD', '\xBA'},
    };
    // clang-format on
    if (style < 0 || style > 2) return;
    const FrameChars& f = kStyles[style];
    std::uint8_t attr = Attr(foreground, background);
    std::string rule = RuleText(x2 - x1 - 1, f.horizontal);
    WriteAt(x1, y1, attr, std::string_view(&f.top_left, 1));
    WriteAt(x1 + 1, y1, attr, rule);
    WriteAt(x2, y1, attr, std::string_view(&f.top_right, 1));
    for (int y = y1 + 1; y <= y2 - 1; ++y) {
        WriteAt(x1, y, attr, std::string_view(&f.vertical, 1));
        WriteAt(x2, y, attr, std::string_view(&f.vertical, 1));
    }
    WriteAt(x1, y2, attr, std::string_view(&f.bottom_left, 1));
    WriteAt(x1 + 1, y2, attr, rule);
    WriteAt(x2, y2, attr, std::string_view(&f.bottom_right, 1));
}

void DrawBox(int x1, int y1, int x2, int y2, int foreground, int background, int style) {
    DrawFrame(x1, y1, x2, y2, foreground, background, style);
    ClearRect(x1 + 1, y1 + 1, x2 - 1, y2 - 1, foreground, background);
}

bool IsMonoMode() { return BiosVideoMode() == 7; }

void SaveCursorShape() {
    machine::Regs r;
    r.ax = 0x0300;
    r.bx = 0x0000;  // page 0
    machine::Int10h(r);
    // A colour BIOS default reported on a monochrome screen: keep the monochrome underline.
    SavedCursorShape = (r.cx == 0x0607 && IsMonoMode()) ? 0x0C0D : r.cx;
}

void SetCursorLines(std::uint16_t lines) {
    machine::Regs r;
    r.ax = 0x0100;
    r.cx = lines;
    machine::Int10h(r);
}

void SetCursorShape(int mode) {
    const int bottom = IsMonoMode() ? 13 : 7;
    switch (mode) {
        case 0: SetCursorLines(static_cast<std::uint16_t>(((bottom - 1) << 8) | bottom)); break;
        case 1: SetCursorLines(static_cast<std::uint16_t>(((bottom / 2 + 1) << 8) | bottom)); break;
        case 2: SetCursorLines(0x2000); break;
        case 3: SetCursorLines(SavedCursorShape); break;
        default: break;
    }
}

bool OptionGiven(std::string_view text) {
    std::string command_line;
    for (int i = 1; i <= machine::ParamCount(); ++i) {
        command_line += ' ';
        command_line += machine::ParamStr(i);
    }
    UpperCase(command_line);
    if (command_line.find(text) != std::string::npos) return true;
    return machine::GetEnv("TABULON").find(text) != std::string::npos;
}

bool SwitchGiven(char letter) { return OptionGiven(std::string{'-', letter}) || OptionGiven(std::string{'/', letter}); }

void UpperCase(std::string& text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
}

std::string UpperCase(std::string_view text) {
    std::string s(text);
    UpperCase(s);
    return s;
}

std::string PadRight(std::string_view text, int n) {
    if (n <= 0) return {};
    std::string s(text.substr(0, static_cast<std::size_t>(n)));
    s.resize(static_cast<std::size_t>(n), ' ');
    return s;
}

std::string PadLeft(std::string_view text, int n) {
    if (n <= 0) return {};
    std::string_view cut = text.substr(0, static_cast<std::size_t>(n));
    std::string s(static_cast<std::size_t>(n) - cut.size(), ' ');
    s += cut;
    return s;
}

}  // namespace keldar
