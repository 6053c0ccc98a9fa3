// Every wait of the dialogs for a key or a click goes through here, so that a test can look at
// the screen exactly as the user sees it while the program waits (WaitObserver runs just
// before each wait).
#pragma once

#include <cstdint>
#include <functional>

#include "dialog/dialog_state.h"

namespace keldar {

std::uint8_t WaitForKeyOrClick();  // WaitKeyOrClick with the installed click handler
std::uint8_t WaitForKey();         // the keyboard alone (the variable picker)

}  // namespace keldar
