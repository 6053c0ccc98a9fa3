// The BIOS key queue, filled from the terminal and from type-ahead text.
#include "machine/keyboard.h"

#include <cstdio>
#include <deque>
#include <string>

#include "machine/session.h"
#include "machine/system.h"
#include "machine_internal.h"

namespace machine {
namespace {

struct KeyQueue {
    std::deque<std::uint8_t> codes;
    std::string held_back;  // type-ahead after a <Wait>
    int starved_reads = 0;
};

KeyQueue& Q() {
    static KeyQueue q;
    return q;
}

struct Named {
    const char* name;
    int code;  // >= 0 ordinary, < 0 extended scan code (negated)
};

// clang-format off
constexpr Named kNames[] = {
    {"F1", -59}, {"F2", -60}, {"F3", -61}, {"F4", -62}, {"F5", -63}, {"F6", -64}, {"F7", -65},
    {"F8", -66}, {"F9", -67}, {"F10", -68}, {"Home", -71}, {"Up", -72}, {"PgUp", -73},
    {"Left", -75}, {"Right", -77}, {"End", -79}, {"Down", -80}, {"PgDn", -81}, {"Ins", -82},
    {"Del", -83}, {"S-Tab", -15}, {"A-V", -47}, {"C-A", 1}, {"C-K", 11}, {"BS", 8}, {"Tab", 9},
    {"Enter", 13}, {"Esc", 27}, {"lt", '<'},
};
// clang-format on

void StuffNow(std::string_view text) {
    auto& q = Q();
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '<') {
            auto close = text.find('>', i + 1);
            if (close != std::string_view::npos) {
                std::string_view name = text.substr(i + 1, close - i - 1);
                if (name == "Wait") {
                    q.held_back = std::string(text.substr(close + 1)) + q.held_back;
                    return;
                }
                bool known = false;
                for (const Named& n : kNames) {
                    if (name == n.name) {
                        if (n.code < 0) {
                            q.codes.push_back(0);
                            q.codes.push_back(static_cast<std::uint8_t>(-n.code));
                        } else {
                            q.codes.push_back(static_cast<std::uint8_t>(n.code));
                        }
                        known = true;
                        break;
                    }
                }
                if (known) {
                    i = close;
                    continue;
                }
            }
        }
        if (c == '\n') continue;  // line ends in a key file only separate steps
        q.codes.push_back(static_cast<std::uint8_t>(c));
    }
}

void ReleaseHeldBack() {
    auto& q = Q();
    if (q.codes.empty() && !q.held_back.empty()) {
        std::string rest = std::move(q.held_back);
        q.held_back.clear();
        StuffNow(rest);
    }
}

// After every change of the queue: whether a loop's quick check must look.
void NoteQueue() {
    const auto& q = Q();
    keyboard_detail::keys_waiting = !q.codes.empty() || !q.held_back.empty();
}

}  // namespace

namespace keyboard_detail {
bool keys_waiting = false;
}  // namespace keyboard_detail

void StuffKeys(std::string_view typeahead) {
    StuffNow(typeahead);
    NoteQueue();
}
void PushKey(std::uint8_t code) {
    Q().codes.push_back(code);
    NoteQueue();
}
void PushExtendedKey(std::uint8_t scan_code) {
    Q().codes.push_back(0);
    Q().codes.push_back(scan_code);
    NoteQueue();
}
void FlushKeyboard() {
    Q().codes.clear();
    Q().held_back.clear();
    NoteQueue();
}

bool KeyPressed() {
    internal::FlushScreenIfDue();
    internal::PumpTerminalInput(0);
    ReleaseHeldBack();
    NoteQueue();
    return !Q().codes.empty();
}

bool WaitForInput(int timeout_ms) {
    FlushScreen();
    ReleaseHeldBack();
    if (Q().codes.empty()) internal::PumpTerminalInput(timeout_ms);
    ReleaseHeldBack();
    NoteQueue();
    return !Q().codes.empty();
}

std::uint8_t ReadKey() {
    auto& q = Q();
    FlushScreen();
    for (;;) {
        ReleaseHeldBack();
        if (!q.codes.empty()) break;
        if (!internal::PumpTerminalInput(-1)) {
            // Headless and nothing typed ahead: answer Esc, and end the program if it keeps
            // asking, so that a script that runs out of keys cannot hang.
            if (++q.starved_reads > 1000) {
                std::fputs("keyboard input exhausted\n", stderr);
                Halt(1);
            }
            return 27;
        }
    }
    q.starved_reads = 0;
    std::uint8_t c = q.codes.front();
    q.codes.pop_front();
    NoteQueue();
    return c;
}

}  // namespace machine
