#include "driver/data_fields.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

// The SSE2 path needs doubles rounded in their own width (no wider intermediate); SSE2 is always
// there on x86-64. The AVX2 path (four cases of a column at once) is built beside it on x86-64
// and taken where the processor has AVX2 (asked at run time). The scalar path is always built.
#if defined(__SSE2__) && FLT_EVAL_METHOD == 0 && (defined(__GNUC__) || defined(__clang__))
#define KELDAR_SSE2_FIELDS 1
#include <emmintrin.h>
#if defined(__x86_64__)
#define KELDAR_AVX2_FIELDS 1
#include <immintrin.h>
#endif
#endif

#include "common/format.h"
#include "common/globals.h"
#include "data/dictionary.h"

namespace keldar {

namespace {

constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
constexpr int kQuickDecimals = 9;  // ten or more decimals never fit beside the blank

constexpr std::uint64_t kEveryByte = 0x0101010101010101ULL;

// Bytes first..last (inclusive) of a 16-byte text set to the byte b, the rest zero.
constexpr std::uint64_t RunWord(int word, int first, int last, std::uint64_t b) {
    std::uint64_t w = 0;
    for (int i = std::max(first - 8 * word, 0); i <= std::min(last - 8 * word, 7); ++i) w |= b << (8 * i);
    return w;
}

// By the sign and the first position that shows: what turns the leading zeros before it into
// blanks ('0' ^ 0x10) and, for a negative value, the zero right before it into '-' ('0' ^ 0x1D).
struct alignas(16) LeadBytes {
    std::uint64_t word[2];
};
struct LeadTables {
    LeadBytes lead[2][16];  // 16 rather than the 11 needed: the address is then two shifts
    constexpr LeadTables() : lead() {
        for (int negative = 0; negative < 2; ++negative)
            for (int n = 0; n < 16; ++n)
                for (int w = 0; w < 2; ++w) {
                    lead[negative][n].word[w] = RunWord(w, 0, n - 1, '0' ^ ' ');
                    if (negative && n > 0)
                        lead[negative][n].word[w] ^= RunWord(w, n - 1, n - 1, ('0' ^ ' ') ^ ('0' ^ '-'));
                }
    }
};
constexpr LeadTables kLead;

#if defined(KELDAR_SSE2_FIELDS)
// Doubles are rounded in their own width (no wider intermediate), so adding 2^52 to t < 2^52
// rounds it to an integer held in the low bits of the sum.
constexpr double kRoundingBias = 4503599627370496.0;

inline __m128i Load(const void* p) { return _mm_load_si128(static_cast<const __m128i*>(p)); }
#endif

// The 8 ASCII digits of x < 1e8 with leading zeros, the first digit in the lowest byte: four
// lanes at a time, so that the whole text is made in a register.
inline std::uint64_t EightDigits(std::uint32_t x) {
    const std::uint64_t merged = (x / 10000) | (static_cast<std::uint64_t>(x % 10000) << 32);
    const std::uint64_t top = ((merged * 10486) >> 20) & ((0x7FULL << 32) | 0x7FULL);  // lane / 100
    const std::uint64_t hundreds = ((merged - 100 * top) << 16) + top;                 // 4 lanes < 100
    std::uint64_t tens = ((hundreds * 103) >> 10) & 0x000F000F000F000FULL;             // lane / 10
    tens += (hundreds - 10 * tens) << 8;
    return tens + 0x3030303030303030ULL;
}

inline int FirstNonZeroByte(std::uint64_t low, std::uint64_t high) {
    return low != 0 ? std::countr_zero(low) >> 3 : 8 + (std::countr_zero(high) >> 3);
}

// The blank values: RealText's two, and what is no number at all (NaN, infinity), which a data
// file holds where it means a missing value.
bool BlankDataValue(double value) { return value == SYSMIS || value == 987654321.0 || !std::isfinite(value); }

}  // namespace

std::string DataFieldText(double value, int decimals) {
    if (BlankDataValue(value)) return std::string(kDataFieldWidth, ' ');
    // Where a value above 1 does not fit, RealText shortens it: it drops decimals from the end,
    // unrounded (1234567.891 becomes 1234567.89, 18.488225992769 becomes 18.4882259), or, where
    // the integer part alone does not fit, gives five significant digits (1.2345E+10 for
    // 12345678901); the regression would take the shortened text as the datum. A data field
    // keeps every digit instead: the fixed form, wider than the field, so its line is delimited
    // like any other with a wider field. The blank in front keeps it apart from the field before
    // it, as RealText's own texts are.
    if (std::fabs(value) > 1) {
        std::string fixed = Fixed(value, 0, decimals);
        if (fixed.size() > static_cast<std::size_t>(kDataFieldWidth - 1)) return ' ' + fixed;
    }
    return RealText(value, kDataFieldWidth, decimals);
}

// Kept out of line, so that the quick paths around it need no frame of their own.
[[gnu::noinline, gnu::cold]] void PutDataFieldGeneral(char* field, double value, int decimals) {
    if (BlankDataValue(value)) {
        std::memset(field, ' ', kDataFieldWidth);
        return;
    }
    const std::string s = DataFieldText(value, decimals);
    // A wider text does not fit the field: its line is made again from the whole texts.
    if (s.size() > static_cast<std::size_t>(kDataFieldWidth)) WideDataField = true;
    // RealText pads to the width; a shorter text cannot come back, but a field stays 11 wide.
    std::memset(field, ' ', kDataFieldWidth);
    std::memcpy(field, s.data(), std::min<std::size_t>(s.size(), kDataFieldWidth));
}

namespace {

#if defined(KELDAR_SSE2_FIELDS)
constexpr bool kVectorBuilt = true;
#else
constexpr bool kVectorBuilt = false;
#endif

// The field form of one column, prepared once for a pass over the cases: its decimals and
// whether the settings form is open (both decide the texts and hold for the whole pass;
// form_open must be FormOpen's value while the format is used, as the general routine reads
// FormOpen). Put gives exactly PutDataFieldGeneral's text: ordinary values take a quick path that
// works in registers (kVector: in SSE2 registers), the rest (ties, blanks, texts that do not fit)
// the general routine.
class DataFieldFormat {
public:
    DataFieldFormat(int decimals, bool form_open);
    // Puts the 11-character field of value into field[0..10].
    template <bool kVector>
    void Put(char* field, double value) const {
        if (!Quick<kVector>(field, value)) PutDataFieldGeneral(field, value, decimals_);
    }

private:
    friend struct QuickDataField;
    template <bool kVector>
    bool Quick(char* field, double value) const;

