// The output stream: the one path by which results reach the user. Each line goes to the output
// window (rows 2 .. ScreenRows-1, never column 80, with MORE paging) and, by the host's switches,
// to the printer and to the log or browse file. PauseOn, PrintOn and DiskCopyOn only ever go from
// on to off, each by an Esc answer; LineCounter runs on across runs and only MORE resets it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "output/output_state.h"

namespace keldar {

extern const std::array<std::uint8_t, 256> AsciiFoldTable;

// The run driver's calls, once per dependent variable, in this order.
void BeginOutput(std::string_view title);
void WriteSelectionLines();
void WriteListingLine(std::string_view line);
void EndOutput();
void WriteListingText(std::string_view text);  // no line end added

// The steps, public for the tests and for the parts that share them.
void ExpandLayoutCodes(std::string& line);
void FoldToAscii(std::string& line);
void ShowOnScreen(std::string_view text);
void MorePause();
void CopyToLog(std::string_view text);
void CopyToPrinter(std::string_view text);

}  // namespace keldar
