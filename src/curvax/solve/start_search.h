// Searching for starting values. The linear parameters are never searched: for every trial
// point of the nonlinear ones they are solved for exactly (variable projection), so the search
// runs in the space of the nonlinear parameters alone. Trial values mix magnitudes over many
// decades with both signs, the scale and reciprocal scale of the data, and positions inside the
// data's range; within CONSTRAIN bounds they are drawn inside the bounds. The best distinct
// candidates are refined by Levenberg-Marquardt on the reduced problem. On large data all of this
// runs on an even subsample of a few thousand cases.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <string>
#include <vector>

#include "solve/levenberg_marquardt.h"
#include "solve/problem.h"

namespace curvax::solve {

struct SearchOptions {
    LmOptions lm;  // bounds and tolerance; iterations for each refinement
    std::uint64_t seed = 1;
    int refine = 12;  // candidates refined by Levenberg-Marquardt
    // Parameters held at given values while sampling (others are searched); may be empty.
    std::vector<bool> held;
    Eigen::VectorXd held_values;
    // Values to sample around as well (a start that failed); empty for none.
    Eigen::VectorXd centre;
};

struct SearchMinimum {
    double ssr;  // on the cases the search used
    Eigen::VectorXd theta;
};

struct SearchResult {
    bool found = false;
    Eigen::VectorXd theta;  // the best refined point
    double ssr = 0;
    std::vector<Eigen::VectorXd> alternatives;  // the other refined points, best first
    // The distinct minima the refinements converged to, best first: sums of squares that differ
    // by more than 1e-6 relative (an equal sum elsewhere is the same minimum with interchangeable
    // terms swapped).
    std::vector<SearchMinimum> minima;
    int sampled = 0;  // trial points evaluated
    int refined = 0;  // candidates refined
    int searched_params = 0;
    int linear_params = 0;
};

SearchResult SearchStartValues(const Problem& problem, const SearchOptions& options);

}  // namespace curvax::solve
