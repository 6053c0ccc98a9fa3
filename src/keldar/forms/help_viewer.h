// The help viewer: F1 in a field shows its page of the help file (16 packed lines a page,
// after a first line with the page count) in a window, with PgUp and PgDn to the neighbouring
// pages. The file is opened afresh on every call and rewound for every page shown.
#pragma once

#include <cstdint>
#include <string_view>

#include "forms/help_format.h"

namespace keldar {

void ShowHelp(std::uint16_t page);
// Draws an unpacked line: 62 blanks, then its characters in the normal or highlight colour.
void DrawHelpLine(std::string_view text, int x, int y);

}  // namespace keldar
