// The Householder QR of the blocks of rows that R of [J r] is built from (G. H. Golub and C. F.
// Van Loan, "Matrix Computations", 4th ed., Johns Hopkins 2013, algorithm 5.2.1, with the
// reflector of algorithm 5.1.1 as Eigen forms it: beta = -sign(x0) ||x||, v = x / (x0 - beta)
// below its leading 1, tau = (beta - x0) / beta). A tall block of a few columns is the whole
// work of a linearization after the model itself, so the loops are plain ones over contiguous
// columns, the dot products in four running sums: the same results whatever the vector width.
#pragma once

#include <cstddef>

namespace curvax::solve {

// Reduces the column-major rows x cols matrix a (leading dimension ld) to R in place: R in the
// upper triangle of its first min(rows, cols) rows, zeros below the diagonal there; the rows
// below those hold the reflectors and are not R.
void Triangularize(double* a, std::size_t ld, std::size_t rows, std::size_t cols);

}  // namespace curvax::solve
