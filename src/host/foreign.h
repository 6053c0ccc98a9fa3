// Data files of today's statistics packages (SPSS .sav, .zsav and .por, Stata .dta, SAS
// .sas7bdat and .xpt), read with ReadStat and written as the host's own system file, so that
// keldar reads them as it reads every .TBN file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tabulon {

// True for the names of the formats above (by extension, in either case).
bool IsForeignDataFile(const std::string& path);
// The formats, for help texts.
extern const char kForeignFormats[];

struct ForeignConversion {
    // Each variable written: its name in the file and its name in the system file.
    struct Name {
        std::string original, short_name;
    };
    std::vector<Name> names;
    std::vector<std::string> notes;  // what was left out or changed, one line each
    std::int64_t cases = 0;
    int slots = 0;
};

// Converts in_path (a host path) into the system file out_dos (a DOS path; ".TBN" gives the
// host's own file, anything else an SPSS/PC+ system file, compressed if asked). Streams the
// cases; nothing is left at out_dos unless the whole conversion succeeded. Progress goes to the
// terminal (standard error) when it is one. On failure error names the file and what is wrong.
bool ConvertForeignFile(const std::string& in_path, const std::string& out_dos, bool compressed,
                        ForeignConversion& result, std::string& error);

// The mapping and the notes, as tabulon prints them (standard error).
void PrintConversionNotes(const std::string& in_path, const ForeignConversion& result);

}  // namespace tabulon
