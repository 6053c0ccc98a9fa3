// The listing: lines of CP437 text, written with CR LF line ends, every line at most 79
// characters wide (the plots and tables are laid out for that width; running text is wrapped).
// Number formats for the tables live here too, so that every number in the listing is written
// one way.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace curvax::listing {

inline constexpr int kWidth = 79;

class Listing {
public:
    void Line(const std::string& text = "");
    void Lines(const std::vector<std::string>& lines);
    // Word-wrapped to kWidth: the first line starts with `first`, later lines with `indent` blanks.
    void Wrap(const std::string& text, const std::string& first = "", int indent = 0);
    // "label ........ value" style pair: the label padded to `label_width`.
    void Field(const std::string& label, const std::string& value, int label_width = 30);
    void Rule(char c = '\xC4');

    const std::vector<std::string>& lines() const { return lines_; }
    std::string Bytes() const;  // CR LF after every line
    bool WriteTo(const std::string& path, std::string* error) const;

private:
    std::vector<std::string> lines_;
};

// v in at most `width` characters with up to `significant` digits, right-aligned: fixed notation
// when that shows the digits, else scientific (1.2345678E-05).
std::string Number(double v, int width, int significant);
// The same with as many digits as it takes to show v to `resolution` (two digits of a
// standard error, say), at least `significant`; fixed notation when that fits better.
std::string Number(double v, int width, int significant, double resolution);
// The same without padding.
std::string Compact(double v, int significant);
// A p-value: "<.0001" or four decimals.
std::string PValue(double p);
std::string PadRight(const std::string& s, int width);
std::string PadLeft(const std::string& s, int width);

// Words of running text.
std::string Upper(std::string s);
std::string Plural(std::size_t n, const char* one, const char* many);  // "1 case", "3 cases"
std::string JoinNames(const std::vector<std::string>& names);          // "a, b and c"
// A value the user wrote, as short as it reads back exactly (500, 0.0001, 95).
std::string Given(double v);
// A computed value in a message: six significant digits, no padding.
std::string Short(double v);
// A tolerance: 1E-10 when it is a power of ten.
std::string Tolerance(double t);

// CP437 bytes to UTF-8, for the terminal.
std::string Cp437ToUtf8(const std::string& text);

}  // namespace curvax::listing
