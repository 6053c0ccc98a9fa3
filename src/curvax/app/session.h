// One run of curvax on one command file: parse it, report every fault with its line number, fit
// the model for each SWEEP value, and build the listing, the CSV files and the plot images.
// Everything that the listing reports is also returned, so that tests read numbers, not text.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "listing/report.h"

namespace curvax::app {

class Screen;

struct SessionOptions {
    std::string command_name = "KELDAR.VRX";  // shown in messages; its stem names the images
    Screen* screen = nullptr;                 // the terminal, when curvax runs in front of a user
    bool write_files = true;                  // OUTPUT, POUTPUT and the PNG images
};

using listing::FitReport;

struct SessionResult {
    int exit_code = 0;                 // 0 completed; 1 fatal error in the command file or data; 2 nothing fitted
    std::vector<std::string> listing;  // CP437 lines
    std::vector<FitReport> fits;
    std::vector<std::string> files;  // files written besides the listing
};

SessionResult RunSession(std::string_view content, const SessionOptions& options);
// The same on an open command file, read as it goes (the data in blocks, never whole).
SessionResult RunSession(std::FILE* file, const SessionOptions& options);

// A DOS or POSIX path as typed: backslashes become slashes.
std::string HostPath(const std::string& path);

}  // namespace curvax::app
