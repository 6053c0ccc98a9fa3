// The open data file as the rest of the program sees it: the dictionary, the case block and the
// reading state, the choice of reader by marker and by name, and the buffers of a reading pass.
#include "data/dictionary.h"

#include <charconv>
#include <cstring>
#include <new>

#include "common/format.h"
#include "common/globals.h"
#include "data/readers.h"
#include "dialog/messages.h"
#include "machine/heap.h"
#include "machine/keyboard.h"
#include "machine/video.h"
#include "screen/screen.h"

namespace keldar {

DataState DataModule;

namespace {

constexpr int kVariableRecords = kMaxVariables + 2;
constexpr std::uint8_t kEsc = 27;

std::int64_t read_position = -1;  // where the data file stands after the last read, -1: unknown
VariableInfo* variable_records = nullptr;

void ReleaseReadingBuffers() {
    if (ReadingFileBuffer) machine::FreeMem(ReadingFileBuffer, kFileBufferBytes);
    if (Block.Values) machine::FreeMem(Block.Values, kCaseBlockBytes);
    ReadingFileBuffer = nullptr;
    Block.Values = nullptr;
    Block.Count = 0;
}

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// Only the first 8 characters of a string are ever kept; logical fields are read as numbers 1/0
// and memo fields as (always missing) strings.
void NormaliseVariables() {
    for (int i = 1; i <= Dictionary.VariableCount; ++i) {
        VariableInfo& v = Dictionary.Var(i);
        if (v.Type == 1 && v.Width > 8) {
            v.Width = 8;
        } else if (v.Type == 2) {
            v.Type = 5;
            v.Width = 1;
            v.Decimals = 0;
        } else if (v.Type == 10) {
            v.Type = 1;
            v.Width = 8;
        }
    }
}

bool IsSystemFileKind(DataFileKind kind) {
    return kind == DataFileKind::NativeSystemFile || kind == DataFileKind::SystemFile ||
           kind == DataFileKind::CompressedSystemFile || kind == DataFileKind::TextImportFile;
}

// The progress count's cells (see ShowCaseProgress).
struct CountCells {
    std::uint8_t* at = nullptr;   // where the cells were last written
    std::uint64_t words[2] = {};  // what was written there (cells 0..3, 4..7: character, attribute)
};
CountCells progress;

// The eight cells of count, 0 <= count < 100000000, in attr: its digits right-aligned behind
// blanks, as IntText(count, 4) padded to eight columns gives them.
void WriteCountCells(std::uint8_t* at, std::int32_t count, std::uint8_t attr) {
    static constexpr char kPairs[] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                                     "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
                                     "8081828384858687888990919293949596979899";
    char text[8];
    std::memcpy(text, "        ", 8);
    auto v = static_cast<std::uint32_t>(count);
    int end = 8;
    while (v >= 100) {
        const std::uint32_t pair = v % 100;
        v /= 100;
        end -= 2;
        std::memcpy(text + end, kPairs + 2 * pair, 2);
    }
    if (v >= 10) {
        end -= 2;
        std::memcpy(text + end, kPairs + 2 * v, 2);
    } else {
        text[--end] = static_cast<char>('0' + v);
    }
    std::uint8_t cells[16];
    for (int i = 0; i < 8; ++i) {
        cells[2 * i] = static_cast<std::uint8_t>(text[i]);
        cells[2 * i + 1] = attr;
    }
    std::memcpy(at, cells, sizeof cells);
    std::memcpy(progress.words, cells, sizeof cells);
    progress.at = at;
    CaseProgress.noted = -1;
}

// The frame hook: the noted count into its cells, unless something else has written them since
// the last count (they are its cells then).
void WriteNotedCount() {
    if (CaseProgress.noted < 0) return;
    if (progress.at && std::memcmp(progress.at, progress.words, sizeof progress.words) == 0)
        WriteCountCells(progress.at, CaseProgress.noted, CaseProgress.noted_attr);
    CaseProgress.noted = -1;
}

}  // namespace

machine::DosFile& DataFile() {
    static machine::DosFile file;
    return file;
}

std::uint8_t* ReadingFileBuffer = nullptr;

void AllocateVariables() {
    if (variable_records) return;
    void* memory = machine::GetMem(sizeof(VariableInfo) * kVariableRecords);
    variable_records = static_cast<VariableInfo*>(memory);
    for (int i = 0; i < kVariableRecords; ++i) {
        new (&variable_records[i]) VariableInfo();
        Dictionary.Variables[i + 1] = &variable_records[i];
    }
}

void ResetDataState() {
    if (Dictionary.IsOpen) ReleaseReadingBuffers();
    DataModule = DataState{};
    // The variable records stay where start-up put them, emptied.
    if (variable_records)
        for (int i = 0; i < kVariableRecords; ++i) {
            variable_records[i] = VariableInfo();
            Dictionary.Variables[i + 1] = &variable_records[i];
        }
}

void ResetDictionary() {
    AllocateVariables();
    if (Dictionary.IsOpen) ReleaseReadingBuffers();
    for (int i = 1; i <= kVariableRecords; ++i) Dictionary.Var(i) = VariableInfo();
    Dictionary.VariableCount = 0;
    Dictionary.CaseCount = 0;
    Dictionary.FieldCount = 0;
    Dictionary.DataStart = 0;
    Dictionary.RecordLength = 0;
    Dictionary.IsOpen = false;
}

void RefuseDataFile(std::string_view message) {
    DataFileMessage = message;
    MessageBox(message);
    ResetDictionary();
    DataFile().Close();
    machine::TakeIOResult();
}

void OpenDataFile() {
    AllocateVariables();
    read_position = -1;
    machine::DosFile& file = DataFile();
    if (file.IsOpen()) file.Close();
    machine::TakeIOResult();

    const std::string path = Dictionary.FileDir + Dictionary.FileName;
    if (file.Open(path, machine::OpenMode::Read) != machine::DosError::None) {
        CheckIOError();
        ResetDictionary();  // no dictionary of an earlier file may outlive its handle
    } else {
        char marker[8] = {};
        bool has_marker = false;
        if (file.Seek(291) == machine::DosError::None) {
            auto got = file.Read(marker, sizeof marker);
            has_marker = got.ok() && got.value == sizeof marker && std::memcmp(marker, "SPSS/PC+", 8) == 0;
        }
        machine::TakeIOResult();
        const std::string& name = Dictionary.FileName;
        if (has_marker) {
            ReadSystemDictionary();
        } else if (Contains(name, ".DAT") || Contains(name, ".CSV") || Contains(name, ".TXT")) {
            ReadTextDictionary();
        } else if (Contains(name, ".DBF")) {
            ReadDbaseDictionary();
        } else if (Contains(name, ".WK")) {
            ReadWorksheetDictionary();
        } else {
            RefuseDataFile("Invalid format - Not a valid data file");
        }
    }

    // The host's own files are always written uncompressed, whatever their flag byte says.
    if (Contains(Dictionary.FileName, ".TBN")) Dictionary.Kind = DataFileKind::NativeSystemFile;
    if (Dictionary.IsOpen && Dictionary.Kind <= DataFileKind::CompressedSystemFile) CheckSystemDataArea();
    NormaliseVariables();
}

void CloseDataFile() {
    if (DataFile().IsOpen()) DataFile().Close();
    machine::TakeIOResult();
}

void BeginCaseReading() {
    if (!ReadingFileBuffer) ReadingFileBuffer = static_cast<std::uint8_t*>(machine::TryGetMem(kFileBufferBytes));
    if (!Block.Values) Block.Values = static_cast<std::uint8_t*>(machine::TryGetMem(kCaseBlockBytes));
    if (!ReadingFileBuffer || !Block.Values) {
        // Without both buffers nothing can be read; ReadNextCaseBlock then stops the pass.
        ReleaseReadingBuffers();
        DataFileMessage = "Not enough memory to read the data file";
        MessageBox(DataFileMessage);
        return;
    }
    std::memset(Block.Values, 0, kCaseBlockBytes);
    Block.Count = 0;
    RewindData();
}

void RewindData() {
    WriteNotedCount();
    CaseProgress.blocks_until_shown = 0;
    read_position = -1;
    EndOfData = false;
    CasesRead = 0;
    if (!Dictionary.IsOpen) return;
    if (IsSystemFileKind(Dictionary.Kind)) {
        RewindSystemData();
    } else if (DataFile().Seek(Dictionary.DataStart) != machine::DosError::None) {
        CheckIOError();
    }
}

void ReadNextCaseBlock() {
    if (!Block.Values || !ReadingFileBuffer) {
        Block.Count = 0;
        UserAbort = true;
        return;
    }
    if (!Dictionary.IsOpen) {
        Block.Count = 0;
        ShowCaseProgress();
        return;
    }
    switch (Dictionary.Kind) {
        case DataFileKind::NativeSystemFile:
        case DataFileKind::SystemFile:
        case DataFileKind::CompressedSystemFile:
        case DataFileKind::TextImportFile:
            // Clears only the rows a previous block used: the same block as one full fill.
            ReadSystemBlock();
            break;
        case DataFileKind::DbaseFile:
        case DataFileKind::DbaseMemoFile:
            // Fills every slot of its rows and clears the rows a previous block used.
            ReadDbaseBlock();
            break;
        case DataFileKind::WorksheetFile:
            std::memset(Block.Values, 0, kCaseBlockBytes);
            ReadWorksheetBlock();
            break;
    }
}

void EndCaseReading() {
    WriteNotedCount();
    ReleaseReadingBuffers();
}

bool ReadDataWithRetry(std::int64_t offset, void* buffer, std::size_t count, std::size_t& got, bool continues) {
    machine::DosFile& file = DataFile();
    got = 0;
    machine::TakeIOResult();  // a stale result is no failure of this read
    for (;;) {
        // Sequential reads of a pass go on from where the last one ended without a seek.
        if ((continues && offset == read_position) || file.Seek(offset) == machine::DosError::None) {
            auto r = file.Read(buffer, count);
            if (r.ok()) {
                got = r.value;
                read_position = offset + static_cast<std::int64_t>(got);
                CheckIOError();
                return true;
            }
        }
        read_position = -1;
        CheckIOError();
        if (LastIOError == 0 || MessageKey == kEsc) {
            UserAbort = true;
            return false;
        }
    }
}

CaseProgressState CaseProgress;

void ShowCaseProgressNow() {
    const std::int32_t count = CasesRead;
    static const bool hooked = (machine::SetFrameHook(WriteNotedCount), true);
    (void)hooked;
    CaseProgress.blocks_until_shown = 32;
    std::uint8_t* cells = DirectCells(73, 1, 8);
    if (count < 0 || count >= 100000000 || !cells) {
        // A sign, or more digits than the cells hold, or cells that only WriteAt may write: the
        // general way, after every block.
        WriteNotedCount();
        CaseProgress.blocks_until_shown = 0;
        char digits[16];
        char text[20];
        const auto end = std::to_chars(digits, digits + sizeof digits, count).ptr;
        const auto length = static_cast<std::size_t>(end - digits);
        const std::size_t pad = length < 4 ? 4 - length : 0;
        std::memset(text, ' ', pad);
        std::memcpy(text + pad, digits, length);
        ShowStatus(std::string_view(text, pad + length), EditAttr);
        return;
    }
    WriteCountCells(cells, count, EditAttr);
    if (machine::KeyPressed()) {
        const std::uint8_t key = machine::ReadKey();
        if (key == 0) machine::ReadKey();
        UserAbort = key == kEsc;
    }
}

}  // namespace keldar
