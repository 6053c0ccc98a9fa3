// Number and text formatting: the only ways numbers become text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace keldar {

std::string IntText(std::int32_t value, int width);
std::string RealText(double value, int width, int decimals);
void Trim(std::string& text);
std::string Trim(std::string_view text);
std::string Repeat(char character, int count);
bool RealLess(double a, double b);
bool RealEqual(double a, double b);
bool RealDiffers(double a, double b);

}  // namespace keldar
