// The forms module's state: the settings form's fields and where its editing stands, the
// variable picker and the drop-down list, in one place with one reset (tests start each case from
// it). The editing state that the field editors share with the line editor (LastKey,
// ExitRequested, AcceptedChars, ...) is the dialog module's.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "dialog/dialog_state.h"
#include "forms/form_field.h"

namespace keldar {

using ExitWorkProc = void (*)();

struct WindowCorners {
    int left = 0, top = 0, right = 0, bottom = 0;
};

struct FormsState {
    // FormFields[1]..FormFields[60]; entry 0 is unused so that numbers match the settings' numbers.
    std::array<FormField, kFormFieldSlots + 1> FormFields{};
    std::uint8_t FormFieldCount = 0;
    std::array<std::string, kChoiceItemSlots + 1> ChoiceItems{};  // [1..]: short strings of up to 32 characters
    std::int16_t CurrentField = 0;                                // the field being edited
    std::int16_t PageFirstField = 0;                              // first field of the page on the screen
    WindowCorners FormWindow{};                                   // all zero while no form is on the screen
    std::int16_t ClickOrigin = 0;                                 // the field being edited when a click chose a field
    int PickerTop = 1;                                            // the variable on the first list row (from 1)
    int PickerRow = 1;                                            // the highlighted row (from 1)
    // Drop-down state of the Choice field being edited.
    int ItemWidth = 0;
    int ItemSpan = 0;
    int ListLeft = 0;
    int ListTop = 0;
    int ListRow = 1;
    // The exit work the form runs before it ends the program on the user's request; start-up
    // gives it the run driver's OrderlyExit.
    ExitWorkProc FormExitWork = nullptr;
};
extern FormsState FormsModule;
// Puts the module's state back as the program starts with it.
void ResetFormsState();

// The state under its own names, as the rest of the program uses it.
inline std::array<FormField, kFormFieldSlots + 1>& FormFields = FormsModule.FormFields;
inline std::uint8_t& FormFieldCount = FormsModule.FormFieldCount;
inline std::array<std::string, kChoiceItemSlots + 1>& ChoiceItems = FormsModule.ChoiceItems;
inline std::int16_t& CurrentField = FormsModule.CurrentField;
inline std::int16_t& PageFirstField = FormsModule.PageFirstField;
inline WindowCorners& FormWindow = FormsModule.FormWindow;
inline std::int16_t& ClickOrigin = FormsModule.ClickOrigin;
inline int& PickerTop = FormsModule.PickerTop;
inline int& PickerRow = FormsModule.PickerRow;
inline int& ItemWidth = FormsModule.ItemWidth;
inline int& ItemSpan = FormsModule.ItemSpan;
inline int& ListLeft = FormsModule.ListLeft;
inline int& ListTop = FormsModule.ListTop;
inline int& ListRow = FormsModule.ListRow;
inline ExitWorkProc& FormExitWork = FormsModule.FormExitWork;

}  // namespace keldar
