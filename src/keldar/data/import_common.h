// Small pieces the text, dBASE and worksheet importers share: the decimal number scanner that
// decides what counts as a number in a text or dBASE field, storing a value slot of the case
// block, and the progress count. The scanner is exact: a text converts to the nearest double.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "data/dictionary.h"
#include "machine/heap.h"

namespace keldar {

// A number as the importers accept it: optional sign, digits with an optional ".", optional
// exponent ("E" or "e", optional sign, digits), nothing else. At least one digit before the
// exponent. Sets value and returns true when text is one; "." alone, "1E", "INF", "0X1A" and a
// value beyond the range of a double are not numbers. Underflow converts to zero.
bool ParseDecimal(std::string_view text, double& value);
// The same, also giving the number of characters after the first "." (0 without one).
bool ParseDecimal(std::string_view text, double& value, std::size_t& after_dot);

// The usual number in one pass: [sign] digits with at most one ".", at most 19 digits in all, a
// mantissa of at most 2^53 and at most 22 decimals. Both the mantissa and the power of ten are
// exact doubles then, so the one division rounds correctly: the same double as ParseDecimal.
// False for anything else, which ParseDecimal's general path then decides.
inline bool ParseShortDecimal(const char* p, const char* end, double& value, std::size_t& after_dot) {
    static constexpr double kExactPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                              1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                              1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    bool negative = false;
    if (p < end && (*p == '-' || *p == '+')) negative = *p++ == '-';
    const char* const first = p;
    const char* dot = nullptr;
    std::uint64_t mantissa = 0;  // wraps beyond 19 digits, which are refused below
    for (; p < end; ++p) {
        const unsigned d = static_cast<unsigned char>(*p) - static_cast<unsigned>('0');
        if (d <= 9) {
            mantissa = mantissa * 10 + d;
        } else if (*p == '.' && !dot) {
            dot = p;
        } else {
            return false;
        }
    }
    const std::ptrdiff_t digits = (end - first) - (dot ? 1 : 0);
    if (digits < 1 || digits > 19 || mantissa > (std::uint64_t{1} << 53)) return false;
    const std::ptrdiff_t decimals = dot ? end - dot - 1 : 0;
    if (decimals > 22) return false;
    after_dot = static_cast<std::size_t>(decimals);
    double v = static_cast<double>(mantissa);
    if (decimals) v /= kExactPowers[decimals];
    value = negative ? -v : v;
    return true;
}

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

// A buffer from the heap for the length of a scope.
struct HeapBuffer {
    explicit HeapBuffer(std::size_t n) : size(n), bytes(static_cast<std::uint8_t*>(machine::GetMem(n))) {}
    ~HeapBuffer() { machine::FreeMem(bytes, size); }
    HeapBuffer(const HeapBuffer&) = delete;
    HeapBuffer& operator=(const HeapBuffer&) = delete;
    std::size_t size;
    std::uint8_t* bytes;
};

// Opens the data file at path again for reading from its start, asking (CheckIOError) after a
// failure: any key tries again, Esc gives up. True when it is open.
bool ReopenDataFile(const std::string& path);

}  // namespace keldar
