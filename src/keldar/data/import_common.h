// Small pieces the text, dBASE and worksheet importers share: the decimal number scanner that
// decides what counts as a number in a text or dBASE field, storing a value slot of the case
// block, and the progress count. The scanner is exact: a text converts to the nearest double.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "data/dictionary.h"
#include "machine/heap.h"

namespace keldar {

// A number as the importers accept it: optional sign, digits with an optional ".", optional
// exponent ("E" or "e", optional sign, digits), nothing else. At least one digit before the
// exponent. Sets value and returns true when text is one; "." alone, "1E", "INF", "0X1A" and a
// value beyond the range of a double are not numbers. Underflow converts to zero.
bool ParseDecimal(std::string_view text, double& value);
// The same, also giving the number of characters after the first "." (0 without one); with an
// exponent, the decimals the value shows in fixed notation (1.2E-05: 6; 1.5E2: 0; at most 255).
bool ParseDecimal(std::string_view text, double& value, std::size_t& after_dot);

// The usual number in one pass: [sign] digits with at most one ".", at most 19 digits in all, a
// mantissa of at most 2^53 and at most 22 decimals. Both the mantissa and the power of ten are
// exact doubles then, so the one division rounds correctly: the same double as ParseDecimal.
// False for anything else, which ParseDecimal's general path then decides.
inline bool ParseShortDecimal(const char* p, const char* end, double& value, std::size_t& after_dot) {
    static constexpr double kExactPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                              1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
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

#if defined(__SSE2__)
// The digits of a number of at most 8 whole and at most 8 decimal digits as one whole number
// (its whole digits times 10^decimals plus its decimal digits). int_end and frac_end are just past
// the last whole and the last decimal digit; the 8 bytes before each must be readable.
__attribute__((always_inline)) inline std::uint64_t EightAndEightDigits(const char* int_end, const char* frac_end,
                                                                        unsigned whole, unsigned decimals) {
    static constexpr std::uint64_t kPowers[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
    // The last k bytes of a word: the digits that end at its top.
    static constexpr std::uint64_t kKeep[] = {0,
                                              0xFF00000000000000ULL,
                                              0xFFFF000000000000ULL,
                                              0xFFFFFF0000000000ULL,
                                              0xFFFFFFFF00000000ULL,
                                              0xFFFFFFFFFF000000ULL,
                                              0xFFFFFFFFFFFF0000ULL,
                                              0xFFFFFFFFFFFFFF00ULL,
                                              0xFFFFFFFFFFFFFFFFULL};
    std::uint64_t int_chars, frac_chars;
    std::memcpy(&int_chars, int_end - 8, 8);
    std::memcpy(&frac_chars, frac_end - 8, 8);
    // Both words' digits at once: pairs, then fours, then eights, in the vector's lanes.
    const __m128i digits = _mm_and_si128(_mm_set_epi64x(static_cast<long long>(frac_chars & kKeep[decimals]),
                                                        static_cast<long long>(int_chars & kKeep[whole])),
                                         _mm_set1_epi8(0x0F));
    const __m128i pairs = _mm_add_epi16(
        _mm_mullo_epi16(_mm_and_si128(digits, _mm_set1_epi16(0x00FF)), _mm_set1_epi16(10)), _mm_srli_epi16(digits, 8));
    const __m128i fours = _mm_madd_epi16(pairs, _mm_set_epi16(1, 100, 1, 100, 1, 100, 1, 100));
    const __m128i eights = _mm_madd_epi16(_mm_packs_epi32(fours, fours),
                                          _mm_set_epi16(1, 10000, 1, 10000, 1, 10000, 1, 10000));
    const auto int_value = static_cast<std::uint32_t>(_mm_cvtsi128_si32(eights));
    const auto frac_value = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(eights, 4)));
    return int_value * kPowers[decimals] + frac_value;
}
#endif

// A field of at most 16 characters padded with blanks ("   -489.1885"), as dBASE tables and most
// text files hold their numbers: classified 16 bytes at a time and its digits taken 8 at a time.
// The 16 bytes at text must be readable, and floor is the lowest readable address (the digits are
// loaded in 8-byte words ending at the point and at the last digit). Gives 1 with value and
// after_dot as ParseShortDecimal gives them for the trimmed text, 0 for a field of blanks only,
// and -1 when the general path must decide (a "+", an exponent, inner blanks, more than 8 digits
// on either side of the point, no SSE2, ...). Nothing it accepts converts differently.
// Trimmed: the caller knows the text holds no blank (a token of a split line), which spares
// looking for them.
template <bool Trimmed = false>
__attribute__((always_inline)) inline int ParsePaddedDecimal(const char* text, std::size_t n, const char* floor,
                                                             double& value, std::size_t& after_dot) {
#if defined(__SSE2__)
    static constexpr double kExactPowers[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
    if (n > 16) return -1;
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text));
    const unsigned in = (1u << n) - 1;
    const auto mask = [&](__m128i m) { return static_cast<unsigned>(_mm_movemask_epi8(m)) & in; };
    const unsigned dot = mask(_mm_cmpeq_epi8(v, _mm_set1_epi8('.')));
    // (c - '0') below 10 as an unsigned byte: moved to the bottom of the signed range to compare.
    const unsigned digit = mask(_mm_cmplt_epi8(_mm_sub_epi8(v, _mm_set1_epi8('0' - 128)), _mm_set1_epi8(-128 + 10)));
    unsigned body = in, s = 0, e = static_cast<unsigned>(n);
    if constexpr (!Trimmed) {
        body = in & ~mask(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')));
        if (body == 0) return 0;
        s = static_cast<unsigned>(__builtin_ctz(body));
        e = 32 - static_cast<unsigned>(__builtin_clz(body));
        if (body != (1u << e) - (1u << s)) return -1;  // blanks inside
    } else if (n == 0) {
        return 0;
    }
    const unsigned negative = text[s] == '-' ? 1 : 0;
    const unsigned sign = negative << s;
    if ((digit | dot | sign) != body || (dot & (dot - 1)) != 0 || digit == 0) return -1;
    const unsigned a = s + negative;
    // The point, or the end for a whole number (without a branch: numbers of both kinds mix).
    const unsigned p = static_cast<unsigned>(__builtin_ctz(dot | 1u << e));
    const unsigned whole = p - a;
    const unsigned decimals = e - p - (dot != 0 ? 1 : 0);
    if (whole > 8 || decimals > 8 || text + p < floor + 8) return -1;
    const std::uint64_t mantissa = EightAndEightDigits(text + p, text + e, whole, decimals);
    if (mantissa > (std::uint64_t{1} << 53)) return -1;
    // Signs and decimals vary from field to field: no branch on them (x / 1 is x).
    const double x = static_cast<double>(mantissa) / kExactPowers[decimals];
    std::uint64_t bits;
    std::memcpy(&bits, &x, 8);
    bits ^= static_cast<std::uint64_t>(negative) << 63;
    std::memcpy(&value, &bits, 8);
    after_dot = decimals;
    return 1;
#else
    (void)text, (void)n, (void)floor, (void)value, (void)after_dot;
    return -1;
#endif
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
