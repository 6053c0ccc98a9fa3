// Weak stand-ins for the calls declared in pending.h, only while their owners are not in the tree.
#include "driver/pending.h"

#include "driver/globals.h"

#define KELDAR_WEAK __attribute__((weak))

namespace keldar {

#ifndef KELDAR_HAVE_OUTPUT
KELDAR_WEAK void BeginOutput(std::string_view) {}
KELDAR_WEAK void WriteSelectionLines() {}
KELDAR_WEAK void WriteListingLine(std::string_view) {}
KELDAR_WEAK void EndOutput() { ++OutputCounter; }
KELDAR_WEAK void OpenPrinter(int) {}
KELDAR_WEAK void OpenLogFile() {}
KELDAR_WEAK void CloseLogFile() {}
#endif
#ifndef KELDAR_HAVE_SELECTION
KELDAR_WEAK bool CaseSelected(int) { return true; }
KELDAR_WEAK std::int16_t CaseWeight(int) { return 1; }
#endif

}  // namespace keldar
