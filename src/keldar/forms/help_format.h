// The packed line format of the help file, shared by the viewer and the help compiler: a stored
// byte is a character (10..122), a run of one of eight characters (1..8, then count + 32), an
// escape for any character (0, then the character) or a pair of frequent letters (123..255).
// Characters 30 and 31 in an unpacked line switch the highlight colour on and off.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace keldar {

inline constexpr char kHelpHighlightOn = 30;
inline constexpr char kHelpHighlightOff = 31;
inline constexpr std::size_t kHelpPageLines = 16;
inline constexpr std::size_t kHelpLineLimit = 255;  // bytes stored, characters unpacked

// HelpRunChars[1..8], HelpDigramFirst[1..7], HelpDigramSecond[1..19] (index 0 unused).
extern const std::uint8_t HelpRunChars[9];
extern const std::uint8_t HelpDigramFirst[8];
extern const std::uint8_t HelpDigramSecond[20];

// Never fails: a run without its count byte, a count below 32, or an escape at the end of the
// line produce nothing; byte 9 shows as a blank. The result holds at most 255 characters.
std::string UnpackHelpLine(std::string_view stored);

// The shortest packed form of an unpacked line. Fails (returns false) for characters the
// stored form cannot carry: 10, 13 and 26 end a line in a text file.
bool PackHelpLine(std::string_view text, std::string& stored);

}  // namespace keldar
