// The format readers behind the data access: each dictionary reader fills the Dictionary from the
// open data file (or leaves it empty after telling the user why); each block reader fills the
// CaseBlock with the next cases and advances CasesRead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "data/dictionary.h"
#include "machine/dos.h"

namespace keldar {

// The data file handle that stays open from OpenDataFile to the end of the program.
machine::DosFile& DataFile();
// The 32768-byte FileBuffer while reading (from the heap), nullptr otherwise.
std::uint8_t* FileBuffer();

// Reads count bytes of the data file from offset into buffer, the way every reading of cases
// does: after a failed read CheckIOError shows the error; Esc gives up (UserAbort is set and false
// is returned), any other key repeats the read. got is the number of bytes read (short at the end
// of the file). continues: the caller's previous read through here ended at offset and nothing
// has moved the file since, so no seek is needed.
bool ReadDataWithRetry(std::int64_t offset, void* buffer, std::size_t count, std::size_t& got, bool continues = false);
// Every block reader ends with this: CasesRead as the progress count, and the check for Esc.
void ShowCaseProgress();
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
