// The host-style page layout: the page header line built from the host's template (codes for
// page, date, time, system and file; "<" and ">" mark the left and right parts), and the status
// line on the last screen row with the function keys, the Pause/Print/Disk switches, the free
// memory (ShowFreeMemory, dialog/messages.h) and the data file's name.
#pragma once

#include <string>
#include <string_view>

#include "machine/system.h"

namespace keldar {

// The header line: PageWidth (low byte) characters. Parts that do not fit begin at column 1 at
// the latest and lose what would fall beyond the last column.
std::string BuildPageHeader(std::string_view header_template);
// Replaces the first occurrence of a two-character code; the result is cut at 255 characters.
void ReplaceCode(std::string_view code, std::string_view replacement, std::string& text);
std::string FormatDate();  // the system date, " 5/ 3/93"
std::string FormatTime();  // the system time, "9:05:03"
std::string FormatDate(const machine::DosDate& date);
std::string FormatTime(const machine::DosTime& time);
void DrawStatusLine();
// Character 177 followed by d skips (code of d - 48) cells, leaving them as they are.
void WriteCoded(int x, int y, std::uint8_t attr, std::string_view text);

}  // namespace keldar
