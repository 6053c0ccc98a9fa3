#include "command/data_line.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "command/number.h"

namespace curvax::command {

namespace {

constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();

bool IsBlank(char c) { return c == ' ' || c == '\r'; }

std::string Quote(std::string_view s) {
    if (s.size() > 30) return "\"" + std::string(s.substr(0, 27)) + "...\"";
    return "\"" + std::string(s) + "\"";
}

std::string NumberError(NumberStatus status, std::string_view text) {
    return Quote(text) + (status == NumberStatus::OutOfRange ? " is out of range" : " is not a number");
}

std::size_t FindDelimiter(std::string_view line, std::size_t from) {
    for (std::size_t i = from; i < line.size(); ++i)
        if (line[i] == ',' || line[i] == '\t') return i;
    return std::string_view::npos;
}

DataLineResult Delimited(std::string_view line, int num_variables, double* values, double* lows) {
    DataLineResult r;
    int field = 0;
    std::size_t start = 0;
    while (true) {
        std::size_t end = FindDelimiter(line, start);
        std::string_view text = TrimBlanks(line.substr(start, end == std::string_view::npos ? end : end - start));
        if (field < num_variables) {
            lows[field] = 0;
            if (text.empty()) {
                values[field] = kMissing;
            } else {
                NumberStatus s = ParseNumber(text, &values[field], &lows[field]);
                if (s != NumberStatus::Ok) {
                    r.ok = false;
                    r.error = "field " + std::to_string(field + 1) + ": " + NumberError(s, text);
                    return r;
                }
            }
        } else if (!text.empty()) {
            r.ok = false;
            r.error = "the line holds more than the " + std::to_string(num_variables) + " fields that VARIABLES names";
            return r;
        }
        ++field;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    if (field < num_variables) {
        r.ok = false;
        r.error = "the line holds " + std::to_string(field) + (field == 1 ? " field" : " fields") +
                  "; VARIABLES names " + std::to_string(num_variables);
    }
    return r;
}

bool Fixed(std::string_view line, int num_variables, double* values, double* lows) {
    std::size_t pos = 0, len = line.size();
    for (int k = 0; k < num_variables; ++k) {
        lows[k] = 0;
        if (pos >= len) {
            values[k] = kMissing;
            continue;
        }
        std::size_t end = std::min(pos + kFixedFieldWidth, len);
        // A number that runs on past the field's end without a sign starting the next field
        // has overflowed its field: the field ends where the number ends. Only fractions of
        // magnitude 1 or less are ever written wider than their field (larger numbers are
        // shortened), which keeps "2.50" followed by "1.000000000000" apart.
        if (end < len && !IsBlank(line[end]) && line[end] != '-' && !IsBlank(line[end - 1])) {
            std::size_t first = pos;
            while (first < end && IsBlank(line[first])) ++first;
            std::size_t number_end = first + NumberPrefixLength(line.substr(first));
            double v;
            if (number_end > end && ParseNumber(line.substr(first, number_end - first), &v) == NumberStatus::Ok &&
                v >= -1.0 && v <= 1.0)
                end = number_end;
        }
        std::string_view text = TrimBlanks(line.substr(pos, end - pos));
        if (text.empty())
            values[k] = kMissing;
        else if (ParseNumber(text, &values[k], &lows[k]) != NumberStatus::Ok)
            return false;
        pos = end;
    }
    return pos >= len || TrimBlanks(line.substr(pos)).empty();
}

DataLineResult BlankSeparated(std::string_view line, int num_variables, double* values, double* lows) {
    DataLineResult r;
    int count = 0;
    std::size_t i = 0;
    std::string first_bad;
    while (i < line.size()) {
        while (i < line.size() && IsBlank(line[i])) ++i;
        if (i >= line.size()) break;
        std::size_t start = i;
        while (i < line.size() && !IsBlank(line[i])) ++i;
        std::string_view token = line.substr(start, i - start);
        double v, lo;
        NumberStatus s = ParseNumber(token, &v, &lo);
        if (s != NumberStatus::Ok) {
            if (first_bad.empty()) first_bad = NumberError(s, token) + " (column " + std::to_string(start + 1) + ")";
        } else if (count < num_variables) {
            values[count] = v;
            lows[count] = lo;
        }
        ++count;
    }
    if (!first_bad.empty()) {
        r.ok = false;
        r.error = first_bad;
    } else if (count != num_variables) {
        r.ok = false;
        r.error = "the line holds " + std::to_string(count) + (count == 1 ? " value" : " values") +
                  " in no 11-column layout; VARIABLES names " + std::to_string(num_variables);
    }
    return r;
}

// DecimalLow for v = mantissa / 10^fraction_digits, v positive, the mantissa below 10^10 and 1 to
// 10 digits after the point, without long double (whose division is slow, and this is asked for
// every value read): the same double. DecimalLow's long double is the decimal q rounded to a
// place of 2^(e-63), e the exponent of q, so that its error is that of q - v rounded to a whole
// number of those places. q - v comes exactly from the remainder of the division in integers;
// rounded to places it cannot be mistaken, since no such decimal lies nearer than 2^-24 places to
// half a place (q - v in places is a fraction over 5^fraction_digits, never a half), while the
// error of the division by the power of ten in doubles stays below 2^-40 places.
constexpr std::uint64_t kPow10Int[] = {1,       10,       100,       1000,       10000,      100000,
                                       1000000, 10000000, 100000000, 1000000000, 10000000000};
constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10};
constexpr double kInversePow10[] = {1, 1e-1, 1e-2, 1e-3, 1e-4, 1e-5, 1e-6, 1e-7, 1e-8, 1e-9, 1e-10};

double PlainDecimalLow(std::uint64_t mantissa, int fraction_digits, double v) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
    const int e = static_cast<int>(bits >> 52) - 1023;  // v is positive and normal here
    const std::uint64_t significand = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
    // (q - v) * 10^fraction_digits * 2^(52 - e): whole, and at most half the power of ten, so that
    // the products may wrap around modulo 2^128.
    using Wide = unsigned __int128;
    const Wide wide = (static_cast<Wide>(mantissa) << (52 - e)) -
                      static_cast<Wide>(significand) * kPow10Int[fraction_digits];
    const auto remainder = static_cast<std::int64_t>(static_cast<std::uint64_t>(wide));
    if (remainder == 0) return 0;
    // The places of q: 2^(e-63), or half that when q lies just below v = 2^e.
    const bool below_power = remainder < 0 && significand == std::uint64_t{1} << 52;
    const double places_per_unit = below_power ? 4096.0 : 2048.0;
    // Rounded to the nearest whole number (|x| < 2^51: the sum's rounding does it).
    constexpr double kRound = 6755399441055744.0;  // 1.5 * 2^52
    const double places = (static_cast<double>(remainder) * kInversePow10[fraction_digits] * places_per_unit + kRound) -
                          kRound;
    const int place_exponent = e - 63 - below_power;
    return places * std::bit_cast<double>(static_cast<std::uint64_t>(place_exponent + 1023) << 52);
}

// The value of the digits and the point of a plain field, and the digits after the point.
struct PlainDigits {
    std::uint64_t mantissa = 0;
    int digits = 0, fraction_digits = 0;
    bool negative = false;
};

// A field whose first three characters are blanks, read eight characters at a time (as the front
// end writes most numbers): each character classed as digit, point, sign or blank by whole-word
// arithmetic, the point's gap closed, and the eight digits made a number in three multiplications
// (the usual way of reading eight decimal digits in a 64-bit word). False when the field is not of
// that form; then the character-by-character reading decides.
bool ShortPlainDigits(const char* f, PlainDigits* out) {
    if (f[0] != ' ' || f[1] != ' ' || f[2] != ' ') return false;
    std::uint64_t w;
    std::memcpy(&w, f + 3, 8);  // the first character in the lowest byte
    constexpr std::uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
    // The high bit of each byte where the byte equals c.
    const auto equal = [&](char c) {
        const std::uint64_t x = w ^ (kOnes * static_cast<unsigned char>(c));
        return ~(((x | kHigh) - kOnes) | x) & kHigh;
    };
    const std::uint64_t x = w ^ (kOnes * '0');
    const std::uint64_t digit = ~(((x | kHigh) - kOnes * 10) | x) & kHigh;  // x < 10: '0' to '9'
    const std::uint64_t blank = equal(' '), point = equal('.'), minus = equal('-');
    if ((digit | blank | point | minus) != kHigh || digit == 0 || (point & (point - 1)) != 0) return false;
    // Blanks, then an optional sign, then the digits and the point to the end.
    const std::uint64_t body = ~blank & kHigh;
    const std::uint64_t first = body & (0 - body);  // the high bit of the first byte that is no blank
    if ((blank & ~(first - 1)) != 0 || (minus & ~first) != 0) return false;
    // The digits' values, the bytes before the point moved one to the right over it.
    std::uint64_t values = x & ((digit >> 7) * 0xff);
    if (point) {
        const std::uint64_t before = (point >> 7) - 1;           // every bit of the bytes before the point
        values = ((values & before) << 8) | (values & ~before);  // the point's own byte is 0
        out->fraction_digits = std::countl_zero(point) / 8;
    }
    values = ((values & 0x0f0f0f0f0f0f0f0f) * 2561) >> 8;
    values = ((values & 0x00ff00ff00ff00ff) * 6553601) >> 16;
    values = ((values & 0x0000ffff0000ffff) * 42949672960001) >> 32;
    out->mantissa = values;
    out->digits = std::popcount(digit);
    out->negative = minus != 0;
    return true;
}

// One field of ParsePlainFixedLine: what ParseNumber gives for its text, taken in one pass. The
// value is the digits as an integer (at most 10 of them, exact in a double) over the power of ten
// of the digits after the point, which is the correctly rounded quotient; the rounding error is
// ParseNumber's too.
bool PlainField(const char* f, double* value, double* low) {
    *low = 0;
    PlainDigits d;
    if (!ShortPlainDigits(f, &d)) {
        int i = 0;
        while (i < kFixedFieldWidth && f[i] == ' ') ++i;
        if (i == kFixedFieldWidth) {
            *value = kMissing;
            return true;
        }
        d.negative = f[i] == '-';
        i += d.negative;
        bool point = false;
        for (; i < kFixedFieldWidth; ++i) {
            const unsigned digit = static_cast<unsigned char>(f[i]) - static_cast<unsigned>('0');
            if (digit < 10) {
                d.mantissa = d.mantissa * 10 + digit;
                ++d.digits;
                d.fraction_digits += point;
            } else if (f[i] == '.' && !point) {
                point = true;
            } else {
                break;
            }
        }
        if (d.digits == 0) return false;  // "-", "." and the like: ParseDataLine says what is wrong
        for (; i < kFixedFieldWidth; ++i)
            if (f[i] != ' ') return false;
    }
    const std::uint64_t mantissa = d.mantissa;
    const int fraction_digits = d.fraction_digits;
    const bool negative = d.negative;
    if (mantissa == 0) {
        *value = negative ? -0.0 : 0.0;
        return true;
    }
    const double v = static_cast<double>(mantissa) / kPow10[fraction_digits];
    const double v_low = fraction_digits > 0 ? PlainDecimalLow(mantissa, fraction_digits, v) : 0;
    *value = negative ? -v : v;           // the decimal's rounding is the same on both sides of zero
    *low = negative ? 0 - v_low : v_low;  // no error is +0, as ParseNumber gives it
    return true;
}

}  // namespace

