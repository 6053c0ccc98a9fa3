// Strict reading of decimal numbers as they appear in command and data lines: an optional sign,
// digits with an optional point, an optional exponent (E or D, as Fortran writes it). Nothing
// else is a number: no "nan", "inf" or hexadecimal, and the result is correctly rounded.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace curvax::command {

enum class NumberStatus { Ok, NotANumber, OutOfRange };

// Reads the whole of `text` (blanks around it allowed) as one number. With `low`, also the
// rounding error of the double: the decimal value is *value + *low to about 19 digits, which
// the extended-precision residuals need when a model fits its data to rounding.
NumberStatus ParseNumber(std::string_view text, double* value, double* low = nullptr);

// The rounding error `low` of `value` in units of value's last place, and back. The float keeps
// 24 bits of a number below half a unit: value + low to some 77 bits.
// The last place is 2^(e - 52) for the exponent e of value, e at least -1022 (zero, subnormals,
// infinities and NaN: the smallest subnormal). Built from the exponent bits, as it is asked for
// every value read.
inline double LastPlace(double value) {
    const std::uint64_t biased = (std::bit_cast<std::uint64_t>(value) >> 52) & 0x7ff;
    if (biased == 0 || biased == 0x7ff) return std::bit_cast<double>(std::uint64_t{1});
    if (biased > 52) return std::bit_cast<double>((biased - 52) << 52);
    return std::bit_cast<double>(std::uint64_t{1} << (biased - 1));  // a subnormal power of two
}
// For a value of exponent -971 or more, 1 / LastPlace is a double too, and the product by it the
// same as the quotient (both scale by a power of two): the product is the quicker.
inline float LowUnits(double value, double low) {
    const std::uint64_t biased = (std::bit_cast<std::uint64_t>(value) >> 52) & 0x7ff;
    if (biased >= 52 && biased < 0x7ff) return static_cast<float>(low * std::bit_cast<double>((2098 - biased) << 52));
    return static_cast<float>(low / LastPlace(value));
}
inline double LowFromUnits(double value, float units) { return static_cast<double>(units) * LastPlace(value); }

// Powers of ten up to 1e27, all exact in long double (5^27 < 2^64).
inline constexpr std::array<long double, 28> kPow10Long = [] {
    std::array<long double, 28> table{};
    table[0] = 1;
    for (std::size_t k = 1; k < table.size(); ++k) table[k] = table[k - 1] * 10;
    return table;
}();

// The rounding error of v, the double nearest to the decimal mantissa / 10^fraction_digits
// (negated when negative; mantissa below 2^64, fraction_digits 1 to 27): the decimal in long
// double, where the mantissa and the power are exact, so that one rounded division gives it to
// about 1e-19, less v.
inline double DecimalLow(std::uint64_t mantissa, int fraction_digits, bool negative, double v) {
    long double exact = static_cast<long double>(mantissa) / kPow10Long[static_cast<std::size_t>(fraction_digits)];
    if (negative) exact = -exact;
    return static_cast<double>(exact - static_cast<long double>(v));
}

// Length of the longest prefix of `text` that has the shape of a number (0 if none).
std::size_t NumberPrefixLength(std::string_view text);

std::string_view TrimBlanks(std::string_view s);

}  // namespace curvax::command
