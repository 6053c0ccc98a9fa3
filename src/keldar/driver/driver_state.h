// The driver's own state: which dependent variable the run is at, whether its command file is
// whole, the listing line being read and the link file's compression switch, in one place with
// one reset (tests start each case from it).
#pragma once

#include <cstdint>
#include <string>

namespace keldar {

struct DriverState {
    std::int16_t CurrentDependent = 0;  // 1-based index into DependentList
    // False when a write of the last command file failed and the user gave up (Esc): the file is
    // cut short and must not be run as if it were whole.
    bool CommandFileComplete = true;
    std::string ListingLine{};
    std::uint8_t LinkCompression = 0;  // the link file's disk-copy compression switch (no effect)
};
extern DriverState DriverModule;
// Puts the module's state back as the program starts with it.
void ResetDriverState();

// The state under its own names, as the rest of the program uses it.
inline std::int16_t& CurrentDependent = DriverModule.CurrentDependent;
inline bool& CommandFileComplete = DriverModule.CommandFileComplete;
inline std::string& ListingLine = DriverModule.ListingLine;
inline std::uint8_t& LinkCompression = DriverModule.LinkCompression;
// Set when a field made on this thread since it was last cleared had a text wider than 11
// characters; the field then holds only the text's first 11, and its line must be made by
// LineText instead. One for each thread, as the data lines are made on several at once.
inline thread_local bool WideDataField = false;

}  // namespace keldar
