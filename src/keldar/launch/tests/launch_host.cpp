// A small KELDAR-side program for the terminal tests of the launch: it takes the machine (and the
// terminal, when it has one), fills part of its heap with a pattern, draws a line, launches the
// program named by its first argument on "KELDAR.VRX" the way the run driver does, then shows
// whether its image came back and waits for a key before it ends.
#include <cstdint>
#include <string>

#include "common/globals.h"
#include "launch/launch.h"
#include "launch/swap_engine.h"
#include "machine/heap.h"
#include "machine/keyboard.h"
#include "machine/session.h"
#include "machine/system.h"
#include "machine/video.h"
#include "screen/screen.h"

namespace {

constexpr std::size_t kPatternBytes = 200 * 1024;

std::uint8_t PatternByte(std::size_t i) { return static_cast<std::uint8_t>((i * 7 + i / 251) & 0xFF); }

}  // namespace

int main(int argc, char** argv) {
    machine::StartMachine(argc, argv);
    keldar::InitSwapEngine();
    keldar::ScreenRows = machine::ScreenRows();
    keldar::ChoosePalette(false);
    auto* block = static_cast<std::uint8_t*>(machine::GetMem(kPatternBytes));
    for (std::size_t i = 0; i < kPatternBytes; ++i) block[i] = PatternByte(i);
    keldar::WriteAt(1, 2, 0x07, "LAUNCH HOST BEFORE");
    keldar::LaunchRegression(machine::ParamStr(1), "KELDAR.VRX");
    bool same = true;
    for (std::size_t i = 0; i < kPatternBytes; ++i) same = same && block[i] == PatternByte(i);
    keldar::WriteAt(1, 3, 0x07, same ? "LAUNCH HOST IMAGE OK" : "LAUNCH HOST IMAGE BAD");
    keldar::WriteAt(1, 4, 0x07, "PRESS A KEY");
    machine::ReadKey();
    machine::Halt(same ? 0 : 1);
}
