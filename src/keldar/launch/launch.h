// The launch front-end: runs the regression program on the command file with KELDAR swapped out,
// shows the waiting notice meanwhile, and tells the user in a message box when the run did not
// take place. The swap file exists only during the call; the cursor ends where output goes on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "launch/swap_engine.h"

namespace keldar {

inline constexpr std::string_view kSwapFile = "KELDAR.SWP";

// No result: the caller reads the listing file whatever happened.
void LaunchRegression(std::string_view program_path, std::string_view command_file_name);

// The text up to and including its first blank; the whole text when it has none.
std::string LeadingWord(std::string_view text);
// The folder part of LeadingWord(text): up to and including its last "\", "/" or ":", at most
// 67 characters; empty when there is none.
std::string DirectoryPart(std::string_view text);
// What the user is told after a run with this status (low 8 bits of RunSwapped's); empty for 0.
std::string LaunchStatusMessage(std::uint8_t status, std::string_view program_path);

}  // namespace keldar
