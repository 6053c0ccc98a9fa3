#include "command/data_line.h"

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

}  // namespace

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
