// The fitting strategy around Levenberg-Marquardt: fit from the given start values; when that
// fails (no convergence, or a fit no better than the mean of y), refit by variable projection
// from the same start, then search for starting values; without start values, search at once.
// Every attempt is recorded so that the listing can say what was done.
#pragma once

#include <Eigen/Dense>
#include <string>
#include <vector>

#include "solve/levenberg_marquardt.h"
#include "solve/problem.h"
#include "solve/start_search.h"

namespace curvax::solve {

struct FitAttempt {
    std::string what;  // "from the given start values", ...
    StopReason reason;
    double ssr;
    int iterations;
};

struct FitOutcome {
    LmResult result;
    std::vector<FitAttempt> attempts;
    std::vector<std::string> notes;            // sentences for the listing
    bool searched = false;                     // the estimates come from a search for starting values
    bool extended_precision = false;           // residuals tiny: refined and summed in extended precision
    int total_iterations = 0;                  // over every attempt (the search's refinements aside)
    Eigen::VectorXd start;                     // where the final fit started
    std::vector<SearchMinimum> search_minima;  // distinct minima the search reached, best first
};

struct FitRequest {
    LmOptions lm;
    Eigen::VectorXd start;  // start values (entries without a start are ignored)
    std::vector<bool> has_start;
    double sst = 0;  // sum of squares of y about its mean, to judge a fit
    std::uint64_t seed = 1;
};

FitOutcome Fit(const Problem& problem, const FitRequest& request);

}  // namespace curvax::solve
