// Case selection and frequency weighting while the cases of a block are written: the selection
// expression of the host (Host.SelectionText) is scanned and evaluated afresh on every case, and
// the weight variable says how many times a case is written. Start-up turns the selection on
// when the host hands over a selection text, and takes the host's weight variable.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "data/dictionary.h"

namespace keldar {

// Case j (1..Block.Count) of the current CaseBlock: true when the selection is off or its text
// is empty, otherwise the value of Host.SelectionText on the case.
bool CaseSelected(int j);
// How many times case j is written: 1 without a weight variable, otherwise the weight truncated
// toward zero, of which the low 16 bits are taken as a signed number (missing, NaN and infinity
// give 0).
std::int16_t CaseWeight(int j);

// A check of an expression before it is handed over (the host's launcher does it; the evaluation
// itself reports nothing): empty when the text follows the grammar strictly with the names of
// the open data file, otherwise what is wrong and where (columns count from 1).
std::string SelectionSyntaxError(std::string_view text);
// The same against the given variable names, in the dictionary's order (the host's launcher,
// which knows the names without opening the data file as keldar does).
std::string SelectionSyntaxError(std::string_view text, const std::vector<std::string>& names);

// The evaluation itself, on any expression text (at most 254 characters are evaluated).
bool EvaluateSelection(std::string_view text, int j);

}  // namespace keldar
