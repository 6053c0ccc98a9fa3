// Stand-in until the field editors land.
#include "forms/field_editors.h"

namespace keldar {

CharSet TextChars() {
    CharSet s;
    for (int c = 32; c <= 175; ++c) s.set(static_cast<std::size_t>(c));
    return s;
}
CharSet IntegerChars() {
    CharSet s;
    s.set('-');
    for (int c = '0'; c <= '9'; ++c) s.set(static_cast<std::size_t>(c));
    return s;
}
CharSet RealChars() {
    CharSet s = IntegerChars();
    s.set('.');
    return s;
}

std::uint8_t LastKey = 0;
bool ExitRequested = false;
CharSet AcceptedChars;
bool InsertMode = false;
bool UppercaseInput = false;

void EditLine(std::string&, int, int, int, int) {
    LastKey = 27;
    ExitRequested = true;
}
void EditToggle(int, int, std::uint8_t&, std::uint8_t) {}
void EditInteger(std::int16_t&, std::int16_t, std::int16_t, int, int) {}
void EditReal(double&, std::uint8_t, std::uint8_t, int, int, double, double) {}
std::string RealFieldText(double, int width, int) { return std::string(static_cast<std::size_t>(width), ' '); }

}  // namespace keldar
