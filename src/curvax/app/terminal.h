// The terminal while curvax runs in front of the user (the front end hands its terminal over for
// the run): progress lines, each plot shown, and a wait for one key after a plot unless NOPAUSE.
// Nothing waits, and nothing is shown, when stdin or stdout is not a terminal. The key wait puts
// the terminal in non-canonical mode and restores it on every way out, signals included.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace curvax::app {

class Screen {
public:
    virtual ~Screen() = default;
    virtual void Print(const std::string& utf8) = 0;
    // Shows CP437 lines; waits for a key when `pause`.
    virtual void ShowPlot(const std::vector<std::string>& lines, bool pause) = 0;
};

// The real terminal, or null when curvax does not run in front of a user.
std::unique_ptr<Screen> OpenTerminalScreen();

}  // namespace curvax::app