    // Masks over the 16 bytes of a field being made, byte i of the field in bits 8i..8i+7 of
    // word i / 8 (the memory order on a little-endian machine, so the vector path loads them).
    struct alignas(16) Bytes {
        std::uint64_t word[2];
    };
    int decimals_;
    alignas(16) double scale_[2];  // 10^decimals twice; NaN where the quick path never applies
    std::uint32_t stop_bit_;       // the first position that always shows, as its bit
    bool roomy_;                   // decimals 0..7: eight digits and a sign leave a blank in front
    Bytes before_;                 // the digit positions before the point
    Bytes after_;                  // the positions after it, up to the field's end
    Bytes point_;                  // '.' at the point (without decimals '0' at 0: a leading zero)
    Bytes scan_;                   // the positions where a leading zero gives way, as bytes of ones
    Bytes stop_;                   // a mark at the first position that always shows
    // For values of eight digits at most, whose first two of the ten are zeros: before_ and
    // after_ without the positions of those two, and point_ with them.
    Bytes before8_;
    Bytes after8_;
    Bytes point8_;
};

DataFieldFormat::DataFieldFormat(int decimals, bool form_open)
    : decimals_(decimals),
      scale_{std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN()},
      stop_bit_(1),
      roomy_(false),
      before_(),
      after_(),
      point_(),
      scan_(),
      stop_(),
      before8_(),
      after8_(),
      point8_() {
    // Other decimals have no quick path: the product with a NaN scale sends every value on.
    if (decimals < 0 || decimals > kQuickDecimals) return;
    scale_[0] = scale_[1] = kPow10[decimals];
    // The ten digits of the rounded value fill bytes 0..9; the point goes in at 10 - decimals and
    // the decimals move up by one. Without decimals a zero goes in at 0 instead, and is blanked as
    // a leading zero.
    const int at = decimals > 0 ? kDataFieldWidth - 1 - decimals : 0;
    const std::uint64_t mark = decimals > 0 ? '.' : '0';
    // Leading zeros give way to blanks up to the units digit; outside the form a fraction loses
    // its zero as well (0.25 is written .250), so there the point is the first that must show.
    const int always = decimals > 0 ? (form_open ? at - 1 : at) : kDataFieldWidth - 1;
    for (int w = 0; w < 2; ++w) {
        before_.word[w] = RunWord(w, 0, at - 1, 0xFF);
        after_.word[w] = RunWord(w, at + 1, kDataFieldWidth - 1, 0xFF);
        point_.word[w] = RunWord(w, at, at, mark);
        scan_.word[w] = RunWord(w, 0, always - 1, 0xFF);
        stop_.word[w] = RunWord(w, always, always, 1);
    }
    stop_bit_ = 1U << always;
    // The first two of ten digits are zeros before the units (or the point) from 3 on.
    roomy_ = decimals <= 7;
    // Where the first two of the ten digits go: before the point, or the second after it.
    const auto place = [at](int digit) { return digit < at ? digit : digit + 1; };
    for (int w = 0; w < 2; ++w) {
        const std::uint64_t heads = RunWord(w, place(0), place(0), 0xFF) | RunWord(w, place(1), place(1), 0xFF);
        before8_.word[w] = before_.word[w] & ~heads;
        after8_.word[w] = after_.word[w] & ~heads;
        point8_.word[w] = point_.word[w] | (heads & (kEveryByte * '0'));
    }
}

#if defined(KELDAR_AVX2_FIELDS)
// The constants of Four, read from memory as they are used (made in registers each time, they
// would cost more than the work).
struct alignas(32) Constants4 {
    std::uint16_t divisors[16], shifts[16], ten[16];
    std::uint32_t by10000[8], tens_of_thousands[8];
    std::uint8_t zero_char[32];
    double sign[4], bias[4], near_half[4], eight_digits[4];
};
constexpr Constants4 MakeConstants4() {
    Constants4 k{};
    const std::uint16_t divisors[4] = {8389, 5243, 13108, 32768}, shifts[4] = {1 << 7, 1 << 11, 1 << 13, 1 << 15};
    for (int i = 0; i < 16; ++i) k.divisors[i] = divisors[i % 4], k.shifts[i] = shifts[i % 4], k.ten[i] = 10;
    for (int i = 0; i < 8; ++i) k.by10000[i] = 0xD1B71759, k.tens_of_thousands[i] = 10000;
    for (auto& c : k.zero_char) c = '0';
    for (int i = 0; i < 4; ++i)
        k.sign[i] = -0.0, k.bias[i] = kRoundingBias, k.near_half[i] = 0.5 - 1e-5, k.eight_digits[i] = 1e8 - 1;
    return k;
}
constexpr Constants4 kConstants4 = MakeConstants4();
#endif

struct QuickDataField {
#if defined(KELDAR_SSE2_FIELDS)
    // A field made in text: the lead bytes for the first position that shows, and the store.
    template <bool kWide>
    [[gnu::always_inline]] static inline void Store(char* field, __m128i text, unsigned first,
                                                    unsigned negative_offset) {
        text = _mm_xor_si128(text, Load(reinterpret_cast<const char*>(kLead.lead) + negative_offset + (first << 4)));
        if constexpr (kWide) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(field), text);
        } else {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(field), text);
            const auto tail = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(text, 7)));
            std::memcpy(field + 7, &tail, 4);
        }
    }

    // The end of the quick path for a field in text, all but the blanks in front: the first
    // position that shows (a digit other than a leading zero, or the one that always shows) is
    // found, and the zeros before it become blanks, the last a '-' if negative. negative_offset:
    // 256 for a negative value, else 0 (the distance between the two halves of the lead table).
    // Returns false where the field would have no blank in front; the general routine shortens
    // or widens those; kChecked false where that cannot be. kWide: 16 bytes may be written.
    template <bool kWide, bool kChecked = true>
    [[gnu::always_inline]] static bool Finish(const DataFieldFormat& format, char* field, __m128i text,
                                              unsigned negative_offset) {
        // Before the position that always shows there are only digits: those above '0' show.
        const auto shown = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpgt_epi8(text, _mm_set1_epi8('0'))));
        const auto first = static_cast<unsigned>(__builtin_ctz(shown | format.stop_bit_));
        if (kChecked && (first << 8) <= negative_offset) return false;
        static_assert(sizeof kLead.lead[0] == 256);
        Store<kWide>(field, text, first, negative_offset);
        return true;
    }

    // The point (or the leading zero) put into the ten digits in bytes 0..9 of text.
    [[gnu::always_inline]] static __m128i Place(const DataFieldFormat& format, __m128i text) {
        return _mm_or_si128(_mm_or_si128(_mm_and_si128(text, Load(&format.before_)),
                                         _mm_and_si128(_mm_slli_si128(text, 1), Load(&format.after_))),
                            Load(&format.point_));
    }

    // The last eight digits of r (below 10^8 in the low half of each 64-bit lane) as ASCII: those
    // of lane 0 in bytes 0..7, those of lane 1 in bytes 8..15. Each half of four digits is divided
    // by 1000, 100, 10 and 1 at once (times 4 first, so that one high multiply and one shift
    // give each quotient), and the tens taken away.
    [[gnu::always_inline]] static __m128i EightDigitsEach(__m128i r) {
        const __m128i high4 = _mm_srli_epi64(_mm_mul_epu32(r, _mm_set1_epi32(static_cast<int>(0xD1B71759))), 45);
        const __m128i low4 = _mm_sub_epi32(r, _mm_mul_epu32(high4, _mm_set1_epi32(10000)));
        const __m128i halves = _mm_slli_epi64(_mm_or_si128(high4, _mm_slli_epi64(low4, 16)), 2);
        const __m128i divisors = _mm_set_epi16(-32768, 13108, 5243, 8389, -32768, 13108, 5243, 8389);
        const __m128i shifts = _mm_set_epi16(-32768, 1 << 13, 1 << 11, 1 << 7, -32768, 1 << 13, 1 << 11, 1 << 7);
        __m128i ten = _mm_set1_epi16(10);
        __asm__("" : "+x"(ten));  // one multiply, not the shifts and adds the compiler would make of it
        auto digits = [&](__m128i pairs) {
            const __m128i spread = _mm_unpacklo_epi32(pairs, pairs);
            const __m128i divided = _mm_mulhi_epu16(_mm_mulhi_epu16(spread, divisors), shifts);
            return _mm_sub_epi16(divided, _mm_slli_epi64(_mm_mullo_epi16(divided, ten), 16));
        };
        return _mm_add_epi8(
            _mm_packus_epi16(digits(_mm_unpacklo_epi16(halves, halves)), digits(_mm_unpackhi_epi16(halves, halves))),
            _mm_set1_epi8('0'));
    }
