// The mouse: one wait for a key or an accepted click, in which the waiting dialog's click handler
// decides what a click means, and the test of where the last click lies.
#pragma once

#include <cstdint>

#include "screen/screen_state.h"

namespace keldar {

void InitMouse();  // module initialisation: no handler, mouse not enabled
bool MouseDriverPresent();
void MouseShow();
void MouseHide();
std::uint8_t WaitKeyOrClick();
int ClickZone(int x1, int y1, int x2, int y2);  // 2 inside, 1 on the frame, 0 outside

}  // namespace keldar
