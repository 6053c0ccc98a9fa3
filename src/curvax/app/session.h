// One run of curvax on one command file: parse it, report every fault with its line number, fit
// the model for each SWEEP value, and build the listing, the CSV files and the plot images.
// Everything that the listing reports is also returned, so that tests read numbers, not text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "solve/derivative_check.h"
#include "solve/fit_driver.h"
#include "stats/fit_statistics.h"

namespace curvax::app {

class Screen;

struct SessionOptions {
    std::string command_name = "KELDAR.VRX";  // shown in messages; its stem names the images
    Screen* screen = nullptr;                 // the terminal, when curvax runs in front of a user
    bool write_files = true;                  // OUTPUT, POUTPUT and the PNG images
};

struct FitReport {
    std::vector<std::pair<std::string, double>> sweep;  // the swept constants and their values
    bool has_estimates = false;
    solve::StopReason reason = solve::StopReason::NoProgress;  // final, with Singular from the rank
    solve::FitOutcome outcome;
    stats::FitStatistics stats;
    solve::DerivativeCheck derivative_check;
    std::string bad_start;  // where the model is not finite at the start values, if it is not
    std::vector<std::string> notes;  // about the start values, for the listing
};

struct SessionResult {
    int exit_code = 0;  // 0 completed; 1 fatal error in the command file or data; 2 nothing fitted
    std::vector<std::string> listing;  // CP437 lines
    std::vector<FitReport> fits;
    std::vector<std::string> files;  // files written besides the listing
};

SessionResult RunSession(std::string_view content, const SessionOptions& options);

// A DOS or POSIX path as typed: backslashes become slashes.
std::string HostPath(const std::string& path);

}  // namespace curvax::app
