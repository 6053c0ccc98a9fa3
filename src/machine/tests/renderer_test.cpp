// The renderer: byte counts through a fake terminal sink, and what a real terminal emulator
// (libvterm) shows after it: every cell, colours included, must equal video memory.
#include "terminal/renderer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "pty_screen.h"
#include "terminal/cp437.h"

namespace machine::terminal {
namespace {

constexpr int kRows = 25;
constexpr int kAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};

struct Frame {
    std::vector<std::uint8_t> cells = std::vector<std::uint8_t>(kScreenColumns * kMaxScreenRows * 2);
    CursorState cursor;
    Frame() {
        for (std::size_t i = 0; i < cells.size(); i += 2) {
            cells[i] = ' ';
            cells[i + 1] = 0x07;
        }
    }
    void Put(int col, int row, std::uint8_t ch, std::uint8_t attr) {
        cells[static_cast<std::size_t>((row * kScreenColumns + col) * 2)] = ch;
        cells[static_cast<std::size_t>((row * kScreenColumns + col) * 2 + 1)] = attr;
    }
};

// A fake terminal: the renderer's bytes go into libvterm and are counted.
struct Sink {
    Renderer renderer;
    e2e::TerminalModel term{kRows, kScreenColumns};
    std::size_t last_bytes = 0;
    std::string last;
    explicit Sink(RenderOptions o = {}) : renderer(o) { renderer.SetTerminalSize(kScreenColumns, kRows); }
    void Render(const Frame& f, int rows = kRows) {
        last.clear();
        renderer.Render(f.cells.data(), rows, f.cursor, last);
        last_bytes = last.size();
        term.Feed(last);
    }
};

void ExpectTerminalShows(const Sink& s, const Frame& f, bool colour = true) {
    int mismatches = 0;
    for (int row = 0; row < kRows && mismatches < 5; ++row)
        for (int col = 0; col < kScreenColumns && mismatches < 5; ++col) {
            const std::uint8_t ch = f.cells[static_cast<std::size_t>((row * 80 + col) * 2)];
            const std::uint8_t attr = f.cells[static_cast<std::size_t>((row * 80 + col) * 2 + 1)];
            e2e::ScreenCell c = s.term.Cell(row, col);
            char32_t want = (colour || (attr & 0x77)) ? Cp437ToUnicode(ch) : U' ';
            if (want == 0x00A0) want = 0x00A0;
            bool ok = c.ch == want && c.blink == bool(attr & 0x80);
            if (colour) {
                const int fg = attr & 0x0F, bg = (attr >> 4) & 7;
                ok = ok && c.fg == (fg >= 8 ? 8 : 0) + kAnsi[fg & 7] && c.bg == kAnsi[bg];
            } else {
                ok = ok && c.bold == bool(attr & 0x08) && c.reverse == ((attr & 0x70) == 0x70);
            }
            if (!ok) {
                ++mismatches;
                ADD_FAILURE() << "cell " << col + 1 << "," << row + 1 << ": char " << int(ch) << " attr " << int(attr)
                              << " shows U+" << std::hex << std::uint32_t(c.ch) << std::dec << " fg " << c.fg << " bg "
                              << c.bg << " blink " << c.blink << "\n"
                              << s.term.Dump();
            }
        }
}

TEST(RendererTest, SendsOnlyTheDifferenceAndNothingForAnUnchangedScreen) {
    Sink s;
    Frame f;
    s.Render(f);
    EXPECT_GT(s.last_bytes, 2000u);  // the first frame paints every cell
    s.Render(f);
    EXPECT_EQ(s.last_bytes, 0u);
    f.Put(40, 12, 'X', 0x1E);
    s.Render(f);
    EXPECT_GT(s.last_bytes, 0u);
    EXPECT_LT(s.last_bytes, 40u);  // a move, a colour and one character, then the cursor back
    EXPECT_NE(s.last.find('X'), std::string::npos);
    s.Render(f);
    EXPECT_EQ(s.last_bytes, 0u);
    // A changed cursor alone sends only the cursor.
    f.cursor.column = 5;
    s.Render(f);
    EXPECT_EQ(s.last, "\x1b[1;6H");
    ExpectTerminalShows(s, f);
}

TEST(RendererTest, FullRedrawOfEveryCellMatchesTheEmulator) {
    Sink s;
    Frame f;
    s.Render(f);
    // Every character and every attribute, on every cell of the screen.
    for (int row = 0; row < kRows; ++row)
        for (int col = 0; col < kScreenColumns; ++col)
            f.Put(col, row, static_cast<std::uint8_t>(row * 80 + col), static_cast<std::uint8_t>((row * 80 + col) * 7));
    s.Render(f);
    ExpectTerminalShows(s, f);
    const std::size_t full = s.last_bytes;
    // Changing alternate cells costs less than all of them, and the result is still exact.
    for (int i = 0; i < 80 * kRows; i += 2) f.cells[static_cast<std::size_t>(i * 2)] = 'o';
    s.Render(f);
    EXPECT_LT(s.last_bytes, full);
    ExpectTerminalShows(s, f);
}

TEST(RendererTest, RandomFramesStayExact) {
    std::mt19937 rng(42);
    Sink s;
    Frame f;
    for (int frame = 0; frame < 60; ++frame) {
        int changes = static_cast<int>(rng() % 300);
        for (int i = 0; i < changes; ++i)
            f.Put(static_cast<int>(rng() % 80), static_cast<int>(rng() % kRows), static_cast<std::uint8_t>(rng()),
                  static_cast<std::uint8_t>(rng()));
        f.cursor.column = static_cast<int>(rng() % 80);
        f.cursor.row = static_cast<int>(rng() % kRows);
        s.Render(f);
        if (HasFailure()) break;
    }
    ExpectTerminalShows(s, f);
    EXPECT_EQ(s.term.CursorCol(), f.cursor.column);
    EXPECT_EQ(s.term.CursorRow(), f.cursor.row);
}

TEST(RendererTest, MonochromeAttributes) {
    Sink s({.utf8 = true, .colour = false});
    Frame f;
    f.Put(0, 0, 'a', 0x07);
    f.Put(1, 0, 'b', 0x0F);
    f.Put(2, 0, 'c', 0x70);
    f.Put(3, 0, 'd', 0x01);
    f.Put(4, 0, 'e', 0x87);
    f.Put(5, 0, 'f', 0x00);  // invisible
    s.Render(f);
    ExpectTerminalShows(s, f, false);
    EXPECT_TRUE(s.term.Cell(0, 3).underline);
    EXPECT_FALSE(s.term.Cell(0, 2).underline);
}

TEST(RendererTest, AsciiStandInsWithoutUtf8) {
    Sink s({.utf8 = false, .colour = true});
    Frame f;
    const std::uint8_t box[] = {0xDA, 0xC4, 0xBF, 0xB3, 0xC9, 0xCD, 0xBB, 0xBA, 0xC0, 0xD9, 0xDB, 'A'};
    for (int i = 0; i < 12; ++i) f.Put(i, 0, box[i], 0x07);
    s.Render(f);
    EXPECT_EQ(s.term.RowText(0), "+-+|+-+|++#A");
    for (unsigned char c : s.last) EXPECT_LT(c, 0x80);
}

TEST(RendererTest, CursorShapeAndVisibility) {
    Sink s;
    Frame f;
    f.cursor = {10, 3, 0x0607};
    s.Render(f);
    EXPECT_TRUE(s.term.CursorVisible());
    EXPECT_EQ(s.term.CursorShape(), VTERM_PROP_CURSORSHAPE_UNDERLINE);
    EXPECT_EQ(s.term.CursorRow(), 3);
    EXPECT_EQ(s.term.CursorCol(), 10);
    f.cursor.lines = 0x0407;  // half block
    s.Render(f);
    EXPECT_EQ(s.term.CursorShape(), VTERM_PROP_CURSORSHAPE_BLOCK);
    for (std::uint16_t hidden : {std::uint16_t{0x2000}, std::uint16_t{0x0E00}}) {
        f.cursor.lines = hidden;
        s.Render(f);
        EXPECT_FALSE(s.term.CursorVisible()) << hidden;
        f.cursor.lines = 0x0607;
        s.Render(f);
        EXPECT_TRUE(s.term.CursorVisible());
    }
    f.cursor.row = 30;  // off the screen: hidden
    s.Render(f);
    EXPECT_FALSE(s.term.CursorVisible());
    EXPECT_EQ(CursorStyle(0x0C0D, true), 3);
    EXPECT_EQ(CursorStyle(0x070D, true), 1);
}

// However narrow or low the terminal, the message wraps to its width and its way out is seen.
TEST(RendererTest, TheTooSmallMessageWrapsAndAlwaysShowsTheWayOut) {
    Frame f;
    for (auto [columns, rows] : {std::pair{40, 20}, std::pair{20, 10}, std::pair{12, 3}}) {
        Renderer renderer;
        renderer.SetTerminalSize(columns, rows);
        std::string out;
        renderer.Render(f.cells.data(), kRows, f.cursor, out);
        e2e::TerminalModel term(rows, columns);
        term.Feed(out);
        std::string all;
        for (int r = 0; r < rows; ++r) {
            EXPECT_LE(static_cast<int>(term.RowText(r).size()), columns);
            all += (all.empty() ? "" : " ") + term.RowText(r);
        }
        EXPECT_NE(all.find("press Esc to end."), std::string::npos) << columns << " x " << rows << "\n" << term.Dump();
        if (rows >= 10) {
            EXPECT_EQ(all.find("The screen needs 80 x 25"), 0u) << term.Dump();
        }
    }
}

TEST(RendererTest, TooSmallTerminalGetsOneClearLineThenTheScreenBack) {
    Sink s;
    Frame f;
    f.Put(0, 0, 'Z', 0x4F);
    s.renderer.SetTerminalSize(60, 20);
    s.Render(f);
    EXPECT_TRUE(s.term.RowText(0).find("The screen needs 80 x 25") == 0) << s.term.Dump();
    EXPECT_LE(s.term.RowText(0).size(), 60u);
    EXPECT_FALSE(s.term.CursorVisible());
    s.Render(f);
    EXPECT_EQ(s.last_bytes, 0u);
    s.renderer.SetTerminalSize(80, 25);
    s.Render(f);
    ExpectTerminalShows(s, f);
    // More rows than the terminal has is too small as well.
    s.renderer.SetTerminalSize(100, 30);
    s.Render(f, 43);
    EXPECT_TRUE(s.renderer.TooSmall(43));
    EXPECT_FALSE(s.renderer.TooSmall(30));
}

}  // namespace
}  // namespace machine::terminal