bool ParsePlainFixedLine(const char* line, int num_variables, double* values, double* lows) {
    for (int k = 0; k < num_variables; ++k) {
        const char* field = line + static_cast<std::ptrdiff_t>(k) * kFixedFieldWidth;
        // A field that begins with a blank or a "-" is never the run-on of a number from the
        // field before it (see Fixed), and the line is the front end's in a delimited section too.
        if (field[0] != ' ' && field[0] != '-') return false;
        if (!PlainField(field, &values[k], &lows[k])) return false;
    }
    return true;
}

bool IsDelimitedLine(std::string_view line) { return FindDelimiter(line, 0) != std::string_view::npos; }

bool IsFixedFieldLine(std::string_view line, int num_variables) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (num_variables <= 0 || line.size() != static_cast<std::size_t>(num_variables) * kFixedFieldWidth) return false;
    for (std::size_t at = 0; at < line.size(); at += kFixedFieldWidth)
        if (line[at] != ' ' && line[at] != '-') return false;
    return true;
}

DataLineResult ParseDataLine(std::string_view line, int num_variables, double* values, double* lows,
                             bool delimited_section) {
    const bool delimited = IsDelimitedLine(line);
    // The front end writes a line with a field wider than 11 with commas and keeps the fixed
    // fields in every other line, so a delimited section may hold lines of fixed fields too.
    if (delimited || (delimited_section && !IsFixedFieldLine(line, num_variables)))
        return Delimited(line, num_variables, values, lows);
    if (Fixed(line, num_variables, values, lows)) return {};
    return BlankSeparated(line, num_variables, values, lows);
}

}  // namespace curvax::command
