// The cells-to-bytes side of the terminal.
#include "terminal/renderer.h"

#include <algorithm>
#include <charconv>

#include "terminal/cp437.h"

namespace machine::terminal {
namespace {

// PC colour number (blue = 1, red = 4) to ANSI colour number (red = 1, blue = 4).
constexpr int kAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// Unchanged cells between two changed ones are sent again when that is shorter than a move.
constexpr int kMaxGap = 6;

void AppendNumber(std::string& out, int n) {
    char buf[12];
    auto res = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, res.ptr);
}

}  // namespace

int CursorStyle(std::uint16_t lines, bool monochrome) {
    const int start = lines >> 8, end = lines & 0xFF;
    if ((start & 0x20) || (start & 0x1F) > end) return 0;
    const int height = monochrome ? 14 : 8;
    return (end - (start & 0x1F) + 1) * 2 >= height ? 1 : 3;
}

Renderer::Renderer(RenderOptions options) : options_(options) {}

void Renderer::SetOptions(RenderOptions options) {
    if (options.utf8 != options_.utf8 || options.colour != options_.colour) valid_ = false;
    options_ = options;
}

void Renderer::SetTerminalSize(int columns, int rows) {
    if (columns != term_columns_ || rows != term_rows_) {
        term_columns_ = columns;
        term_rows_ = rows;
        Invalidate();
    }
}

void Renderer::Invalidate() {
    valid_ = false;
    message_shown_ = false;
}

bool Renderer::TooSmall(int rows) const { return term_columns_ < kScreenColumns || term_rows_ < rows; }

void Renderer::Reset(std::string& out, int rows) {
    out += "\x1b[0m\x1b[2J";
    pen_ = -1;  // the terminal's default colours need not be attribute 7
    at_column_ = at_row_ = -1;
    cursor_visible_ = cursor_style_ = -1;
    shown_.assign(static_cast<std::size_t>(kScreenColumns * rows), 0);
    shown_rows_ = rows;
}

void Renderer::MoveTo(int column, int row, std::string& out) {
    if (column == at_column_ && row == at_row_) return;
    out += "\x1b[";
    AppendNumber(out, row + 1);
    out += ';';
    AppendNumber(out, column + 1);
    out += 'H';
    at_column_ = column;
    at_row_ = row;
}

void Renderer::SetPen(std::uint8_t attr, std::string& out) {
    if (pen_ == attr) return;
    pen_ = attr;
    out += "\x1b[0";
    if (options_.colour) {
        const int fg = attr & 0x0F, bg = (attr >> 4) & 0x07;
        out += fg >= 8 ? ";9" : ";3";
        AppendNumber(out, kAnsi[fg & 7]);
        out += ";4";
        AppendNumber(out, kAnsi[bg]);
    } else {
        // The monochrome adapter: background 7 is reverse video, foreground 1 underlined.
        const bool reverse = (attr & 0x70) == 0x70;
        if (attr & 0x08) out += ";1";
        if (!reverse && (attr & 0x07) == 1) out += ";4";
        if (reverse) out += ";7";
    }
    if (attr & 0x80) out += ";5";
    out += 'm';
}

void Renderer::PutCell(std::uint8_t ch, std::uint8_t attr, std::string& out) {
    if (!options_.colour && (attr & 0x77) == 0) ch = ' ';  // invisible on a monochrome screen
    SetPen(attr, out);
    if (options_.utf8)
        out += Cp437Utf8(ch);
    else
        out += Cp437Ascii(ch);
    // After the last column the terminal waits to wrap; the next cell always moves first.
    if (++at_column_ >= kScreenColumns) at_column_ = at_row_ = -1;
}

void Renderer::RenderCursor(const CursorState& cursor, int rows, std::string& out) {
    const bool on_screen = cursor.column >= 0 && cursor.column < kScreenColumns && cursor.row >= 0 && cursor.row < rows;
    const int style = on_screen ? CursorStyle(cursor.lines, !options_.colour) : 0;
    const int visible = style != 0;
    // The terminal's cursor is where the last cell went; the visible one goes back in place.
    if (visible) MoveTo(cursor.column, cursor.row, out);
    if (visible && style != cursor_style_) {
        out += "\x1b[";
        AppendNumber(out, style);
        out += " q";
        cursor_style_ = style;
    }
    if (visible != cursor_visible_) {
        out += visible ? "\x1b[?25h" : "\x1b[?25l";
        cursor_visible_ = visible;
    }
}

