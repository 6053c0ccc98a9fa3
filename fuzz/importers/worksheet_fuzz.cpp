// Any bytes as a worksheet, with a few range texts as if typed one after another: the dictionary
// and every block must keep their invariants whatever the records claim.
#include "data/worksheet.h"
#include "fuzz_common.h"

using namespace keldar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::PrepareDataFile("FUZZ.WK1", data, size);
    DataFile().Open("FUZZ.WK1", machine::OpenMode::Read);
    // A name first (read on through the records), then a reference, then the whole sheet.
    ReadWorksheetDictionaryWithRanges({"NAME", "B2..D9", "ALL"});
    const DataDictionary& d = Dictionary;
    if (d.IsOpen) {
        FUZZ_CHECK(d.Kind == DataFileKind::WorksheetFile);
        FUZZ_CHECK(d.VariableCount >= 1);
        FUZZ_CHECK(d.CaseCount >= 0 && d.CaseCount <= 65536);
        FUZZ_CHECK(d.DataStart >= 0 && d.DataStart <= static_cast<std::int64_t>(size));
    }
    fuzz::ReadEveryCase();
    return 0;
}