#endif

    // Two values of the column, lane 0 for a and lane 1 for b, as Quick does one; where either
    // lane needs more, both go one by one. The scalar path goes one by one throughout.
    template <bool kVector, bool kWideA, bool kWideB>
    [[gnu::always_inline]] static void Two(const DataFieldFormat& format, char* field_a, double a, char* field_b,
                                           double b) {
#if defined(KELDAR_SSE2_FIELDS)
        if constexpr (kVector) {
            TwoVector<kWideA, kWideB>(format, field_a, a, field_b, b);
            return;
        }
#endif
        format.Put<false>(field_a, a);
        format.Put<false>(field_b, b);
    }

#if defined(KELDAR_SSE2_FIELDS)
    template <bool kWideA, bool kWideB>
    [[gnu::always_inline]] static void TwoVector(const DataFieldFormat& format, char* field_a, double a, char* field_b,
                                                 double b) {
        const __m128d x = _mm_set_pd(b, a);
        const __m128d t = _mm_mul_pd(_mm_andnot_pd(_mm_set1_pd(-0.0), x), _mm_load_pd(format.scale_));
        const __m128d bias = _mm_set1_pd(kRoundingBias);
        const __m128d biased = _mm_add_pd(t, bias);
        const __m128d off = _mm_andnot_pd(_mm_set1_pd(-0.0), _mm_sub_pd(t, _mm_sub_pd(biased, bias)));
        const __m128d near_half = _mm_cmpgt_pd(off, _mm_set1_pd(0.5 - 1e-5));
        // The signs, bit 0 for a and bit 1 for b; x + 0 turns -0.0 into 0.0, which shows no sign.
        const auto negative = static_cast<unsigned>(_mm_movemask_pd(_mm_add_pd(x, _mm_setzero_pd())));
        const __m128i r = _mm_sub_epi64(_mm_castpd_si128(biased), _mm_castpd_si128(bias));
        // Most values have eight digits at most (t below 10^8 - 1 leaves no rounding up to 10^8),
        // which leaves out the blank value 987654321 too.
        if (_mm_movemask_pd(_mm_or_pd(near_half, _mm_cmpnlt_pd(t, _mm_set1_pd(1e8 - 1)))) == 0) {
            const __m128i eight = EightDigitsEach(r);
            const __m128i before = Load(&format.before8_), after = Load(&format.after8_), point = Load(&format.point8_);
            const __m128i text_a = _mm_or_si128(_mm_or_si128(_mm_and_si128(_mm_slli_si128(eight, 2), before),
                                                             _mm_and_si128(_mm_slli_si128(eight, 3), after)),
                                                point);
            const __m128i text_b = _mm_or_si128(_mm_or_si128(_mm_and_si128(_mm_srli_si128(eight, 6), before),
                                                             _mm_and_si128(_mm_srli_si128(eight, 5), after)),
                                                point);
            if (format.roomy_) {
                Finish<kWideA, false>(format, field_a, text_a, (negative & 1) << 8);
                Finish<kWideB, false>(format, field_b, text_b, (negative & 2) << 7);
                return;
            }
            if (!Finish<kWideA>(format, field_a, text_a, (negative & 1) << 8))
                PutDataFieldGeneral(field_a, a, format.decimals_);
            if (!Finish<kWideB>(format, field_b, text_b, (negative & 2) << 7))
                PutDataFieldGeneral(field_b, b, format.decimals_);
            return;
        }
        // Nine or ten digits; not near a half, ten digits at most (t below 10^10 - 1), not the
        // blank value.
        const __m128d general = _mm_or_pd(_mm_or_pd(near_half, _mm_cmpnlt_pd(t, _mm_set1_pd(1e10 - 1))),
                                          _mm_cmpeq_pd(x, _mm_set1_pd(987654321.0)));
        if (_mm_movemask_pd(general) != 0) {
            format.Put<true>(field_a, a);
            format.Put<true>(field_b, b);
            return;
        }
        // r / 10^8 as (r / 2^8) / 390625, exact for r / 2^8 < 2^26, and the last eight digits.
        const __m128i top = _mm_srli_epi64(_mm_mul_epu32(_mm_srli_epi64(r, 8), _mm_set1_epi32(90071993)), 45);
        const __m128i eight = EightDigitsEach(_mm_sub_epi64(r, _mm_mul_epu32(top, _mm_set1_epi32(100000000))));
        // The first two digits of each, as ASCII in the low 16 bits of its 64-bit lane.
        const __m128i tens = _mm_srli_epi16(_mm_mullo_epi16(top, _mm_set1_epi16(103)), 10);
        const __m128i ones = _mm_sub_epi16(top, _mm_mullo_epi16(tens, _mm_set1_epi16(10)));
        const __m128i heads = _mm_add_epi16(_mm_or_si128(tens, _mm_slli_epi16(ones, 8)), _mm_set1_epi64x(0x3030));
        if (!Finish<kWideA>(format, field_a,
                            Place(format, _mm_or_si128(_mm_slli_si128(eight, 2), _mm_move_epi64(heads))),
                            (negative & 1) << 8))
            PutDataFieldGeneral(field_a, a, format.decimals_);
        if (!Finish<kWideB>(
                format, field_b,
                Place(format, _mm_or_si128(_mm_slli_si128(_mm_srli_si128(eight, 8), 2), _mm_srli_si128(heads, 8))),
                (negative & 2) << 7))
            PutDataFieldGeneral(field_b, b, format.decimals_);
    }
