// Weak stand-ins for the selection state, replaced by the real definitions in data/ at link time.
#include "output/selection_link.h"

namespace keldar {

__attribute__((weak)) bool SelectionActive = false;
__attribute__((weak)) std::int16_t WeightVariable = 0;

}  // namespace keldar
