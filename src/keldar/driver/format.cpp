// Stand-in until the number formatting lands.
#include "driver/format.h"

#include <cstdio>

namespace keldar {

// The width is a minimum: IntText(42, 5) gives three blanks and 42, while a number with more
// digits than the width pushes the text wider.
std::string IntText(std::int32_t value, int width) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%*d", width, value);
    return buf;
}
std::string RealText(double value, int width, int decimals) {
    char buf[400];
    std::snprintf(buf, sizeof buf, "%*.*f", width, decimals, value);
    return buf;
}
// The trimmed copy is built before the assignment, so the view into text stays valid while it is
// read.
void Trim(std::string& text) { text = Trim(std::string_view(text)); }
std::string Trim(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return std::string(text);
}
std::string Repeat(char character, int count) {
    // A negative count gives an empty string; cast directly, it would become a huge length.
    return std::string(static_cast<std::size_t>(count < 0 ? 0 : count), character);
}
bool RealLess(double a, double b) { return a < b; }
bool RealEqual(double a, double b) { return a == b; }
bool RealDiffers(double a, double b) { return a != b; }

}  // namespace keldar
