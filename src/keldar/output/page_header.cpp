/*
 * Builds a page header as one string and paints the last screen row directly. BuildPageHeader puts
 * live values into a copy of the template, splits it at the marks and lays the left, right and
 * middle parts over blanks in that order, so a later part overwrites an earlier one where they
 * meet. DrawStatusLine reads shared state (Host, Dictionary, the colour variables) and paints in
 * layers, so the order of its calls decides what stays visible.
 */
#include "output/page_header.h"

#include <algorithm>
#include <cstdint>

#include "common/format.h"
#include "common/globals.h"
#include "data/dictionary.h"
#include "dialog/messages.h"
#include "machine/system.h"
#include "screen/screen.h"

namespace keldar {
namespace {

constexpr std::size_t kMaxShortString = 255;
constexpr std::uint8_t kSkipCode = 177;
constexpr int kScreenColumns = 80;

// Copies part onto line from 1-based column; nothing falls before column 1 or beyond the line.
void CopyOnto(std::string& line, int column, std::string_view part) {
    column = std::max(column, 1);
    for (std::size_t i = 0; i < part.size(); ++i) {
        std::size_t at = static_cast<std::size_t>(column - 1) + i;
        if (at >= line.size()) break;
        line[at] = part[i];
    }
}

}  // namespace

void ReplaceCode(std::string_view code, std::string_view replacement, std::string& text) {
    auto pos = text.find(code);
    if (pos == std::string::npos) return;
    text.replace(pos, code.size(), replacement);
    // The cut takes the end of the text: in a full 255-character template, "$P" growing into "Page
    // 12" pushes out the last five characters.
    if (text.size() > kMaxShortString) text.resize(kMaxShortString);
}

std::string FormatDate() { return FormatDate(machine::GetDate()); }
std::string FormatTime() { return FormatTime(machine::GetTime()); }

std::string FormatDate(const machine::DosDate& d) {
    return IntText(d.month, 2) + "/" + IntText(d.day, 2) + "/" + IntText(d.year % 100, 2);
}

std::string FormatTime(const machine::DosTime& t) {
    // Trim must run before blanks become zeros: " 9: 5: 3" turns into "9: 5: 3" and then
    // "9:05:03", with no zero before the hour.
    std::string s = Trim(IntText(t.hour, 2) + ":" + IntText(t.minute, 2) + ":" + IntText(t.second, 2));
    std::replace(s.begin(), s.end(), ' ', '0');
    return s;
}

std::string BuildPageHeader(std::string_view header_template) {
    std::string tmpl(header_template.substr(0, kMaxShortString));
    ReplaceCode("$P", "Page " + IntText(OutputCounter, 1), tmpl);
    ReplaceCode("$D", FormatDate(), tmpl);
    ReplaceCode("$T", FormatTime(), tmpl);
    ReplaceCode("$S", "Tabulon 2.0", tmpl);
    // The file name goes in last, so a "$D" inside it stays as text.
    ReplaceCode("$F", Dictionary.FileName, tmpl);

    const int width = Host.PageWidth & 0xFF;
    std::string line = Repeat(' ', width);
    if (auto p = tmpl.find('<'); p != std::string::npos) {
        CopyOnto(line, 1, std::string_view(tmpl).substr(0, p));
        tmpl.erase(0, p + 1);
    }
    if (auto q = tmpl.find('>'); q != std::string::npos) {
        std::string right = tmpl.substr(q + 1);
        tmpl.resize(q);
        CopyOnto(line, width - static_cast<int>(right.size()) + 1, right);
    }
    // C's division truncates toward zero, as the formula wants.
    const int n = static_cast<int>(tmpl.size());
    // Width 80 and 10 characters give 70 / 2 - 1, so the middle part starts at column 34.
    CopyOnto(line, (width - n) / 2 - 1, tmpl);
    return line;
}

void WriteCoded(int x, int y, std::uint8_t attr, std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<std::uint8_t>(text[i]);
        // "4" skips 4 cells and "B" (code 66) skips 18; a 177 at the very end has no count and is
        // written as itself.
        if (c == kSkipCode && i + 1 < text.size()) {
            x += static_cast<std::uint8_t>(static_cast<std::uint8_t>(text[i + 1]) - 48);
            ++i;
            continue;
        }
        if (x >= 1 && x <= kScreenColumns) WriteAt(x, y, attr, std::string_view(&text[i], 1));
        ++x;
    }
}

void DrawStatusLine() {
    const int row = ScreenRows;
    // The literals are split because a hex escape takes in all hex digits that follow it, so the
    // count would become part of the code.
    const std::string skip4 = "\xB1"
                              "4",
                      skip7 = "\xB1"
                              "7",
                      skip8 = "\xB1"
                              "8",
                      skip9 = "\xB1"
                              "9",
                      skip18 = "\xB1"
                               "B",
                      bar = "\xB3";
    WriteCoded(1, row, FormTextAttr, std::string(80, ' '));
    // Starting at column 4, the skips put the bars at columns 42 and 61, on either side of the
    // switches at 44 to 59.
    WriteCoded(4, row, FormTextAttr, "-Help" + skip4 + "-Browse" + skip4 + "-Variables" + skip8 + bar + skip18 + bar);
    const std::uint8_t switch_attr = Attr(WindowBackground, EditBackground);
    WriteAt(44, row, switch_attr, Host.PauseOn ? std::string("Pause ") : std::string(6, '\0'));
    WriteAt(50, row, switch_attr, Host.PrintOn ? std::string("Print") : std::string(5, '\0'));
    WriteAt(55, row, switch_attr, std::string(1, '\0'));
    if (Host.DiskOn) WriteAt(56, row, switch_attr, "Disk");
    ShowFreeMemory();
    const std::string& name = Dictionary.Kind == DataFileKind::TextImportFile ? Dictionary.SourceFileName
                                                                              : Dictionary.FileName;
    WriteAt(68, row, FormTextAttr, PadLeft(name, 12));
    WriteCoded(1, row, FrameAttr, " F1" + skip7 + "F2" + skip9 + "F3");
}

}  // namespace keldar