void Renderer::RenderAsLines(const std::uint8_t* cells, int rows, std::string& out) {
    rows = std::clamp(rows, 1, kMaxScreenRows);
    auto shows = [&](int row, int column) {
        const std::uint8_t ch = cells[(row * kScreenColumns + column) * 2];
        const std::uint8_t attr = cells[(row * kScreenColumns + column) * 2 + 1];
        const bool blank = ch == ' ' || ch == 0 || ch == 255 || (!options_.colour && (attr & 0x77) == 0);
        return !blank || (attr & 0x70) != 0;
    };
    auto last_shown = [&](int row) {
        for (int column = kScreenColumns - 1; column >= 0; --column)
            if (shows(row, column)) return column;
        return -1;
    };
    int last_row = rows - 1;
    while (last_row >= 0 && last_shown(last_row) < 0) --last_row;
    for (int row = 0; row <= last_row; ++row) {
        const int end = last_shown(row);
        for (int column = 0; column <= end; ++column)
            PutCell(cells[(row * kScreenColumns + column) * 2], cells[(row * kScreenColumns + column) * 2 + 1], out);
        out += "\x1b[0m\r\n";
        pen_ = -1;
    }
    // The terminal's contents are no longer the program's screen.
    Invalidate();
    pen_ = -1;
    at_column_ = at_row_ = -1;
}

void Renderer::Render(const std::uint8_t* cells, int rows, const CursorState& cursor, std::string& out) {
    rows = std::clamp(rows, 1, kMaxScreenRows);
    if (TooSmall(rows)) {
        if (message_shown_) return;
        std::string text = "The screen needs " + std::to_string(kScreenColumns) + " x " + std::to_string(rows) +
                           " characters; this terminal has " + std::to_string(term_columns_) + " x " +
                           std::to_string(term_rows_) + ". Enlarge it, or press Esc to end.";
        // Wrapped at blanks to the terminal's width (a word longer than a line is cut), and, on
        // a terminal too low for all of it, its last lines: the way out is always seen.
        std::vector<std::string> lines;
        const std::size_t columns = static_cast<std::size_t>(std::max(term_columns_, 1));
        std::string line;
        std::size_t at = 0;
        while (at < text.size()) {
            std::size_t end = text.find(' ', at);
            if (end == std::string::npos) end = text.size();
            std::string word = text.substr(at, end - at).substr(0, columns);
            at = end + 1;
            if (!line.empty() && line.size() + 1 + word.size() > columns) {
                lines.push_back(line);
                line.clear();
            }
            line += (line.empty() ? "" : " ") + word;
        }
        if (!line.empty()) lines.push_back(line);
        const std::size_t shown_lines = static_cast<std::size_t>(std::max(term_rows_, 1));
        if (lines.size() > shown_lines)
            lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(shown_lines));
        out += "\x1b[0m\x1b[2J\x1b[?25l";
        for (std::size_t i = 0; i < lines.size(); ++i) {
            out += "\x1b[";
            AppendNumber(out, static_cast<int>(i) + 1);
            out += ";1H";
            out += lines[i];
        }
        message_shown_ = true;
        valid_ = false;
        pen_ = -1;
        at_column_ = at_row_ = -1;
        cursor_visible_ = 0;
        return;
    }
    if (!valid_ || rows != shown_rows_) {
        Reset(out, rows);
        // Make every cell differ from what the reset left, so that all are sent.
        for (auto& c : shown_) c = 0xFFFF;
        valid_ = true;
    }
    for (int row = 0; row < rows; ++row) {
        const std::uint8_t* line = cells + row * kScreenColumns * 2;
        std::uint16_t* shown = shown_.data() + row * kScreenColumns;
        int column = 0;
        while (column < kScreenColumns) {
            auto cell = [&](int c) { return static_cast<std::uint16_t>(line[c * 2] | (line[c * 2 + 1] << 8)); };
            if (cell(column) == shown[column]) {
                ++column;
                continue;
            }
            // A run of changed cells, taking in short stretches of unchanged ones.
            int end = column + 1;
            int last_changed = column;
            while (end < kScreenColumns && end - last_changed <= kMaxGap) {
                if (cell(end) != shown[end]) last_changed = end;
                ++end;
            }
            MoveTo(column, row, out);
            for (int c = column; c <= last_changed; ++c) {
                PutCell(line[c * 2], line[c * 2 + 1], out);
                shown[c] = cell(c);
            }
            column = last_changed + 1;
        }
    }
    RenderCursor(cursor, rows, out);
}

}  // namespace machine::terminal
