/*
 * Edits one line of text in place on a screen row, key by key, until a leaving key ends the loop.
 * Each pass of EditLine redraws the visible part, takes one key from NextEditKey and changes the
 * text or the view and column that together place the cursor. AcceptedChars, UppercaseInput and
 * the LineEditor hooks steer this and are set beforehand; LastKey and ExitRequested tell the
 * caller how it ended.
 */
#include "dialog/line_editor.h"

#include <string>

#include "common/format.h"
#include "common/globals.h"
#include "dialog/input.h"
#include "machine/keyboard.h"
#include "screen/mouse.h"
#include "screen/screen.h"
#include "screen/windows.h"

namespace keldar {

DialogState DialogModule;

// The header's short names are references to members of DialogModule, so the state is assigned
// into the same object and they stay valid.
void ResetDialogState() { DialogModule = DialogState{}; }

CharSet TextChars() {
    CharSet s;
    for (int c = 32; c <= 175; ++c) s.set(static_cast<std::size_t>(c));
    return s;
}
CharSet IntegerChars() {
    CharSet s;
    s.set('-');
    for (int c = '0'; c <= '9'; ++c) s.set(static_cast<std::size_t>(c));
    return s;
}
CharSet RealChars() {
    CharSet s = IntegerChars();
    s.set('.');
    return s;
}

namespace {

namespace scan = machine::scan;

constexpr std::uint8_t kCtrlA = 1, kBackspace = 8, kTab = 9, kCtrlK = 11, kEnter = 13, kEsc = 27;

enum CursorMode { kUnderline = 0, kHalfBlock = 1, kHidden = 2 };

std::uint8_t Capital(std::uint8_t c) { return c >= 'a' && c <= 'z' ? static_cast<std::uint8_t>(c - 'a' + 'A') : c; }

}  // namespace

EditKey NextEditKey(ClickHandlerProc click_handler) {
    ClickHandler = click_handler;
    EditKey k;
    k.code = WaitForKeyOrClick();
    k.from_click = ClickAccepted && k.code == ClickKey;
    // A keyboard code of 0 announces an extended key, and the next read gives its scan code. An
    // accepted click has no second part; reading on would wait for another key.
    if (k.code == 0 && !k.from_click) {
        k.code = machine::ReadKey();
        k.extended = true;
    }
    return k;
}

void EditLine(std::string& text, int x, int y, int width, int max_length) {
    ExitRequested = false;
    // The view stays on its row, whatever width a loaded record asks for.
    if (width > 81 - x) width = 81 - x;
    if (width < 1) width = 1;
    if (max_length < width) max_length = width;
    // A longer text (a defaults file may bring one) stays whole: only an inserted character cuts it.
    const std::string saved = text;
    SetCursorShape(kUnderline);
    int view = 1;    // ViewOffset
    int column = 1;  // CursorColumn
    EditKey key;
    for (;;) {
        // The view can begin just past the text, as after Ctrl-K in column 1, and then shows
        // blanks.
        std::string shown = static_cast<std::size_t>(view - 1) < text.size()
                                ? text.substr(static_cast<std::size_t>(view - 1))
                                : "";
        WriteAt(x, y, EditAttr, PadRight(shown, width));
        PlaceCursor(x + column - 1, y);
        SetCursorShape(InsertMode ? kHalfBlock : kUnderline);

        key = NextEditKey(LineEditorClicks);
        if (!key.extended && UppercaseInput) key.code = Capital(key.code);
        LastKey = key.code;
        // Counts from 1: view 11 and column 5 give 15, the character at index 14. The editing keys
        // keep it at most length + 1, which inserting and appending rely on.
        const int p = view + column - 1;  // the text position under the cursor
        const int length = static_cast<int>(text.size());
        auto step_right = [&] {
            if (column < width)
                ++column;
            else
                ++view;
        };

        if (!key.extended) {
            std::uint8_t c = key.code;
            if (c == kCtrlA) {
                LastKey = 68;
                break;
            }
            if (c == kEnter || c == kTab || c == kEsc) break;
            if (c == kBackspace) {
                if (p > 1) {
                    text.erase(static_cast<std::size_t>(p - 2), 1);
                    if (view > 1)
                        --view;
                    else
                        --column;
                }
            } else if (c == kCtrlK) {
                if (p - 1 < length) text.resize(static_cast<std::size_t>(p - 1));
            } else if (AcceptedChars.test(c)) {
                if (p > max_length) continue;  // the text is full and the cursor after it
                if (InsertMode) {
                    // With max_length 5, inserting X at position 2 of ABCDE gives AXBCDE, then
                    // AXBCD: the last character falls off.
                    text.insert(static_cast<std::size_t>(p - 1), 1, static_cast<char>(c));
                    if (text.size() > static_cast<std::size_t>(max_length))
                        text.resize(static_cast<std::size_t>(max_length));
                } else if (p <= length) {
                    text[static_cast<std::size_t>(p - 1)] = static_cast<char>(c);
                } else {
                    text += static_cast<char>(c);
                }
                // At the right edge the view scrolls until it ends at max_length; after that the
                // cursor stays on the last position.
                if (column < width)
                    ++column;
                else if (view + width - 1 < max_length)
                    ++view;
            }
            // Character codes and scan codes overlap, so an ordinary key must not reach the switch
            // below.
            continue;
        }

        switch (key.code) {
            case scan::kLeft:
                if (column > 1)
                    --column;
                else if (view > 1)
                    --view;
                break;
            case scan::kRight:
                if (p <= length) step_right();
                break;
            case scan::kHome:
                column = 1;
                view = 1;
                break;
            case scan::kEnd:
                column = length + 1;
                if (column > width) {
                    // With width 20 and 30 characters the view starts at 11 and the cursor stands
                    // on character 30.
                    column = width;
                    view = length - width + 1;
                }
                break;
            case scan::kDel:
                if (p <= length) text.erase(static_cast<std::size_t>(p - 1), 1);
                if (view > 1) --view;
                break;
            case scan::kIns: InsertMode = !InsertMode; break;
            case scan::kF1:
                if (!LineEditorHelp) break;
                SetCursorShape(kHidden);
                LineEditorHelp();
                SetCursorShape(kUnderline);
                break;
            case scan::kAltV: {
                // The picker gets text and cursor by reference, so view and column are worked out
                // again afterwards. From view 11 with width 20, cursor 4 gives view 4, cursor 15
                // column 5, and cursor 40 view 21, column 20.
                int cursor = p > length + 1 ? length + 1 : p;
                if (LineEditorPicker) LineEditorPicker(text, cursor, max_length);
                if (cursor < 1) cursor = 1;
                // Keep the view where it was when the new position is still inside it.
                if (cursor < view) {
                    view = cursor;
                    column = 1;
                } else if (cursor > view + width - 1) {
                    view = cursor - width + 1;
                    column = width;
                } else {
                    column = cursor - view + 1;
                }
                break;
            }
            default: break;
        }
        // A break inside the switch leaves only the switch, so the extended keys that end the edit
        // are tested here.
        if (key.code == scan::kUp || key.code == scan::kDown || key.code == scan::kF10 || key.code == scan::kShiftTab)
            break;
    }
    if (!key.extended && key.code == kEsc) {
        text = saved;
        LastKey = kEsc;
        ExitRequested = true;
    }
    SetCursorShape(kHidden);
    WriteAt(x, y, FormTextAttr, PadRight(text, width));
}

}  // namespace keldar
