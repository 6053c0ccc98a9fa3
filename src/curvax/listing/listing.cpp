/*
 * Builds the listing in memory as a vector of text lines and formats the numbers that go into it.
 * Line is the single point where text is stored: Lines, Wrap, Field and Rule end there, and Bytes
 * and WriteTo read the result back. Line does not check the width, so text of unknown length has
 * to go through Wrap or Field. Among the number formats, Compact chooses between fixed and
 * scientific notation, and the two Number functions fit its result into a column.
 */
#include "listing/listing.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "system/files.h"

namespace curvax::listing {

void Listing::Line(const std::string& text) {
    std::string t = text;
    while (!t.empty() && t.back() == ' ') t.pop_back();
    lines_.push_back(t);
}

void Listing::Lines(const std::vector<std::string>& lines) {
    for (const auto& l : lines) Line(l);
}

void Listing::Wrap(const std::string& text, const std::string& first, int indent) {
    std::string line = first;
    // A line longer than prefix already holds a word. That decides whether a blank is due before
    // the next word and whether a line break would leave anything but the bare prefix behind.
    std::size_t prefix = first.size();
    std::size_t i = 0;
    bool any = false;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ') ++i;
        std::size_t start = i;
        while (i < text.size() && text[i] != ' ') ++i;
        if (i == start) break;
        // A view, cut from the front: a word of megabytes is wrapped in linear time.
        std::string_view word(text.data() + start, i - start);
        // The joining blank counts too: at 70 characters with a word on the line, a word of 8
        // makes 79 and fits, while one of 9 does not.
        bool fits = line.size() + (line.size() > prefix ? 1 : 0) + word.size() <= static_cast<std::size_t>(kWidth);
        if (!fits && line.size() > prefix) {
            Line(line);
            line = std::string(static_cast<std::size_t>(indent), ' ');
            prefix = line.size();
        }
        if (line.size() > prefix) line += ' ';
        // A word longer than a line is cut rather than left to overflow.
        while (line.size() + word.size() > static_cast<std::size_t>(kWidth) &&
               line.size() < static_cast<std::size_t>(kWidth)) {
            // The loop condition keeps room at 1 or more, so each pass shortens the word and the
            // loop ends. Without a prefix or indent, a word of 200 characters becomes pieces of
            // 79, 79 and 42.
            std::size_t room = static_cast<std::size_t>(kWidth) - line.size();
            line += word.substr(0, room);
            word.remove_prefix(room);
            Line(line);
            line = std::string(static_cast<std::size_t>(indent), ' ');
            prefix = line.size();
        }
        line += word;
        any = true;
    }
    // An empty text still prints its label or prefix; with both empty no line is added.
    if (any || !first.empty()) Line(line);
}

void Listing::Field(const std::string& label, const std::string& value, int label_width) {
    Wrap(value, PadRight(label, label_width), label_width);
}

void Listing::Rule(char c) { Line(std::string(static_cast<std::size_t>(kWidth), c)); }

std::string Listing::Bytes() const {
    std::string out;
    for (const auto& l : lines_) {
        out += l;
        out += "\r\n";
    }
    return out;
}

bool Listing::WriteTo(const std::string& path, std::string* error) const {
    return system::WriteFileAnew(path, Bytes(), error);
}

std::string PadRight(const std::string& s, int width) {
    return s.size() >= static_cast<std::size_t>(width)
               ? s
               : s + std::string(static_cast<std::size_t>(width) - s.size(), ' ');
}

std::string PadLeft(const std::string& s, int width) {
    return s.size() >= static_cast<std::size_t>(width)
               ? s
               : std::string(static_cast<std::size_t>(width) - s.size(), ' ') + s;
}

