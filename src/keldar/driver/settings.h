// The regression settings: the 42 entries of the settings form with their defaults and limits,
// and the defaults file beside the program that keeps the whole table from one run to the next.
// The file is FormFieldCount 106-byte FormField records and nothing else; a save writes a new
// file and puts it in place only once it is complete, so the old settings survive a failed save.
#pragma once

#include <string>
#include <string_view>

namespace keldar {

// Sets FormFieldCount to 42 and the members of the 42 entries that carry defaults; members the
// table does not list keep what they hold.
void InitialiseSettings();
// Reads the defaults file (DefaultsFilePath, or the name derived from the program's path when
// that is empty): every whole record, at most the 60 slots of the table. Without a file,
// DefaultsFileFound is cleared. Errors are not reported.
void LoadSettings();
// Writes entries 1..FormFieldCount to the defaults file derived from the program's path.
// Errors are not reported; a file that cannot be written keeps its old content.
void SaveSettings();

// The program's own path up to and including its first ".", followed by extension (cut to 60
// characters): "Z:\KELDAR.EXE" gives "Z:\KELDAR.DEF" for "DEF".
std::string ProgramSiblingName(std::string_view extension);

}  // namespace keldar
