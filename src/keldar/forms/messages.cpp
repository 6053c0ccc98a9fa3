// Stand-in until the dialogs land.
#include "forms/messages.h"

#include "machine/dos_error.h"

namespace keldar {

std::uint8_t MessageKey = 0;
int LastIOError = 0;

// No box is drawn and the text is dropped; a caller that looks at MessageKey afterwards finds 27,
// the code of Esc.
void MessageBox(std::string_view) { MessageKey = 27; }
char AskQuestion(std::string_view, std::string_view, char) { return 27; }
bool AskYesNo(std::string_view) { return false; }
void DrawMarkedText(std::string_view, int, int) {}
void CheckIOError() {
    // Each check overwrites LastIOError, so a later success sets it back to 0.
    LastIOError = machine::ToInt(machine::TakeIOResult());
    if (LastIOError != 0) MessageBox(IOErrorText(LastIOError));
}
std::string IOErrorText(int code) { return "I/O Error #" + std::to_string(code); }
void ShowRangeError(double, double) {}
void ShowStatus(std::string_view, std::uint8_t) {}

}  // namespace keldar