#endif

#if defined(KELDAR_AVX2_FIELDS)
    [[gnu::always_inline, gnu::target("avx2")]] static inline __m256i Load4(const void* p) {
        return _mm256_load_si256(static_cast<const __m256i*>(p));
    }
    [[gnu::always_inline, gnu::target("avx2")]] static inline __m256d Load4d(const double* p) {
        return _mm256_load_pd(p);
    }

    // The digit lanes of EightDigitsEach for the four values of Four: a (and c) spread in pairs.
    [[gnu::always_inline, gnu::target("avx2")]] static inline __m256i DigitLanes4(const Constants4& c4, __m256i pairs) {
        const __m256i spread = _mm256_unpacklo_epi32(pairs, pairs);
        const __m256i divided = _mm256_mulhi_epu16(_mm256_mulhi_epu16(spread, Load4(c4.divisors)), Load4(c4.shifts));
        return _mm256_sub_epi16(divided, _mm256_slli_epi64(_mm256_mullo_epi16(divided, Load4(c4.ten)), 16));
    }

    // Four cases of the column, as Two does two, in the four lanes of 256-bit registers: the
    // values at value + k * row_bytes, their fields at field + k * length (k = 0..3). Writes
    // nothing and returns false unless all four have eight digits at most and are away from a
    // half, in a column where that always leaves a blank in front (roomy_).
    template <bool kWide>
    [[gnu::always_inline, gnu::target("avx2")]] static inline bool Four(const DataFieldFormat& format,
                                                                        const std::uint8_t* value,
                                                                        std::size_t row_bytes, char* field,
                                                                        std::size_t length) {
        if (!format.roomy_) return false;
        // Through a pointer the compiler cannot see into, so that the constants stay in memory.
        const Constants4* constants = &kConstants4;
        __asm__("" : "+r"(constants));
        const Constants4& c4 = *constants;
        double v[4];
        for (int k = 0; k < 4; ++k) std::memcpy(&v[k], value + k * row_bytes, 8);
        const __m256d x = _mm256_set_pd(v[3], v[2], v[1], v[0]);
        const __m256d sign = Load4d(c4.sign);
        const __m256d t = _mm256_mul_pd(_mm256_andnot_pd(sign, x), _mm256_broadcast_sd(&format.scale_[0]));
        const __m256d bias = Load4d(c4.bias);
        const __m256d biased = _mm256_add_pd(t, bias);
        const __m256d off = _mm256_andnot_pd(sign, _mm256_sub_pd(t, _mm256_sub_pd(biased, bias)));
        const __m256d general = _mm256_or_pd(_mm256_cmp_pd(off, Load4d(c4.near_half), _CMP_GT_OQ),
                                             _mm256_cmp_pd(t, Load4d(c4.eight_digits), _CMP_NLT_UQ));
        if (_mm256_movemask_pd(general) != 0) return false;
        const auto negative = static_cast<unsigned>(
            _mm256_movemask_pd(_mm256_add_pd(x, _mm256_setzero_pd())));  // bit k: value k
        const __m256i r = _mm256_sub_epi64(_mm256_castpd_si256(biased), _mm256_castpd_si256(bias));
        const __m256i high4 = _mm256_srli_epi64(_mm256_mul_epu32(r, Load4(c4.by10000)), 45);
        const __m256i low4 = _mm256_sub_epi32(r, _mm256_mul_epu32(high4, Load4(c4.tens_of_thousands)));
        const __m256i halves = _mm256_slli_epi64(_mm256_or_si256(high4, _mm256_slli_epi64(low4, 16)), 2);
        // Per 128-bit half: bytes 0..7 the digits of values 0 (and 2), bytes 8..15 those of 1 (and 3).
        const __m256i eight = _mm256_add_epi8(
            _mm256_packus_epi16(DigitLanes4(c4, _mm256_unpacklo_epi16(halves, halves)),
                                DigitLanes4(c4, _mm256_unpackhi_epi16(halves, halves))),
            Load4(c4.zero_char));
        const __m256i before = _mm256_broadcastsi128_si256(Load(&format.before8_));
        const __m256i after = _mm256_broadcastsi128_si256(Load(&format.after8_));
        const __m256i point = _mm256_broadcastsi128_si256(Load(&format.point8_));
        const __m256i even = _mm256_or_si256(_mm256_or_si256(_mm256_and_si256(_mm256_slli_si256(eight, 2), before),
                                                             _mm256_and_si256(_mm256_slli_si256(eight, 3), after)),
                                             point);
        const __m256i odd = _mm256_or_si256(_mm256_or_si256(_mm256_and_si256(_mm256_srli_si256(eight, 6), before),
                                                            _mm256_and_si256(_mm256_srli_si256(eight, 5), after)),
                                            point);
        const __m256i zero_char = Load4(c4.zero_char);
        const auto shown_even = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpgt_epi8(even, zero_char)));
        const auto shown_odd = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpgt_epi8(odd, zero_char)));
        const unsigned stop = format.stop_bit_;
        Store<kWide>(field, _mm256_castsi256_si128(even), static_cast<unsigned>(__builtin_ctz(shown_even | stop)),
                     (negative & 1) << 8);
        Store<kWide>(field + length, _mm256_castsi256_si128(odd),
                     static_cast<unsigned>(__builtin_ctz(shown_odd | stop)), (negative & 2) << 7);
        Store<kWide>(field + 2 * length, _mm256_extracti128_si256(even, 1),
                     static_cast<unsigned>(__builtin_ctz((shown_even >> 16) | stop)), (negative & 4) << 6);
        Store<kWide>(field + 3 * length, _mm256_extracti128_si256(odd, 1),
                     static_cast<unsigned>(__builtin_ctz((shown_odd >> 16) | stop)), (negative & 8) << 5);
        return true;
    }
