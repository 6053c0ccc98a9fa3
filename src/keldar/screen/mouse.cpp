// The wait for a key or a click, and where the last click lies.
#include "screen/mouse.h"

#include "machine/keyboard.h"
#include "machine/mouse.h"
#include "machine/session.h"

namespace keldar {

namespace {

bool MouseAvailable() { return MouseEnabled && MouseDriverPresent(); }

// The wait polls; between two polls it sleeps on the terminal for at most this long, so that
// it reacts at once to input without spinning the processor.
constexpr int kPollSliceMs = 10;

}  // namespace

void InitMouse() {
    ClickHandler = nullptr;
    MouseEnabled = false;
}

bool MouseDriverPresent() { return machine::MouseVectorInstalled(); }

void MouseShow() {
    if (MouseAvailable()) machine::MouseShowPointer();
}

void MouseHide() {
    if (MouseAvailable()) machine::MouseHidePointer();
}

std::uint8_t WaitKeyOrClick() {
    const bool mouse = MouseAvailable();
    if (mouse) machine::MouseShowPointer();
    ClickAccepted = false;
    ClickKey = 1;
    std::uint8_t result = ClickKey;
    bool key_waiting = false;
    for (;;) {
        if (mouse) {
            machine::ButtonPresses presses = machine::MouseButtonPressInfo(0);
            if (presses.count > 0) {
                ClickRow = static_cast<std::uint8_t>(presses.y_px / 8 + 1);
                ClickColumn = static_cast<std::uint8_t>(presses.x_px / 8 + 1);
                if (ClickHandler) {
                    ClickHandler();
                    result = ClickKey;
                }
            }
        }
        key_waiting = machine::KeyPressed();
        if (key_waiting || (ClickAccepted && mouse)) break;
        // Without a terminal nothing more can arrive: the key read below answers as the
        // keyboard does when its type-ahead has run out.
        if (!machine::TerminalAttached()) {
            key_waiting = true;
            break;
        }
        machine::WaitForInput(kPollSliceMs);
    }
    if (key_waiting) result = machine::ReadKey();
    if (mouse) machine::MouseHidePointer();
    return result;
}

int ClickZone(int x1, int y1, int x2, int y2) {
    // The bounds are bytes, as the dialogs pass them.
    const int left = static_cast<std::uint8_t>(x1), top = static_cast<std::uint8_t>(y1);
    const int right = static_cast<std::uint8_t>(x2), bottom = static_cast<std::uint8_t>(y2);
    const int row = ClickRow, column = ClickColumn;
    if (row >= top + 1 && row <= bottom - 1 && column >= left + 1 && column <= right - 1) return 2;
    if (row >= top && row <= bottom && column >= left && column <= right) return 1;
    return 0;
}

}  // namespace keldar
