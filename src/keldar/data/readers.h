// The format readers behind the data access: each dictionary reader fills the Dictionary from the
// open data file (or leaves it empty after telling the user why); each block reader fills the
// CaseBlock with the next cases and advances CasesRead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/globals.h"
#include "data/dictionary.h"
#include "machine/dos.h"
#include "machine/keyboard.h"

namespace keldar {

// The data file handle that stays open from OpenDataFile to the end of the program.
machine::DosFile& DataFile();
// The 32768-byte FileBuffer while reading (from the heap), nullptr otherwise.
extern std::uint8_t* ReadingFileBuffer;
inline std::uint8_t* FileBuffer() { return ReadingFileBuffer; }

// Reads count bytes of the data file from offset into buffer, the way every reading of cases
// does: after a failed read CheckIOError shows the error; Esc gives up (UserAbort is set and false
// is returned), any other key repeats the read. got is the number of bytes read (short at the end
// of the file). continues: the caller's previous read through here ended at offset and nothing
// has moved the file since, so no seek is needed.
bool ReadDataWithRetry(std::int64_t offset, void* buffer, std::size_t count, std::size_t& got, bool continues = false);
// Every block reader ends with this: CasesRead as the progress count, and the check for Esc (as
// ShowStatus(IntText(CasesRead, 4), EditAttr) shows it and reads a waiting key). After most blocks
// the count is only noted, at the cost of a few stores: the cells are written, and the terminal
// asked for keys, after every 32nd block, after the last block of a pass, when the pass is given
// up and whenever a key is queued; a noted count is written just before the screen is drawn (the
// machine's frame hook), so that every frame shows the cases read so far.
struct CaseProgressState {
    unsigned blocks_until_shown = 0;  // blocks until the count is written again; 0: at the next
    std::int32_t noted = -1;          // a count not yet written, -1: none
    std::uint8_t noted_attr = 0;
};
extern CaseProgressState CaseProgress;
void ShowCaseProgressNow();
inline void ShowCaseProgress() {
    CaseProgressState& p = CaseProgress;
    const std::int32_t count = CasesRead;
    if (p.blocks_until_shown > 1 && !machine::KeysQueued() && count < Dictionary.CaseCount && !UserAbort &&
        static_cast<std::uint32_t>(count) < 100000000u) {
        --p.blocks_until_shown;
        p.noted = count;
        p.noted_attr = EditAttr;
        return;
    }
    ShowCaseProgressNow();
}
// Tells the user why the data file cannot be used and leaves the dictionary empty.
void RefuseDataFile(std::string_view message);
// System files and the text import's temporary case file.
void ReadSystemDictionary();
void ReadSystemBlock();
// Checks, once the kind is final, that the data area can hold every case the header announces
// (refusing the file otherwise); and restarts the case stream at DataStart (RewindData).
void CheckSystemDataArea();
void RewindSystemData();
// Text data import: converts the file into "TABULON.TMP" and switches the dictionary to it.
void ReadTextDictionary();
// dBASE tables.
void ReadDbaseDictionary();
void ReadDbaseBlock();
// Worksheets.
void ReadWorksheetDictionary();
void ReadWorksheetBlock();

}  // namespace keldar
