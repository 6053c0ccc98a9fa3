// Calls the run driver makes into the output stream and the case selection. While their owners'
// headers are not in the tree, these declarations and the weak stand-ins of pending.cpp let the
// driver build and test on its own; once a header is there, it is used instead and the stand-in
// is left out (a weak stand-in in a static library would otherwise win over the real one).
#pragma once

#include <cstdint>
#include <string_view>

#if __has_include("output/output_stream.h")
#include "output/output_stream.h"
#include "output/printer_log.h"
#define KELDAR_HAVE_OUTPUT 1
#else
namespace keldar {
void BeginOutput(std::string_view title);
void WriteSelectionLines();
void WriteListingLine(std::string_view line);
void EndOutput();
void OpenPrinter(int port);
void OpenLogFile();
void CloseLogFile();
}  // namespace keldar
#endif

#if __has_include("data/selection.h")
#include "data/selection.h"
#define KELDAR_HAVE_SELECTION 1
#else
namespace keldar {
// Case j (1..Count) of the block.
bool CaseSelected(int j);
std::int16_t CaseWeight(int j);
}  // namespace keldar
#endif
