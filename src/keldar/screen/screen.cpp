// Stand-in until the screen library lands: enough for the rest to link.
#include "screen/screen.h"

#include "machine/video.h"

namespace keldar {

std::uint16_t VideoSegment = 0xB800;
bool SnowCheck = false;
bool MonoRequested = false;
std::uint16_t SavedCursorShape = 0x0607;

void InitScreen() {}
bool EgaOrBetter() { return true; }
std::uint8_t Attr(int foreground, int background) {
    return static_cast<std::uint8_t>(background * 16 + foreground);
}
void WriteAt(int x, int y, std::uint8_t attr, std::string_view text) {
    std::uint8_t* mem = machine::VideoMemory();
    std::size_t off = static_cast<std::size_t>((y - 1) * 160 + (x - 1) * 2);
    for (char c : text) {
        if (off + 1 >= machine::kVideoBytes) break;
        mem[off] = static_cast<std::uint8_t>(c);
        mem[off + 1] = attr;
        off += 2;
    }
}
void PaintCells(int, int, std::uint8_t, std::uint16_t) {}
void PaintAttr(int, int, int, int, int, int) {}
void ClearRect(int, int, int, int, int, int) {}
std::string RuleText(int count, char character) {
    if (count > 80) return std::string(1, character);
    return std::string(static_cast<std::size_t>(count < 0 ? 0 : count), character);
}
void DrawFrame(int, int, int, int, int, int, int) {}
void DrawBox(int, int, int, int, int, int, int) {}
bool IsMonoMode() { return false; }
void SaveCursorShape() {}
void SetCursorLines(std::uint16_t) {}
void SetCursorShape(int) {}
bool OptionGiven(std::string_view) { return false; }
bool SwitchGiven(char) { return false; }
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
    std::string s(text.substr(0, static_cast<std::size_t>(n)));
    s.resize(static_cast<std::size_t>(n), ' ');
    return s;
}
std::string PadLeft(std::string_view text, int n) {
    std::string s(text.substr(0, static_cast<std::size_t>(n)));
    return std::string(static_cast<std::size_t>(n) - s.size(), ' ') + s;
}

}  // namespace keldar
