// The BIOS inter-application communication area (0040:00F0, 16 bytes).
//
// It outlives the process: at every program end the machine writes it to the file named by
// PCMACH_IAC (when set), and reads it from there at start, so that the host launcher can take
// back what the program left in it.
#pragma once

#include <cstdint>

namespace machine {

constexpr int kInterAppBytes = 16;
std::uint8_t* InterAppArea();

}  // namespace machine
