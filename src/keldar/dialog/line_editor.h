// The line editor, which every text and number entry of the system goes through: one text edited
// in place on a screen row, reporting how it was left in LastKey (a character code, or the scan
// code of an extended key) and ExitRequested (Esc). The character sets of the editors' fields.
#pragma once

#include <cstdint>
#include <string>

#include "dialog/dialog_state.h"

namespace keldar {

CharSet TextChars();     // codes 32 to 175
CharSet IntegerChars();  // "-" and the digits
CharSet RealChars();     // "-", "." and the digits

void EditLine(std::string& text, int x, int y, int width, int max_length);

// One key for an editor: an ordinary character, or the scan code of an extended key. A click
// that the given handler accepted arrives as the character it stands for.
struct EditKey {
    std::uint8_t code = 0;
    bool extended = false;
    bool from_click = false;
};
EditKey NextEditKey(ClickHandlerProc click_handler);

}  // namespace keldar
