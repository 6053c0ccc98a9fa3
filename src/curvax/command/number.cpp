#include "command/number.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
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

// clang-format off
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
// clang-format on

// The slow, general way: from_chars on a copy without '+' and with 'e' for 'D'.
NumberStatus ParseGeneral(std::string_view t, double* value, double* low) {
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
    if (low) *low = 0;
    return NumberStatus::Ok;
}

}  // namespace

NumberStatus ParseNumber(std::string_view text, double* value, double* low) {
    std::string_view t = TrimBlanks(text);
    if (t.empty() || NumberPrefixLength(t) != t.size()) return NumberStatus::NotANumber;
    // The digits as an integer mantissa (the first 19 significant ones) and a power of ten.
    std::size_t i = 0;
    bool negative = t[0] == '-';
    if (t[0] == '-' || t[0] == '+') ++i;
    std::uint64_t mantissa = 0;
    int digits = 0, scale = 0;
    bool point = false;
    for (; i < t.size(); ++i) {
        char c = t[i];
        if (c == '.') {
            point = true;
            continue;
        }
        if (c < '0' || c > '9') break;
        if (mantissa == 0 && c == '0') {
            if (point) --scale;
            continue;
        }
        ++digits;
        if (digits <= 19) {
            mantissa = mantissa * 10 + static_cast<unsigned>(c - '0');
            if (point) --scale;
        } else if (!point) {
            ++scale;
        }
    }
    if (i < t.size()) {  // exponent
        int sign = 1, e = 0;
        ++i;
        if (t[i] == '+' || t[i] == '-') sign = t[i++] == '-' ? -1 : 1;
        for (; i < t.size() && e <= 100000; ++i) e = e * 10 + (t[i] - '0');
        scale += sign * e;
    }
    if (mantissa == 0) {
        *value = negative ? -0.0 : 0.0;
        if (low) *low = 0;
        return NumberStatus::Ok;
    }
    // Fast path (Clinger): up to 15 significant digits and a power of ten up to 1e22 are both
    // exact doubles, so one multiplication or division rounds correctly.
    double v;
    bool fast = digits <= 15 && scale >= -22 && scale <= 22;
    if (fast) {
        double m = static_cast<double>(mantissa);
        v = scale >= 0 ? m * kPow10[scale] : m / kPow10[-scale];
        if (scale > 0 && v >= 9007199254740992.0) fast = false;  // m * 10^scale not exact
        if (negative) v = -v;
    }
    if (!fast) {
        NumberStatus status = ParseGeneral(t, &v, nullptr);
        if (status != NumberStatus::Ok) return status;
    }
    *value = v;
    if (!low) return NumberStatus::Ok;
    *low = 0;
    if (fast && scale >= 0) return NumberStatus::Ok;  // exact
    // The decimal value in long double: 19 digits and powers of ten up to 1e27 are exact there,
    // so one more rounded operation gives it to about 1e-19.
    if (scale < -27 || scale > 27 || v == 0) return NumberStatus::Ok;
    if (scale < 0) {
        *low = DecimalLow(mantissa, -scale, negative, v);
        return NumberStatus::Ok;
    }
    long double exact = static_cast<long double>(mantissa) * kPow10Long[static_cast<std::size_t>(scale)];
    if (negative) exact = -exact;
    *low = static_cast<double>(exact - static_cast<long double>(v));
    return NumberStatus::Ok;
}

}  // namespace curvax::command
