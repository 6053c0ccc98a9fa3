// Number and text formatting.
//
// RealText rounds exactly: a real is first turned into its first 18 significant decimal digits
// (correctly rounded from the binary value), and all later rounding works on that digit string,
// halves away from zero, so the results never depend on the C library's rounding of binary
// halves.
#include "common/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "common/globals.h"
#include "common/sysmis.h"

namespace keldar {
namespace {

constexpr int kSignificant = 18;
constexpr std::size_t kShortStringMax = 255;

// |x| as digits d[0..17] and a decimal exponent: |x| = d0.d1d2...d17 x 10^exponent.
struct Decimal {
    char digits[kSignificant];
    int exponent;
};

Decimal Decompose(double x) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific, kSignificant - 1);
    *res.ptr = '\0';
    // buf holds "d.ddddddddddddddddde[+-]xx".
    Decimal d;
    d.digits[0] = buf[0];
    std::memcpy(d.digits + 1, buf + 2, kSignificant - 1);
    const char* e = buf + 2 + (kSignificant - 1);  // at the 'e'
    int exponent = 0;
    std::from_chars(e[1] == '+' ? e + 2 : e + 1, res.ptr, exponent);
    d.exponent = exponent;
    return d;
}

// Adds one unit in the last place of digits[0..count-1]; true when it carried out of the first.
bool IncrementDigits(char* digits, int count) {
    for (int i = count - 1; i >= 0; --i) {
        if (digits[i] != '9') {
            ++digits[i];
            return false;
        }
        digits[i] = '0';
    }
    return true;
}

void AppendPadded(std::string& out, const char* text, std::size_t length, int width) {
    if (width > 0 && static_cast<std::size_t>(width) > length)
        out.append(static_cast<std::size_t>(width) - length, ' ');
    out.append(text, length);
}

}  // namespace

// The fixed form: [-]integer digits[.d decimals], right-aligned in width columns, never cut.
std::string Fixed(double x, int width, int decimals) {
    decimals = std::clamp(decimals, 0, static_cast<int>(kShortStringMax));
    const Decimal dec = Decompose(x);
    // The digit at index i weighs 10^(exponent - i); keep those down to 10^-decimals and round
    // at the next one.
    const int keep = dec.exponent + decimals + 1;
    // Digits of round(|x| * 10^decimals), with a spare leading position for a carry.
    std::string n;
    n.reserve(static_cast<std::size_t>(std::max(keep, 0)) + 2);
    n.push_back('0');
    for (int i = 0; i < keep; ++i) n.push_back(i < kSignificant ? dec.digits[i] : '0');
    if (keep >= 0 && keep < kSignificant && dec.digits[keep] >= '5')
        IncrementDigits(n.data(), static_cast<int>(n.size()));
    std::size_t first = n.find_first_not_of('0');
    if (first == std::string::npos) first = n.size();
    std::string_view significant(n.data() + first, n.size() - first);

    std::string body;
    body.reserve(significant.size() + static_cast<std::size_t>(decimals) + 4);
    if (x < 0) body.push_back('-');
    const std::size_t d = static_cast<std::size_t>(decimals);
    if (significant.size() <= d) {
        body.push_back('0');
        if (d > 0) {
            body.push_back('.');
            body.append(d - significant.size(), '0');
            body.append(significant);
        }
    } else {
        body.append(significant.substr(0, significant.size() - d));
        if (d > 0) {
            body.push_back('.');
            body.append(significant.substr(significant.size() - d));
        }
    }
    std::string out;
    AppendPadded(out, body.data(), body.size(), width);
    return out;
}

