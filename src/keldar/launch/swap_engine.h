// The swap engine: before a child program runs, KELDAR's conventional memory (the used part of
// the machine's arena, from its base to the top address) goes to a hidden swap file and is given
// back to the operating system; afterwards it is read back byte for byte. The swap file never
// outlives the program: ReleaseSwap after every run, and the engine's exit procedure at the end.
// Between InitSwap and RunSwapped nothing may grow the heap: memory above the top is not saved.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "machine/dos.h"

namespace keldar {

constexpr std::size_t kSwapChunkBytes = 32768;
constexpr std::size_t kSwapPathChars = 63;   // of the program path that reaches the system
constexpr std::size_t kSwapTailChars = 126;  // of the command line that reaches the child

// The launch module's state: the swapped region and its file, in one place with one reset (tests
// start each case from it).
struct LaunchState {
    std::int32_t BytesSwapped = 0;  // size of the swapped region, fixed by InitSwap
    bool SwapFileOpen = false;      // a swap file has been created and is open
    std::string SwapFileName{};     // as given to InitSwap, at most 79 characters
    machine::DosFile SwapFileHandle{};
    // Whether the last LaunchRegression ran the program (its end is then machine::LastExecResult).
    bool RegressionRan = false;
};
extern LaunchState LaunchModule;
// Puts the module's state back as the program starts with it.
void ResetLaunchState();

// The state under its own names, as the rest of the program uses it.
inline std::int32_t& BytesSwapped = LaunchModule.BytesSwapped;
inline bool& SwapFileOpen = LaunchModule.SwapFileOpen;
inline std::string& SwapFileName = LaunchModule.SwapFileName;
inline machine::DosFile& SwapFileHandle = LaunchModule.SwapFileHandle;
inline bool& RegressionRan = LaunchModule.RegressionRan;

// Module initialisation: puts the engine's exit procedure into the exit chain (once).
void InitSwapEngine();

// Creates the swap file for the region from the arena's base up to top_address (the first byte
// above it). False when a swap file is open already, the region is empty or leaves the arena,
// the name is empty, the drive of the name has no more free bytes than the region holds (or
// does not exist), or the file cannot be created.
bool InitSwap(const std::uint8_t* top_address, std::string_view swap_file_name);

// Saves the region, releases it, runs the program (its first 63 characters) with the command
// line (its first 126 characters) and brings the region back. 0 when the child ran, 1 when the
// region was not saved or not released (the child did not run), otherwise the launch's DOS
// error. When the region cannot come back the program ends at once: 255 (no memory), 254 (the
// swap file is gone, short or unreadable).
std::uint16_t RunSwapped(std::string_view program_path, std::string_view command_line);

// Closes and deletes the swap file, if one is open.
void ReleaseSwap();

// The engine's exit procedure: deletes a swap file that is still open.
void SwapExitHandler();

}  // namespace keldar
