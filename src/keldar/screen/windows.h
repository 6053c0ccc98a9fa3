// Screen save and restore: a stack of saved rectangles under the windows that are open, so that
// every box leaves the screen as it found it; and the cursor services of the video BIOS.
// The stack is laid out for eight windows; a ninth and further ones are saved and drawn all the
// same (the stack grows), so every OpenWindow keeps its CloseWindow. A saved rectangle is clipped
// to column 80 like the shadow, and covers every cell the window and its shadow change.
#pragma once

#include <cstdint>

namespace keldar {

void InitWindows();  // module initialisation: empty stack
// Saves what the window (and, for styles 3 and 4, its shadow) covers, then draws it.
// Style 0, 1, 2: blank, single, double frame; 3, 4: single, double frame with a shadow.
void OpenWindow(int left, int top, int right, int bottom, int foreground, int background, int style);
void CloseWindow();  // restores the last window's rectangle and the cursor; nothing when none
int OpenWindowCount();

void SaveRect(int left, int top, int right, int bottom, std::uint8_t* buffer);
void RestoreRect(int left, int top, int right, int bottom, const std::uint8_t* buffer);
void ScreenCopy(const std::uint8_t* source, std::uint8_t* destination, int cells);

void GetCursor(int& column, int& row);  // 1-based
void PlaceCursor(int column, int row);
void CursorOn();
void CursorOff();
void RestoreTextMode();

}  // namespace keldar