#endif
};

// The fixed form for the values where the product with the power of ten decides the rounding
// beyond doubt (far from a half), as RealText would write it. Returns false when the general
// routine must decide: ties, the blank values, large or odd values, texts wider than the field.
// Millions of values pass through here, so it works in registers without branching on the digits.
template <bool kVector>
inline bool DataFieldFormat::Quick(char* field, double value) const {
    const double t = std::fabs(value) * scale_[0];
    if (!(t < 1e10) || value == 987654321.0) return false;  // NaN fails too
    // The product is off by at most half a unit in its last place (10^d is exact), below 1.2e-6
    // for t < 1e10; RealText rounds a 18-digit decimal text of the value, off by less still. So
    // beyond 1e-5 from a half both round the same way.
    std::uint64_t r;
#if defined(KELDAR_SSE2_FIELDS)
    if constexpr (kVector) {
        const double biased = t + kRoundingBias;
        if (std::fabs(t - (biased - kRoundingBias)) > 0.5 - 1e-5) return false;
        r = std::bit_cast<std::uint64_t>(biased) - std::bit_cast<std::uint64_t>(kRoundingBias);
    } else
#endif
    {
        const auto whole = static_cast<std::int64_t>(t);
        const double fraction = t - static_cast<double>(whole);  // exact
        if (std::fabs(fraction - 0.5) < 1e-5) return false;
        r = static_cast<std::uint64_t>(whole) + (fraction > 0.5 ? 1 : 0);
    }
    if (r >= 10000000000ULL) return false;
    const bool negative = value < 0;                             // -0.0 shows no sign, as in RealText
    const auto top = static_cast<std::uint32_t>(r / 100000000);  // < 100
    const std::uint32_t top_tens = (top * 103) >> 10;
    const auto rest = static_cast<std::uint32_t>(r - std::uint64_t{top} * 100000000);

#if defined(KELDAR_SSE2_FIELDS)
    if constexpr (kVector) {
        // The ten digits of r with leading zeros in bytes 0..9 (and zeros after them, which Place
        // leaves out).
        __m128i text = _mm_slli_si128(QuickDataField::EightDigitsEach(_mm_cvtsi32_si128(static_cast<int>(rest))), 2);
        text = _mm_insert_epi16(
            text,
            static_cast<std::int16_t>(static_cast<std::uint16_t>((top_tens + '0') | (top - 10 * top_tens + '0') << 8)),
            0);
        return QuickDataField::Finish<false>(*this, field, QuickDataField::Place(*this, text), negative ? 256U : 0U);
    }
#endif
    // The ten digits of r with leading zeros, byte i holding character i.
    const std::uint64_t eight = EightDigits(rest);
    std::uint64_t low = (top_tens + '0') | std::uint64_t{top - 10 * top_tens + '0'} << 8 | eight << 16;
    std::uint64_t high = eight >> 48;
    // The point (or the leading zero) in its place.
    high = (high & before_.word[1]) | (((high << 8) | (low >> 56)) & after_.word[1]) | point_.word[1];
    low = (low & before_.word[0]) | ((low << 8) & after_.word[0]) | point_.word[0];
    // The first position that shows: a digit other than a leading zero, or the one that always
    // shows. The field needs a blank in front, and the sign if negative.
    const std::uint64_t zeros = kEveryByte * '0';
    const int first = FirstNonZeroByte(((low ^ zeros) & scan_.word[0]) | stop_.word[0],
                                       ((high ^ zeros) & scan_.word[1]) | stop_.word[1]);
    if (first - (negative ? 1 : 0) < 1) return false;  // the general routine shortens or widens
    low ^= kLead.lead[negative ? 1 : 0][first].word[0];
    high ^= kLead.lead[negative ? 1 : 0][first].word[1];
    for (int i = 0; i < 8; ++i) field[i] = static_cast<char>(low >> (8 * i));
    for (int i = 8; i < kDataFieldWidth; ++i) field[i] = static_cast<char>(high >> (8 * (i - 8)));
    return true;
}