std::string Upper(std::string s) {
    // Only ASCII letters change, whatever the locale, so CP437 bytes above 127 pass through
    // untouched.
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::string Plural(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string JoinNames(const std::vector<std::string>& names) {
    std::string s;
    for (std::size_t k = 0; k < names.size(); ++k) {
        if (k) s += k + 1 == names.size() ? " and " : ", ";
        s += names[k];
    }
    return s;
}

std::string Given(double v) {
    if (!std::isfinite(v)) return Compact(v, 10);
    char buf[64];
    // Fifteen digits hide the binary rounding of a typed decimal: 0.1 stays 0.1, where 17 digits
    // would show 0.10000000000000001.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 15);
    std::string s(buf, r.ptr);
    std::size_t e = s.find('e');
    if (e != std::string::npos) s = s.substr(0, e) + "E" + s.substr(e + 1);
    return s;
}

std::string Short(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.6G", v);
    return buf;
}

std::string Tolerance(double t) {
    char buf[32];
    double e = std::log10(t);
    // The margin absorbs rounding in log10. A tolerance of 5E-9 has the logarithm -8.3 and goes to
    // Compact, as does 0, whose infinite logarithm makes the difference NaN and the test false.
    if (std::fabs(e - std::round(e)) < 1e-9) {
        std::snprintf(buf, sizeof buf, "1E%d", static_cast<int>(std::round(e)));
        return buf;
    }
    return Compact(t, 4);
}

std::string Compact(double v, int significant) {
    char buf[64];
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "Inf" : "-Inf";
    if (v == 0) return "0";
    double mag = std::fabs(v);
    int exponent = static_cast<int>(std::floor(std::log10(mag)));
    // With 6 digits, 1234.5 has exponent 3 and gets 6 - 1 - 3 = 2 decimals: 1234.50. With 3
    // digits, 0.00001234 has exponent -5 and prints as 1.23E-05.
    if (exponent >= -4 && exponent < significant) {
        int decimals = std::max(0, significant - 1 - exponent);
        std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
        std::string s = buf;
        // %.Nf may round up into another decade (9.9999 -> 10.000); that is still right.
        return s;
    }
    std::snprintf(buf, sizeof buf, "%.*E", std::max(0, significant - 1), v);
    return buf;
}

std::string Number(double v, int width, int significant) {
    // Digits are given up one at a time until the text fits: 123456.789 in width 8 fails with 8
    // digits as 123456.79 and fits with 7 as 123456.8. Asterisks show that even one digit is too
    // wide.
    for (int sig = significant; sig >= 1; --sig) {
        std::string s = Compact(v, sig);
        if (static_cast<int>(s.size()) <= width) return PadLeft(s, width);
    }
    return std::string(static_cast<std::size_t>(width), '*');
}

std::string Number(double v, int width, int significant, double resolution) {
    if (!std::isfinite(v) || v == 0 || !(resolution > 0) || !std::isfinite(resolution))
        return Number(v, width, significant);
    int exponent = static_cast<int>(std::floor(std::log10(std::fabs(v))));
    // For 123456.789 and a resolution of 0.000012 this is 5 + 5 + 1 = 11 digits, which gives five
    // decimals. The cap of 17 is as many digits as a double needs to read back exactly.
    int wanted = exponent - static_cast<int>(std::floor(std::log10(resolution))) + 1;
    wanted = std::min(17, std::max(significant, wanted));
    std::string s = Compact(v, wanted);
    if (static_cast<int>(s.size()) <= width) return PadLeft(s, width);
    // A whole number shown in full beats its scientific form (1234567890123456 for 1.2345E+15).
    if (exponent + 1 >= wanted && exponent < 17) {
        s = Compact(v, exponent + 1);
        if (static_cast<int>(s.size()) <= width) return PadLeft(s, width);
    }
    return Number(v, width, wanted);
}

std::string PValue(double p) {
    // NaN has to be caught first, since it fails the comparison below and would be printed as a
    // number.
    if (std::isnan(p)) return "--";
    if (p < 0.0001) return "<.0001";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.4f", p);
    std::string s = buf;
    if (s.rfind("0.", 0) == 0) s = s.substr(1);
    return s;
}

namespace {
// clang-format off
// CP437 128..255 as Unicode code points, 16 to a row.
constexpr unsigned kHigh[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};
// clang-format on

void AppendUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        // Three bytes are enough, as the highest code point in kHigh is 0x25A0. For example,
        // 0x2500 becomes E2 94 80.
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}
}  // namespace

std::string Cp437ToUtf8(const std::string& text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (unsigned char c : text) {
        // The loop variable is unsigned, so bytes from 0x80 up index kHigh from 0 to 127. Control
        // characters other than tab become a question mark, line ends included, so the text should
        // be passed in line by line.
        if (c >= 0x80)
            AppendUtf8(out, kHigh[c - 0x80]);
        else if (c < 0x20 && c != '\t')
            out += '?';
        else
            out += static_cast<char>(c);
    }
    return out;
}

}  // namespace curvax::listing
