// The system-missing value, which every part of the program compares with and writes.
#pragma once

#include <bit>
#include <cstdint>

namespace keldar {

// The system-missing value: the 8-byte real -1.66E308, bit pattern FFED8C8A02261EF5.
inline const double SYSMIS = std::bit_cast<double>(std::uint64_t{0xFFED8C8A02261EF5});

}  // namespace keldar
