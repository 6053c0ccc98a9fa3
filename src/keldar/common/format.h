// Number and text formatting: the only ways numbers become text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace keldar {

std::string IntText(std::int32_t value, int width);
std::string RealText(double value, int width, int decimals);
// The fixed form under RealText: every integer digit and exactly `decimals` decimals (rounded on
// the value's first 18 significant digits), right-aligned in `width` columns, never cut.
std::string Fixed(double value, int width, int decimals);
void Trim(std::string& text);
std::string Trim(std::string_view text);
std::string Repeat(char character, int count);
bool RealLess(double a, double b);
bool RealEqual(double a, double b);
bool RealDiffers(double a, double b);

}  // namespace keldar
