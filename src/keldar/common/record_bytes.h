// Reading and writing the members of the host's byte records (the link file, its settings
// record): little-endian 16-bit words and short strings (a length byte, then the characters).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace keldar::record {

inline std::uint16_t Word(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline void PutWord(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v & 0xFF);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
// A short string at p with room for max characters after the length byte; a length byte above
// max is taken as max, so a damaged record cannot make a read run past the member.
inline std::string ShortString(const std::uint8_t* p, std::size_t max) {
    std::size_t n = std::min<std::size_t>(p[0], max);
    return std::string(reinterpret_cast<const char*>(p + 1), n);
}
inline void PutShortString(std::uint8_t* p, std::string_view s, std::size_t max) {
    std::size_t n = std::min(s.size(), max);
    p[0] = static_cast<std::uint8_t>(n);
    std::memcpy(p + 1, s.data(), n);
}

}  // namespace keldar::record
