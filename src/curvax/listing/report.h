// What one fit of a run produced: the estimates and how they were reached, their statistics and
// the checks made on the way. The session fills it in; the listing and the tests read it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "solve/derivative_check.h"
#include "solve/fit_driver.h"
#include "solve/profile.h"
#include "stats/fit_statistics.h"

namespace curvax::listing {

struct FitReport {
    std::vector<std::pair<std::string, double>> sweep;  // the swept constants and their values
    bool has_estimates = false;
    solve::StopReason reason = solve::StopReason::NoProgress;  // final, with Singular from the rank
    solve::FitOutcome outcome;
    stats::FitStatistics stats;
    solve::DerivativeCheck derivative_check;
    std::string bad_start;           // where the model is not finite at the start values, if it is not
    std::vector<std::string> notes;  // about the start values, for the listing
    // A perfect fit that other values fit as well: the parameters a small change of which leaves
    // every residual zero to rounding (their statistics are left out).
    std::vector<int> perfect_undetermined;
    std::vector<solve::ProfileInterval> profiles;  // per parameter; empty when none were computed
};

}  // namespace curvax::listing
