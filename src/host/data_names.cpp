// Variable names from a data file through keldar's readers, reading no more than they need.
#include "data_names.h"

#include <cstring>

#include "data/dictionary.h"
#include "data/readers.h"
#include "data/text_import.h"
#include "data/worksheet.h"
#include "machine/dos.h"
#include "machine/video.h"

namespace tabulon {

namespace {

// The search is case-sensitive, so the kinds chosen below by name depend on the caller passing the
// DOS name in capitals.
bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// Probes eight bytes at offset 291 (bytes 291 to 298). A file that cannot be opened, or that ends
// before byte 298, gives false, and the name then decides the kind.
bool HasSystemFileMarker(const std::string& path) {
    machine::DosFile file;
    bool marker = false;
    if (file.Open(path, machine::OpenMode::Read) == machine::DosError::None) {
        char bytes[8] = {};
        if (file.Seek(291) == machine::DosError::None) {
            auto got = file.Read(bytes, sizeof bytes);
            marker = got.ok() && got.value == sizeof bytes && std::memcmp(bytes, "SPSS/PC+", 8) == 0;
        }
        file.Close();
    }
    // A failed probe is no error here, so its I/O result is taken and dropped before a reader
    // runs.
    machine::TakeIOResult();
    return marker;
}

}  // namespace

// Reads the text straight from the emulated video memory, where a cell takes two bytes with the
// character first. On 80 columns row 9 starts at byte 1440.
std::string ReaderMessage() {
    const std::uint8_t* mem = machine::VideoMemory();
    std::string text;
    for (int row = 9; row <= 11; ++row) {
        std::string line;
        for (int col = 0; col < machine::kScreenColumns; ++col) {
            char c = static_cast<char>(mem[(row * machine::kScreenColumns + col) * 2]);
            // Frame characters and control codes become blanks, so the trimming below strips the
            // box around the words.
            line += (static_cast<unsigned char>(c) >= 32 && static_cast<unsigned char>(c) < 127) ? c : ' ';
        }
        auto b = line.find_first_not_of(' ');
        if (b == std::string::npos) continue;
        line = line.substr(b, line.find_last_not_of(' ') - b + 1);
        if (!text.empty()) text += ' ';
        text += line;
    }
    return text;
}

bool ReadDataFileNames(const std::string& dir, const std::string& name, const std::string& range, DataKind& kind,
                       std::vector<std::string>& names, std::string& why) {
    names.clear();
    why.clear();
    const std::string path = dir + name;
    // The same choice as keldar's: the marker first, then the name.
    if (HasSystemFileMarker(path))
        kind = DataKind::System;
    else if (Contains(name, ".DAT") || Contains(name, ".CSV") || Contains(name, ".TXT"))
        kind = DataKind::Text;
    else if (Contains(name, ".DBF"))
        kind = DataKind::Dbase;
    else if (Contains(name, ".WK"))
        kind = DataKind::Worksheet;
    else
        kind = DataKind::Unknown;
    // Checked before keldar's global state is touched, so a refused range leaves the dictionary as
    // it was.
    if (!range.empty() && kind != DataKind::Worksheet) {
        why = "--range is for worksheets (.WK1, .WKS) only";
        return false;
    }

    if (kind == DataKind::Text) {
        if (keldar::ReadTextVariableNames(path, names)) return true;
        why = "no line with data in the text file";
        return false;
    }

    // From here on the readers work on keldar's globals, so variables, dictionary and abort flag
    // are set afresh before one is called.
    keldar::AllocateVariables();
    keldar::ResetDictionary();
    keldar::Dictionary.FileDir = dir;
    keldar::Dictionary.FileName = name;
    keldar::UserAbort = false;
    if (kind == DataKind::Worksheet) {
        // The range as keldar's prompt will be answered with it.
        keldar::ReadWorksheetDictionaryWithRanges({range.empty() ? std::string("ALL") : range});
        // An abort with no open dictionary means the range was refused; other failures get their
        // text from the screen below.
        if (keldar::UserAbort && !keldar::Dictionary.IsOpen) {
            why = "--range " + (range.empty() ? std::string("ALL") : range) + ": Invalid Range";
            keldar::CloseDataFile();
            return false;
        }
    } else {
        keldar::OpenDataFile();
    }
    // Var counts from 1, names from 0.
    if (keldar::Dictionary.IsOpen)
        for (int i = 1; i <= keldar::Dictionary.VariableCount; ++i) names.push_back(keldar::Dictionary.Var(i).Name);
    // Names, success flag and screen message are gathered before the close and reset, which end
    // the dictionary's use.
    const bool ok = keldar::Dictionary.IsOpen;
    if (!ok) why = ReaderMessage();
    keldar::CloseDataFile();
    keldar::ResetDictionary();
    return ok;
}

}  // namespace tabulon
