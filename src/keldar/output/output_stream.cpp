#include "output/output_stream.h"

#include <algorithm>
#include <cstring>

#include "common/format.h"
#include "common/globals.h"
#include "data/dictionary.h"
#include "data/selection.h"
#include "dialog/messages.h"
#include "machine/crt.h"
#include "machine/dos_error.h"
#include "machine/keyboard.h"
#include "machine/session.h"
#include "machine/system.h"
#include "output/page_header.h"
#include "output/printer_log.h"

namespace keldar {

OutputState OutputModule;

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

void CutToShortString(std::string& s) {
    if (s.size() > kMaxShortString) s.resize(kMaxShortString);
}

// Replaces each code with its run, leftmost first: the code and d give (code of d - 48), taken
// as an 8-bit count, fill characters. A code at the very end of the line has no d and stands for
// nothing.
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

// What one pass over a line tells: whether it holds layout codes, characters that move the
// cursor other than one column on (CR, LF, BS, BEL), and how many CRs. Folding keeps all three.
struct LineFacts {
    bool layout_codes = false;
    bool cursor_controls = false;
    int crs = 0;
};

// Whether a line holds any of those characters: the controls are all below 14, the layout codes
// are 176 and 178 (the one byte pattern 1011 00x0). Eight characters at a time, with the usual
// "is there a zero byte" test, since nearly every listing line has none of them.
bool MaybeSpecial(std::string_view line) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
    auto has_zero_byte = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHighs) != 0; };
    auto has_byte_below_14 = [](std::uint64_t v) { return ((v - 14 * kOnes) & ~v & kHighs) != 0; };
    std::size_t i = 0;
    for (; i + 8 <= line.size(); i += 8) {
        std::uint64_t x;
        std::memcpy(&x, line.data() + i, 8);
        if (has_byte_below_14(x) || has_zero_byte((x & (0xFD * kOnes)) ^ (0xB0 * kOnes))) return true;
    }
    for (; i < line.size(); ++i) {
        const auto c = static_cast<std::uint8_t>(line[i]);
        if (c < 14 || c == kSpaceRunCode || c == kHyphenRunCode) return true;
    }
    return false;
}

LineFacts Examine(std::string_view line) {
    if (!MaybeSpecial(line)) return {};
    int crs = 0;
    unsigned controls = 0, codes = 0;
    for (char ch : line) {
        const auto c = static_cast<std::uint8_t>(ch);
        crs += c == '\r';
        controls |= static_cast<unsigned>((c == '\r') | (c == '\n') | (c == 7) | (c == 8));
        codes |= static_cast<unsigned>((c == kSpaceRunCode) | (c == kHyphenRunCode));
    }
    return {codes != 0, controls != 0, crs};
}

// The line after steps 1 to 3 of writing it: layout codes expanded, folded when asked.
LineFacts PrepareLine(std::string& line) {
    LineFacts facts = Examine(line);
    if (facts.layout_codes) {
        ExpandLayoutCodes(line);
        facts = Examine(line);
    }
    if (!Host.ExtendedChars) FoldToAscii(line);
    return facts;
}

// ShowOnScreen for a text without cursor controls: what fits before column 80, in one piece.
void ShowPlainOnScreen(std::string_view text, const LineFacts& facts) {
    if (facts.cursor_controls) {
        ShowOnScreen(text);
        return;
    }
    const int col = machine::WhereX();
    if (col < kLastColumn) machine::ConsoleWrite(text.substr(0, static_cast<std::size_t>(kLastColumn - col)));
}

void KeepCursorPosition() {
    Host.CursorX = static_cast<std::uint16_t>(machine::WhereX());
    Host.CursorY = static_cast<std::uint16_t>(machine::WhereY());
}

}  // namespace

const std::array<std::uint8_t, 256> AsciiFoldTable = MakeFoldTable();

void ExpandLayoutCodes(std::string& line) {
    CutToShortString(line);
    const bool has_code = std::any_of(line.begin(), line.end(), [](char c) {
        const auto b = static_cast<std::uint8_t>(c);
        return b == kSpaceRunCode || b == kHyphenRunCode;
    });
    if (!has_code) return;
    ExpandCodes(line, kSpaceRunCode, ' ');
    ExpandCodes(line, kHyphenRunCode, '-');
}

void FoldToAscii(std::string& line) {
    for (char& c : line) c = static_cast<char>(AsciiFoldTable[static_cast<std::uint8_t>(c)]);
}

void ShowOnScreen(std::string_view text) {
    // Characters are written in stretches; the column is followed here as the console moves it.
    int col = machine::WhereX();
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t n = text.size();
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < n) {
        if (col < kLastColumn) {
            // Ordinary characters move one column on; find the next one that does not.
            std::size_t stop = std::min(n, i + static_cast<std::size_t>(kLastColumn - col));
            std::size_t j = i;
            while (j < stop && s[j] != '\r' && s[j] != '\n' && s[j] != 8 && s[j] != 7) ++j;
            col += static_cast<int>(j - i);
            i = j;
            if (i == stop && col >= kLastColumn) continue;
            if (i == n) break;
            const std::uint8_t c = s[i++];
            if (c == '\r')
                col = 1;
            else if (c == 8)
                col = std::max(1, col - 1);
            continue;
        }
        // At column 80 nothing is shown; a CR LF still ends the line.
        if (i > start) machine::ConsoleWrite(text.substr(start, i - start));
        start = i + 1;
        if (s[i] == '\r' && i + 1 < n && s[i + 1] == '\n') {
            // matches original: the LF after it is then written too, giving one more line down
            machine::ConsoleWrite("\r\n");
            col = 1;
        }
        ++i;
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
    bool taken = false;
    while (DiskCopyOn) {
        if (!taken) {
            if (Host.DiskOn) {
                taken = LogFile.Write(text) == machine::DosError::None;
            } else if (char* room = LogFile.Reserve(2 * text.size())) {
                // The browse encoding is built in the file's buffer itself.
                LogFile.Commit(CompressLogLine(text, room));
                taken = true;
            }
        }
        // Written through at once: a full disk is reported at the text that did not fit, and a
        // crash loses nothing that is already on the screen. What did not reach the disk stays
        // in the buffer, so the retry neither loses nor repeats any of it.
        if (taken) LogFile.Flush();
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
    const LineFacts facts = PrepareLine(line);
    LineCounter = static_cast<std::int16_t>(LineCounter + facts.crs + 1);
    ShowPlainOnScreen(line, facts);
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
    const LineFacts facts = PrepareLine(line);
    LineCounter = static_cast<std::int16_t>(LineCounter + facts.crs);
    if (machine::WhereX() + static_cast<int>(line.size()) >= kLastColumn)
        ShowPlainOnScreen(line, facts);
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
    // The run's output is complete on disk and on the terminal before the next run (or the
    // exit) begins.
    FlushLogFile();
    machine::FlushScreen();
}

void ResetOutputState() {
    if (LogFile.IsOpen()) LogFile.Close();
    if (PrinterFile.IsOpen()) PrinterFile.Close();
    OutputModule = OutputState{};
    machine::TakeIOResult();
}

}  // namespace keldar
