/*
 * Runs one page of settings in turns: each turn copies the current field's value out of its
 * record, hands it to the editor of the field's kind, stores it back, and lets the key left in
 * LastKey choose the next field or the end. A mouse click steers the same loop by changing
 * CurrentField and supplying a key. Drawing, editing and the click handler rely on the same row
 * arithmetic, so it must change in all of them together.
 */
#include "forms/form_editor.h"

#include <algorithm>

#include "common/format.h"
#include "common/globals.h"
#include "data/dictionary.h"
#include "dialog/input.h"
#include "dialog/line_editor.h"
#include "dialog/messages.h"
#include "forms/field_editors.h"
#include "forms/forms_state.h"
#include "forms/variable_lists.h"
#include "machine/crt.h"
#include "machine/keyboard.h"
#include "machine/system.h"
#include "screen/mouse.h"
#include "screen/screen.h"
#include "screen/windows.h"

namespace keldar {

namespace {

constexpr std::uint8_t kShiftTab = 15, kUp = 72, kF10 = 68, kEsc = 27, kEnter = 13;

// Clamping keeps a bad number inside the array: 61 reads slot 60, and a negative number reads the
// unused slot 0.
FormField& Field(int n) { return FormFields[static_cast<std::size_t>(std::clamp(n, 0, kFormFieldSlots))]; }

// Kinds 4 and 5 (and any code outside the table) carry no editor; the form shows their label
// alone and passes over them like a Caption.
bool Editable(const FormField& f) {
    switch (f.Kind()) {
        case FieldKind::Toggle:
        case FieldKind::Choice:
        case FieldKind::Integer:
        case FieldKind::Real:
        case FieldKind::Text: return true;
        default: return false;
    }
}

std::string ChoiceText(std::uint8_t item) {
    return item >= 1 && item <= kChoiceItemSlots ? ChoiceItems[item] : std::string();
}

std::string ValueText(const FormField& f, int value_width) {
    switch (f.Kind()) {
        case FieldKind::Toggle: return std::string(ToggleText(f.TogglePair(), f.State()));
        case FieldKind::Choice: return ChoiceText(f.Selected());
        case FieldKind::Integer: return IntText(f.IntValue(), 1);
        case FieldKind::Real:
            return f.RealValue() == SYSMIS ? std::string() : RealFieldText(f.RealValue(), f.Width(), f.Decimals());
        case FieldKind::Text: return f.TextValue().substr(0, static_cast<std::size_t>(value_width));
        default: return {};
    }
}

// A page whose fields are all without an editor still waits for a key, so that a defaults file
// of such records cannot leave the form spinning: F10 leaves, Esc asks to leave the program.
void WaitOnEmptyPage() {
    ExitRequested = false;
    ClickHandler = FormClickHandler;
    std::uint8_t key = WaitForKeyOrClick();
    // A zero without an accepted click announces an extended key, whose scan code is still to be
    // read.
    if (key == 0 && !ClickAccepted) {
        LastKey = machine::ReadKey();
        return;
    }
    // The click handler gives 1 for the F10 button. Keys not tested here leave LastKey at the 0
    // that EditForm set, so the form steps on and waits again.
    if (key == 1)
        LastKey = kF10;
    else if (key == kEsc) {
        LastKey = kEsc;
        ExitRequested = true;
    }
}

}  // namespace

std::uint16_t CurrentHelpPage() {
    // Tested before Field is called, whose clamping would give field 61 the help page of slot 60.
    if (CurrentField < 1 || CurrentField > kFormFieldSlots) return 0;
    return Field(CurrentField).HelpPage();
}

FormLayout ComputeFormLayout(std::uint8_t first, std::uint8_t last) {
    FormLayout l;
    for (int i = first; i <= last; ++i) {
        const FormField& f = Field(i);
        l.label_width = std::max(l.label_width, static_cast<int>(f.Label().size()));
        l.value_width = std::max(l.value_width, static_cast<int>(f.Width()));
    }
    // At the limit of 71 the window spans columns 2 to 79. A label of 30 with a value width of 60
    // leaves 41 columns for the value.
    if (l.label_width + l.value_width > 71) l.value_width = 71 - l.label_width;
    // The 5 is the left frame, a blank and the three characters of " : ". A label of 20 and a
    // value of 10 give left 22 and right 59, with values starting in column 47.
    l.left = (80 - l.label_width - l.value_width - 5) / 2;
    l.right = 81 - l.left;
    // With 25 rows and ten fields, top is 12 - 1 - 4 = 7 and bottom is 18, which leaves rows 8 to
    // 17 for the fields.
    l.top = ScreenRows / 2 - 1 - (last - first) / 2;
    if (l.top < 1) l.top = 1;
    l.bottom = l.top + (last - first) + 2;
    return l;
}

void DrawFormFields(const FormLayout& l, std::uint8_t first, std::uint8_t last) {
    for (int i = first; i <= last; ++i) {
        const FormField& f = Field(i);
        int row = l.top + i - first + 1;
        if (!Editable(f)) {
            WriteAt(l.left + 2, row, FormTextAttr, f.Label());
            continue;
        }
        // A value never reaches past the window, whatever a loaded record says its width is.
        std::string value = ValueText(f, l.value_width).substr(0, static_cast<std::size_t>(l.value_width));
        WriteAt(l.left + 2, row, FormTextAttr, PadLeft(f.Label(), l.label_width) + " : " + value);
    }
}

void FormClickHandler() {
    const WindowCorners& w = FormWindow;
    switch (ClickZone(w.left, w.top, w.right, w.bottom)) {
        case 0:
            ClickKey = kEsc;
            ClickAccepted = true;
            break;
        case 1:
            // These columns cover the text " F10-Proceed" that EditForm writes on the bottom
            // frame.
            if (ClickRow == w.bottom && ClickColumn >= w.right - 14 && ClickColumn <= w.right - 3) {
                ClickKey = 1;
                LastKey = kF10;
                ClickAccepted = true;
            }
            break;
        default: {
            // CurrentField is set one short because the Enter moves the form one field on. With
            // first field 5 and top 7, a click on row 10 means field 7: 6 is stored and the step
            // lands on 7.
            int field = PageFirstField + (ClickRow - w.top) - 1;
            ClickOrigin = CurrentField;
            CurrentField = static_cast<std::int16_t>(field - 1);
            ClickKey = kEnter;
            ClickAccepted = true;
            break;
        }
    }
}

void EditForm(std::uint8_t first, std::uint8_t last, std::uint8_t start) {
    if (last < first) last = first;
    if (start < first || start > last) start = first;
    const FormLayout l = ComputeFormLayout(first, last);

    FormOpen = true;
    OpenWindow(l.left, l.top, l.right, l.bottom, FrameColour, WindowBackground, 3);
    FormWindow = {l.left, l.top, l.right, l.bottom};
    WriteAt(l.right - 14, l.bottom, FrameAttr, " F10");
    WriteAt(l.right - 10, l.bottom, Attr(EditBackground, WindowBackground), "-Proceed ");
    DrawFormFields(l, first, last);

    bool any_editable = false;
    for (int i = first; i <= last; ++i) any_editable = any_editable || Editable(Field(i));

    MouseShow();
    PageFirstField = first;
    CurrentField = start;
    do {
        LastKey = 0;
        const int x = l.ValueColumn();
        const int y = l.top + CurrentField - first + 1;
        // Bound before the editor runs: a click may change CurrentField during the edit, and the
        // value must still go back to the field it came from.
        FormField& f = Field(CurrentField);
        switch (f.Kind()) {
            case FieldKind::Toggle: {
                std::uint8_t state = f.State();
                EditToggle(x, y, state, f.TogglePair());
                f.SetState(state);
                break;
            }
            case FieldKind::Choice: {
                std::uint8_t selected = f.Selected();
                EditChoice(x, y, f.FirstItem(), f.LastItem(), selected, 0);
                f.SetSelected(selected);
                break;
            }
            case FieldKind::Integer: {
                std::int16_t value = f.IntValue();
                EditInteger(value, f.IntMin(), f.IntMax(), x, y);
                f.SetIntValue(value);
                break;
            }
            case FieldKind::Real: {
                double value = f.RealValue();
                const auto width = static_cast<std::uint8_t>(std::min<int>(f.Width(), l.value_width));
                EditReal(value, f.Decimals(), width, x, y, f.RealMin(), f.RealMax());
                f.SetRealValue(value);
                break;
            }
            case FieldKind::Text: {
                std::string text = f.TextValue();
                // Only the first width is cut to the page's value column; SetTextValue keeps at
                // most 70 characters of the result.
                EditLine(text, x, y, std::min<int>(f.Width(), l.value_width), f.Width());
                f.SetTextValue(text);
                break;
            }
            default:
                // A Caption's turn: no key, so the step below moves on. A request left over from
                // an exit question answered with Esc is not asked again here.
                ExitRequested = false;
                if (!any_editable) WaitOnEmptyPage();
                break;
        }

        // Without StandAlone nothing is asked and Esc goes straight to the end of the loop. A No
        // becomes Shift-Tab, which keeps the form open and moves back one field.
        if ((ExitRequested || LastKey == kEsc) && StandAlone) {
            // A Yes always ends the program, also when the request came with another key.
            if (AskYesNo("Exit program"))
                LastKey = kEsc;
            else
                LastKey = kShiftTab;
        }

        if (LastKey == kShiftTab || LastKey == kUp) {
            if (CurrentField > first) {
                // Captions are skipped here because a caption's own turn steps forward and would
                // undo the move back: from field 5 over a caption at 4 the form goes to 3. The
                // search stops at first, whatever its kind.
                --CurrentField;
                while (CurrentField > first && !Editable(Field(CurrentField))) --CurrentField;
            } else {
                CurrentField = last;
            }
        } else if (LastKey != kEsc && LastKey != kF10) {
            // Any other key, and the 0 of a caption's turn, moves forward and wraps from last to
            // first.
            CurrentField = CurrentField < last ? static_cast<std::int16_t>(CurrentField + 1) : first;
        }
        if (CurrentField < first || CurrentField > last) CurrentField = first;
        AcceptedChars = TextChars();
    } while (LastKey != kEsc && LastKey != kF10);

    CloseWindow();
    FormWindow = {};
    // Halt does not return, so the mouse and FormOpen are restored here as well as on the ordinary
    // way out. The exit work is optional and runs after the window has closed.
    if (ExitRequested || LastKey == kEsc) {
        MouseHide();
        FormOpen = false;
        if (FormExitWork) FormExitWork();
        machine::Halt(0);
    }
    // The output position is relative to the output window, as the output stream keeps it.
    machine::GotoXY(std::max<int>(1, Host.CursorX & 0xFF), std::max<int>(1, Host.CursorY & 0xFF));
    MouseHide();
    FormOpen = false;
}

}  // namespace keldar
