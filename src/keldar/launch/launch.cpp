// The launch front-end over the swap engine.
#include "launch/launch.h"

#include <algorithm>

#include "common/format.h"
#include "common/globals.h"
#include "dialog/messages.h"
#include "launch/swap_engine.h"
#include "machine/crt.h"
#include "machine/heap.h"
#include "machine/session.h"
#include "screen/screen.h"

namespace keldar {

namespace {
constexpr std::size_t kDirectoryChars = 67;
}  // namespace

std::string LeadingWord(std::string_view text) {
    auto blank = text.find(' ');
    return std::string(blank == std::string_view::npos ? text : text.substr(0, blank + 1));
}

std::string DirectoryPart(std::string_view text) {
    std::string word = LeadingWord(text);
    // "/" as well: the machine takes it for a separator, and people type host paths.
    auto last = word.find_last_of("\\/:");
    if (last == std::string::npos) return "";
    word.resize(last + 1);
    if (word.size() > kDirectoryChars) word.resize(kDirectoryChars);
    return word;
}

std::string LaunchStatusMessage(std::uint8_t status, std::string_view program_path) {
    switch (status) {
        case 0: return "";
        case 1: return "Swap error";
        case 2: return LeadingWord(program_path) + " file not found";
        case 3: return DirectoryPart(program_path) + " path not found";
        case 8: return "Not enough memory";
        default: return "Dos error # " + IntText(status, 2);
    }
}

void LaunchRegression(std::string_view program_path, std::string_view command_file_name) {
    // The image is the used part of the arena; with nothing in use it is one paragraph, so that
    // an empty heap is no reason to refuse the run.
    const std::size_t used = std::max<std::size_t>(machine::HeapTop(), 16);
    RegressionRan = false;
    if (!InitSwap(machine::ArenaBase() + used, kSwapFile)) {
        MessageBox("Unable to allocate swap space");
    } else {
        ShowStatus(" WAIT ", static_cast<std::uint8_t>(EditAttr | 0x80));
        WriteAt(1, ScreenRows, Attr(15, LaunchBackground), std::string(80, ' '));
        machine::FlushScreen();
        // The terminal and the signal handlers go to the child and come back inside the launch.
        auto status = static_cast<std::uint8_t>(RunSwapped(program_path, command_file_name) & 0xFF);
        ReleaseSwap();
        RegressionRan = status == 0;
        if (status != 0) MessageBox(LaunchStatusMessage(status, program_path));
    }
    machine::GotoXY(Host.CursorX & 0xFF, Host.CursorY & 0xFF);
}

}  // namespace keldar
