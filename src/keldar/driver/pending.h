// Calls the run driver makes into subsystems whose headers are still on their way. Each has a
// weak stand-in in pending.cpp so the driver builds and tests on its own; the real definitions
// replace them at link time, and these declarations go once the owners' headers land.
#pragma once

#include <cstdint>
#include <string_view>

namespace keldar {

// Output stream, printer and log file.
void BeginOutput(std::string_view title);
void WriteSelectionLines();
void WriteListingLine(std::string_view line);
void EndOutput();
void OpenPrinter(int port);
void OpenLogFile();
void CloseLogFile();

// Case selection and weighting, for case j (1..Count) of the block.
bool CaseSelected(int j);
std::int16_t CaseWeight(int j);

}  // namespace keldar
