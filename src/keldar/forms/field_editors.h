// The editors that change one value in place on the screen. Every editor reports how it was left
// in LastKey (a character code, or the scan code of an extended key) and ExitRequested (Esc).
#pragma once

#include <bitset>
#include <cstdint>
#include <string>

#include "forms/forms_state.h"

namespace keldar {

CharSet TextChars();     // codes 32 to 175
CharSet IntegerChars();  // "-" and the digits
CharSet RealChars();     // "-", "." and the digits

void EditLine(std::string& text, int x, int y, int width, int max_length);
void EditToggle(int x, int y, std::uint8_t& state, std::uint8_t toggle_pair);
void EditInteger(std::int16_t& value, std::int16_t min, std::int16_t max, int x, int y);
void EditReal(double& value, std::uint8_t decimals, std::uint8_t width, int x, int y, double min, double max);
std::string RealFieldText(double value, int width, int decimals);

}  // namespace keldar
