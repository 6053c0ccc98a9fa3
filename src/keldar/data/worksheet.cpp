// Worksheet import: the range prompt, the dictionary from the range's first two rows, and the
// block reader that collects the cells of the next eight rows of the range.
#include "data/worksheet.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/globals.h"
#include "data/dictionary.h"
#include "data/import_common.h"
#include "data/readers.h"
#include "dialog/line_editor.h"
#include "dialog/messages.h"
#include "machine/dos.h"
#include "machine/heap.h"
#include "screen/screen.h"
#include "screen/windows.h"

namespace keldar {

namespace {

constexpr std::uint8_t kEsc = 27;
constexpr std::size_t kStreamChunk = 4096;
constexpr std::size_t kBodyKept = 32;  // enough of any body for the fields and texts used

// Record types (the 16-bit type word of every record).
enum : std::uint16_t {
    kBof = 0,
    kEof = 1,
    kRange = 6,
    kName = 11,
    kBlank = 12,
    kInteger = 13,
    kNumber = 14,
    kLabel = 15,
    kFormula = 16,
    kString = 51,  // the text result of the formula just before it
    kLongName = 71,
};

CellRange g_range;
// A sheet whose cells are not in increasing row order (stored column by column, say) is read
// column by column: for each variable the file position from which its next cells are looked
// for (-1 once its column has ended), and where each column began for a new pass.
bool g_by_column = false;
std::vector<std::int64_t> g_column_start;
std::vector<std::int64_t> g_column_next;

std::uint16_t U16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
double Real(const std::uint8_t* p) {
    double d;
    std::memcpy(&d, p, 8);
    return d;
}

// Sequential reading of the data file through a buffer, with the file position of every byte.
class RecordStream {
public:
    RecordStream(machine::DosFile& file, std::uint8_t* buffer, std::size_t size)
        : file_(file), buffer_(buffer), size_(size) {
        auto s = file_.Size();
        file_size_ = s.ok() ? s.value : 0;
        auto p = file_.Position();
        base_ = p.ok() ? p.value : 0;
        machine::TakeIOResult();
    }
    std::int64_t Position() const { return base_ + static_cast<std::int64_t>(at_); }
    std::int64_t FileSize() const { return file_size_; }
    void Seek(std::int64_t position) {
        if (position >= base_ && position <= base_ + static_cast<std::int64_t>(length_)) {
            at_ = static_cast<std::size_t>(position - base_);
            return;
        }
        base_ = position;
        at_ = length_ = 0;
        file_.Seek(position);
        machine::TakeIOResult();
    }
    bool Read(std::uint8_t* out, std::size_t count) {
        while (count > 0) {
            if (at_ == length_ && !Fill()) return false;
            std::size_t n = std::min(count, length_ - at_);
            std::memcpy(out, buffer_ + at_, n);
            out += n;
            at_ += n;
            count -= n;
        }
        return true;
    }
    // The file position where the next read would start, for the file handle itself.
    void PlaceFile() {
        file_.Seek(Position());
        machine::TakeIOResult();
    }

private:
    bool Fill() {
        std::int64_t next = base_ + static_cast<std::int64_t>(length_);
        if (file_.Seek(next) != machine::DosError::None) {
            machine::TakeIOResult();
            return false;
        }
        auto r = file_.Read(buffer_, size_);
        machine::TakeIOResult();  // read errors end the records; this reader reports none
        base_ = next;
        at_ = 0;
        length_ = r.ok() ? r.value : 0;
        return length_ > 0;
    }

