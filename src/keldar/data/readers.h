// The format readers behind the data access: each dictionary reader fills the Dictionary from the
// open data file (or leaves it empty after telling the user why); each block reader fills the
// CaseBlock with the next cases and advances CasesRead.
#pragma once

#include "machine/dos.h"

namespace keldar {

// The data file handle that stays open from OpenDataFile to the end of the program.
machine::DosFile& DataFile();
// The 32768-byte FileBuffer while reading (from the heap), nullptr otherwise.
std::uint8_t* FileBuffer();

// System files and the text import's temporary case file.
void ReadSystemDictionary();
void ReadSystemBlock();
// Text data import: converts the file into "TABULON.TMP" and switches the dictionary to it.
void ReadTextDictionary();
// dBASE tables.
void ReadDbaseDictionary();
void ReadDbaseBlock();
// Worksheets.
void ReadWorksheetDictionary();
void ReadWorksheetBlock();

}  // namespace keldar