namespace {

// The scientific form: sign position, d.ddd, "E", exponent sign, four exponent digits; width - 8
// significant digits, at least 2 and at most 18.
std::string Scientific(double x, int width) {
    const int count = std::clamp(width - 8, 2, kSignificant);
    Decimal dec = Decompose(x);
    if (count < kSignificant && dec.digits[count] >= '5' && IncrementDigits(dec.digits, count)) {
        dec.digits[0] = '1';  // 9.99.. carried over into 10.00..
        ++dec.exponent;
    }
    std::string s;
    s.reserve(static_cast<std::size_t>(count) + 8);
    s.push_back(x < 0 ? '-' : ' ');
    s.push_back(dec.digits[0]);
    s.push_back('.');
    s.append(dec.digits + 1, static_cast<std::size_t>(count - 1));
    s.push_back('E');
    s.push_back(dec.exponent < 0 ? '-' : '+');
    int e = std::abs(dec.exponent);
    char exp_digits[4] = {static_cast<char>('0' + e / 1000 % 10), static_cast<char>('0' + e / 100 % 10),
                          static_cast<char>('0' + e / 10 % 10), static_cast<char>('0' + e % 10)};
    s.append(exp_digits, 4);
    return s;
}

std::string CutToShortString(std::string s) {
    if (s.size() > kShortStringMax) s.resize(kShortStringMax);
    return s;
}

}  // namespace

std::string IntText(std::int32_t value, int width) {
    char buf[16];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    std::string out;
    AppendPadded(out, buf, static_cast<std::size_t>(res.ptr - buf), std::min(width, 255));
    return out;
}

std::string RealText(double value, int width, int decimals) {
    const int w = std::clamp(width, 0, static_cast<int>(kShortStringMax));
    const int d = std::clamp(decimals, 0, static_cast<int>(kShortStringMax));
    if (!RealDiffers(value, SYSMIS) || !RealDiffers(value, 987654321.0))
        return std::string(static_cast<std::size_t>(w), ' ');
    if (!std::isfinite(value)) {
        // Not a number a data file can hold; shown plainly rather than as digits.
        const char* text = std::isnan(value) ? "NAN" : (value < 0 ? "-INF" : "INF");
        std::string out;
        AppendPadded(out, text, std::strlen(text), w);
        return out;
    }
    const std::size_t narrow = w > 0 ? static_cast<std::size_t>(w - 1) : 0;
    const double magnitude = std::fabs(value);
    std::string s = Fixed(value, static_cast<int>(narrow), d);

    if (magnitude > 1 && s.size() > narrow) {
        while (s.size() > narrow && s.find('.') != std::string::npos) {
            s.pop_back();
            if (!s.empty() && s.back() == '.') {
                s.pop_back();
                if (s.size() < narrow) s.insert(0, narrow - s.size(), ' ');
            }
        }
        if (s.size() > narrow) {
            s = Scientific(value, w + 3);
            if (s.front() == ' ') s.erase(0, 1);
            for (int i = 0; i < 3; ++i) {
                std::size_t e = s.find('E');
                if (e + 2 < s.size() && s[e + 2] == '0')
                    s.erase(e + 2, 1);
                else if (e > 0)
                    s.erase(e - 1, 1);
            }
        }
    }
    if (!FormOpen && magnitude < 1) {
        std::size_t zero = s.find("0.");
        if (zero != std::string::npos) s.erase(zero, 1);
    }
    if (s.size() < static_cast<std::size_t>(w)) s.insert(0, static_cast<std::size_t>(w) - s.size(), ' ');
    return CutToShortString(std::move(s));
}

void Trim(std::string& text) {
    std::size_t end = text.find_last_not_of(' ');
    if (end == std::string::npos) {
        text.clear();
        return;
    }
    text.erase(end + 1);
    text.erase(0, text.find_first_not_of(' '));
}

std::string Trim(std::string_view text) {
    std::string s(text);
    Trim(s);
    return s;
}

std::string Repeat(char character, int count) {
    // A short string holds at most 255 characters; 255 gives a full one.
    return std::string(static_cast<std::size_t>(std::clamp(count, 0, static_cast<int>(kShortStringMax))), character);
}

bool RealLess(double a, double b) { return a < b; }
bool RealEqual(double a, double b) { return a == b; }
bool RealDiffers(double a, double b) { return a != b; }

}  // namespace keldar
