// The single view of the open data file, whatever its format: the dictionary of its variables,
// the block of up to eight cases in memory, and the operations that open the file and stream its
// cases block by block. The data set itself is never held in memory.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/globals.h"
#include "common/sysmis.h"

namespace keldar {

constexpr int kMaxVariables = 505;
constexpr int kCasesPerBlock = 8;
constexpr std::size_t kCaseRowBytes = kMaxVariables * 8;                 // 4040
constexpr std::size_t kCaseBlockBytes = kCasesPerBlock * kCaseRowBytes;  // 32320
constexpr std::size_t kFileBufferBytes = 32768;

enum class DataFileKind : std::uint8_t {
    NativeSystemFile = 0,
    SystemFile = 1,
    CompressedSystemFile = 2,
    DbaseFile = 3,
    DbaseMemoFile = 4,
    WorksheetFile = 5,
    TextImportFile = 6,
};

struct VariableInfo {
    std::uint8_t Decimals = 0;
    std::uint8_t Width = 0;  // 0: slot not described
    std::uint8_t Type = 0;   // 0 none, 1 string, 2 logical, 3 date, 5 numeric, 10 memo
    std::string Name;        // up to 10 characters
    double MissingValue = 0;
    std::int32_t FieldOffset = 0;  // 1-based position in a fixed-length record (dBASE)
};

struct DataDictionary {
    std::string FileDir;
    std::string FileName;        // at most 40 characters; "TABULON.TMP" for a text import
    std::string SourceFileName;  // text import: the text file's name
    DataFileKind Kind = DataFileKind::NativeSystemFile;
    std::uint16_t VariableCount = 0;
    std::int32_t CaseCount = 0;
    std::uint16_t FieldCount = 0;
    VariableInfo* Variables[kMaxVariables + 3] = {};  // Variables[1]..[507]; start-up allocates
    std::int32_t DataStart = 0;
    std::int32_t RecordLength = 0;
    bool IsOpen = false;

    VariableInfo& Var(int i) { return *Variables[i]; }
};

struct CaseBlock {
    std::int16_t Count = 0;
    std::uint8_t* Values = nullptr;  // kCaseBlockBytes, from the heap while reading
};

// The data module's state: the open file's dictionary, the case block being read, the
// selection and weighting, in one place with one reset (tests start each case from it).
struct DataState {
    DataDictionary Dictionary{};
    CaseBlock Block{};
    std::int32_t CasesRead = 0;
    bool EndOfData = false;
    std::string DataFileMessage{};    // the data access's own last message (not the I/O errors'), for tests
    bool SelectionActive = false;     // off at start
    std::int16_t WeightVariable = 0;  // index into Dictionary.Variables; 0 or less: no weighting
};
extern DataState DataModule;
// Puts the module's state back as the program starts with it.
void ResetDataState();

// The state under its own names, as the rest of the program uses it.
inline DataDictionary& Dictionary = DataModule.Dictionary;
inline CaseBlock& Block = DataModule.Block;
inline std::int32_t& CasesRead = DataModule.CasesRead;
inline bool& EndOfData = DataModule.EndOfData;
inline std::string& DataFileMessage = DataModule.DataFileMessage;
inline bool& SelectionActive = DataModule.SelectionActive;
inline std::int16_t& WeightVariable = DataModule.WeightVariable;

// The value of variable v (1..505) in case j (1..8) of the block.
inline std::uint8_t* CaseValueBytes(int j, int v) {
    return Block.Values + static_cast<std::size_t>(j - 1) * kCaseRowBytes + static_cast<std::size_t>(v - 1) * 8;
}
inline double CaseValue(int j, int v) {
    double d;
    std::memcpy(&d, CaseValueBytes(j, v), 8);
    return d;
}

void AllocateVariables();  // the 507 VariableInfo records (start-up)
void ResetDictionary();
void OpenDataFile();
void CloseDataFile();
void BeginCaseReading();
void RewindData();
void ReadNextCaseBlock();
void EndCaseReading();

}  // namespace keldar
