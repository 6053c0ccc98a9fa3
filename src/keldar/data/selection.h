// Case selection and frequency weighting while the cases of a block are written: the selection
// expression of the host (Host.SelectionText) is scanned and evaluated afresh on every case, and
// the weight variable says how many times a case is written. Both are off until something turns
// them on, so that by default every case passes once.
#pragma once

#include <cstdint>
#include <string_view>

namespace keldar {

extern bool SelectionActive;        // off at start
extern std::int16_t WeightVariable;  // index into Dictionary.Variables; 0 or less: no weighting

// Case j (1..Block.Count) of the current CaseBlock: true when the selection is off or its text
// is empty, otherwise the value of Host.SelectionText on the case.
bool CaseSelected(int j);
// How many times case j is written: 1 without a weight variable, otherwise the weight truncated
// toward zero (missing gives 0; weights beyond 32767 give 32767).
std::int16_t CaseWeight(int j);

// The evaluation itself, on any expression text (at most 254 characters are evaluated).
bool EvaluateSelection(std::string_view text, int j);

}  // namespace keldar
