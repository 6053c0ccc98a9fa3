// The small dialogs the whole system uses: the message box, the question with marked answer
// letters, the I/O error and range messages, the status text at the top right with its check for
// Esc, and the free memory on the status line. Each dialog opens its own window and restores the
// screen when it closes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dialog/dialog_state.h"

namespace keldar {

void MessageBox(std::string_view text);
char AskQuestion(std::string_view prompt, std::string_view answers, char default_key);
bool AskYesNo(std::string_view question);
void DrawMarkedText(std::string_view text, int x, int y);
// Takes the pending I/O result of the machine layer into LastIOError; shows its text when set.
void CheckIOError();
std::string IOErrorText(int code);
void ShowRangeError(double min, double max);
void ShowStatus(std::string_view text, std::uint8_t attr);
// The free heap memory in kilobytes, at column 62 of the status line.
void ShowFreeMemory();

}  // namespace keldar
