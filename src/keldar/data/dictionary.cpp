// Stand-in until the data access lands.
#include "data/dictionary.h"

#include <cstring>

namespace keldar {

DataDictionary Dictionary;
CaseBlock Block;
std::int32_t CasesRead = 0;
bool UserAbort = false;
bool EndOfData = false;

double CaseValue(int j, int v) {
    double d;
    std::memcpy(&d, CaseValueBytes(j, v), 8);
    return d;
}
std::uint8_t* CaseValueBytes(int j, int v) {
    return Block.Values + static_cast<std::size_t>(j - 1) * kCaseRowBytes + static_cast<std::size_t>(v - 1) * 8;
}
void AllocateVariables() {
    static VariableInfo records[kMaxVariables + 2];
    for (int i = 1; i <= kMaxVariables + 2; ++i) Dictionary.Variables[i] = &records[i - 1];
}
void ResetDictionary() {}
void OpenDataFile() {}
void CloseDataFile() {}
void BeginCaseReading() {}
void RewindData() {}
void ReadNextCaseBlock() { Block.Count = 0; }
void EndCaseReading() {}

}  // namespace keldar

#include "data/readers.h"

namespace keldar {
machine::DosFile& DataFile() {
    static machine::DosFile f;
    return f;
}
std::uint8_t* FileBuffer() { return nullptr; }
void ReadSystemDictionary() {}
void ReadSystemBlock() {}
}  // namespace keldar
