// One line of the DATA section into one value per variable (NaN for a missing value).
// Three forms: delimited (the line holds a comma or a tab; an empty field is missing), fixed
// 11-column fields as the front end writes them (a blank field is missing; a fraction written
// with more decimals than fit runs over its field and pushes the later fields right), and, when
// the fixed reading fails, values separated by blanks, one for each variable.
#pragma once

#include <string>
#include <string_view>

namespace curvax::command {

inline constexpr int kFixedFieldWidth = 11;

struct DataLineResult {
    bool ok = true;
    std::string error;  // when !ok: what is wrong, naming the field or column
};

// values[k] and lows[k] (the rounding error of values[k], see ParseNumber) for each variable.
// In a delimited section (its first line holds a delimiter) every line is read as delimited,
// so that a line with too few fields is an error there, not a line of fixed fields cut short;
// only a whole line of the front end's fixed fields (IsFixedFieldLine) keeps that reading, since
// the front end writes commas only in the lines that hold a field wider than 11.
DataLineResult ParseDataLine(std::string_view line, int num_variables, double* values, double* lows,
                             bool delimited_section = false);
// The front end's line of fixed fields in its plain form, read the quick way: `line` holds
// exactly 11 columns for each variable, each field beginning with a blank or a "-", and each
// field is blank or holds blanks, then a number of digits with at most one point and an optional
// "-" in front, then nothing but blanks. True with what ParseDataLine gives for the line (the same
// doubles and rounding errors) when it has that form; false, and nothing is known, otherwise.
bool ParsePlainFixedLine(const char* line, int num_variables, double* values, double* lows);
// True when the line holds a comma or a tab: it is read as delimited.
bool IsDelimitedLine(std::string_view line);
// True when the line is exactly 11 columns for each variable, each field beginning with a blank
// or a "-" (as the front end writes every field that fits).
bool IsFixedFieldLine(std::string_view line, int num_variables);

}  // namespace curvax::command
