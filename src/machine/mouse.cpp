// The mouse driver's state, fed by the terminal's mouse reports.
#include "machine/mouse.h"

namespace machine {
namespace {

// Keeps one process-wide mouse state that terminal press reports write and program calls read.
// MouseReportPress adds up left-button presses along with the latest position, and
// MouseButtonPressInfo hands them over and restarts the count. Show, hide and press queries also
// advance a call counter.
struct MouseDriver {
    bool installed = false;
    int pointer_level = -1;  // shown when >= 0
    ButtonPresses left;
    std::uint64_t calls = 0;
};

MouseDriver& M() {
    static MouseDriver m;
    return m;
}

}  // namespace

bool MouseVectorInstalled() { return M().installed; }
void MouseShowPointer() {
    ++M().calls;
    ++M().pointer_level;
}
void MouseHidePointer() {
    ++M().calls;
    --M().pointer_level;
}
ButtonPresses MouseButtonPressInfo(int button) {
    ++M().calls;
    if (button != 0) return {};
    ButtonPresses p = M().left;
    // Only the count restarts; the last position stays for the next query.
    M().left.count = 0;
    return p;
}
std::uint64_t MouseCallCount() { return M().calls; }

void MouseReportPress(int button, int column, int row) {
    if (button != 0) return;
    auto& l = M().left;
    ++l.count;
    // Cells count from 1 and measure 8 by 8 pixels, so column 11 gives x 80.
    l.x_px = static_cast<std::uint16_t>((column - 1) * 8);
    l.y_px = static_cast<std::uint16_t>((row - 1) * 8);
}

void SetMouseInstalled(bool installed) { M().installed = installed; }

}  // namespace machine