// The formats of the columns for one pass, and where their values are in a case's row.
struct ColumnPlan {
    std::vector<DataFieldFormat> formats;
    std::vector<std::size_t> offsets;
    FieldPath path = FieldPath::Scalar;
};

template <bool kVector>
void PutLineAlong(char* line, const std::uint8_t* row, const ColumnPlan& plan) {
    char* p = line;
    for (std::size_t c = 0; c < plan.formats.size(); ++c, p += kDataFieldWidth) {
        double value;
        std::memcpy(&value, row + plan.offsets[c], 8);
        plan.formats[c].Put<kVector>(p, value);
    }
    p[0] = '\r';
    p[1] = '\n';
}

#if defined(KELDAR_AVX2_FIELDS)
// The lines of cases j, j + 1, ... (rows row_bytes apart) four at a time, as long as four are
// left; returns the first case not made. All stores but the last column's are whole 16 bytes (the next column covers
// the 5 after them); the last column's would run into the next line, which is made already.
[[gnu::target("avx2")]] std::size_t PutLinesByFours(char* line, const std::uint8_t* rows, std::size_t row_bytes,
                                                    std::size_t j, std::size_t count, std::size_t length,
                                                    const ColumnPlan& plan) {
    const DataFieldFormat* const formats = plan.formats.data();
    const std::size_t* const offsets = plan.offsets.data();
    const std::size_t last = plan.formats.size() - 1;
    for (; j + 3 < count; j += 4, line += 4 * length) {
        const std::uint8_t* row = rows + j * row_bytes;
        // Column c of the four lines; where Four leaves them, two and two.
        auto column = [&]<bool kWide>(std::size_t c) __attribute__((target("avx2"))) {
            const std::uint8_t* value = row + offsets[c];
            char* field = line + c * kDataFieldWidth;
            if (QuickDataField::Four<kWide>(formats[c], value, row_bytes, field, length)) return;
            double v[4];
            for (int k = 0; k < 4; ++k) std::memcpy(&v[k], value + k * row_bytes, 8);
            QuickDataField::Two<true, kWide, kWide>(formats[c], field, v[0], field + length, v[1]);
            QuickDataField::Two<true, kWide, kWide>(formats[c], field + 2 * length, v[2], field + 3 * length, v[3]);
        };
        for (std::size_t c = 0; c < last; ++c) column.template operator()<true>(c);
        column.template operator()<false>(last);
        for (std::size_t k = 1; k <= 4; ++k) std::memcpy(line + k * length - 2, "\r\n", 2);
    }
    return j;
}
#endif

