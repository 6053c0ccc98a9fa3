// The console text channel of the run-time library: a text window inside the screen, a current
// text attribute, window-relative cursor positions, and writing with CR, LF, BEL and scrolling.
// Writes go into video memory (video.h) in TextAttr(); the hardware cursor follows.
#pragma once

#include <cstdint>
#include <string_view>

namespace machine {

struct TextWindow {
    int left = 1, top = 1, right = 80, bottom = 25;  // 1-based screen columns and rows
};

std::uint8_t& TextAttr();  // the attribute that Write uses
void SetTextWindow(int left, int top, int right, int bottom);
TextWindow CurrentTextWindow();
// Window-relative, 1-based, like GotoXY/WhereX/WhereY.
void GotoXY(int x, int y);
int WhereX();
int WhereY();
// Writes characters at the cursor: CR to column 1, LF one row down (scrolling the window past its
// bottom row), BEL sounds the bell, BS moves left; any other byte is put as a CP437 character.
void ConsoleWrite(std::string_view text);
void ClearWindow();       // ClrScr: the window in TextAttr, cursor to 1,1
void ClearToEndOfLine();  // ClrEol
// Sets text mode 3 (or 7 on a monochrome machine): clears the screen, window to the full screen.
void ResetTextMode();

}  // namespace machine
