// Start-up: reads the link file (or takes the stand-alone defaults), sets the text window and the
// palette, opens the printer, the log and the data file, derives the help and defaults file names
// from the program's own path and loads the saved settings. Ends the program when there is no
// usable data file; the defaults file is then left as it was.
#pragma once

#include <string>
#include <string_view>

#include "driver/driver_state.h"

namespace keldar {

void StartUp();
// A directory search for the name with every attribute allowed finds an entry.
bool FileExists(std::string_view name);
// Opens the data file that DataFileName names; leaves Dictionary.FileName empty when it is missing.
void OpenInputFile();
// The program path up to and including its first ".", followed by the extension, cut to 60.
std::string DerivedFilePath(std::string_view program_path, std::string_view extension);
// True when the palette is to be monochrome: a mode 7 screen or the switch "M".
bool MonochromeWanted();

}  // namespace keldar
