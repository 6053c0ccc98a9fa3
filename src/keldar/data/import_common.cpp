// The number scanner and small helpers shared by the importers.
#include "data/import_common.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "data/readers.h"
#include "dialog/messages.h"

namespace keldar {

namespace {

// Powers of ten that a double holds exactly: the fast path below multiplies or divides by one of
// them once, which is a single correctly rounded operation.
constexpr double kExactPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                   1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr std::uint64_t kExactMantissa = std::uint64_t{1} << 53;

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool ParseDecimal(std::string_view text, double& value) {
    std::size_t after_dot;
    return ParseDecimal(text, value, after_dot);
}

bool ParseDecimal(std::string_view text, double& value, std::size_t& after_dot) {
    if (ParseShortDecimal(text.data(), text.data() + text.size(), value, after_dot)) return true;
    const std::size_t dot = text.find('.');
    after_dot = dot == std::string_view::npos ? 0 : text.size() - dot - 1;
    const char* p = text.data();
    const char* end = p + text.size();
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    const char* unsigned_start = p;
    std::uint64_t mantissa = 0;
    int digits = 0;    // significant digits kept in mantissa
    int exponent = 0;  // value = mantissa * 10^exponent
    bool any_digit = false;
    bool inexact = false;  // digits beyond 19 were left out: needs the full conversion
    for (; p < end && IsDigit(*p); ++p) {
        any_digit = true;
        int d = *p - '0';
        if (mantissa == 0 && d == 0) continue;
        if (digits < 19) {
            mantissa = mantissa * 10 + static_cast<unsigned>(d);
            ++digits;
        } else {
            ++exponent;
            inexact = true;
        }
    }
    if (p < end && *p == '.') {
        for (++p; p < end && IsDigit(*p); ++p) {
            any_digit = true;
            int d = *p - '0';
            if (mantissa == 0 && d == 0) {
                --exponent;
                continue;
            }
            if (digits < 19) {
                mantissa = mantissa * 10 + static_cast<unsigned>(d);
                ++digits;
                --exponent;
            } else {
                inexact = true;
            }
        }
    }
    if (!any_digit) return false;
    if (p < end && (*p == 'E' || *p == 'e')) {
        ++p;
        bool exp_negative = false;
        if (p < end && (*p == '+' || *p == '-')) {
            exp_negative = *p == '-';
            ++p;
        }
        if (p == end || !IsDigit(*p)) return false;
        int e = 0;
        for (; p < end && IsDigit(*p); ++p)
            if (e < 100000) e = e * 10 + (*p - '0');
        exponent += exp_negative ? -e : e;
        // The decimals the value shows in fixed notation: those of the mantissa moved by the
        // exponent (1.2E-05 needs 6, 1.5E2 none), so that its digits are written out in full.
        const std::size_t e_at = text.find_first_of("Ee");
        const long fraction = dot == std::string_view::npos ? 0 : static_cast<long>(e_at - dot - 1);
        after_dot = static_cast<std::size_t>(std::clamp(fraction - (exp_negative ? -e : e), 0L, 255L));
    }
    if (p != end) return false;

    if (mantissa == 0) {
        value = negative ? -0.0 : 0.0;
        return true;
    }
    if (!inexact && mantissa <= kExactMantissa && exponent >= -22 && exponent <= 22) {
        double v = static_cast<double>(mantissa);
        v = exponent < 0 ? v / kExactPowers[-exponent] : v * kExactPowers[exponent];
        value = negative ? -v : v;
        return true;
    }
    // Everything else goes through the library's correctly rounded conversion, which takes the
    // same syntax except the sign.
    double v = 0;
    auto [ptr, ec] = std::from_chars(unsigned_start, end, v, std::chars_format::general);
    if (ptr != end) return false;
    if (ec == std::errc::result_out_of_range) {
        if (exponent > 0) return false;  // too large for a double: not a number
        v = 0;                           // too small: underflows to zero
    } else if (ec != std::errc{}) {
        return false;
    }
    value = negative ? -v : v;
    return true;
}

bool ReopenDataFile(const std::string& path) {
    DataFile().Close();
    machine::TakeIOResult();
    for (;;) {
        if (DataFile().Open(path, machine::OpenMode::Read) == machine::DosError::None) return true;
        CheckIOError();
        if (MessageKey == 27) return false;
    }
}

}  // namespace keldar
