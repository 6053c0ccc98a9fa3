#include "command/number.h"

#include <charconv>
#include <cstdlib>
#include <cmath>
#include <system_error>

namespace curvax::command {

namespace {
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
}  // namespace

std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

std::size_t NumberPrefixLength(std::string_view t) {
    std::size_t i = 0, n = t.size();
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t mantissa_digits = 0;
    while (i < n && IsDigit(t[i])) ++i, ++mantissa_digits;
    if (i < n && t[i] == '.') {
        ++i;
        while (i < n && IsDigit(t[i])) ++i, ++mantissa_digits;
    }
    if (mantissa_digits == 0) return 0;
    if (i < n && (t[i] == 'E' || t[i] == 'e' || t[i] == 'D' || t[i] == 'd')) {
        std::size_t j = i + 1;
        if (j < n && (t[j] == '+' || t[j] == '-')) ++j;
        std::size_t exponent_start = j;
        while (j < n && IsDigit(t[j])) ++j;
        if (j > exponent_start) i = j;
    }
    return i;
}

namespace {

// value - hi for the decimal digits of buf (no sign, '.' and 'e' allowed), in long double.
double LowPart(const char* buf, std::size_t len, double hi) {
    unsigned long long mantissa = 0;
    int exponent = 0, digits = 0;
    bool after_point = false;
    std::size_t i = 0;
    bool negative = false;
    if (i < len && buf[i] == '-') {
        negative = true;
        ++i;
    }
    for (; i < len && buf[i] != 'e' && buf[i] != 'E'; ++i) {
        if (buf[i] == '.') {
            after_point = true;
            continue;
        }
        int d = buf[i] - '0';
        if (mantissa == 0 && d == 0) {
            if (after_point) --exponent;
            continue;
        }
        if (digits < 19) {
            mantissa = mantissa * 10 + static_cast<unsigned>(d);
            ++digits;
            if (after_point) --exponent;
        } else if (!after_point) {
            ++exponent;  // digits beyond 19 only scale the value
        }
    }
    if (i < len) exponent += std::atoi(buf + i + 1);
    if (mantissa == 0) return 0.0;
    long double m = static_cast<long double>(mantissa);
    long double v;
    if (exponent >= 0) {
        if (exponent > 27) return 0.0;  // powers of ten beyond 1e27 are not exact: leave it
        long double p = 1;
        for (int k = 0; k < exponent; ++k) p *= 10;
        v = m * p;
    } else {
        if (exponent < -27) return 0.0;
        long double p = 1;
        for (int k = 0; k < -exponent; ++k) p *= 10;
        v = m / p;
    }
    if (negative) v = -v;
    return static_cast<double>(v - static_cast<long double>(hi));
}

}  // namespace

NumberStatus ParseNumber(std::string_view text, double* value, double* low) {
    std::string_view t = TrimBlanks(text);
    if (t.empty() || NumberPrefixLength(t) != t.size()) return NumberStatus::NotANumber;
    // from_chars takes neither a leading '+' nor the Fortran 'D'; copy into a small buffer.
    char buf[512] = {};
    if (t.size() >= sizeof buf) return NumberStatus::NotANumber;
    std::size_t len = 0;
    for (char c : t) {
        if (c == '+' && len == 0) continue;
        buf[len++] = (c == 'D' || c == 'd') ? 'e' : c;
    }
    double v = 0;
    auto res = std::from_chars(buf, buf + len, v);
    if (res.ec == std::errc::result_out_of_range) {
        // Underflow to zero is harmless; overflow is not a usable value.
        std::size_t e = 0;
        while (e < len && buf[e] != 'e' && buf[e] != 'E') ++e;
        if (e < len && e + 1 < len && buf[e + 1] == '-') {
            *value = (buf[0] == '-') ? -0.0 : 0.0;
            if (low) *low = 0;
            return NumberStatus::Ok;
        }
        return NumberStatus::OutOfRange;
    }
    if (res.ec != std::errc() || res.ptr != buf + len || !std::isfinite(v)) return NumberStatus::NotANumber;
    *value = v;
    if (low) *low = LowPart(buf, len, v);
    return NumberStatus::Ok;
}

}  // namespace curvax::command