// The lines of cases j.. count - 1 (rows row_bytes apart), two at a time, each column's fields
// made together. The
// fields of the first of the two lines are in whole 16 bytes but for the last (the next line is
// made already).
template <bool kVector>
void PutLinesByTwos(char* line, const std::uint8_t* rows, std::size_t row_bytes, std::size_t j, std::size_t count,
                    std::size_t length, const ColumnPlan& plan) {
    const DataFieldFormat* const formats = plan.formats.data();
    const std::size_t* const offsets = plan.offsets.data();
    const auto columns = static_cast<int>(plan.formats.size());
    for (; j + 1 < count; j += 2, line += 2 * length) {
        const std::uint8_t* row = rows + j * row_bytes;
        auto two = [&]<bool kWideA>(int c) {
            const std::size_t at = offsets[c];
            double a, b;
            std::memcpy(&a, row + at, 8);
            std::memcpy(&b, row + row_bytes + at, 8);
            QuickDataField::Two<kVector, kWideA, true>(formats[c], line + c * kDataFieldWidth, a,
                                                       line + length + c * kDataFieldWidth, b);
        };
        int c = 0;
        for (; c + 1 < columns; ++c) two.template operator()<true>(c);
        two.template operator()<false>(c);
        std::memcpy(line + length - 2, "\r\n", 2);
        std::memcpy(line + 2 * length - 2, "\r\n", 2);
    }
    if (j < count) PutLineAlong<kVector>(line, rows + j * row_bytes, plan);
}

}  // namespace

