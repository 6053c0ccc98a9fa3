/*
 * Lets the user put variable names into a text being edited, and choose one item from a short list
 * in a form field. PickVariable loops over keys, edits the caller's text and cursor in place and
 * has DrawVariableList bring PickerTop and PickerRow back into range; both stay set for the next
 * opening. EditChoice first works out ItemSpan, ItemWidth, ListLeft and ListTop, which
 * OpenChoiceList, the drawing code and the click handler then read. Clicks reach the choice loops
 * as keys through ClickKey and ClickAccepted.
 */
#include "forms/variable_lists.h"

#include <algorithm>

#include "common/globals.h"
#include "data/dictionary.h"
#include "dialog/input.h"
#include "forms/field_editors.h"
#include "forms/form_editor.h"
#include "forms/forms_state.h"
#include "forms/help_viewer.h"
#include "machine/crt.h"
#include "machine/keyboard.h"
#include "screen/mouse.h"
#include "screen/screen.h"
#include "screen/windows.h"

namespace keldar {

namespace {

namespace scan = machine::scan;
constexpr std::uint8_t kEnter = 13, kEsc = 27, kBackspace = 8, kTab = 9;
constexpr char kHorizontalLine = static_cast<char>(196);
constexpr char kArrow = 16;

// Four rows of the screen are not list rows: row 1, the two frame rows and the text at the bottom.
// With 25 rows the names take rows 3 to 23, which is 21.
int ListRows() { return ScreenRows - 4; }
int VariableCount() { return Dictionary.VariableCount; }
int Highlighted() { return PickerTop + PickerRow - 1; }

// Gives an empty string for a number without a variable, which DrawVariableList shows as a blank
// row and InsertName ignores. The cut to 10 characters keeps a name within the 12 columns of the
// list. The range tests must come before the null test, which indexes by v.
std::string VariableName(int v) {
    if (v < 1 || v > VariableCount() || v > kMaxVariables + 2 || Dictionary.Variables[v] == nullptr) return {};
    return Dictionary.Var(v).Name.substr(0, 10);
}

void Beep() { machine::ConsoleWrite("\a"); }

// Inserts piece at the cursor and moves the cursor past it; refused with a beep when the text
// would grow beyond max_length.
bool InsertPiece(std::string& text, int& cursor, int max_length, std::string_view piece) {
    if (text.size() + piece.size() > static_cast<std::size_t>(max_length)) {
        Beep();
        return false;
    }
    // The cursor counts from 1 and may stand one past the last character, so it must lie between 1
    // and size + 1 here; PickVariable clamps it before its loop.
    text.insert(static_cast<std::size_t>(cursor - 1), piece);
    cursor += static_cast<int>(piece.size());
    return true;
}

// A blank goes before the name unless the text before it already separates, and after it when
// the name would otherwise run into a number, an "@" or a capital.
void InsertName(std::string& text, int& cursor, int max_length, const std::string& name) {
    if (name.empty()) return;
    if (cursor > 1) {
        char before = text[static_cast<std::size_t>(cursor - 2)];
        if (std::string_view(" (*+-./^").find(before) == std::string_view::npos)
            InsertPiece(text, cursor, max_length, " ");
    }
    if (!InsertPiece(text, cursor, max_length, name)) return;
    // In "B*Z" with the cursor at 3, X lands before the Z, so a blank follows it and the cursor
    // ends at 5, behind that blank.
    if (cursor <= static_cast<int>(text.size())) {
        char after = text[static_cast<std::size_t>(cursor - 1)];
        if ((after >= '0' && after <= '9') || after == '@' || (after >= 'A' && after <= 'Z'))
            InsertPiece(text, cursor, max_length, " ");
    }
}

// On the lowest row the list scrolls and the highlight stays put. With no variables, the
// highlighted number 1 is already beyond the count of 0 and nothing moves.
void MoveDown() {
    if (Highlighted() >= VariableCount()) return;
    if (PickerRow < ListRows()) {
        ++PickerRow;
    } else {
        ++PickerTop;
        DrawVariableList();
    }
}

void ListClickHandler() {
    switch (ClickZone(ListLeft, ListTop, ListLeft + ItemWidth + 3, ListTop + ItemSpan + 2)) {
        case 2:
            // ListTop is the frame row, so a click on row 23 with ListTop 21 means item row 2.
            ListRow = ClickRow - ListTop;
            ClickKey = kEnter;
            ClickAccepted = true;
            break;
        case 0:
            ClickKey = kEsc;
            ClickAccepted = true;
            break;
        default: break;
    }
}

std::string ItemText(int item) {
    return item >= 1 && item <= kChoiceItemSlots ? ChoiceItems[static_cast<std::size_t>(item)].substr(0, 32)
                                                 : std::string();
}

void DrawListItem(int first_item, int row, bool highlighted) {
    std::uint8_t attr = highlighted ? Attr(15, TextColour) : FormTextAttr;
    WriteAt(ListLeft + 1, ListTop + row, attr, PadRight(" " + ItemText(first_item + row - 1), ItemWidth + 2));
}

}  // namespace

void DrawVariableList() {
    const int rows = ListRows();
    const int count = VariableCount();
    // PgUp and PgDn move PickerTop by a whole page without a check and rely on this. With 30
    // variables and 21 rows, PgDn takes it from 1 to 22 and the loop below brings it back to 10,
    // so the last page is full.
    PickerTop = std::max(PickerTop, 1);
    PickerRow = std::clamp(PickerRow, 1, std::max(rows, 1));
    while (PickerTop + rows - 1 > count && PickerTop > 1) --PickerTop;
    while (Highlighted() > count && PickerRow > 1) --PickerRow;
    for (int r = 0; r < rows; ++r) {
        std::string name = VariableName(PickerTop + r);
        WriteAt(66, r + 3, FormTextAttr, " " + PadRight(name + " ", 11));
    }
    const int frame_row = ScreenRows - 1;
    WriteAt(66, frame_row, FormTextAttr, std::string(12, kHorizontalLine));
    const bool more_below = PickerTop + rows - 1 < count;
    // When both markers show, " PgUp/" must be written second: it covers columns 67 to 72, and its
    // slash replaces the leading blank of " PgDn " at column 72.
    if (more_below) WriteAt(72, frame_row, FormTextAttr, " PgDn ");
    if (PickerTop > 1) WriteAt(more_below ? 67 : 72, frame_row, FormTextAttr, more_below ? " PgUp/" : " PgUp ");
}

void PickVariable(std::string& text, int& cursor, int max_length) {
    const int bottom = ScreenRows;
    cursor = std::clamp(cursor, 1, static_cast<int>(text.size()) + 1);
    OpenWindow(1, bottom, 80, bottom, TextColour, WindowBackground, 0);
    OpenWindow(65, 2, 78, bottom - 1, TextColour, WindowBackground, 3);
    DrawVariableList();
    for (;;) {
        // The text on the bottom row, shifted left just enough to keep the cursor on the screen.
        int shift = cursor > 80 ? cursor - 80 : 0;
        std::string shown = static_cast<std::size_t>(shift) < text.size() ? text.substr(static_cast<std::size_t>(shift))
                                                                          : "";
        WriteAt(1, bottom, EditAttr, PadRight(shown, 80));
        PlaceCursor(cursor - shift, bottom);
        SetCursorShape(0);
        const int row = PickerRow + 2;
        PaintCells(66, row, EditAttr, 12);

        std::uint8_t key = WaitForKey();
        bool extended = key == 0;
        // An extended key arrives as 0 followed by its scan code. Both must be read in the same
        // pass, or the code would be taken for an ordinary key in the next.
        if (extended) key = machine::ReadKey();
        PaintCells(66, row, Attr(0, 7), 12);

        if (!extended) {
            if (key == kEnter) {
                if (Highlighted() <= VariableCount()) InsertName(text, cursor, max_length, VariableName(Highlighted()));
                MoveDown();
            } else if (key == '.') {
                InsertPiece(text, cursor, max_length, "..");
            } else if (key == kEsc) {
                break;
            }
            continue;
        }
        // A break inside the switch leaves just the switch, so this flag carries the wish to close
        // out to the loop.
        bool close = false;
        switch (key) {
            case scan::kDown: MoveDown(); break;
            case scan::kUp:
                if (PickerRow > 1) {
                    --PickerRow;
                } else if (PickerTop > 1) {
                    --PickerTop;
                    DrawVariableList();
                }
                break;
            case scan::kPgDn:
                PickerTop += ListRows();
                DrawVariableList();
                break;
            case scan::kPgUp:
                PickerTop -= ListRows();
                DrawVariableList();
                break;
            case scan::kLeft:
                if (cursor > 1) --cursor;
                break;
            case scan::kRight:
                if (cursor <= static_cast<int>(text.size())) ++cursor;
                break;
            case scan::kHome: cursor = 1; break;
            case scan::kEnd: cursor = static_cast<int>(text.size()) + 1; break;
            case scan::kAltV:
            case scan::kF10: close = true; break;
            default: break;
        }
        if (close) break;
    }
    CloseWindow();
    CloseWindow();
    SetCursorShape(0);
}

void EditChoice(int x, int y, std::uint8_t first_item, std::uint8_t last_item, std::uint8_t& selected,
                std::uint8_t open_now) {
    ExitRequested = false;
    MouseShow();
    // A record from the defaults file may name items the table does not have.
    first_item = static_cast<std::uint8_t>(std::clamp<int>(first_item, 1, kChoiceItemSlots));
    last_item = static_cast<std::uint8_t>(std::clamp<int>(last_item, first_item, kChoiceItemSlots));
    if (selected < first_item || selected > last_item) selected = first_item;

    ItemSpan = last_item - first_item;
    ItemWidth = 0;
    for (int i = first_item; i <= last_item; ++i) ItemWidth = std::max(ItemWidth, static_cast<int>(ItemText(i).size()));
    // For a field at column 49, row 22 with two items of 7 characters, ListLeft is 49 + 3 = 52.
    // ListTop would be 23, but 1 + 23 exceeds 20, so it becomes 21 and the lower frame falls on
    // row 24.
    ListLeft = x + ItemWidth / 2;
    if (ListLeft + ItemWidth + 3 > 78) ListLeft = 78 - ItemWidth - 3;
    ListTop = y + 1;
    if (ItemSpan + ListTop > 20) ListTop = 22 - ItemSpan;

    if (open_now) {
        OpenChoiceList(first_item, selected);
        return;
    }
    WriteAt(x, y, Attr(15, TextColour), PadRight(ItemText(selected), ItemWidth + 1) + kArrow);
    std::uint8_t key = 0;
    for (;;) {
        // Set again in each pass because OpenChoiceList puts its own handler in place.
        ClickHandler = FormClickHandler;
        key = WaitForKeyOrClick();
        const bool from_click = ClickAccepted && key == ClickKey;
        if (from_click && key == kEnter && ClickOrigin == CurrentField + 1) {
            // After Esc in the list, key becomes 0, which keeps the loop in the field; a choice
            // leaves key at Enter and ends it.
            if (!OpenChoiceList(first_item, selected))
                key = 0;
            else
                WriteAt(x, y, Attr(15, TextColour), PadRight(ItemText(selected), ItemWidth + 1) + kArrow);
        } else if (from_click && key == 1) {
            key = kEnter;  // the F10 label: LastKey is already F10
        } else if (key == 0 && !from_click) {
            std::uint8_t code = machine::ReadKey();
            // LastKey keeps the scan code while key may become Enter merely to end the loop, so
            // after Down the caller finds 80 in LastKey.
            LastKey = code;
            switch (code) {
                case scan::kShiftTab:
                case scan::kF10:
                case scan::kUp:
                case scan::kDown: key = kEnter; break;
                case scan::kF1: ShowHelp(CurrentHelpPage()); break;
                case scan::kRight:
                    if (OpenChoiceList(first_item, selected))
                        key = kEnter;
                    else
                        WriteAt(x, y, Attr(15, TextColour), PadRight(ItemText(selected), ItemWidth + 1) + kArrow);
                    break;
                default: break;
            }
        } else if (key == kEnter || key == kTab || key == kBackspace || key == kEsc) {
            LastKey = key;
        }
        if (key == kBackspace || key == kTab || key == kEnter || key == kEsc) break;
    }
    if (key == kEsc) {
        ExitRequested = true;
        LastKey = kEsc;
    }
    WriteAt(x, y, FormTextAttr, PadRight(ItemText(selected), ItemWidth + 2));
    SetCursorShape(2);
}

// Returns true when Enter or a click on an item ends the list, false after Esc or a click outside.
// EditChoice must have set the list's size and position beforehand.
bool OpenChoiceList(std::uint8_t first_item, std::uint8_t& selected) {
    OpenWindow(ListLeft, ListTop, ListLeft + ItemWidth + 3, ListTop + ItemSpan + 2, FrameColour, WindowBackground, 3);
    const int items = ItemSpan + 1;
    ListRow = std::clamp(selected - first_item + 1, 1, items);
    for (int i = 1; i <= items; ++i) DrawListItem(first_item, i, i == ListRow);
    std::uint8_t key = 0;
    for (;;) {
        ClickHandler = ListClickHandler;
        key = WaitForKeyOrClick();
        const bool from_click = ClickAccepted && key == ClickKey;
        if (key == 0 && !from_click) {
            std::uint8_t code = machine::ReadKey();
            DrawListItem(first_item, ListRow, false);
            if (code == scan::kF1)
                ShowHelp(CurrentHelpPage());
            else if (code == scan::kDown)
                ListRow = ListRow >= items ? 1 : ListRow + 1;
            else if (code == scan::kUp)
                ListRow = ListRow <= 1 ? items : ListRow - 1;
            DrawListItem(first_item, ListRow, true);
        }
        if (key == kEnter || key == kEsc) break;
    }
    // Esc closes the list and keeps the selection; it does not ask to leave the program.
    const bool chosen = key == kEnter;
    // With first_item 1 and ListRow 2 this gives 1 + 2 - 1 = 2.
    if (chosen) selected = static_cast<std::uint8_t>(first_item + std::clamp(ListRow, 1, items) - 1);
    CloseWindow();
    return chosen;
}

}  // namespace keldar
