// The form ends the program through the run cycle's OrderlyExit. This weak definition lets the
// forms link (and be tested) on their own; the run cycle's own definition takes its place.
#include "driver/run_cycle.h"

namespace keldar {

__attribute__((weak)) void OrderlyExit() {}

}  // namespace keldar
