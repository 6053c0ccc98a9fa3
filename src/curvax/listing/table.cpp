/*
 * Lays out text tables from a list of columns, which must be complete before a row is written,
 * since positions are summed from the gaps and widths at each call. Row does the placing, and the
 * header goes through it too, so both line up. Group headings take their place from the same
 * column positions.
 */
#include "listing/table.h"

#include <algorithm>

#include "listing/listing.h"

namespace curvax::listing {

Table& Table::Column(std::string header, int width, Align align, int gap) {
    if (!columns_.empty()) gap = std::max(gap, 1);
    columns_.push_back({std::move(header), std::max(width, 1), align, std::max(gap, 0)});
    return *this;
}

// The position of the column's first character, after its gap. With two columns of width 10 and 11
// and gaps of 1, they start at 1 and 12.
int Table::Start(int column) const {
    int at = 0;
    for (int k = 0; k < column; ++k)
        at += columns_[static_cast<std::size_t>(k)].gap + columns_[static_cast<std::size_t>(k)].width;
    return at + columns_[static_cast<std::size_t>(column)].gap;
}

int Table::TotalWidth() const { return columns_.empty() ? 0 : Start(NumColumns() - 1) + columns_.back().width; }

std::string Table::Row(const std::vector<std::string>& cells) const {
    std::string line;
    for (std::size_t k = 0; k < columns_.size(); ++k) {
        const Col& c = columns_[k];
        std::string cell = k < cells.size() ? cells[k] : "";
        // The field starts where its column does, or one blank after the field before when that
        // one overflowed its column.
        int start = Start(static_cast<int>(k));
        int min_start = static_cast<int>(line.size()) + (k == 0 ? c.gap : 1);
        if (c.align == Align::Right) {
            // A cell too wide for its field moves the right edge: in a first column with gap 1 and
            // width 5, seven characters end at 8 instead of 6.
            int end = std::max(start + c.width, min_start + static_cast<int>(cell.size()));
            line = PadRight(line, end - static_cast<int>(cell.size())) + cell;
        } else {
            line = PadRight(line, std::max(start, min_start)) + cell;
        }
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

std::string Table::Header() const {
    std::vector<std::string> cells;
    for (const Col& c : columns_) cells.push_back(c.header);
    return Row(cells);
}

std::string Table::Span(int first, int last, const std::string& text) const {
    int from = Start(first), to = Start(last) + Width(last);
    int at = from + (to - from - static_cast<int>(text.size())) / 2;
    // A heading wider than its group ends at the group's right edge and sticks out to the left, as
    // far as the line's start allows.
    if (at + static_cast<int>(text.size()) > to) at = to - static_cast<int>(text.size());
    return std::string(static_cast<std::size_t>(std::max(0, at)), ' ') + text;
}

std::string Table::Spans(const std::vector<Heading>& headings) const {
    std::string line;
    for (const Heading& h : headings) {
        std::string one = Span(h.first, h.last, h.text);
        // Span puts only blanks before the text, so the difference in length is the heading's
        // position.
        std::size_t at = one.size() - h.text.size();
        if (!line.empty()) at = std::max(at, line.size() + 1);
        line = PadRight(line, static_cast<int>(at)) + h.text;
    }
    return line;
}

std::string Table::Num(int column, double v, int significant) const { return Num(column, v, significant, 0); }

std::string Table::Num(int column, double v, int significant, double resolution) const {
    // The padding is removed because Row aligns the cell itself.
    std::string s = Number(v, Width(column), significant, resolution);
    std::size_t i = s.find_first_not_of(' ');
    return i == std::string::npos ? s : s.substr(i);
}

}  // namespace curvax::listing
