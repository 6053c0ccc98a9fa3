// The variables of a data file as keldar will number them, read with keldar's own readers but
// only as far as the names go: a text file's first line, a worksheet's first two rows of the
// range, a system file's or dBASE table's dictionary. Nothing is converted or written.
#pragma once

#include <string>
#include <vector>

namespace tabulon {

// The kinds of data file keldar tells apart, by the system-file marker and then by name.
enum class DataKind { System, Text, Dbase, Worksheet, Unknown };

// dir and name as keldar gets them (DOS form, capitals). range is the worksheet range as the
// range prompt takes it ("ALL", "A1..C20" or a range name); it must be empty for other kinds.
// On success names[v - 1] is variable v's name; otherwise why says what is wrong.
bool ReadDataFileNames(const std::string& dir, const std::string& name, const std::string& range, DataKind& kind,
                       std::vector<std::string>& names, std::string& why);

// The text of the message box a data reader left on the emulated screen (rows 10 to 12).
std::string ReaderMessage();

}  // namespace tabulon
