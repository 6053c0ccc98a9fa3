#include "forms/field_editors.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "common/format.h"
#include "common/globals.h"
#include "data/dictionary.h"
#include "dialog/line_editor.h"
#include "dialog/messages.h"
#include "forms/form_editor.h"
#include "forms/forms_state.h"
#include "forms/help_viewer.h"
#include "forms/variable_lists.h"
#include "machine/keyboard.h"
#include "screen/mouse.h"
#include "screen/screen.h"
#include "screen/windows.h"

namespace keldar {

namespace {

namespace scan = machine::scan;

constexpr std::uint8_t kCtrlA = 1, kBackspace = 8, kTab = 9, kEnter = 13, kEsc = 27, kBlank = 32;

enum CursorMode { kUnderline = 0, kHalfBlock = 1, kHidden = 2 };

std::uint8_t Capital(std::uint8_t c) { return c >= 'a' && c <= 'z' ? static_cast<std::uint8_t>(c - 'a' + 'A') : c; }

// Whole number as the integer editor reads it back: leading blanks, an optional sign, decimal
// digits and nothing after them, within the 16-bit range.
bool ReadWholeNumber(const std::string& text, std::int16_t& value) {
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    if (i == text.size()) return false;
    long n = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        n = n * 10 + (text[i] - '0');
        if (n > 32768) return false;
    }
    if (negative) n = -n;
    if (n < -32768 || n > 32767) return false;
    value = static_cast<std::int16_t>(n);
    return true;
}

// A real as the real editor reads it back: a sign, digits with at most one point, and the
// exponent the field text uses for large values; nothing else.
bool ReadRealNumber(const std::string& text, double& value) {
    if (text.empty()) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'E' || c == 'e')) return false;
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(begin, &end);
    if (end != begin + text.size() || errno == ERANGE || !std::isfinite(v)) return false;
    value = v;
    return true;
}

}  // namespace

void InitForms() {
    LineEditorClicks = FormClickHandler;
    LineEditorHelp = [] { ShowHelp(CurrentHelpPage()); };
    LineEditorPicker = PickVariable;
}

std::string RealFieldText(double value, int width, int decimals) {
    if (width < 0) width = 0;
    if (value == SYSMIS) return std::string(static_cast<std::size_t>(width), ' ');
    // The field's decimals at least, and as many more as the value needs to be shown exactly
    // while they fit in the field's columns (all of them: the leading blank is not shown), so
    // that a setting is never shown as another value (99.5 is not 100 in a field without
    // decimals) and the text read back on leaving the field is the value it holds.
    std::string best = Trim(RealText(value, width + 1, decimals));
    double back = 0;
    for (int d = std::max(decimals, 0) + 1; d <= 15 && !(ReadRealNumber(best, back) && back == value); ++d) {
        const std::string t = Trim(RealText(value, width + 1, d));
        const std::size_t point = t.find('.');
        // Wider than the field, or shortened to fit (its decimals cut): no better.
        if (t.size() > static_cast<std::size_t>(width) || point == std::string::npos ||
            t.size() - point - 1 != static_cast<std::size_t>(d))
            break;
        best = t;
    }
    if (best.size() > static_cast<std::size_t>(width)) best = Trim(RealText(value, width, decimals));
    return PadRight(best, width);
}

void EditToggle(int x, int y, std::uint8_t& state, std::uint8_t toggle_pair) {
    ExitRequested = false;
    auto letter = [&](int s) {
        std::string_view t = ToggleText(toggle_pair, s);
        return t.empty() ? std::uint8_t{0} : Capital(static_cast<std::uint8_t>(t[0]));
    };
    const std::uint8_t yes_letter = letter(1);
    const std::uint8_t no_letter = letter(0);
    std::uint8_t k = 0;
    for (;;) {
        WriteAt(x, y, EditAttr, ToggleText(toggle_pair, state));
        SetCursorShape(kHidden);
        EditKey key = NextEditKey(FormClickHandler);
        k = key.extended ? 0 : Capital(key.code);
        if (k == kEnter && key.from_click && ClickOrigin == CurrentField + 1) state = state ? 0 : 1;
        if (!key.extended) {
            if (k == kCtrlA) {
                LastKey = 68;
                k = kEnter;
            } else {
                LastKey = k;
            }
        } else {
            switch (key.code) {
                case scan::kUp:
                case scan::kDown:
                case scan::kF10:
                case scan::kShiftTab:
                    LastKey = key.code;
                    k = kEnter;
                    break;
                case scan::kF1: ShowHelp(CurrentHelpPage()); break;
                default: break;
            }
        }
        if (k == kBlank)
            state = state ? 0 : 1;
        else if (k != 0 && k == yes_letter)
            state = 1;
        else if (k != 0 && k == no_letter)
            state = 0;
        if (k == kBackspace || k == kTab || k == kEnter || k == kEsc || (k != 0 && (k == yes_letter || k == no_letter)))
            break;
    }
    if (k == kEsc) {
        ExitRequested = true;
        LastKey = kEsc;
    }
    WriteAt(x, y, FormTextAttr, ToggleText(toggle_pair, state));
}

void EditInteger(std::int16_t& value, std::int16_t min, std::int16_t max, int x, int y) {
    AcceptedChars = IntegerChars();
    int width = static_cast<int>(std::max(IntText(max, 1).size(), IntText(min, 1).size()));
    // Esc gives back the value the field had when it was entered, also after a refused entry
    // (whose 0 would otherwise be what the restored text reads as).
    const std::int16_t original = value;
    bool valid = false, in_range = false;
    do {
        std::string text = IntText(value, 1);
        EditLine(text, x, y, width, width);
        std::int16_t n = 0;
        valid = ReadWholeNumber(text, n);
        if (!valid) n = 0;
        value = n;
        in_range = n >= min && n <= max;
        if (!in_range && !ExitRequested) ShowRangeError(min, max);
    } while ((!valid || !in_range) && !ExitRequested);
    if (ExitRequested) value = original;
}

void EditReal(double& value, std::uint8_t decimals, std::uint8_t width, int x, int y, double min, double max) {
    AcceptedChars = RealChars();
    const double lo = min == SYSMIS ? -1.6E308 : min;
    const double hi = max == SYSMIS ? 1.6E308 : max;
    const double original = value;  // given back on Esc, as in EditInteger
    const std::string shown = Trim(RealFieldText(value, width, decimals));
    for (;;) {
        std::string text = Trim(RealFieldText(value, width, decimals));
        EditLine(text, x, y, width, width);
        Trim(text);
        // Passing over the field changes nothing: the value stays exactly as it was, also where
        // its text cannot show every digit or where a defaults file brought one out of bounds.
        if (text == shown && value == original) break;
        bool valid = true;
        if (text.empty()) {
            value = SYSMIS;
        } else {
            double v = 0;
            valid = ReadRealNumber(text, v);
            value = valid ? v : 0;
        }
        const bool in_range = value >= lo && value <= hi;
        if (!in_range && !ExitRequested && value != SYSMIS)
            MessageBox("The value must be between " + Trim(RealFieldText(lo, width, decimals)) + " and " +
                       Trim(RealFieldText(hi, width, decimals)));
        if ((valid && in_range) || ExitRequested || value == SYSMIS) break;
    }
    if (ExitRequested) value = original;
    if (value != SYSMIS) WriteAt(x, y, FormTextAttr, RealFieldText(value, width, decimals));
}

}  // namespace keldar
