// Worksheets in the 1-2-3 record format, read in place. The user names a range of cells; its
// first row gives the variable names, its second row the types, and every row after the first
// is a case. Records are read through a small buffer; cells are expected in increasing row
// order. Between blocks the data file stays positioned at the record that ended the last block.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace keldar {

// 0: an ordinary number (top 16 bits as a signed number below 7FF0 hexadecimal, every negative
// value included); 1: top bits exactly 7FF0 and not a number; 2: anything else (positive
// infinity, the other not-a-number patterns). A formula whose value classifies as 2 has a text
// result.
int ClassifyReal(double value);

// The decimals a number in the type row gives its variable.
int TypeRowDecimals(double value);
// The decimals of a number's shortest exact text (0.125: 3, 12.5: 1, 40: 0, 1e-07: 7; at most
// 255): a numeric column's decimals are raised to the most its numbers show.
std::uint8_t ShownDecimals(double value);

// A cell range, columns and rows counting from 1.
struct CellRange {
    std::int32_t FirstColumn = 0, FirstRow = 0, LastColumn = 0, LastRow = 0;
};
// "B2..F120" against the sheet's active range: false when the text is no such reference or the
// range it gives is not valid. "ALL" and range names are handled by the dictionary reader.
bool ParseCellReferences(std::string_view text, const CellRange& active, CellRange& range);
// The range in use after the dictionary reader has run.
const CellRange& WorksheetRange();

// The dictionary reader with the range texts given instead of asked for, as if typed at the
// prompt one after another (for tests and fuzzing): each invalid one shows "Invalid Range" and
// the next is tried; when none is left, UserAbort is set.
void ReadWorksheetDictionaryWithRanges(const std::vector<std::string>& attempts);

// The block reader reading through the given buffer of 32768 bytes (ReadWorksheetBlock passes
// the file buffer of the case reading).
void ReadWorksheetCells(std::uint8_t* buffer);

}  // namespace keldar
