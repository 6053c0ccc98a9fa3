// Code page 437, the PC's character set, as the terminal shows it: each byte's Unicode code point
// (the control bytes 1-31 and 127 have glyphs in text mode), its UTF-8 bytes, a plain ASCII
// stand-in for terminals without UTF-8 (line drawing as + - |), and the way back for input.
#pragma once

#include <cstdint>
#include <string_view>

namespace machine::terminal {

char32_t Cp437ToUnicode(std::uint8_t c);
// The UTF-8 bytes of the glyph of c (1 to 3 bytes); byte 0 shows as a blank.
std::string_view Cp437Utf8(std::uint8_t c);
// A printable ASCII character standing for c.
char Cp437Ascii(std::uint8_t c);
// The CP437 byte for a typed character, or -1 when the code page has none.
int UnicodeToCp437(char32_t u);

}  // namespace machine::terminal
