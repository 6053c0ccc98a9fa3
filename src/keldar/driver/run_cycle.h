// The run cycle: the main sequence from the settings form to the last regression, one cycle per
// dependent variable (command file, program check, launch, listing into the output stream), and
// the orderly exit that saves the settings and hands the output counter and cursor row back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "driver/driver_state.h"
#include "machine/dos.h"
#include "machine/exec.h"

namespace keldar {

constexpr const char* kListingFileName = "KELDAR.LST";
constexpr const char* kOutputTitle = "CURVAX REGRESSION PROGRAM\r\n\r\n";

// The 70-character banner on the bottom row.
std::string BannerText();

// The main sequence after start-up; ends the program with exit code 0.
[[noreturn]] void RunMain();
// One regression for DependentList entry CurrentDependent.
void RegressionCycle();
// What stood at the listing's name before the regression program ran, and when it started.
struct ListingBefore {
    bool existed = false;
    machine::FileStamp stamp;
    std::int64_t started = 0;  // machine::FileClockNow()
};
ListingBefore NoteListingBeforeRun();
// Reads the listing line by line into the output stream (255 characters a line at most), when
// the regression program wrote it in this run: a listing left by an earlier run is never shown
// as this one's result. When the program did not run, failed or left no listing, a line that
// says so follows (or stands in the listing's place).
void ShowListing(const ListingBefore& before);
// That line: empty when the program ran, ended with exit code 0 and wrote its listing.
std::string RegressionFailureLine(bool ran, const machine::ExecResult& end, bool listing_written);
// Closes the files, saves the settings once start-up is complete, restores the cursor and hands
// the output counter and cursor row to the host. Harmless when run twice.
void OrderlyExit();
// Installed by start-up at the head of the exit chain.
void ExitProcedure();

}  // namespace keldar
