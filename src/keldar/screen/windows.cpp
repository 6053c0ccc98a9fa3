// Stand-in until the window stack lands.
#include "screen/windows.h"

namespace keldar {

void InitWindows() {}
void OpenWindow(int, int, int, int, int, int, int) {}
void CloseWindow() {}
int OpenWindowCount() { return 0; }
void SaveRect(int, int, int, int, std::uint8_t*) {}
void RestoreRect(int, int, int, int, const std::uint8_t*) {}
void ScreenCopy(const std::uint8_t*, std::uint8_t*, int) {}
void GetCursor(int& column, int& row) { column = row = 1; }
void PlaceCursor(int, int) {}
void CursorOn() {}
void CursorOff() {}
void RestoreTextMode() {}

}  // namespace keldar
