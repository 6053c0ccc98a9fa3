#include "output/output_stream.h"

#include <algorithm>
#include <cstring>

#include "data/dictionary.h"
#include "driver/format.h"
#include "driver/globals.h"
#include "forms/messages.h"
#include "machine/crt.h"
#include "machine/dos_error.h"
#include "machine/keyboard.h"
#include "machine/system.h"
#include "output/page_header.h"
#include "output/printer_log.h"
#include "output/selection_link.h"

namespace keldar {

std::int16_t LineCounter = 0;
bool DiskCopyOn = true;
int PrinterBusyPatienceMs = 30000;
int PrinterBusyPollMs = 20;

namespace {

constexpr std::size_t kMaxShortString = 255;
constexpr std::uint8_t kEsc = 27;
constexpr std::uint8_t kSpaceRunCode = 176;
constexpr std::uint8_t kHyphenRunCode = 178;
constexpr int kLastColumn = 80;
constexpr int kBusyState = 3;

constexpr std::array<std::uint8_t, 256> MakeFoldTable() {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) t[c] = static_cast<std::uint8_t>(c < 128 ? c : ' ');
    // clang-format off
    //                          0123456789ABCDEF
    const char* const k128 = "CueaaaaceeeiiiAA";    // 128..143
    const char* const k144 = "E  ooouuyOU     ";    // 144..159
    const char* const k160 = "aiounN        \"\"";  // 160..175
    // clang-format on
    for (int i = 0; i < 16; ++i) {
        t[128 + i] = static_cast<std::uint8_t>(k128[i]);
        t[144 + i] = static_cast<std::uint8_t>(k144[i]);
        t[160 + i] = static_cast<std::uint8_t>(k160[i]);
    }
    // Line drawing: 176..178 stay blank; bars, rules and corners become | - +.
    for (int c = 180; c <= 218; ++c) t[c] = '+';
    t[179] = t[186] = '|';
    t[196] = t[205] = '-';
    t[219] = t[220] = 'x';
    t[221] = t[222] = t[223] = '#';
    t[243] = '!';
    t[246] = '/';
    t[249] = '.';
    return t;
}

// Reused between lines so that the hot path does not allocate.
std::string& LineBuffer() {
    static std::string s = [] {
        std::string b;
        b.reserve(kMaxShortString + 8);
        return b;
    }();
    return s;
}

std::string& EncodedBuffer() {
    static std::string s = [] {
        std::string b;
        b.reserve(2 * kMaxShortString + 8);
        return b;
    }();
    return s;
}

void CutToShortString(std::string& s) {
    if (s.size() > kMaxShortString) s.resize(kMaxShortString);
}

// The number of characters the code at pos stands for: (code of d - 48) as an 8-bit count. A
// code at the very end of the line has no d and stands for nothing.
void ExpandCodes(std::string& line, std::uint8_t code, char fill) {
    std::size_t from = 0;
    for (;;) {
        auto pos = line.find(static_cast<char>(code), from);
        if (pos == std::string::npos) return;
        std::size_t count = 0;
        std::size_t take = 1;
        if (pos + 1 < line.size()) {
            count = static_cast<std::uint8_t>(static_cast<std::uint8_t>(line[pos + 1]) - 48);
            take = 2;
        }
        line.replace(pos, take, count, fill);
        CutToShortString(line);
        // The inserted run holds no codes, so the search goes on after it.
        from = std::min(pos + count, line.size());
    }
}

// A printer that stays busy: show that it is, let Esc (at once) or the answer to a question
// (after PrinterBusyPatienceMs) give up. Returns false when the user gives up.
bool WaitForBusyPrinter(int& busy_ms, bool& status_shown) {
    bool saved_abort = UserAbort;
    UserAbort = false;
    ShowStatus("BUSY", EditAttr);
    status_shown = true;
    bool esc = UserAbort;
    UserAbort = saved_abort;
    if (esc) return false;
    if (busy_ms >= PrinterBusyPatienceMs) {
        MessageBox("Printer busy - Press <ESC> or <RETURN>");
        busy_ms = 0;
        if (MessageKey == kEsc) return false;
    }
    machine::DelayMs(PrinterBusyPollMs);
    busy_ms += std::max(PrinterBusyPollMs, 1);
    return true;
}

void KeepCursorPosition() {
    Host.CursorX = static_cast<std::uint16_t>(machine::WhereX());
    Host.CursorY = static_cast<std::uint16_t>(machine::WhereY());
}

}  // namespace

const std::array<std::uint8_t, 256> AsciiFoldTable = MakeFoldTable();

void ExpandLayoutCodes(std::string& line) {
    CutToShortString(line);
    const char codes[] = {static_cast<char>(kSpaceRunCode), static_cast<char>(kHyphenRunCode)};
    if (line.find_first_of(std::string_view(codes, 2)) == std::string::npos) return;
    ExpandCodes(line, kSpaceRunCode, ' ');
    ExpandCodes(line, kHyphenRunCode, '-');
}

void FoldToAscii(std::string& line) {
    for (char& c : line) c = static_cast<char>(AsciiFoldTable[static_cast<std::uint8_t>(c)]);
}

