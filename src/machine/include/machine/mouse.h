// The mouse driver (INT 33h) over xterm SGR mouse reports (mode 1006).
//
// The driver counts as installed when the terminal is interactive and the machine's mouse
// setting does not switch it off; then its interrupt vector is not null. Positions are in
// pixels: (column - 1) * 8, (row - 1) * 8.
#pragma once

#include <cstdint>

namespace machine {

bool MouseVectorInstalled();  // INT 21h AH=35h for vector 33h: not 0000:0000
void MouseShowPointer();      // INT 33h AX=1
void MouseHidePointer();      // INT 33h AX=2
struct ButtonPresses {
    std::uint16_t count = 0;  // presses since the last asking
    std::uint16_t x_px = 0;   // position of the last press
    std::uint16_t y_px = 0;
};
// INT 33h AX=5, BX=button (0 left): takes the count of presses since the last asking.
ButtonPresses MouseButtonPressInfo(int button);
// How many INT 33h calls were made (tests check that none are made without a driver).
std::uint64_t MouseCallCount();

// Fed by the terminal input decoder (and by tests): a press of a button at a 1-based cell.
void MouseReportPress(int button, int column, int row);
void SetMouseInstalled(bool installed);  // tests and the machine's mouse setting

}  // namespace machine
