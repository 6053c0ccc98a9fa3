// Strict reading of decimal numbers as they appear in command and data lines: an optional sign,
// digits with an optional point, an optional exponent (E or D, as Fortran writes it). Nothing
// else is a number: no "nan", "inf" or hexadecimal, and the result is correctly rounded.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string_view>

namespace curvax::command {

enum class NumberStatus { Ok, NotANumber, OutOfRange };

// Reads the whole of `text` (blanks around it allowed) as one number. With `low`, also the
// rounding error of the double: the decimal value is *value + *low to about 19 digits, which
// the extended-precision residuals need when a model fits its data to rounding.
NumberStatus ParseNumber(std::string_view text, double* value, double* low = nullptr);

// The rounding error `low` of `value` in units of value's last place, and back. The float keeps
// 24 bits of a number below half a unit: value + low to some 77 bits.
inline double LastPlace(double value) {
    int e = value == 0 || !std::isfinite(value) ? -1022 : std::max(std::ilogb(value), -1022);
    return std::ldexp(1.0, e - 52);
}
inline float LowUnits(double value, double low) { return static_cast<float>(low / LastPlace(value)); }
inline double LowFromUnits(double value, float units) { return static_cast<double>(units) * LastPlace(value); }

// Length of the longest prefix of `text` that has the shape of a number (0 if none).
std::size_t NumberPrefixLength(std::string_view text);

std::string_view TrimBlanks(std::string_view s);

}  // namespace curvax::command
