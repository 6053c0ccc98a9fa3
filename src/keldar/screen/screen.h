// Screen primitives: direct writes into text video memory, frames and boxes, the hardware
// cursor's shape, the start-up switches and a few short-string routines. Positions are 1-based
// (columns 1..80, rows 1..ScreenRows); an attribute is background * 16 + foreground.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "screen/screen_state.h"

namespace keldar {

void InitScreen();  // module initialisation: video segment, snow check, monochrome switch
bool EgaOrBetter();
// With SnowCheck on, every cell store waits here first: it returns once the CRT status port
// reports a retrace (the emulated machine has no interrupts to mask around the store).
void WaitForSnowFreeMoment();

std::uint8_t Attr(int foreground, int background);
void WriteAt(int x, int y, std::uint8_t attr, std::string_view text);
// Where count cells from column x of row y lie in the drawing target, for a caller that stores
// them itself (character, attribute, ...), as WriteAt would: nullptr when a cell lies outside the
// segment or the snow check is on (then WriteAt must write them).
std::uint8_t* DirectCells(int x, int y, int count);
void PaintCells(int x, int y, std::uint8_t attr, std::uint16_t count);
void PaintAttr(int x1, int y1, int x2, int y2, int foreground, int background);
void ClearRect(int x1, int y1, int x2, int y2, int foreground, int background);
std::string RuleText(int count, char character);
void DrawFrame(int x1, int y1, int x2, int y2, int foreground, int background, int style);
void DrawBox(int x1, int y1, int x2, int y2, int foreground, int background, int style);

bool IsMonoMode();
void SaveCursorShape();
void SetCursorLines(std::uint16_t lines);
void SetCursorShape(int mode);  // 0 underline, 1 half block, 2 hidden, 3 as at start-up

bool OptionGiven(std::string_view text);
bool SwitchGiven(char letter);

void UpperCase(std::string& text);
std::string UpperCase(std::string_view text);
std::string PadRight(std::string_view text, int n);
std::string PadLeft(std::string_view text, int n);

}  // namespace keldar
