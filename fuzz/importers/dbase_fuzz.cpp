// Any bytes as a dBASE table: the dictionary either refuses it or describes fields that lie
// inside records of at most 4096 bytes, and reading every record keeps the block invariants.
#include "data/dbase.h"
#include "fuzz_common.h"

using namespace keldar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::PrepareDataFile("FUZZ.DBF", data, size);
    OpenDataFile();
    const DataDictionary& d = Dictionary;
    // A file with the system-file marker goes to that reader whatever its name.
    if (d.IsOpen && (d.Kind == DataFileKind::DbaseFile || d.Kind == DataFileKind::DbaseMemoFile)) {
        FUZZ_CHECK(d.RecordLength >= 1 && d.RecordLength <= kMaxDbaseRecordBytes);
        // Only whole records in the file are cases.
        FUZZ_CHECK(d.CaseCount == 0 || static_cast<std::int64_t>(d.CaseCount) * d.RecordLength + d.DataStart <=
                                           static_cast<std::int64_t>(size));
        for (int v = 1; v <= d.FieldCount; ++v) {
            const VariableInfo& info = *d.Variables[v];
            // Width is the variable's once the dictionary is normalised (a memo field becomes an
            // 8-character string); the field's own width stays with the reader, which keeps
            // every field inside its record (ASan checks the reading below).
            FUZZ_CHECK(info.FieldOffset >= 2 && info.FieldOffset - 1 <= d.RecordLength);
        }
    }
    fuzz::ReadEveryCase();
    return 0;
}
