// The dialog module's state: the editing state that the line editor and the form share (the key
// that ended an edit, the exit request, the accepted characters, the insert and capitals
// switches), the last message box's answer and I/O result, and what the line editor's keys
// beyond the text do, in one place with one reset (tests start each case from it).
#pragma once

#include <bitset>
#include <cstdint>
#include <functional>
#include <string>

#include "screen/screen_state.h"

namespace keldar {

using CharSet = std::bitset<256>;
CharSet TextChars();  // the characters of a text field (line_editor.h)

struct DialogState {
    std::uint8_t LastKey = 0;
    bool ExitRequested = false;
    CharSet AcceptedChars = TextChars();
    bool InsertMode = false;
    bool UppercaseInput = false;
    std::uint8_t MessageKey = 0;  // the key that closed the last box, or the last answer
    int LastIOError = 0;          // the I/O result taken by the last CheckIOError
    std::function<void()> WaitObserver{};
    // What the line editor's clicks, F1 and Alt-V do: the forms give it the form's click
    // handler, the current field's help and the variable picker as the program starts
    // (InitForms); without them a click is not accepted and the two keys do nothing.
    ClickHandlerProc LineEditorClicks = nullptr;
    std::function<void()> LineEditorHelp{};
    std::function<void(std::string& text, int& cursor, int max_length)> LineEditorPicker{};
};
extern DialogState DialogModule;
// Puts the module's state back as the program starts with it.
void ResetDialogState();

// The state under its own names, as the rest of the program uses it.
inline std::uint8_t& LastKey = DialogModule.LastKey;
inline bool& ExitRequested = DialogModule.ExitRequested;
inline CharSet& AcceptedChars = DialogModule.AcceptedChars;
inline bool& InsertMode = DialogModule.InsertMode;
inline bool& UppercaseInput = DialogModule.UppercaseInput;
inline std::uint8_t& MessageKey = DialogModule.MessageKey;
inline int& LastIOError = DialogModule.LastIOError;
inline std::function<void()>& WaitObserver = DialogModule.WaitObserver;
inline ClickHandlerProc& LineEditorClicks = DialogModule.LineEditorClicks;
inline std::function<void()>& LineEditorHelp = DialogModule.LineEditorHelp;
inline std::function<void(std::string&, int&, int)>& LineEditorPicker = DialogModule.LineEditorPicker;

}  // namespace keldar
