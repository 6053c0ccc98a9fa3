// Small pieces the text, dBASE and worksheet importers share: the decimal number scanner that
// decides what counts as a number in a text or dBASE field, storing a value slot of the case
// block, and the progress count. The scanner is exact: a text converts to the nearest double.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "data/dictionary.h"

namespace keldar {

// A number as the importers accept it: optional sign, digits with an optional ".", optional
// exponent ("E" or "e", optional sign, digits), nothing else. At least one digit before the
// exponent. Sets value and returns true when text is one; "." alone, "1E", "INF", "0X1A" and a
// value beyond the range of a double are not numbers. Underflow converts to zero.
bool ParseDecimal(std::string_view text, double& value);
// The same, also giving the number of characters after the first "." (0 without one).
bool ParseDecimal(std::string_view text, double& value, std::size_t& after_dot);

inline std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

inline void StoreReal(std::uint8_t* slot, double value) { std::memcpy(slot, &value, 8); }
inline void StoreMissing(std::uint8_t* slot) { StoreReal(slot, SYSMIS); }
// Up to 8 characters, left-aligned and padded with blanks.
inline void StoreTextLeft(std::uint8_t* slot, std::string_view text) {
    std::memset(slot, ' ', 8);
    std::memcpy(slot, text.data(), text.size() < 8 ? text.size() : 8);
}
// Up to 8 characters, right-aligned behind blanks.
inline void StoreTextRight(std::uint8_t* slot, std::string_view text) {
    std::size_t n = text.size() < 8 ? text.size() : 8;
    std::memset(slot, ' ', 8);
    std::memcpy(slot + 8 - n, text.data(), n);
}

}  // namespace keldar
