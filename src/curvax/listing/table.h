// One column layout for a table of the listing: the header and every row are laid out by the
// same columns, and two neighbouring fields are always parted by at least one blank, whatever
// the numbers. A numeric cell is written to fit its column (fewer digits before it overflows);
// a text cell longer than its column pushes the rest of the row right rather than running into
// the next field.
#pragma once

#include <string>
#include <vector>

namespace curvax::listing {

enum class Align { Left, Right };

class Table {
public:
    // A column `width` characters wide; `gap` blanks stand before it (the first column's gap is
    // its indent and may be 0; every other gap is at least 1).
    Table& Column(std::string header, int width, Align align = Align::Right, int gap = 1);

    int NumColumns() const { return static_cast<int>(columns_.size()); }
    int Width(int column) const { return columns_[static_cast<std::size_t>(column)].width; }
    int TotalWidth() const;

    // The column headers, laid out as the rows are.
    std::string Header() const;
    // A heading centred over columns first..last (inclusive), for a group of columns.
    std::string Span(int first, int last, const std::string& text) const;
    struct Heading {
        int first, last;
        std::string text;
    };
    // Several such headings on one line, left to right (a heading that would overlap the one
    // before it starts one blank after it).
    std::string Spans(const std::vector<Heading>& headings) const;
    // One row; missing cells at the end are blank.
    std::string Row(const std::vector<std::string>& cells) const;
    // v in column `column`'s width with up to `significant` digits.
    std::string Num(int column, double v, int significant) const;
    // ... with the digits that show it to `resolution` (see Number).
    std::string Num(int column, double v, int significant, double resolution) const;

private:
    struct Col {
        std::string header;
        int width;
        Align align;
        int gap;
    };
    int Start(int column) const;
    std::vector<Col> columns_;
};

}  // namespace curvax::listing
