// The system-file reader: the dictionary from the header and the 32-byte variable records, and the
// two block readers of the data area (8-byte values case after case, or groups of eight one-byte
// codes followed by the literal values they call for).
//
// Every offset taken from the file is checked against what was actually read before it is used:
// no header value can make the reader touch memory outside the FileBuffer or the CaseBlock, and a
// data area that ends before its last case hands on its whole cases and never bytes that were not
// read.
#include <algorithm>
#include <cstring>
#include <limits>

#include "data/dictionary.h"
#include "data/readers.h"
#include "dialog/messages.h"
#include "machine/heap.h"

namespace keldar {

namespace {

constexpr std::size_t kHeaderBytes = 344;  // the last header field read ends at 343
constexpr std::size_t kRecordsStart = 432;
constexpr std::size_t kRecordBytes = 32;
constexpr std::size_t kRefillAt = kFileBufferBytes - 4000;  // 28768: a group is at most 72 bytes

constexpr char kTooManyVariables[] = "Invalid format - More than 505 variables in the data file";
constexpr char kHeaderCut[] = "Invalid format - Header of the data file is incomplete";
constexpr char kRecordsCut[] = "Invalid format - Variable records of the data file are incomplete";
constexpr char kNoSlots[] = "Invalid format - Compressed data file without variables";
constexpr char kTooFewCases[] = "Invalid format - Data file holds fewer cases than its header says";
constexpr char kNoMemory[] = "Not enough memory to read the data file";
constexpr char kDataEndsEarly[] = "Data file ends before its last case";

// Reading state of one pass. Uncompressed: the cases not yet handed on lie at buffer_pos..
// buffer_end of the FileBuffer, and file_offset is where the next read starts. Compressed:
// BufferPos is the next group, BufferFileOffset the file offset of byte 0 of the buffer and
// buffer_end the number of bytes the last load actually delivered.
std::size_t BufferPos = 0;
std::int64_t BufferFileOffset = 0;
std::size_t buffer_pos = 0;
std::size_t buffer_end = 0;
std::int64_t file_offset = 0;
bool stream_given_up = false;     // the user gave up a read of this pass
int rows_dirty = kCasesPerBlock;  // rows of the block that may still hold values

std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t Le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The value of each compression code; code 1 (a literal) has no entry of its own.
struct CodeTable {
    double value[256];
    CodeTable() {
        value[0] = SYSMIS;
        value[1] = 0;
        for (int code = 2; code < 256; ++code) value[code] = code - 105;
    }
};
const CodeTable kCodes;

// Rows beyond Count hold no case: clears what earlier blocks left in them.
void ClearRowsAfter(int count, int touched) {
    const std::size_t used = static_cast<std::size_t>(Dictionary.VariableCount) * 8;
    const int end = std::min(std::max(rows_dirty, touched), kCasesPerBlock);
    for (int r = count; r < end; ++r) std::memset(Block.Values + r * kCaseRowBytes, 0, used);
    rows_dirty = count;
}

bool LoadCompressedBuffer() {
    std::size_t got = 0;
    bool ok = ReadDataWithRetry(BufferFileOffset, FileBuffer(), kFileBufferBytes, got);
    buffer_end = ok ? got : 0;
    BufferPos = 0;
    if (!ok) stream_given_up = true;
    return ok;
}

// rows cases of Values values each, packed at from, into the first rows of the block.
template <std::size_t Values>
void CopyRows(const std::uint8_t* from, int rows) {
    std::uint8_t* to = Block.Values;
    if (rows == kCasesPerBlock) {  // the usual whole block, in straight-line moves
        for (int k = 0; k < kCasesPerBlock; ++k) std::memcpy(to + k * kCaseRowBytes, from + k * 8 * Values, 8 * Values);
        return;
    }
    for (int k = 0; k < rows; ++k, from += 8 * Values, to += kCaseRowBytes) std::memcpy(to, from, 8 * Values);
}

// Returns false when the data area ended before the block's cases.
__attribute__((noinline)) bool ReadUncompressedBlock() {
    const std::size_t row = static_cast<std::size_t>(Dictionary.VariableCount) * 8;
    const std::int32_t left = Dictionary.CaseCount - CasesRead;
    const int want = left <= 0 ? 0 : static_cast<int>(std::min<std::int32_t>(left, kCasesPerBlock));
    if (want == 0) return true;
    if (row == 0) {  // cases without values
        Block.Count = static_cast<std::int16_t>(want);
        CasesRead += want;
        return true;
    }
    std::uint8_t* buffer = FileBuffer();
    int rows = want;  // while the buffer holds the block's cases
    if (buffer_end - buffer_pos < want * row) {
        // Refill with as many whole cases as fit, never reading past the last case.
        const std::size_t rest = buffer_end - buffer_pos;
        std::memmove(buffer, buffer + buffer_pos, rest);
        buffer_pos = 0;
        buffer_end = rest;
        const std::int64_t still_needed = static_cast<std::int64_t>(left) * static_cast<std::int64_t>(row) -
                                          static_cast<std::int64_t>(rest);
        const std::size_t room = (kFileBufferBytes - rest) / row * row;
        const std::size_t count = static_cast<std::size_t>(
            std::min<std::int64_t>(still_needed, static_cast<std::int64_t>(room)));
        std::size_t got = 0;
        if (ReadDataWithRetry(file_offset, buffer + rest, count, got, /*continues=*/true)) {
            file_offset += static_cast<std::int64_t>(got);
            buffer_end += got;
        } else {
            stream_given_up = true;
        }
        rows = static_cast<int>(std::min<std::size_t>(want, (buffer_end - buffer_pos) / row));
    }
    const std::uint8_t* from = buffer + buffer_pos;
    switch (row / 8) {
        // A few values a case (the usual regression data): rows of a length known here, copied
        // in a few moves each, where a call of the library's copy for each short row would cost
        // more than the copy.
        case 1: CopyRows<1>(from, rows); break;
        case 2: CopyRows<2>(from, rows); break;
        case 3: CopyRows<3>(from, rows); break;
        case 4: CopyRows<4>(from, rows); break;
        case 5: CopyRows<5>(from, rows); break;
        case 6: CopyRows<6>(from, rows); break;
        case 7: CopyRows<7>(from, rows); break;
        case 8: CopyRows<8>(from, rows); break;
        default:
            for (int k = 0; k < rows; ++k, from += row) std::memcpy(Block.Values + k * kCaseRowBytes, from, row);
    }
    buffer_pos += rows * row;
    Block.Count = static_cast<std::int16_t>(rows);
    CasesRead += rows;
    if (rows < rows_dirty) ClearRowsAfter(rows, rows);
    rows_dirty = rows;
    return rows == want || stream_given_up;
}

// The usual uncompressed block on its own: eight cases, all in the buffer. False, with nothing
// done, for any other (ReadUncompressedBlock reads it).
bool ReadWholeBlockInBuffer() {
    const std::size_t row = static_cast<std::size_t>(Dictionary.VariableCount) * 8;
    if (row == 0 || Dictionary.CaseCount - CasesRead < kCasesPerBlock || buffer_end - buffer_pos < kCasesPerBlock * row)
        return false;
    const std::uint8_t* from = FileBuffer() + buffer_pos;
    switch (row / 8) {
        case 1: CopyRows<1>(from, kCasesPerBlock); break;
        case 2: CopyRows<2>(from, kCasesPerBlock); break;
        case 3: CopyRows<3>(from, kCasesPerBlock); break;
        case 4: CopyRows<4>(from, kCasesPerBlock); break;
        case 5: CopyRows<5>(from, kCasesPerBlock); break;
        case 6: CopyRows<6>(from, kCasesPerBlock); break;
        case 7: CopyRows<7>(from, kCasesPerBlock); break;
        case 8: CopyRows<8>(from, kCasesPerBlock); break;
        case 9: CopyRows<9>(from, kCasesPerBlock); break;
        case 10: CopyRows<10>(from, kCasesPerBlock); break;
        case 11: CopyRows<11>(from, kCasesPerBlock); break;
        case 12: CopyRows<12>(from, kCasesPerBlock); break;
        default:
            for (int k = 0; k < kCasesPerBlock; ++k, from += row)
                std::memcpy(Block.Values + k * kCaseRowBytes, from, row);
    }
    buffer_pos += kCasesPerBlock * row;
    Block.Count = kCasesPerBlock;
    CasesRead += kCasesPerBlock;
    rows_dirty = kCasesPerBlock;
    return true;
}

// Returns false when the data area ended before the block's cases.
__attribute__((noinline)) bool ReadCompressedBlock() {
    const int slots = Dictionary.VariableCount;
    if (CasesRead >= Dictionary.CaseCount || slots == 0) return true;
    const std::uint8_t* buffer = FileBuffer();
    const std::int32_t case_count = Dictionary.CaseCount;
    std::int32_t cases = CasesRead + 1;  // the block's first case is begun
    int count = 1;
    int s = 0;
    std::uint8_t* row = Block.Values;
    bool data_ended = false;
    bool last_case_done = false;
    for (;;) {
        if (BufferPos + 8 > buffer_end) {
            data_ended = true;
            break;
        }
        const std::uint8_t* codes = buffer + BufferPos;
        std::size_t literal = BufferPos + 8;
        for (int i = 0; i < 8; ++i) {
            if (s < slots) {
                ++s;
            } else {
                // The codes run on into the next case; after the last case they are left unread.
                if (cases == case_count || count == kCasesPerBlock) {
                    last_case_done = true;
                    break;
                }
                ++count;
                ++cases;
                s = 1;
                row += kCaseRowBytes;
            }
            std::uint8_t* slot = row + static_cast<std::size_t>(s - 1) * 8;
            const std::uint8_t code = codes[i];
            if (code == 1) {
                if (literal + 8 > buffer_end) {
                    data_ended = true;
                    --s;  // this slot was not filled
                    break;
                }
                std::memcpy(slot, buffer + literal, 8);
                literal += 8;
            } else {
                std::memcpy(slot, &kCodes.value[code], 8);
            }
        }
        if (data_ended || last_case_done) break;
        BufferPos = literal;
        if (BufferPos >= kRefillAt) {
            BufferFileOffset += static_cast<std::int64_t>(BufferPos);
            if (!LoadCompressedBuffer()) break;
        }
        if (s == slots && (count == kCasesPerBlock || cases == case_count)) break;
    }
    const int touched = count;
    if (s < slots) {  // the last case begun was not completed
        --count;
        --cases;
    }
    Block.Count = static_cast<std::int16_t>(count);
    CasesRead = cases;
    ClearRowsAfter(count, touched);
    return !data_ended;
}

}  // namespace

void ReadSystemDictionary() {
    ResetDictionary();
    auto* buffer = static_cast<std::uint8_t*>(machine::TryGetMem(kFileBufferBytes));
    if (!buffer) {
        RefuseDataFile(kNoMemory);
        return;
    }
    machine::DosFile& file = DataFile();
    std::size_t got = 0;
    if (file.Seek(0) == machine::DosError::None) {
        auto r = file.Read(buffer, kFileBufferBytes);
        if (r.ok()) got = r.value;
    }
    CheckIOError();
    const char* refusal = nullptr;
    std::uint16_t slots = 0;
    if (LastIOError != 0) {
        refusal = "";
    } else if (got < kHeaderBytes) {
        refusal = kHeaderCut;
    } else {
        slots = Le16(buffer + 340);
        if (slots > kMaxVariables)
            refusal = kTooManyVariables;
        else if (got < kRecordsStart + kRecordBytes * slots)
            refusal = kRecordsCut;
    }
    if (refusal) {
        machine::FreeMem(buffer, kFileBufferBytes);
        if (*refusal) {
            RefuseDataFile(refusal);
        } else {
            ResetDictionary();
            file.Close();
        }
        return;
    }

    // The case count is 16 bits at 342; the 32-bit word at 348 repeats it. Files with more than
    // 65535 cases keep the low half at 342 and the whole count at 348.
    const std::uint16_t count16 = Le16(buffer + 342);
    const std::uint32_t count32 = Le32(buffer + 348);
    Dictionary.CaseCount = count16;
    if (slots > 0 && count32 > 0xFFFF && (count32 & 0xFFFF) == count16 &&
        count32 <= static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()))
        Dictionary.CaseCount = static_cast<std::int32_t>(count32);
    Dictionary.DataStart = static_cast<std::int32_t>(Le32(buffer + 32));
    Dictionary.VariableCount = slots;
    Dictionary.Kind = buffer[338] == 1 ? DataFileKind::CompressedSystemFile : DataFileKind::SystemFile;