void ShowOnScreen(std::string_view text) {
    // Characters are written in stretches; the column is followed here as the console moves it.
    int col = machine::WhereX();
    const std::size_t n = text.size();
    std::size_t start = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<std::uint8_t>(text[i]);
        if (col < kLastColumn) {
            if (c == '\r') col = 1;
            else if (c == 8) col = std::max(1, col - 1);
            else if (c != '\n' && c != 7) ++col;
            continue;
        }
        if (i > start) machine::ConsoleWrite(text.substr(start, i - start));
        start = i + 1;
        if (c == '\r' && i + 1 < n && text[i + 1] == '\n') {
            // matches original: the LF after it is then written too, giving one more line down
            machine::ConsoleWrite("\r\n");
            col = 1;
        }
    }
    if (n > start) machine::ConsoleWrite(text.substr(start));
}

void MorePause() {
    if (!Host.PauseOn || LineCounter < ScreenRows - 2) return;
    ShowStatus("MORE ", EditAttr);
    std::uint8_t key = machine::ReadKey();
    if (key == kEsc) {
        Host.PauseOn = 0;
        DrawStatusLine();
    }
    LineCounter = 0;
    ShowStatus("", FormTextAttr);
}

void CopyToLog(std::string_view text) {
    if (!DiskCopyOn) return;
    if (!Host.DiskOn) {
        std::string& encoded = EncodedBuffer();
        CompressLogLine(text, encoded);
        text = encoded;
    }
    while (DiskCopyOn) {
        LogFile.Write(text);
        CheckIOError();
        if (LastIOError == 0) return;
        if (MessageKey == kEsc) DiskCopyOn = false;
    }
}

void CopyToPrinter(std::string_view text) {
    int busy_ms = 0;
    bool busy_shown = false;
    while (Host.PrintOn) {
        bool message_shown = CheckPrinter();
        if (LastIOError == kBusyState) {
            if (!WaitForBusyPrinter(busy_ms, busy_shown)) Host.PrintOn = 0;
            continue;
        }
        busy_ms = 0;
        if (LastIOError == 0) {
            bool sent = true;
            for (char c : text) {
                if (c == '\n' && !Host.PrinterLineFeeds) continue;
                PrinterFile.Write(&c, 1);
                CheckIOError();
                if (LastIOError != 0) {
                    message_shown = true;
                    sent = false;
                    break;
                }
            }
            if (sent) break;
        }
        if (message_shown && MessageKey == kEsc) Host.PrintOn = 0;
    }
    if (busy_shown) ShowStatus("", FormTextAttr);
}

void WriteListingLine(std::string_view text) {
    std::string& line = LineBuffer();
    line.assign(text.substr(0, kMaxShortString));
    ExpandLayoutCodes(line);
    LineCounter = static_cast<std::int16_t>(LineCounter + std::count(line.begin(), line.end(), '\r') + 1);
    if (!Host.ExtendedChars) FoldToAscii(line);
    ShowOnScreen(line);
    MorePause();
    machine::ConsoleWrite("\r\n");
    line += "\r\n";
    CopyToLog(line);
    CopyToPrinter(line);
    Host.CursorX = 1;
    Host.CursorY = static_cast<std::uint16_t>(machine::WhereY());
}

void WriteListingText(std::string_view text) {
    std::string& line = LineBuffer();
    line.assign(text.substr(0, kMaxShortString));
    ExpandLayoutCodes(line);
    LineCounter = static_cast<std::int16_t>(LineCounter + std::count(line.begin(), line.end(), '\r'));
    if (!Host.ExtendedChars) FoldToAscii(line);
    if (machine::WhereX() + static_cast<int>(line.size()) >= kLastColumn)
        ShowOnScreen(line);
    else
        machine::ConsoleWrite(line);
    CopyToLog(line);
    CopyToPrinter(line);
    KeepCursorPosition();
}

void BeginOutput(std::string_view title) {
    if (OutputCounter == 1 && !Host.DiskOn && DiskCopyOn) RecreateBrowseFile();
    if (!Host.HeaderTemplate.empty()) {
        WriteListingLine(BuildPageHeader(Host.HeaderTemplate));
        WriteListingLine("");
    }
    WriteListingText(title);
}

void WriteSelectionLines() {
    if (SelectionActive && !Host.SelectionText.empty()) {
        std::string line = "\r\n  SELECTION: " + Host.SelectionText;
        CutToShortString(line);
        WriteListingLine(line);
    }
    if (WeightVariable >= 1) {
        std::string name;
        if (WeightVariable <= kMaxVariables + 2 && Dictionary.Variables[WeightVariable])
            name = Dictionary.Variables[WeightVariable]->Name;
        WriteListingLine("\r\n  WEIGHTED BY: " + name);
    }
}

void EndOutput() {
    ShowStatus("", FormTextAttr);
    ++OutputCounter;
    std::string closing = Host.FormFeedAtEnd ? std::string("\f") : Repeat('-', Host.PageWidth & 0xFF);
    ShowOnScreen(closing);
    MorePause();
    machine::ConsoleWrite("\r\n");
    closing += "\r\n";
    CopyToLog(closing);
    CopyToPrinter(closing);
    // The run's output is complete on disk before the next run (or the exit) begins.
    FlushLogFile();
}

void ResetOutputState() {
    LineCounter = 0;
    DiskCopyOn = true;
    if (LogFile.IsOpen()) LogFile.Close();
    if (PrinterFile.IsOpen()) PrinterFile.Close();
    PrinterBusyPatienceMs = 30000;
    PrinterBusyPollMs = 20;
    machine::TakeIOResult();
}

}  // namespace keldar
