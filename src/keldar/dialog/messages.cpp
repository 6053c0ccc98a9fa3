/*
 * Shows message boxes and questions in a window over the screen, and short status texts at its
 * edges. MessageBox and AskQuestion install a click handler, wait through WaitForKeyOrClick and
 * leave the key in MessageKey; the handler turns a click into ClickKey and ClickAccepted.
 * QuestionClick works from the shared question record, which AskQuestion fills before it waits.
 * The I/O and range errors end in MessageBox, while ShowStatus does not wait but looks for a key
 * already pressed.
 */
#include "dialog/messages.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "common/format.h"
#include "common/globals.h"
#include "dialog/input.h"
#include "machine/dos_error.h"
#include "machine/heap.h"
#include "machine/keyboard.h"
#include "machine/system.h"
#include "screen/mouse.h"
#include "screen/screen.h"
#include "screen/windows.h"

namespace keldar {

namespace {

// Texts longer than this would push the window past the 80 columns.
constexpr std::size_t kLongestText = 76;

constexpr std::uint8_t kEnter = 13, kEsc = 27;

void Tone() {
    if (Host.SoundOn) machine::Sound(900, 100);
}

void AcceptAnyClick() { ClickAccepted = true; }

// The open question, for its click handler.
struct Question {
    std::string prompt;
    std::string shown;
    int x1 = 0;
    int n = 0;
} question;

// A click on the answer words picks the marked letter of the word under it; a click between
// two words counts for the word to its left.
void QuestionClick() {
    const Question& q = question;
    int zone = ClickZone(q.x1, 10, q.x1 + q.n + 3, 12);
    if (zone == 0) {
        ClickKey = kEsc;
        ClickAccepted = true;
        return;
    }
    if (zone != 2 || ClickRow != 11) return;
    std::size_t at = q.prompt.find('@');
    if (at == std::string::npos) return;
    // The text starts at x1 + 2 and an @ takes no column. For "Save @Yes/@No" n is 15 and x1 31,
    // so the words run from column 38 to 43, before the four columns of " ? " and the default key;
    // a click on the slash at 41 answers Y.
    int first = q.x1 + 1 + static_cast<int>(at) + 1;
    int last = q.x1 + q.n - 3;
    if (ClickColumn < first || ClickColumn > last) return;
    // Walk the shown text in drawn columns, remembering the last marked letter at or before the
    // clicked column.
    int column = q.x1 + 2;
    char answer = 0;
    for (std::size_t i = 0; i < q.shown.size() && column <= ClickColumn; ++i) {
        if (q.shown[i] == '@' && i + 1 < q.shown.size()) {
            ++i;
            answer = q.shown[i];
        }
        ++column;
    }
    if (answer == 0) return;
    if (answer >= 'a' && answer <= 'z') answer = static_cast<char>(answer - 'a' + 'A');
    ClickKey = static_cast<std::uint8_t>(answer);
    ClickAccepted = true;
}

std::uint8_t Capital(std::uint8_t key) {
    return key >= 'a' && key <= 'z' ? static_cast<std::uint8_t>(key - 'a' + 'A') : key;
}

std::string WholeNumberText(double value) {
    double r = std::round(value);
    // Converting a double outside the 32-bit range is undefined, so it is limited first: 1E10
    // shows as 2147483647.
    if (r > 2147483647.0) r = 2147483647.0;
    if (r < -2147483648.0) r = -2147483648.0;
    return IntText(static_cast<std::int32_t>(r), 1);
}

}  // namespace

void MessageBox(std::string_view text) {
    if (text.size() > kLongestText) text = text.substr(0, kLongestText);
    int n = static_cast<int>(text.size());
    int x1 = (80 - n) / 2;
    OpenWindow(x1, 10, x1 + n + 3, 12, EditForeground, FrameColour, 4);
    WriteAt(x1 + 2, 11, Attr(EditForeground, FrameColour), text);
    Tone();
    ClickHandler = AcceptAnyClick;
    std::uint8_t key = WaitForKeyOrClick();
    // An extended key: its second code is taken too, so that nobody reads it as a character.
    if (key == 0 && !ClickAccepted) machine::ReadKey();
    MessageKey = key;
    CloseWindow();
}

// Draws the character after each @ in FrameAttr and leaves the @ out, so later text moves one
// column left per marker. An @ at the very end draws nothing.
void DrawMarkedText(std::string_view text, int x, int y) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint8_t attr = FormTextAttr;
        if (text[i] == '@') {
            if (++i >= text.size()) break;
            attr = FrameAttr;
        }
        WriteAt(x++, y, attr, text.substr(i, 1));
    }
}