    int described = 0;
    for (int i = 0; i < slots; ++i) {
        const std::uint8_t* record = buffer + kRecordsStart + kRecordBytes * i;
        VariableInfo& v = Dictionary.Var(i + 1);
        v.Decimals = record[12];
        v.Width = record[13];
        v.Type = record[14];
        v.Name.clear();
        for (int c = 16; c < 24; ++c)
            if (record[c] != ' ') v.Name.push_back(static_cast<char>(record[c]));
        std::memcpy(&v.MissingValue, record + 24, 8);
        if (v.Width != 0) ++described;
    }
    Dictionary.IsOpen = true;
    Dictionary.FieldCount = static_cast<std::uint16_t>(described);
    machine::FreeMem(buffer, kFileBufferBytes);
}

void CheckSystemDataArea() {
    const std::int64_t slots = Dictionary.VariableCount;
    const std::int64_t cases = Dictionary.CaseCount;
    if (Dictionary.Kind == DataFileKind::CompressedSystemFile && slots == 0) {
        RefuseDataFile(kNoSlots);
        return;
    }
    auto size = DataFile().Size();
    machine::TakeIOResult();
    const std::int64_t start = Dictionary.DataStart;
    if (!size.ok() || start < 0 || start > size.value) {
        RefuseDataFile(kTooFewCases);
        return;
    }
    // A data area shorter than the header's count of cases is no failure: its whole cases are
    // the file's cases. Uncompressed they are counted here; compressed, the block reader stops
    // at the last whole case when the codes run out.
    if (Dictionary.Kind != DataFileKind::CompressedSystemFile && slots > 0 && slots * cases * 8 > size.value - start)
        Dictionary.CaseCount = static_cast<std::int32_t>((size.value - start) / (slots * 8));
}

