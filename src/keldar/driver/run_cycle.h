// The run cycle: the main sequence from the settings form to the last regression, one cycle per
// dependent variable (command file, program check, launch, listing into the output stream), and
// the orderly exit that saves the settings and hands the output counter and cursor row back.
#pragma once

#include <string>
#include <string_view>

namespace keldar {

constexpr const char* kListingFileName = "KELDAR.LST";
constexpr const char* kOutputTitle = "CURVAX REGRESSION PROGRAM\r\n\r\n";

extern std::string ListingLine;

// The 70-character banner on the bottom row.
std::string BannerText();

// The main sequence after start-up; ends the program with exit code 0.
[[noreturn]] void RunMain();
// One regression for DependentList entry CurrentDependent.
void RegressionCycle();
// Reads the listing line by line into the output stream (255 characters a line at most).
void ShowListing();
// Closes the files, saves the settings once start-up is complete, restores the cursor and hands
// the output counter and cursor row to the host. Harmless when run twice.
void OrderlyExit();
// Installed by start-up at the head of the exit chain.
void ExitProcedure();

}  // namespace keldar
