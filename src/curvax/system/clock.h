// The processor time of the process, for CURVAX_TIMES.
#pragma once

namespace curvax::system {

// Seconds of processor time (user and system) that all threads of the process have spent so far.
double ProcessSeconds();

}  // namespace curvax::system