namespace machine::terminal {
namespace {

// The screen the program leaves behind, as lines for the normal screen: down to the last row
// that shows anything, each row to its last shown cell, colours kept and reset at each line end;
// a cleared screen gives nothing at all.
TEST(RendererLines, TheLastScreenAsLinesOfText) {
    Renderer renderer;
    Frame frame;
    std::string out;
    renderer.RenderAsLines(frame.cells.data(), kRows, out);
    EXPECT_EQ(out, "");

    const std::string top = "LISTING LINE";
    for (int c = 0; c < static_cast<int>(top.size()); ++c) frame.Put(c, 1, static_cast<std::uint8_t>(top[c]), 0x07);
    frame.Put(0, 3, ' ', 0x70);  // a grey cell without a character shows too
    out.clear();
    renderer.RenderAsLines(frame.cells.data(), kRows, out);
    e2e::TerminalModel term(kRows, kScreenColumns);
    term.Feed(out);
    EXPECT_EQ(term.RowText(0), "");
    EXPECT_EQ(term.RowText(1), top);
    EXPECT_EQ(term.Cell(3, 0).bg, 7);
    EXPECT_EQ(term.CursorRow(), 4);  // what follows starts on the next line
    EXPECT_EQ(term.CursorCol(), 0);
    EXPECT_EQ(term.Cell(4, 0).bg, -1);  // with the terminal's own colours
}

}  // namespace
}  // namespace machine::terminal
