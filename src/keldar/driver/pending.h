// Calls the run driver makes into subsystems whose headers are still on their way. Each has a
// weak stand-in in pending.cpp so the driver builds and tests on its own; the real definitions
// replace them at link time, and these declarations go once the owners' headers land.
#pragma once

#include <cstdint>
#include <string_view>

namespace keldar {

// Regression settings (defaults file beside the program).
void InitialiseSettings();
void LoadSettings();
void SaveSettings();

// The settings form.
void EditForm(std::uint8_t first, std::uint8_t last, std::uint8_t start);

// Output stream, printer and log file.
void BeginOutput(std::string_view title);
void WriteSelectionLines();
void WriteListingLine(std::string_view line);
void EndOutput();
void OpenPrinter(int port);
void OpenLogFile();
void CloseLogFile();

// Program launch and the swap engine's module start.
void LaunchRegression(std::string_view program_path, std::string_view command_file);
void InitSwapEngine();

// Case selection and weighting, for case j (1..Count) of the block.
bool CaseSelected(int j);
int CaseWeight(int j);

}  // namespace keldar
