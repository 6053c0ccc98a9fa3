// The command file for the regression program: the settings of the form as keyword lines, then
// a DATA section with one line per selected case (repeated by its weight) in fixed 11-column
// fields, or with commas between the fields where one is wider (driver/data_fields.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/globals.h"
#include "driver/data_fields.h"
#include "driver/driver_state.h"
#include "machine/dos.h"

namespace keldar {

constexpr const char* kCommandFileName = "KELDAR.VRX";

// Writes the whole file for CurrentDependent into the freshly created text file. Begins the case
// reading; the caller closes the file and ends the case reading.
void WriteCommandFile(machine::DosTextFile& file);

// The columns of a data line in the order of the VARIABLES line, with their decimals.
struct DataColumns {
    int Count = 0;
    int Numbers[VariableList::kMaxEntries + 1] = {};
    int Decimals[VariableList::kMaxEntries + 1] = {};
};
DataColumns ColumnsFor(int dependent_number);
// Writes the lines of the cases in the block: each selected case as often as its weight says.
void WriteBlockLines(machine::DosTextFile& file, const DataColumns& columns);

// How the data lines are made: by worker threads beside the reading loop (below 0: as many as
// the cores allow, 0: all on the reading loop's thread) in batches of about batch_bytes of
// lines (0: the usual size). For tests.
void SetDataLineParallelism(int workers, std::size_t batch_bytes);

}  // namespace keldar
