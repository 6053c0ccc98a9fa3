// Text video memory, the emulated adapter's answers to the video BIOS, and the CRT status port.
#include "machine/video.h"

#include <cstdlib>
#include <cstring>
#include <deque>

namespace machine {
namespace {

// Keeps one emulated text display, built on first use, in a single object that the BIOS calls, the
// status port and the direct accessors share. Int10h changes or reports the mode and cursor, and
// its adapter queries depend on the kind. A non-empty NO_COLOR makes the display start as
// monochrome, in mode 7. The frame hook lives outside that object and does nothing until one is
// set.
struct Adapter {
    std::uint8_t memory[kVideoBytes];
    int rows = 25;
    AdapterKind kind = AdapterKind::Vga;
    int mode = 3;
    CursorState cursor;
    std::deque<std::uint8_t> status_script;

    Adapter() {
        const char* no_color = std::getenv("NO_COLOR");
        if (no_color && *no_color) {
            kind = AdapterKind::Monochrome;
            mode = 7;
            cursor.lines = 0x0C0D;
        }
        for (std::size_t i = 0; i < kVideoBytes; i += 2) {
            memory[i] = ' ';
            memory[i + 1] = 0x07;
        }
    }
};

Adapter& TheAdapter() {
    static Adapter a;
    return a;
}

}  // namespace

std::uint8_t* VideoMemory() { return TheAdapter().memory; }

namespace {
void (*frame_hook)() = nullptr;
}  // namespace

void SetFrameHook(void (*hook)()) { frame_hook = hook; }
void RunFrameHook() {
    if (frame_hook) frame_hook();
}
int ScreenRows() { return TheAdapter().rows; }
// Clamps the count to 1..kMaxScreenRows; the cells and the cursor stay as they are.
void SetScreenRows(int rows) {
    if (rows < 1) rows = 1;
    if (rows > kMaxScreenRows) rows = kMaxScreenRows;
    TheAdapter().rows = rows;
}

void ClearVideo(std::uint8_t attr) {
    auto* m = TheAdapter().memory;
    for (std::size_t i = 0; i < kVideoBytes; i += 2) {
        m[i] = ' ';
        m[i + 1] = attr;
    }
}

// Functions and subfunctions without a case leave the registers untouched.
void Int10h(Regs& r) {
    Adapter& a = TheAdapter();
    switch (r.ah()) {
        case 0x00:  // set mode
            // Bit 7 of AL is masked off, so 0x87 selects 7 like 0x07; any other request ends as
            // mode 3, and a monochrome adapter stays in 7.
            a.mode = a.kind == AdapterKind::Monochrome ? 7 : ((r.al() & 0x7F) == 7 ? 7 : 3);
            ClearVideo();
            a.cursor = CursorState{0, 0, static_cast<std::uint16_t>(a.mode == 7 ? 0x0C0D : 0x0607)};
            break;
        case 0x01: a.cursor.lines = r.cx; break;
        case 0x02:
            a.cursor.row = r.dh();
            a.cursor.column = r.dl();
            break;
        case 0x03:
            r.cx = a.cursor.lines;
            // Row in the high byte, column in the low one: row 24, column 79 gives 0x184F.
            r.dx = static_cast<std::uint16_t>((a.cursor.row << 8) | (a.cursor.column & 0xFF));
            break;
        case 0x0F:
            // AH carries the 80 columns and AL the mode, so mode 3 answers 0x5003.
            r.ax = static_cast<std::uint16_t>((80 << 8) | a.mode);
            r.bx &= 0x00FF;  // page 0
            break;
        case 0x12:
            if (a.kind == AdapterKind::Cga) break;
            if (r.bl() == 0x10) {
                r.bx = 0x0003;  // colour, 256 KB
                r.cx = 0x0009;  // switch settings
            } else if (r.bl() == 0x32) {
                r.ax = static_cast<std::uint16_t>((r.ax & 0xFF00) | 0x12);
            }
            break;
        case 0x1C:
            if (a.kind == AdapterKind::Vga) r.ax = static_cast<std::uint16_t>((r.ax & 0xFF00) | 0x1C);
            break;
        default: break;
    }
}

// Each read consumes one scripted byte; with none left, reads give 0x08.
std::uint8_t ReadStatusPort() {
    Adapter& a = TheAdapter();
    if (a.status_script.empty()) return 0x08;
    std::uint8_t v = a.status_script.front();
    a.status_script.pop_front();
    return v;
}

void SetStatusPortScript(const std::uint8_t* values, std::size_t count) {
    auto& s = TheAdapter().status_script;
    // Replaces whatever an earlier script left unread.
    s.assign(values, values + count);
}

void SetAdapterKind(AdapterKind kind) {
    Adapter& a = TheAdapter();
    a.kind = kind;
    a.mode = kind == AdapterKind::Monochrome ? 7 : 3;
}

int CurrentVideoMode() { return TheAdapter().mode; }
CursorState& Cursor() { return TheAdapter().cursor; }

}  // namespace machine