    machine::DosFile& file_;
    std::uint8_t* buffer_;
    std::size_t size_;
    std::int64_t base_ = 0;
    std::size_t at_ = 0, length_ = 0;
    std::int64_t file_size_ = 0;
};

struct Record {
    std::int64_t position = 0;
    std::uint16_t type = 0;
    std::uint16_t length = 0;
    std::size_t kept = 0;  // bytes of the body in body
    std::uint8_t body[kBodyKept] = {};
};

// The next record; false at the end of the file, or when a record claims more bytes than the
// file has left (the file is cut short: what follows cannot be trusted).
bool ReadRecord(RecordStream& s, Record& r) {
    for (;;) {
        r.position = s.Position();
        std::uint8_t head[4];
        if (!s.Read(head, 4)) return false;
        r.type = U16(head);
        r.length = U16(head + 2);
        if (r.type >= 256 && r.type < 21500) {
            // Not a record: try again one byte further on.
            s.Seek(r.position + 1);
            continue;
        }
        if (r.position + 4 + r.length > s.FileSize()) return false;
        r.kept = std::min<std::size_t>(r.length, kBodyKept);
        if (!s.Read(r.body, r.kept)) return false;
        s.Seek(r.position + 4 + r.length);
        return true;
    }
}

bool IsCellType(std::uint16_t type) { return type >= kBlank && type <= kFormula; }

struct Cell {
    std::uint16_t type = 0;
    std::int32_t column = 0, row = 0;  // from 1
    double number = 0;
    bool text_result = false;  // a label, or a formula whose result is text
    char text[kBodyKept] = {};
    std::size_t text_length = 0;
    std::string_view Text() const { return {text, text_length}; }
};

// Text from body byte 5 up to a zero byte or the end of the record.
void TakeText(const Record& r, Cell& c) {
    std::size_t end = std::min<std::size_t>(r.kept, r.length);
    std::size_t n = 0;
    for (std::size_t i = 5; i < end && r.body[i] != 0; ++i) c.text[n++] = static_cast<char>(r.body[i]);
    c.text_length = n;
}

// Decodes a cell record; false when the record is no cell or too short for its kind. A formula
// with a text result takes the text from the string record right behind it, if one follows.
bool DecodeCell(const Record& r, RecordStream& s, Cell& c) {
    if (!IsCellType(r.type) || r.kept < 5) return false;
    c = Cell{};
    c.type = r.type;
    c.column = U16(r.body + 1) + 1;
    c.row = U16(r.body + 3) + 1;
    switch (r.type) {
        case kBlank: return true;
        case kInteger:
            if (r.kept < 7) return false;
            c.number = static_cast<std::int16_t>(U16(r.body + 5));
            return true;
        case kNumber:
            if (r.kept < 13) return false;
            c.number = Real(r.body + 5);
            return true;
        case kLabel:
            c.text_result = true;
            TakeText(r, c);
            return true;
        case kFormula: {
            if (r.kept < 13) return false;
            c.number = Real(r.body + 5);
            if (ClassifyReal(c.number) != 2) return true;
            c.text_result = true;
            std::int64_t after = s.Position();
            Record next;
            if (ReadRecord(s, next) && next.type == kString)
                TakeText(next, c);
            else
                s.Seek(after);  // no text follows: leave that record to the caller
            return true;
        }
    }
    return false;
}

bool IsLabelPrefix(char c) { return c == '\'' || c == '"' || c == '^' || c == '\\' || c == '|'; }

// A label's text without its alignment prefix.
std::string_view LabelText(const Cell& c) {
    std::string_view t = c.Text();
    if (c.type == kLabel && !t.empty() && IsLabelPrefix(t.front())) t.remove_prefix(1);
    return t;
}

std::string VarName(int v) { return "VAR" + std::to_string(v); }

std::string HeaderName(const Cell& c, int v) {
    if (c.type != kLabel) return VarName(v);
    std::string name(LabelText(c).substr(0, 10));
    for (char& ch : name)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
    name = std::string(TrimBlanks(name));
    for (char& ch : name)
        if (ch == ' ') ch = '_';
    return name.empty() ? VarName(v) : name;
}

std::string Upper(std::string_view text) {
    std::string s(text);
    for (char& ch : s)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
    return s;
}

// A range name: the name records from start up to the first cell record. The file goes back to
// start afterwards, found or not, so that every lookup and the scan of the dictionary see all
// records behind the active range.
bool LookUpRangeName(const std::string& name, RecordStream& s, std::int64_t start, CellRange& out) {
    s.Seek(start);
    bool found = false;
    Record r;
    while (!found && ReadRecord(s, r) && r.type != kEof && !IsCellType(r.type)) {
        if ((r.type != kName && r.type != kLongName) || r.kept < 24) continue;
        std::size_t n = 0;
        while (n < 16 && r.body[n] != 0) ++n;
        if (Upper(std::string_view(reinterpret_cast<const char*>(r.body), n)) != name) continue;
        std::int32_t c1 = U16(r.body + 16), r1 = U16(r.body + 18);
        std::int32_t c2 = U16(r.body + 20), r2 = U16(r.body + 22);
        CellRange g;
        if (r.type == kName) {
            g = {c1 + 1, r1 + 1, c2 + 1, r2 + 1};
        } else {
            g = {c1 - 25, r1 - 98, c2 - 25, r2 - 98};
        }
        if (g.FirstColumn >= 1 && g.FirstRow >= 1 && g.FirstColumn <= g.LastColumn && g.FirstRow <= g.LastRow) {
            out = g;
            found = true;
        }
    }
    s.Seek(start);
    return found;
}

bool ResolveRange(std::string_view text, const CellRange& active, RecordStream& s, std::int64_t start, CellRange& out) {
    std::string t = Upper(TrimBlanks(text));
    if (t == "ALL") {
        out = active;
        return true;
    }
    // Every attempt starts again from the sheet's active range.
    if (t.find("..") != std::string::npos && ParseCellReferences(t, active, out)) return true;
    return !t.empty() && LookUpRangeName(t, s, start, out);
}

void SetTypeFromCell(VariableInfo& v, const Cell& c) {
    v.Width = 8;
    v.MissingValue = SYSMIS;
    switch (c.type) {
        case kLabel: v.Type = 1, v.Decimals = 0; break;
        case kInteger: v.Type = 5, v.Decimals = 0; break;
        case kNumber: v.Type = 5, v.Decimals = static_cast<std::uint8_t>(TypeRowDecimals(c.number)); break;
        case kFormula:
            if (c.text_result)
                v.Type = 1, v.Decimals = 0;
            else
                v.Type = 5, v.Decimals = 2;
            break;
        default: v.Type = 5, v.Decimals = 2; break;
    }
}

// The RANGE prompt: repeats until the text names a range; Esc sets UserAbort.
void AskForRange(const CellRange& active, RecordStream& s, std::int64_t start, CellRange& out) {
    OpenWindow(22, 11, 48, 13, 0, 7, 3);
    WriteAt(24, 12, FormTextAttr, "RANGE:");
    const bool uppercase = UppercaseInput;
    UppercaseInput = true;
    std::string text;
    for (;;) {
        EditLine(text, 31, 12, 16, 16);
        if (LastKey == kEsc) {
            UserAbort = true;
            break;
        }
        if (ResolveRange(text, active, s, start, out)) break;
        MessageBox("Invalid Range");
        if (MessageKey == kEsc) {
            UserAbort = true;
            break;
        }
    }
    UppercaseInput = uppercase;
    CloseWindow();
}

void ReadDictionary(const std::vector<std::string>* attempts) {
    DataDictionary& d = Dictionary;
    d.DataStart = 0;
    const std::string path = d.FileDir + d.FileName;
    if (!ReopenDataFile(path)) return;
    HeapBuffer buffer(kStreamChunk);
    RecordStream s(DataFile(), buffer.bytes, buffer.size);
    CellRange active;
    CellRange use;
    UserAbort = false;
    Record r;
    if (ReadRecord(s, r) && r.type == kBof) {
        // The sheet's active range is among the records before the first cell, most often right
        // after the beginning, though some writers put calculation settings and the like first.
        const std::int64_t after_bof = s.Position();
        Record lead;
        while (ReadRecord(s, lead) && lead.type != kEof && !IsCellType(lead.type)) {
            if (lead.type == kRange && lead.kept >= 8) {
                active = {U16(lead.body) + 1, U16(lead.body + 2) + 1, U16(lead.body + 4) + 1, U16(lead.body + 6) + 1};
                break;
            }
        }
        s.Seek(after_bof);
        use = active;
        const std::int64_t start = s.Position();
        if (attempts) {
            std::size_t i = 0;
            for (; i < attempts->size(); ++i) {
                if (ResolveRange((*attempts)[i], active, s, start, use)) break;
                MessageBox("Invalid Range");
            }
            if (i == attempts->size()) UserAbort = true;
        } else {
            AskForRange(active, s, start, use);
        }
        s.Seek(start);
    }
    if (UserAbort) return;

    EndOfData = false;
    ResetDictionary();
    g_range = use;
    const std::int32_t header_row = use.FirstRow;
    const std::int32_t type_row = use.FirstRow + 1;
    int count = 0;
    Cell c;
    g_by_column = false;
    g_column_start.assign(kMaxVariables + 1, -1);
    // Rows come in increasing order: the first cell below the type row ends the scan. Cells of
    // the range's top rows met after it mean another order; the scan then goes on to the end.
    std::int64_t stop = -1;
    // The decimals the numbers of each column show, the type row's and every case's: the type
    // row alone would round the rest to its own (1, 2.5, 3.25 to 1, 3, 3).
    std::vector<std::uint8_t> shown(kMaxVariables + 1, 0);
    while (ReadRecord(s, r)) {
        if (r.type == kEof) {
            if (stop < 0 || g_by_column) EndOfData = true;
            break;
        }
        if (!DecodeCell(r, s, c)) continue;
        const bool in_columns = c.column >= use.FirstColumn && c.column <= use.LastColumn;
        const int v = c.column - use.FirstColumn + 1;
        if (in_columns && v <= kMaxVariables && g_column_start[v] < 0 && c.row >= header_row)
            g_column_start[v] = r.position;
        if (in_columns && v <= kMaxVariables && c.row >= type_row && c.row <= use.LastRow && !c.text_result &&
            (c.type == kNumber || c.type == kFormula))
            shown[static_cast<std::size_t>(v)] = std::max(shown[static_cast<std::size_t>(v)], ShownDecimals(c.number));
        if (c.row > type_row) {
            if (stop < 0) stop = r.position;
            continue;
        }
        if (!in_columns || v > kMaxVariables || c.row < header_row) continue;
        if (stop >= 0) g_by_column = true;
        if (c.row == header_row) {
            count = std::max(count, v);
            d.Var(v).Name = HeaderName(c, v);
        } else if (c.row == type_row) {
            if (d.DataStart == 0 || (g_by_column && r.position < d.DataStart))
                d.DataStart = static_cast<std::int32_t>(r.position);
            SetTypeFromCell(d.Var(v), c);
        }
    }
    if (!g_by_column && stop >= 0) {
        EndOfData = false;
        s.Seek(stop);
    }
    g_column_next = g_column_start;
    d.VariableCount = static_cast<std::uint16_t>(count);
    d.FieldCount = d.VariableCount;
    d.IsOpen = count > 0;
    d.Kind = DataFileKind::WorksheetFile;
    for (int v = 1; v <= count; ++v) {
        VariableInfo& info = d.Var(v);
        if (info.Name.empty()) info.Name = VarName(v);
        if (info.Type == 0) {
            info.Type = 5;
            info.Width = 8;
            info.Decimals = 2;
            info.MissingValue = SYSMIS;
        }
        if (info.Type == 5) info.Decimals = std::max(info.Decimals, shown[static_cast<std::size_t>(v)]);
    }
    d.CaseCount = std::max(0, use.LastRow - use.FirstRow);
    s.PlaceFile();
    if (!d.IsOpen) RefuseDataFile("Unable to read fields definition");
}

void StoreCell(const Cell& c, int v, int j) {
    std::uint8_t* slot = CaseValueBytes(j, v);
    if (Dictionary.Var(v).Type == 1) {
        if (!c.text_result) return;
        std::string_view t = c.type == kLabel ? LabelText(c) : c.Text();
        if (c.type != kLabel && !t.empty() && t.front() == '\'') t.remove_prefix(1);
        t = TrimBlanks(t.substr(0, 7));
        if (!t.empty()) StoreTextRight(slot, t);
        return;
    }
    // Values that are not finite (the sheet's error and not-available marks) are missing.
    switch (c.type) {
        case kInteger: StoreReal(slot, c.number); break;
        case kNumber:
            if (std::isfinite(c.number)) StoreReal(slot, c.number);
            break;
        case kFormula:
            if (!c.text_result && ClassifyReal(c.number) == 0 && std::isfinite(c.number)) StoreReal(slot, c.number);
            break;
        default: break;
    }
}

}  // namespace

int ClassifyReal(double value) {
    auto h = static_cast<std::int16_t>(std::bit_cast<std::uint64_t>(value) >> 48);
    if (h < 0x7FF0) return 0;
    if (h == 0x7FF0 && std::isnan(value)) return 1;
    return 2;
}

std::uint8_t ShownDecimals(double x) {
    if (!std::isfinite(x) || x == 0) return 0;
    char text[64];
    const auto end = std::to_chars(text, text + sizeof text, x).ptr;  // the shortest exact text
    const std::string_view t(text, static_cast<std::size_t>(end - text));
    const std::size_t e = t.find('e');
    const std::size_t dot = t.find('.');
    const long fraction = dot == std::string_view::npos
                              ? 0
                              : static_cast<long>((e == std::string_view::npos ? t.size() : e) - dot - 1);
    long exponent = 0;
    if (e != std::string_view::npos) std::from_chars(t.data() + e + (t[e + 1] == '+' ? 2 : 1), end, exponent);
    return static_cast<std::uint8_t>(std::clamp(fraction - exponent, 0L, 255L));
}

int TypeRowDecimals(double x) {
    if (!std::isfinite(x) || x == 0 || std::fabs(x) >= 1) return 2;
    int m = 0;
    for (double a = std::fabs(x); a < 1; a *= 10) ++m;
    int n = m < 3 ? 3 : m + 2;
    // The n-th decimal digit is zero when x * 10^n rounds to ten times x * 10^(n-1) rounded
    // (to the nearest, ties to even, as the default rounding mode does).
    while (n > 0 && std::nearbyint(x * std::pow(10.0, n)) == 10 * std::nearbyint(x * std::pow(10.0, n - 1))) --n;
    return std::min(std::max(n, 2), 255);
}

bool ParseCellReferences(std::string_view text, const CellRange& active, CellRange& range) {
    auto dots = text.find("..");
    if (dots == std::string_view::npos) return false;
    auto reference = [](std::string_view ref, std::int32_t& column, std::int32_t& row) {
        ref = TrimBlanks(ref);
        std::size_t i = 0;
        int letters[2] = {0, 0};
        int n = 0;
        for (; i < ref.size(); ++i) {
            char ch = ref[i];
            if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
            if (ch < 'A' || ch > 'Z') break;
            if (n < 2) letters[n] = ch - 'A' + 1;
            ++n;
        }
        column = n == 0 ? 0 : n == 1 ? letters[0] : letters[0] * 26 + letters[1];
        std::string_view digits = ref.substr(i);
        row = 0;
        if (digits.empty() || digits.size() > 9) return;
        std::int32_t value = 0;
        for (char ch : digits) {
            if (ch < '0' || ch > '9') return;
            value = value * 10 + (ch - '0');
        }
        row = value;
    };
    CellRange g;
    std::int32_t c2 = 0, r2 = 0;
    reference(text.substr(0, dots), g.FirstColumn, g.FirstRow);
    reference(text.substr(dots + 2), c2, r2);
    g.LastColumn = std::min(c2, active.LastColumn);
    g.LastRow = std::min(r2, active.LastRow);
    if (g.FirstColumn < 1 || g.FirstRow < 1 || g.LastColumn < 1 || g.LastRow < 1) return false;
    if (g.FirstColumn > g.LastColumn || g.FirstRow > g.LastRow) return false;
    range = g;
    return true;
}

const CellRange& WorksheetRange() { return g_range; }

void ReadWorksheetDictionary() { ReadDictionary(nullptr); }

void ReadWorksheetDictionaryWithRanges(const std::vector<std::string>& attempts) { ReadDictionary(&attempts); }

namespace {

// The next block of a sheet read column by column: each variable's cells of the block's rows,
// from where its column stopped last time; cells of other columns in between are passed over.
void ReadColumnOrderedCells(std::uint8_t* buffer) {
    DataDictionary& d = Dictionary;
    if (CasesRead == 0) g_column_next = g_column_start;
    RecordStream s(DataFile(), buffer, kFileBufferBytes);
    Record r;
    Cell c;
    for (int v = 1; v <= d.VariableCount; ++v) {
        std::int64_t& next = g_column_next[v];
        if (next < 0) continue;
        const std::int32_t column = g_range.FirstColumn + v - 1;
        s.Seek(next);
        for (;;) {
            const std::int64_t noted = s.Position();
            if (!ReadRecord(s, r) || r.type == kEof) {
                next = -1;
                break;
            }
            if (!DecodeCell(r, s, c) || c.column != column) continue;
            const std::int64_t j = static_cast<std::int64_t>(c.row) - g_range.FirstRow - CasesRead;
            if (j > kCasesPerBlock) {
                next = noted;
                break;
            }
            if (j >= 1) StoreCell(c, v, static_cast<int>(j));
        }
    }
    const std::int32_t count = std::clamp<std::int32_t>(d.CaseCount - CasesRead, 0, kCasesPerBlock);
    Block.Count = static_cast<std::int16_t>(count);
    CasesRead += count;
    ShowCaseProgress();
}

}  // namespace

void ReadWorksheetCells(std::uint8_t* buffer) {
    DataDictionary& d = Dictionary;
    for (int j = 1; j <= kCasesPerBlock; ++j)
        for (int v = 1; v <= kMaxVariables; ++v) StoreMissing(CaseValueBytes(j, v));
    Block.Count = 0;
    if (buffer == nullptr) return;
    if (g_by_column) {
        ReadColumnOrderedCells(buffer);
        return;
    }
    RecordStream s(DataFile(), buffer, kStreamChunk);
    std::int64_t count = 0;
    std::int64_t noted = s.Position();
    Record r;
    Cell c;
    for (;;) {
        noted = s.Position();
        if (!ReadRecord(s, r) || r.type == kEof) {
            // The rows of the range left after the end of the sheet are cases of missing values.
            EndOfData = true;
            count = kCasesPerBlock;
            break;
        }
        if (!DecodeCell(r, s, c)) continue;
        const std::int64_t j = static_cast<std::int64_t>(c.row) - g_range.FirstRow - CasesRead;
        count = j;
        const std::int64_t v = static_cast<std::int64_t>(c.column) - g_range.FirstColumn + 1;
        if (j >= 1 && j <= kCasesPerBlock && v >= 1 && v <= d.VariableCount)
            StoreCell(c, static_cast<int>(v), static_cast<int>(j));
        if (count > kCasesPerBlock || count + CasesRead > d.CaseCount) break;
    }
    // The record that ended the block begins the next one.
    s.Seek(noted);
    s.PlaceFile();
    count = std::clamp<std::int64_t>(count, 0, kCasesPerBlock);
    count = std::min<std::int64_t>(count, d.CaseCount - CasesRead);
    if (count < 0) count = 0;
    Block.Count = static_cast<std::int16_t>(count);
    CasesRead += static_cast<std::int32_t>(count);
    ShowCaseProgress();
}

void ReadWorksheetBlock() { ReadWorksheetCells(FileBuffer()); }

}  // namespace keldar
