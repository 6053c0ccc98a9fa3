// The BIOS keyboard queue (INT 16h) as the run-time library reads it.
//
// ReadKey returns an ordinary key as its CP437 code; an extended key arrives as 0, and the next
// ReadKey returns its PC scan code (F1 59 .. F10 68, Home 71, Up 72, PgUp 73, Left 75, Right 77,
// End 79, Down 80, PgDn 81, Ins 82, Del 83, Shift-Tab 15, Alt-V 47). The queue is filled from the
// terminal (terminal/ decodes its bytes) and from type-ahead text (StuffKeys, like a keyboard stuffer).
#pragma once

#include <cstdint>
#include <string_view>

namespace machine {

namespace scan {
constexpr std::uint8_t kShiftTab = 15, kAltV = 47, kF1 = 59, kF2 = 60, kF3 = 61, kF4 = 62, kF5 = 63, kF6 = 64, kF7 = 65,
                       kF8 = 66, kF9 = 67, kF10 = 68, kHome = 71, kUp = 72, kPgUp = 73, kLeft = 75, kRight = 77,
                       kEnd = 79, kDown = 80, kPgDn = 81, kIns = 82, kDel = 83;
}  // namespace scan

// True when a key is waiting. Also flushes the screen to the terminal (at most every 30 ms, so
// that a tight polling loop does not flood it) and reads pending terminal input without waiting,
// so that a polling loop keeps the screen current.
bool KeyPressed();
namespace keyboard_detail {
extern bool keys_waiting;  // keys queued or type-ahead held back
}  // namespace keyboard_detail
// Whether a key is queued, or type-ahead held back, at the cost of one load: what KeyPressed
// finds without the terminal, for a loop after every small piece of work (the progress count
// after each block of cases) that asks the terminal through KeyPressed only now and then.
inline bool KeysQueued() { return keyboard_detail::keys_waiting; }
// Waits up to timeout_ms for terminal input (a key or a mouse report), so that a polling loop
// need not spin; returns at once when headless. True when a key is waiting.
bool WaitForInput(int timeout_ms);
// Waits for a key (flushing the screen first) and returns it as described above.
std::uint8_t ReadKey();
// Puts keys at the end of the queue. Type-ahead notation: plain characters stand for themselves;
// "<F1>".."<F10>", "<Up>", "<Down>", "<Left>", "<Right>", "<Home>", "<End>", "<PgUp>", "<PgDn>",
// "<Ins>", "<Del>", "<S-Tab>", "<A-V>", "<C-A>", "<C-K>", "<BS>", "<Tab>", "<Enter>", "<Esc>",
// "<lt>" for "<", and "<Wait>" which holds the rest back until the queue has been read empty.
void StuffKeys(std::string_view typeahead);
// Puts one raw code (0 for an extended key is followed by its scan code).
void PushKey(std::uint8_t code);
void PushExtendedKey(std::uint8_t scan_code);
void FlushKeyboard();  // empties the queue (tests)

}  // namespace machine
