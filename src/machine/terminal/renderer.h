// Turns text video memory into terminal output: the bytes that bring the terminal from what it
// shows to what video memory holds, changed cells only, with colours, blink and the cursor.
//
// Pure: it writes no bytes itself, so tests can count them. Invariant: after Render the
// renderer's copy of the screen equals the cells it was given, and an unchanged screen gives no
// bytes at all.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "machine/video.h"

namespace machine::terminal {

struct RenderOptions {
    bool utf8 = true;    // false: plain ASCII stand-ins for the CP437 glyphs
    bool colour = true;  // false: monochrome attributes (bright, underline, reverse, blink)
};

class Renderer {
public:
    explicit Renderer(RenderOptions options = {});

    void SetOptions(RenderOptions options);  // repaints everything next time when they change
    // The terminal's size; a terminal smaller than 80 x rows gets a one-line message instead.
    void SetTerminalSize(int columns, int rows);
    void Invalidate();  // the terminal's contents are unknown: the next Render repaints all
    // Appends to out what the terminal needs; appends nothing when it already shows all this.
    void Render(const std::uint8_t* cells, int rows, const CursorState& cursor, std::string& out);
    bool TooSmall(int rows) const;
    // Appends the screen as lines of text from the terminal's cursor on, for the normal screen
    // that the program leaves to: every row down to the last one that shows anything (a
    // character, or a background other than black), each from column 1 with its colours and
    // ended by CR LF with the colours reset, so that what follows starts on the next line.
    // Appends nothing for a screen of blanks (one the program cleared).
    void RenderAsLines(const std::uint8_t* cells, int rows, std::string& out);

private:
    void Reset(std::string& out, int rows);
    void MoveTo(int column, int row, std::string& out);
    void SetPen(std::uint8_t attr, std::string& out);
    void PutCell(std::uint8_t ch, std::uint8_t attr, std::string& out);
    void RenderCursor(const CursorState& cursor, int rows, std::string& out);

    RenderOptions options_;
    int term_columns_ = kScreenColumns;
    int term_rows_ = 25;
    bool valid_ = false;          // shown_ is what the terminal shows
    bool message_shown_ = false;  // the too-small message is on the terminal
    std::vector<std::uint16_t> shown_;
    int shown_rows_ = 0;
    int pen_ = -1;        // the terminal's current attribute, -1 unknown
    int at_column_ = -1;  // where the terminal's cursor is (0-based), -1 unknown
    int at_row_ = -1;
    int cursor_visible_ = -1;  // as last sent, -1 unknown
    int cursor_style_ = -1;
};

// The DECSCUSR style for cursor scan lines: 1 blinking block, 3 blinking underline; 0 hidden.
int CursorStyle(std::uint16_t lines, bool monochrome);

}  // namespace machine::terminal
