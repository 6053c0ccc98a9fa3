// dBASE import: header and field descriptors into the dictionary, records into case blocks.
#include "data/dbase.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "data/dictionary.h"
#include "data/import_common.h"
#include "data/readers.h"
#include "forms/messages.h"
#include "machine/dos.h"

namespace keldar {

namespace {

constexpr std::uint8_t kEsc = 27;
constexpr std::uint8_t kDescriptorEnd = 0x0D;

// The kinds and widths as the descriptors give them; the dictionary's own copies are changed by
// the normalisation after the reader has run.
DbaseField g_kind[kMaxVariables + 1];
std::uint8_t g_width[kMaxVariables + 1];

std::uint16_t U16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t U32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

DbaseField KindOfLetter(std::uint8_t letter) {
    switch (letter) {
        case 'N':
        case 'F': return DbaseField::Numeric;
        case 'C': return DbaseField::Character;
        case 'L': return DbaseField::Logical;
        case 'D': return DbaseField::Date;
        case 'M': return DbaseField::Memo;
        default: return DbaseField::None;
    }
}

void Refuse(const char* message) { RefuseDataFile(message); }

// Reads exactly count bytes; a short read or an error leaves false (and no pending result).
bool ReadExactly(void* buffer, std::size_t count) {
    auto r = DataFile().Read(buffer, count);
    machine::TakeIOResult();
    return r.ok() && r.value == count;
}

// Fixed-width text, blanks around the number, trimmed and converted by the scanners. limit is the
// end of the bytes that may be read: with eight of them at hand the leading blanks of a long field
// are skipped eight at a time.
__attribute__((noinline)) void StoreNumericSlowly(const char* text, std::size_t n, const char* limit, std::uint8_t* slot) {
    const char* first = text;
    const char* last = text + n;
    while (first < last && limit - first >= 8) {
        std::uint64_t bytes;
        std::memcpy(&bytes, first, 8);
        const std::uint64_t x = bytes ^ 0x2020202020202020ULL;  // a zero byte where a blank is
        const std::uint64_t others = (((x & 0x7F7F7F7F7F7F7F7FULL) + 0x7F7F7F7F7F7F7F7FULL) | x) & 0x8080808080808080ULL;
        if (others) {
            first += __builtin_ctzll(others) / 8;
            break;
        }
        first += 8;
    }
    if (first > last) first = last;
    while (first < last && *first == ' ') ++first;
    while (last > first && last[-1] == ' ') --last;
    double value;
    std::size_t after_dot;
    if (ParseShortDecimal(first, last, value, after_dot) ||
        ParseDecimal(std::string_view(first, static_cast<std::size_t>(last - first)), value))
        StoreReal(slot, value);
    else
        StoreMissing(slot);
}

// The usual field of at most 16 characters is decided in one step; floor..limit are the bytes
// that may be read around it.
inline void StoreNumeric(const char* text, std::size_t n, const char* floor, const char* limit, std::uint8_t* slot) {
    double value;
    std::size_t after_dot;
    const int fast = limit - text >= 16 ? ParsePaddedDecimal(text, n, floor, value, after_dot) : -1;
    if (fast > 0)
        StoreReal(slot, value);
    else if (fast == 0)
        StoreMissing(slot);
    else
        StoreNumericSlowly(text, n, limit, slot);
}

}  // namespace

DbaseField DbaseFieldKind(int variable) {
    return variable >= 1 && variable <= kMaxVariables ? g_kind[variable] : DbaseField::None;
}

void ReadDbaseDictionary() {
    DataDictionary& d = Dictionary;
    const std::string path = d.FileDir + d.FileName;
    if (!ReopenDataFile(path)) return;
    std::uint8_t header[32];
    if (!ReadExactly(header, sizeof header) || (header[0] != 0x03 && header[0] != 0x8B)) {
        Refuse("Invalid format - Not a valid data file");
        return;
    }
    ResetDictionary();
    const std::uint32_t records = U32(header + 4);
    const std::uint16_t header_length = U16(header + 8);
    const std::uint16_t record_length = U16(header + 10);

    int count = 0;
    std::int32_t offset = 2;  // byte 1 of a record is the deletion flag
    // The descriptors lie between the table header and the first record: a list whose end byte
    // is missing, or is another byte (0A or 00 hexadecimal, as some writers leave), ends where the
    // header does, as other readers take it.
    const int room = header_length > 32 ? (header_length - 32) / 32 : 0;
    for (;;) {
        std::uint8_t descriptor[32];
        if (count == room && count > 0) break;
        if (!ReadExactly(descriptor, 1)) {
            // The list has no end byte: the table is cut short or not a table at all.
            Refuse("Invalid format - Not a valid data file");
            return;
        }
        if (descriptor[0] == kDescriptorEnd) break;
        if (count == kMaxVariables) {
            Refuse("Too many fields - At most 505");
            return;
        }
        if (!ReadExactly(descriptor + 1, 31)) {
            Refuse("Invalid format - Not a valid data file");
            return;
        }
        ++count;
        VariableInfo& v = d.Var(count);
        std::size_t name_length = 0;
        while (name_length < 10 && descriptor[name_length] != 0) ++name_length;
        v.Name.assign(reinterpret_cast<const char*>(descriptor), name_length);
        g_kind[count] = KindOfLetter(descriptor[11]);
        g_width[count] = descriptor[16];
        v.Type = static_cast<std::uint8_t>(g_kind[count]);
        v.Width = descriptor[16];
        v.Decimals = descriptor[17];
        v.MissingValue = SYSMIS;
        v.FieldOffset = offset;
        offset += descriptor[16];
    }
    if (record_length > kMaxDbaseRecordBytes) {
        Refuse("Records too long - At most 4096 bytes");
        return;
    }
    // offset - 1 is the record length the fields need, deletion flag included.
    if (record_length == 0 || offset - 1 > record_length) {
        Refuse("Invalid format - Not a valid data file");
        return;
    }
    std::int64_t size = 0;
    if (auto s = DataFile().Size(); s.ok()) size = s.value;
    machine::TakeIOResult();
    // The records start where the header says: not inside the descriptors just read, and not
    // beyond the end of the file (that would be a table of no records, or of the wrong bytes).
    if (header_length < 32 + 32 * count || header_length > size) {
        Refuse("Invalid format - Not a valid data file");
        return;
    }
    d.Kind = header[0] == 0x03 ? DataFileKind::DbaseFile : DataFileKind::DbaseMemoFile;
    d.VariableCount = static_cast<std::uint16_t>(count);
    d.FieldCount = static_cast<std::uint16_t>(count);
    d.DataStart = header_length;
    d.RecordLength = record_length;
    // A table cut short holds fewer records than its header counts; only whole records are cases.
    std::int64_t whole = size > header_length ? (size - header_length) / record_length : 0;
    d.CaseCount = static_cast<std::int32_t>(std::min<std::int64_t>({records, whole, INT32_MAX}));
    d.IsOpen = true;
}

void DbaseFieldValue(DbaseField kind, const std::uint8_t* field, int width, std::uint8_t* slot) {
    const char* text = reinterpret_cast<const char*>(field);
    const auto n = static_cast<std::size_t>(width < 0 ? 0 : width);
    switch (kind) {
        case DbaseField::Numeric: StoreNumeric(text, n, text, text + n, slot); break;
        case DbaseField::Logical: {
            // Lower-case answers are as valid as capitals in a logical field.
            char c = n > 0 ? text[0] : ' ';
            StoreReal(slot, c == 'T' || c == 'Y' || c == 't' || c == 'y' ? 1.0 : 0.0);
            break;
        }
        case DbaseField::Date:
            if (n == 0 || text[0] == ' ')
                StoreMissing(slot);
            else if (n >= 8)
                StoreTextLeft(slot, std::string_view(text, 8));
            else
                StoreTextRight(slot, std::string_view(text, n));
            break;
        case DbaseField::Character: {
            std::string_view s(text, std::min<std::size_t>(n, 8));
            if (s.find_first_not_of(' ') == std::string_view::npos)
                StoreMissing(slot);
            else
                StoreTextLeft(slot, s);
            break;
        }
        case DbaseField::Memo: StoreMissing(slot); break;
        case DbaseField::None: break;
    }
}

namespace {

// Reading state of one pass: the records not yet handed on lie at records_pos..records_end (in
// records) of the buffer the reader was last given. A pass begins at case 0 (RewindData), which
// drops whatever an earlier pass left.
const std::uint8_t* records_buffer = nullptr;
std::size_t records_pos = 0;
std::size_t records_end = 0;
int dbase_rows_dirty = kCasesPerBlock;  // rows of the block that may still hold values

struct FieldPlan {
    DbaseField kind;
    int width;
    std::size_t offset;
    std::size_t slot;  // byte offset in a row
};

// As many whole records as the buffer holds (at least eight), never past the last case: one
// read serves several blocks.
void RefillRecords(std::uint8_t* buffer, std::size_t record_length) {
    const std::size_t left = static_cast<std::size_t>(std::max<std::int32_t>(Dictionary.CaseCount - CasesRead, 0));
    const std::size_t want = std::max<std::size_t>(std::min(kFileBufferBytes / record_length, left), 1);
    records_pos = records_end = 0;
    for (;;) {
        auto r = DataFile().Read(buffer, want * record_length);
        if (r.ok()) {
            records_end = r.value / record_length;
            return;
        }
        // A failing read is reported; Esc gives the reading up, any other key tries again.
        CheckIOError();
        if (MessageKey == kEsc) {
            UserAbort = true;
            return;
        }
    }
}

}  // namespace

void ReadDbaseRecords(std::uint8_t* buffer) {
    DataDictionary& d = Dictionary;
    Block.Count = 0;
    const auto record_length = static_cast<std::size_t>(d.RecordLength);
    if (buffer == nullptr || record_length == 0 || record_length > kMaxDbaseRecordBytes) {
        CasesRead = d.CaseCount;
        return;
    }
    if (CasesRead == 0 || buffer != records_buffer) {
        records_buffer = buffer;
        records_pos = records_end = 0;
        dbase_rows_dirty = kCasesPerBlock;
    }
    // The fields the records give, worked out once for the block.
    const int fields = std::min<int>(d.FieldCount, kMaxVariables);
    FieldPlan plan[kMaxVariables];
    int planned = 0;
    std::size_t unfilled[kMaxVariables];  // slots no field fills: kept zero
    int unfilled_count = 0;
    for (int v = 1; v <= fields; ++v) {
        const VariableInfo& info = d.Var(v);
        const int width = std::min<int>(info.Width, g_width[v]);
        const std::size_t offset = static_cast<std::size_t>(info.FieldOffset - 1);
        const std::size_t slot = static_cast<std::size_t>(v - 1) * 8;
        if (g_kind[v] == DbaseField::None || info.FieldOffset < 2 ||
            offset + static_cast<std::size_t>(std::max(width, 0)) > record_length) {
            unfilled[unfilled_count++] = slot;
            continue;
        }
        plan[planned++] = {g_kind[v], width, offset, slot};
    }

    for (std::size_t r = 0; r < kCasesPerBlock && CasesRead < d.CaseCount; ++r) {
        if (records_pos >= records_end) RefillRecords(buffer, record_length);
        if (records_pos >= records_end) {
            // The table ended before its last record (or the read was given up): no more cases.
            if (!UserAbort) CasesRead = d.CaseCount;
            break;
        }
        ++CasesRead;
        const std::uint8_t* record = buffer + records_pos++ * record_length;
        // Every byte of the buffer may be read; those past the field are masked off.
        const char* const floor = reinterpret_cast<const char*>(buffer);
        const char* const limit = reinterpret_cast<const char*>(buffer + kFileBufferBytes);
        if (record[0] == '*') continue;
        ++Block.Count;
        std::uint8_t* row = Block.Values + static_cast<std::size_t>(Block.Count - 1) * kCaseRowBytes;
        for (int k = 0; k < planned; ++k) {
            const FieldPlan& f = plan[k];
            if (f.kind == DbaseField::Numeric)
                StoreNumeric(reinterpret_cast<const char*>(record + f.offset), static_cast<std::size_t>(f.width),
                             floor, limit, row + f.slot);
            else
                DbaseFieldValue(f.kind, record + f.offset, f.width, row + f.slot);
        }
        for (int k = 0; k < unfilled_count; ++k) std::memset(row + unfilled[k], 0, 8);
        if (fields < d.VariableCount)
            std::memset(row + static_cast<std::size_t>(fields) * 8, 0, static_cast<std::size_t>(d.VariableCount - fields) * 8);
    }
    // Rows beyond Count hold no case: clears what earlier blocks left in them.
    const std::size_t used = static_cast<std::size_t>(d.VariableCount) * 8;
    for (int r = Block.Count; r < dbase_rows_dirty; ++r) std::memset(Block.Values + r * kCaseRowBytes, 0, used);
    dbase_rows_dirty = Block.Count;
    ShowCaseProgress();
}

void ReadDbaseBlock() { ReadDbaseRecords(FileBuffer()); }

}  // namespace keldar