void RewindSystemData() {
    stream_given_up = false;
    rows_dirty = kCasesPerBlock;
    buffer_pos = buffer_end = 0;
    file_offset = Dictionary.DataStart;
    BufferPos = 0;
    BufferFileOffset = Dictionary.DataStart;
    if (DataFile().Seek(Dictionary.DataStart) != machine::DosError::None) CheckIOError();
    if (Dictionary.Kind == DataFileKind::CompressedSystemFile && FileBuffer()) LoadCompressedBuffer();
}

namespace {

// Every block but the usual uncompressed one (ReadSystemBlock).
__attribute__((noinline)) void ReadAnySystemBlock() {
    Block.Count = 0;
    bool complete = true;
    if (!stream_given_up) {
        complete = Dictionary.Kind == DataFileKind::CompressedSystemFile ? ReadCompressedBlock()
                                                                         : ReadUncompressedBlock();
    }
    if (!complete && Dictionary.Kind == DataFileKind::CompressedSystemFile) {
        // The codes ran out: the cases read so far are all the file holds.
        Dictionary.CaseCount = CasesRead;
        complete = true;
    }
    ShowCaseProgress();
    if (!complete) {
        DataFileMessage = kDataEndsEarly;
        MessageBox(kDataEndsEarly);
    }
    // Set after the progress check, which would clear it for any key but Esc.
    if (stream_given_up || !complete) UserAbort = true;
}

}  // namespace

void ReadSystemBlock() {
    if (Dictionary.Kind != DataFileKind::CompressedSystemFile && !stream_given_up && ReadWholeBlockInBuffer()) {
        ShowCaseProgress();
        return;
    }
    ReadAnySystemBlock();
}

}  // namespace keldar
