/*
 * Writes progress text and plots to stdout, and hands out that screen only when
 * system::InFrontOfUser() agrees; otherwise the caller gets null.
 */
#include "app/terminal.h"

#include <cstdio>

#include "listing/listing.h"
#include "system/terminal.h"

namespace curvax::app {

namespace {

class TerminalScreen : public Screen {
public:
    void Print(const std::string& utf8) override {
        std::fwrite(utf8.data(), 1, utf8.size(), stdout);
        std::fflush(stdout);
    }

    void ShowPlot(const std::vector<std::string>& lines, bool pause) override {
        std::string text = "\x1b[H\x1b[2J";
        for (const auto& l : lines) text += listing::Cp437ToUtf8(l) + "\n";
        Print(text);
        if (pause) {
            Print("Press any key to continue ");
            system::WaitForKey();
            // Goes back to the first column and erases the prompt, so that later output starts on
            // an empty line.
            Print("\r\x1b[K");
        }
    }
};

}  // namespace

std::unique_ptr<Screen> OpenTerminalScreen() {
    if (!system::InFrontOfUser()) return nullptr;
    return std::make_unique<TerminalScreen>();
}

}  // namespace curvax::app
