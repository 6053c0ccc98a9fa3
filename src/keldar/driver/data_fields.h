// The data fields of the command file: every value in 11 columns; a missing value is 11 blanks.
// A value with more digits than the field holds keeps them all: its line has a comma between
// the fields, so that no value runs into its neighbour (the regression program reads a line with
// commas as a delimited line). One general routine says
// what each field is; the quick paths that make millions of them give the same bytes, by one of
// three ways of working (a plain 64-bit one, SSE2, and AVX2 for four cases at once).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "driver/driver_state.h"

namespace keldar {

constexpr int kDataFieldWidth = 11;

// The whole text of one value's field: RealText in 11 columns, 11 blanks for a missing value
// (SYSMIS, 987654321, and NaN or infinity, which a data file holds where it means one). A
// value with more digits than the field holds gives a wider text, every digit kept.
std::string DataFieldText(double value, int decimals);

// Puts the 11-character field of one value into field[0..10].
void PutDataField(char* field, double value, int decimals);
// The same by the general routine alone: what every quick path must give.
void PutDataFieldGeneral(char* field, double value, int decimals);
// Appends DataFieldText of one value to out.
void AppendDataField(std::string& out, double value, int decimals);

// How the fields are made. Scalar works on any processor; SSE2 is built on x86-64 (where it is
// always there); AVX2 is built on x86-64 and runs where the processor has it.
enum class FieldPath { Scalar, Sse2, Avx2 };
// Whether the path is built in and the processor can run it.
bool FieldPathRuns(FieldPath path);
// The quickest path that runs here.
FieldPath QuickestFieldPath();

// The data lines of a pass: the fields of the given columns of a case's row (the values of
// variable n at byte (n - 1) * 8), then CR LF. The columns' formats are prepared once for the
// pass; form_open is FormOpen's value while the maker is used (it decides whether a fraction
// shows its leading zero, and the general routine reads FormOpen).
class DataLineMaker {
public:
    DataLineMaker(const int* numbers, const int* decimals, int count, bool form_open,
                  FieldPath path = QuickestFieldPath());
    ~DataLineMaker();
    DataLineMaker(const DataLineMaker&) = delete;
    DataLineMaker& operator=(const DataLineMaker&) = delete;

    std::size_t LineLength() const { return length_; }
    // The line of one case row into line[0..LineLength() - 1].
    void PutLine(char* line, const std::uint8_t* row) const;
    // The lines of count rows kCaseRowBytes apart (a case block's), one after the other from
    // lines. Writes up to 16 bytes past the last line (scratch for the wide stores), so lines must
    // have that room.
    void PutLines(char* lines, const std::uint8_t* rows, std::size_t count) const;
    // The same for rows row_bytes apart (each at least as long as the columns' values need).
    void PutLines(char* lines, const std::uint8_t* rows, std::size_t count, std::size_t row_bytes) const;
    // The line of one case from its fields' whole texts, CR LF included: the fixed fields side by
    // side when all fit (PutLine's bytes), otherwise the same texts with a comma between them.
    std::string LineText(const std::uint8_t* row) const;

    // One field of a column, two at once (two cases of the column), and two where 16 bytes may be
    // written from each (the 5 after a field being scratch): what the lines are made of, for
    // comparing a path with the general routine.
    void PutField(int column, char* field, double value) const;
    void PutTwoFields(int column, char* field_a, double a, char* field_b, double b) const;
    void PutTwoWideFields(int column, char* field_a, double a, char* field_b, double b) const;

private:
    struct Plan;
    std::unique_ptr<Plan> plan_;
    std::size_t length_;
};

}  // namespace keldar
