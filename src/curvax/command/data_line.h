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
DataLineResult ParseDataLine(std::string_view line, int num_variables, double* values, double* lows);

}  // namespace curvax::command