char AskQuestion(std::string_view prompt, std::string_view answers, char default_key) {
    question.prompt = std::string(prompt);
    ClickHandler = QuestionClick;
    Tone();
    std::string valid(answers);
    // Esc is accepted whatever answers the caller lists.
    valid += static_cast<char>(kEsc);
    std::string shown = std::string(prompt) + " ? " + default_key;
    // The 20 extra characters leave room for @ markers, which take no column.
    if (shown.size() > kLongestText + 20) shown.resize(kLongestText + 20);
    int markers = 0;
    for (char c : shown) markers += c == '@';
    int n = static_cast<int>(shown.size()) - markers;
    if (n > static_cast<int>(kLongestText)) n = static_cast<int>(kLongestText);
    int x1 = (78 - n) / 2;
    question.shown = shown;
    question.x1 = x1;
    question.n = n;
    OpenWindow(x1, 10, x1 + n + 3, 12, TextColour, WindowBackground, 3);
    DrawMarkedText(shown, x1 + 2, 11);
    PlaceCursor(x1 + n + 1, 11);
    SetCursorShape(0);
    std::uint8_t key = 0;
    for (;;) {
        ClickHandler = QuestionClick;
        key = WaitForKeyOrClick();
        if (key == 0 && !ClickAccepted) {
            machine::ReadKey();  // an extended key answers nothing; its scan code is dropped
            continue;
        }
        key = Capital(key);
        // The default is put in after the conversion to capitals and must itself be among the
        // answers, or Enter leaves the question open.
        if (key == kEnter) key = static_cast<std::uint8_t>(default_key);
        MessageKey = key;
        if (key != 0 && valid.find(static_cast<char>(key)) != std::string::npos) break;
    }
    CloseWindow();
    // Any other answer clears a request left from before.
    ExitRequested = key == kEsc;
    SetCursorShape(2);
    return static_cast<char>(key);
}

// The default is a space, which is no valid answer, so Enter alone does not close the question.
// Esc returns false like N; only ExitRequested tells them apart.
bool AskYesNo(std::string_view question_text) {
    std::string prompt = std::string(question_text) + " @Yes/@No";
    return AskQuestion(prompt, "YN", ' ') == 'Y';
}

std::string IOErrorText(int code) {
    switch (code) {
        case 2: return "File not found";
        case 3: return "Path not found";
        case 4: return "Too many open files";
        case 15: return "Invalid drive number";
        case 100: return "Disk read error";
        case 101: return "Disk full - Press <ESC>";
        case 103: return "File not open";
        case 150: return "Disk is write-protected";
        case 152: return "Drive not ready";
        case 160: return "Device not ready";
        default: return "I/O Error #" + std::to_string(code);
    }
}

// LastIOError is set on success too, so a caller can test it for 0 afterwards.
void CheckIOError() {
    LastIOError = machine::ToInt(machine::TakeIOResult());
    if (LastIOError != 0) MessageBox(IOErrorText(LastIOError));
}

// A bound at or beyond 1E308 in size counts as open and is not shown: 0 and 1E308 give only the
// minimum value 0.
void ShowRangeError(double min, double max) {
    std::string text;
    if (min <= -1E308)
        text = "Illegal value - maximum value: " + WholeNumberText(max);
    else if (max >= 1E308)
        text = "Illegal value - minimum value: " + WholeNumberText(min);
    else
        text = "Illegal value - Valid range " + WholeNumberText(min) + " to " + WholeNumberText(max);
    MessageBox(text);
}

void ShowStatus(std::string_view text, std::uint8_t attr) {
    // Called after every block of cases: the eight cells are built on the stack (or given whole,
    // as the case count gives them).
    char cells[8];
    if (text.size() == sizeof cells) {
        WriteAt(73, 1, attr, text);
    } else {
        // The text is right-aligned in columns 73 to 80: "42" gets six spaces before it, and a
        // longer text keeps its first eight characters.
        const std::size_t cut = std::min<std::size_t>(text.size(), sizeof cells);
        const std::size_t pad = sizeof cells - cut;
        std::memset(cells, ' ', pad);
        std::memcpy(cells + pad, text.data(), cut);
        WriteAt(73, 1, attr, std::string_view(cells, sizeof cells));
    }
    if (machine::KeyPressed()) {
        std::uint8_t key = machine::ReadKey();
        if (key == 0) machine::ReadKey();
        // With no key waiting UserAbort keeps its value; a waiting key is used up and sets it for
        // Esc, or clears it otherwise.
        UserAbort = key == kEsc;
    }
}

void ShowFreeMemory() {
    double kbytes = static_cast<double>(machine::MemAvail()) / 1024.0;
    WriteAt(62, ScreenRows, FrameAttr, RealText(kbytes, 4, 0) + "K");
}

}  // namespace keldar
