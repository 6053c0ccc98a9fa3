// Strict reading of decimal numbers as they appear in command and data lines: an optional sign,
// digits with an optional point, an optional exponent (E or D, as Fortran writes it). Nothing
// else is a number: no "nan", "inf" or hexadecimal, and the result is correctly rounded.
#pragma once

#include <cstddef>
#include <string_view>

namespace curvax::command {

enum class NumberStatus { Ok, NotANumber, OutOfRange };

// Reads the whole of `text` (blanks around it allowed) as one number. With `low`, also the
// rounding error of the double: the decimal value is *value + *low to about 19 digits, which
// the extended-precision residuals need when a model fits its data to rounding.
NumberStatus ParseNumber(std::string_view text, double* value, double* low = nullptr);

// Length of the longest prefix of `text` that has the shape of a number (0 if none).
std::size_t NumberPrefixLength(std::string_view text);

std::string_view TrimBlanks(std::string_view s);

}  // namespace curvax::command
