// The command file for the regression program: the settings of the form as keyword lines, then
// a DATA section with one line per selected case (repeated by its weight) in fixed 11-column
// fields. Every field is exactly 11 characters, so that no value can run into the columns of its
// neighbour; a missing value is 11 blanks.
#pragma once

#include <cstdint>
#include <string>

#include "driver/globals.h"
#include "machine/dos.h"

namespace keldar {

constexpr const char* kCommandFileName = "KELDAR.VRX";
constexpr int kDataFieldWidth = 11;

extern std::int16_t CurrentDependent;  // 1-based index into DependentList
// False when a write of the last command file failed and the user gave up (Esc): the file is cut
// short and must not be run as if it were whole.
extern bool CommandFileComplete;

// Writes the whole file for CurrentDependent into the freshly created text file. Begins the case
// reading; the caller closes the file and ends the case reading.
void WriteCommandFile(machine::DosTextFile& file);

// The columns of a data line in the order of the VARIABLES line, with their decimals.
struct DataColumns {
    int Count = 0;
    int Numbers[VariableList::kMaxEntries + 1] = {};
    int Decimals[VariableList::kMaxEntries + 1] = {};
};
DataColumns ColumnsFor(int dependent_number);
// Writes the lines of the cases in the block: each selected case as often as its weight says.
void WriteBlockLines(machine::DosTextFile& file, const DataColumns& columns);

// The field form of one column, prepared once for a pass over the cases: its decimals and
// whether the settings form is open (both decide the texts and hold for the whole pass;
// form_open must be FormOpen's value while the format is used, as the general routine reads
// FormOpen). Put gives exactly PutDataField's text: ordinary values take a quick path that works
// in registers, the rest (ties, blanks, texts that do not fit) the general routine.
class DataFieldFormat {
public:
    DataFieldFormat(int decimals, bool form_open);
    // Puts the 11-character field of value into field[0..10].
    void Put(char* field, double value) const;
    // The same for two values at once (two cases of the column): most of the work is done for
    // both in the two lanes of the vector registers.
    void PutTwo(char* field_a, double a, char* field_b, double b) const;
    // The same where 16 bytes may be written from field_a and field_b (the 5 after a field being
    // scratch that later writes fill), as inside a line buffer.
    void PutTwoWide(char* field_a, double a, char* field_b, double b) const;

private:
    friend struct QuickDataField;
    bool Quick(char* field, double value) const;

    // Masks over the 16 bytes of a field being made, byte i of the field in bits 8i..8i+7 of
    // word i / 8 (the memory order on a little-endian machine, so the vector path loads them).
    struct alignas(16) Bytes {
        std::uint64_t word[2];
    };
    int decimals_;
    alignas(16) double scale_[2];  // 10^decimals twice; NaN where the quick path never applies
    std::uint32_t stop_bit_;       // the first position that always shows, as its bit
    bool roomy_;                   // decimals 0..7: eight digits and a sign leave a blank in front
    Bytes before_;                 // the digit positions before the point
    Bytes after_;                  // the positions after it, up to the field's end
    Bytes point_;                  // '.' at the point (without decimals '0' at 0: a leading zero)
    Bytes scan_;                   // the positions where a leading zero gives way, as bytes of ones
    Bytes stop_;                   // a mark at the first position that always shows
    // For values of eight digits at most, whose first two of the ten are zeros: before_ and
    // after_ without the positions of those two, and point_ with them.
    Bytes before8_;
    Bytes after8_;
    Bytes point8_;
};

// Puts the 11-character field of one value into field[0..10].
void PutDataField(char* field, double value, int decimals);
// The same by the general routine alone (RealText, or the short scientific form where the fixed
// one is too wide): what every quick path must give.
void PutDataFieldGeneral(char* field, double value, int decimals);
// Appends the 11-character field of one value with the given decimals to out.
void AppendDataField(std::string& out, double value, int decimals);

}  // namespace keldar
