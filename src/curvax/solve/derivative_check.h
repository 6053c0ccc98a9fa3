// The symbolic derivatives against central differences at the start values, on up to a few
// hundred cases. A parameter is reported when both a step h and a step h/4 disagree with its
// symbolic column by more than 1e-3 of the column's size, which only a kink (abs at 0) or a
// fault can cause: finite differences alone are never trusted over the symbolic form.
#pragma once

#include <Eigen/Dense>
#include <vector>

#include "solve/problem.h"

namespace curvax::solve {

struct DerivativeCheck {
    bool done = false;            // false when the model was not finite there
    std::vector<int> mismatched;  // parameters whose derivative disagrees
    std::vector<double> worst;    // largest relative difference, per parameter
    int cases = 0;
};

DerivativeCheck CheckDerivatives(const Problem& problem, const Eigen::VectorXd& theta);

}  // namespace curvax::solve
