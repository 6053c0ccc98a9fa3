// Text video memory and the video BIOS (INT 10h).
//
// Video memory is the single truth of what is on the screen: 80 x ScreenRows() cells of two bytes
// (CP437 character, attribute), rows 160 bytes apart, as at segment B800h (colour, mode 3) or
// B000h (monochrome, mode 7). The terminal renderer (terminal/) sends the difference to the terminal
// whenever the program waits for input or polls the keyboard. Tests read the memory directly.
#pragma once

#include <cstddef>
#include <cstdint>

namespace machine {

constexpr int kScreenColumns = 80;
constexpr int kMaxScreenRows = 60;
constexpr std::size_t kVideoBytes = 32768;  // one text page segment's worth

// The cells, as the segment holds them: byte 2*i is the character, 2*i+1 the attribute of cell i.
std::uint8_t* VideoMemory();
// A function the terminal renderer calls just before it draws the screen from video memory (for
// every frame, and for the screen left on the terminal at the end), for a program that brings a
// busy display's cells up to date only when they are shown; nullptr for none.
void SetFrameHook(void (*hook)());
// Calls it: the renderer, and tests that read video memory as the next frame would show it.
void RunFrameHook();
// Rows the emulated adapter shows (25 unless SetScreenRows was called, e.g. from the link file).
int ScreenRows();
void SetScreenRows(int rows);

// The register set of a BIOS call, as much of it as the video, printer and mouse services use.
struct Regs {
    std::uint16_t ax = 0, bx = 0, cx = 0, dx = 0;
    std::uint8_t al() const { return static_cast<std::uint8_t>(ax & 0xFF); }
    std::uint8_t ah() const { return static_cast<std::uint8_t>(ax >> 8); }
    std::uint8_t bl() const { return static_cast<std::uint8_t>(bx & 0xFF); }
    std::uint8_t bh() const { return static_cast<std::uint8_t>(bx >> 8); }
    std::uint8_t dl() const { return static_cast<std::uint8_t>(dx & 0xFF); }
    std::uint8_t dh() const { return static_cast<std::uint8_t>(dx >> 8); }
};

// INT 10h: the functions the product uses: 00h set mode, 01h cursor lines, 02h set cursor,
// 03h get cursor, 0Fh get mode, 12h/BL=10h EGA information, 12h/BL=32h video addressing,
// 1Ch save/restore state size. The emulated adapter is a VGA and answers all three probes.
void Int10h(Regs& r);

// The CRT status port 3DAh (bit 0 display disabled, bit 3 vertical retrace). Emulated as always
// in vertical retrace unless a test scripts it with SetStatusPortScript.
std::uint8_t ReadStatusPort();
// Values ReadStatusPort returns next, in order, before falling back to "in retrace" (8).
void SetStatusPortScript(const std::uint8_t* values, std::size_t count);
// Makes the adapter answer like a CGA (no EGA/VGA probes answered) or a monochrome adapter.
enum class AdapterKind { Vga, Cga, Monochrome };
void SetAdapterKind(AdapterKind kind);
// Mode 7 when the terminal has no colours or NO_COLOR is set (decided at machine start).
int CurrentVideoMode();

// The hardware cursor: position (0-based column and row) and shape (start line << 8 | end line;
// bit 13 of the start byte, 2000h, hides it).
struct CursorState {
    int column = 0;
    int row = 0;
    std::uint16_t lines = 0x0607;
};
CursorState& Cursor();

// Clears the whole video memory to blanks in attribute 7 (what a mode set does).
void ClearVideo(std::uint8_t attr = 0x07);

}  // namespace machine
