// What the output stream needs of the case selection: whether a selection is active and the
// weight variable (0 or less: none). Defined by the selection module in data/; weak stand-ins in
// selection_standin.cpp keep this folder linking on its own until then.
#pragma once

#include <cstdint>

namespace keldar {

extern bool SelectionActive;
extern std::int16_t WeightVariable;

}  // namespace keldar