void PutDataField(char* field, double value, int decimals) {
    DataFieldFormat(decimals, FormOpen).Put<kVectorBuilt>(field, value);
}

void AppendDataField(std::string& out, double value, int decimals) { out += DataFieldText(value, decimals); }

bool FieldPathRuns(FieldPath path) {
    switch (path) {
        case FieldPath::Scalar: return true;
        case FieldPath::Sse2: return kVectorBuilt;
        case FieldPath::Avx2:
#if defined(KELDAR_AVX2_FIELDS)
            return __builtin_cpu_supports("avx2");
#else
            return false;
#endif
    }
    return false;
}

FieldPath QuickestFieldPath() {
    for (FieldPath path : {FieldPath::Avx2, FieldPath::Sse2})
        if (FieldPathRuns(path)) return path;
    return FieldPath::Scalar;
}

struct DataLineMaker::Plan : ColumnPlan {
    std::vector<int> decimals;
};

DataLineMaker::DataLineMaker(const int* numbers, const int* decimals, int count, bool form_open, FieldPath path)
    : plan_(std::make_unique<Plan>()), length_(static_cast<std::size_t>(count) * kDataFieldWidth + 2) {
    plan_->path = FieldPathRuns(path) ? path : FieldPath::Scalar;
    plan_->formats.reserve(static_cast<std::size_t>(count));
    for (int c = 0; c < count; ++c) {
        plan_->formats.emplace_back(decimals[c], form_open);
        plan_->decimals.push_back(decimals[c]);
        plan_->offsets.push_back(static_cast<std::size_t>(numbers[c] - 1) * 8);
    }
}

DataLineMaker::~DataLineMaker() = default;

void DataLineMaker::PutLine(char* line, const std::uint8_t* row) const {
    if (plan_->path == FieldPath::Scalar)
        PutLineAlong<false>(line, row, *plan_);
    else
        PutLineAlong<kVectorBuilt>(line, row, *plan_);
}

std::string DataLineMaker::LineText(const std::uint8_t* row) const {
    std::string line;
    bool wide = false;
    std::vector<std::size_t> ends;  // where each field's text ends in line
    for (std::size_t c = 0; c < plan_->offsets.size(); ++c) {
        double value;
        std::memcpy(&value, row + plan_->offsets[c], 8);
        const std::string field = DataFieldText(value, plan_->decimals[c]);
        wide = wide || field.size() > static_cast<std::size_t>(kDataFieldWidth);
        line += field;
        ends.push_back(line.size());
    }
    if (wide)
        for (std::size_t c = ends.size(); c-- > 1;) line.insert(ends[c - 1], 1, ',');
    line += "\r\n";
    return line;
}

void DataLineMaker::PutLines(char* lines, const std::uint8_t* rows, std::size_t count) const {
    PutLines(lines, rows, count, kCaseRowBytes);
}

void DataLineMaker::PutLines(char* lines, const std::uint8_t* rows, std::size_t count, std::size_t row_bytes) const {
    if (plan_->formats.empty()) {
        for (std::size_t j = 0; j < count; ++j) std::memcpy(lines + j * length_, "\r\n", 2);
        return;
    }
    if (plan_->path == FieldPath::Scalar) {
        PutLinesByTwos<false>(lines, rows, row_bytes, 0, count, length_, *plan_);
        return;
    }
    std::size_t j = 0;
#if defined(KELDAR_AVX2_FIELDS)
    if (plan_->path == FieldPath::Avx2) j = PutLinesByFours(lines, rows, row_bytes, j, count, length_, *plan_);
#endif
    PutLinesByTwos<kVectorBuilt>(lines + j * length_, rows, row_bytes, j, count, length_, *plan_);
}

void DataLineMaker::PutField(int column, char* field, double value) const {
    const DataFieldFormat& format = plan_->formats[static_cast<std::size_t>(column)];
    if (plan_->path == FieldPath::Scalar)
        format.Put<false>(field, value);
    else
        format.Put<kVectorBuilt>(field, value);
}

void DataLineMaker::PutTwoFields(int column, char* field_a, double a, char* field_b, double b) const {
    const DataFieldFormat& format = plan_->formats[static_cast<std::size_t>(column)];
    if (plan_->path == FieldPath::Scalar)
        QuickDataField::Two<false, false, false>(format, field_a, a, field_b, b);
    else
        QuickDataField::Two<kVectorBuilt, false, false>(format, field_a, a, field_b, b);
}

void DataLineMaker::PutTwoWideFields(int column, char* field_a, double a, char* field_b, double b) const {
    const DataFieldFormat& format = plan_->formats[static_cast<std::size_t>(column)];
    if (plan_->path == FieldPath::Scalar)
        QuickDataField::Two<false, true, true>(format, field_a, a, field_b, b);
    else
        QuickDataField::Two<kVectorBuilt, true, true>(format, field_a, a, field_b, b);
}

}  // namespace keldar
