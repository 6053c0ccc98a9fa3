// Text data import: the line splitter that cuts a line of a text data file into at most 200
// columns of at most 40 characters, and the conversion of the whole file into the temporary case
// file "TABULON.TMP" (8-byte values, case after case, no header) that the system-file block
// reader then streams. The splitter keeps its state across pieces, so a line of any length can
// be fed as it arrives; nothing of a line is held beyond its 200 tokens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace keldar {

constexpr int kMaxTextColumns = 200;
constexpr int kMaxTokenChars = 40;
constexpr char kTextImportFileName[] = "TABULON.TMP";

class LineSplitter {
public:
    void Begin();  // a new line: every token empty, column 1
    // The next characters of the line, without its line end.
    void Feed(const char* text, std::size_t length);
    // Known once the line has ended: not empty, not a comment ("*" first), not blanks only.
    bool HoldsData() const { return holds_data_ && seen_text_; }
    int ColumnCount() const { return column_ > kMaxTextColumns ? kMaxTextColumns : column_; }
    // Column k (1-based) as split, in capitals; empty beyond the line's columns.
    std::string_view Token(int k) const {
        return k >= 1 && k <= ColumnCount() ? std::string_view(text_[k - 1], length_[k - 1]) : std::string_view();
    }

private:
    void EndColumn();

    int column_ = 1;
    bool started_ = false;     // a first character has been seen
    bool holds_data_ = true;   // the first character is not "*"
    bool seen_text_ = false;   // something other than blanks
    bool after_blank_ = true;  // a blank here would continue a run (or lead the line)
    std::uint8_t length_[kMaxTextColumns] = {};
    char text_[kMaxTextColumns][kMaxTokenChars] = {};
};

// The variable names the import would give the file at path (a DOS path), from its first line
// that holds data, without converting anything: the host looks up names with it. False when the
// file cannot be opened or holds no such line.
bool ReadTextVariableNames(const std::string& path, std::vector<std::string>& names);
// How the conversion into "TABULON.TMP" uses the cores (tests and benchmarks): threads 1
// converts on the calling thread alone, 0 (the default) gives every core a worker, up to 16;
// piece_bytes is the size of the pieces the file is cut into at line ends (0: 131072).
void SetTextImportParallelism(int threads, std::size_t piece_bytes = 0);

// Splits a whole line (tests and fuzzing); returns HoldsData.
bool SplitTextLine(std::string_view line, LineSplitter& splitter);

}  // namespace keldar
