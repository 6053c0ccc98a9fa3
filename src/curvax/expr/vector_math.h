// e^x over a block of doubles, four at a time where the processor can, with results equal bit
// for bit to the C library's exp (the fitted values, sums of squares and estimates do not move
// with the block size or the processor's vector width).
#pragma once

#include <cstddef>

namespace curvax::expr {

// out[i] = std::exp(in[i]) for i < n; in and out may be the same array.
void ExpBlock(const double* in, double* out, std::size_t n);

// True when ExpBlock uses the four-wide kernel (the processor has AVX2 and FMA, and the kernel
// matched the C library's exp on the self-check at start-up); false: a loop over std::exp.
bool ExpBlockIsVector();

}  // namespace curvax::expr
