// The screen library and the machine's terminal side through a pseudo-terminal, as a person sees
// them: boxdemo runs under forkpty and libvterm shows its output.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pty_screen.h"
#include "terminal/cp437.h"

namespace {

using e2e::PtyOptions;
using e2e::PtyScreen;
using e2e::TerminalModel;

// Maps the three colour bits of a PC attribute to the terminal's palette order. The PC has blue in
// bit 0 and red in bit 2, the terminal the other way round, so 1 (blue) becomes 4, 3 (cyan)
// becomes 6, and 0, 2, 5 and 7 stay as they are.
constexpr int kAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// The process id keeps test processes that run at the same time from writing over each other's
// dumps.
std::string TempPath(const std::string& name) {
    return ::testing::TempDir() + "/boxdemo_" + std::to_string(getpid()) + "_" + name;
}

// Builds an environment that does not depend on the shell the tests run from: the bare names in
// the list are removed, LANG and TERM are fixed. An entry in extra takes the place of the base
// entry with the same name.
PtyOptions Options(std::vector<std::string> extra = {}) {
    PtyOptions o;
    o.env = {"LANG=C.UTF-8", "LC_ALL",          "LC_CTYPE",    "TERM=xterm-256color", "NO_COLOR",
             "PCMACH_MOUSE", "PCMACH_HEADLESS", "PCMACH_KEYS", "PCMACH_KEYFILE"};
    // The base entry goes first, so that a name stands in the list once. With "NO_COLOR=1" the
    // bare "NO_COLOR", which would remove the variable, is dropped before the new entry is added.
    // An entry without '=' is its own name, as find then gives npos.
    for (auto& e : extra) {
        const std::string name = e.substr(0, e.find('='));
        std::erase_if(o.env, [&](const std::string& x) { return x.substr(0, x.find('=')) == name; });
        o.env.push_back(e);
    }
    return o;
}

// The status line's text for event number n.
std::string StatusOf(const TerminalModel& m) { return m.RowText(m.Rows() - 1); }

// Waits up to 5 s for a status line that begins with "#n text ". The number tells a new event from
// an older one with the same text, so callers must count every event. The space at the end keeps
// "key 1" from matching "key 13".
bool WaitStatus(PtyScreen& p, int n, const std::string& text) {
    const std::string want = "#" + std::to_string(n) + " " + text + " ";
    return p.WaitFor([&](const TerminalModel& m) { return StatusOf(m).rfind(want, 0) == 0; }, 5000);
}

// A file that cannot be opened gives an empty vector, which the size check in ExpectScreenEquals
// then reports.
std::vector<std::uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every cell libvterm shows equals video memory: character and colours; and the cursor is where
// the BIOS has it.
void ExpectScreenEquals(const TerminalModel& m, const std::vector<std::uint8_t>& video) {
    // The dump is 80 x 25 cells of two bytes, then the cursor's column and row: 4002 bytes, the
    // cursor at 4000 and 4001. The fixed offsets below rely on this size. A failed ASSERT leaves
    // this function but not the test that called it.
    ASSERT_EQ(video.size(), 80u * 25 * 2 + 2);
    EXPECT_EQ(m.CursorCol(), video[4000]);
    EXPECT_EQ(m.CursorRow(), video[4001]);
    int bad = 0;
    // Stops after five wrong cells, because each failure prints the whole screen.
    for (int row = 0; row < 25 && bad < 5; ++row)
        for (int col = 0; col < 80 && bad < 5; ++col) {
            // A cell is its character byte followed by its attribute byte: row 1, column 2
            // (0-based) is at (80 + 2) * 2 = 164, its attribute at 165.
            const std::uint8_t ch = video[static_cast<std::size_t>((row * 80 + col) * 2)];
            const std::uint8_t attr = video[static_cast<std::size_t>((row * 80 + col) * 2 + 1)];
            const e2e::ScreenCell c = m.Cell(row, col);
            // The low four bits are the foreground, the next three the background, and bit 7 is
            // blink, not a bright background. Attribute 1Eh gives foreground 14, shown as 8 +
            // kAnsi[6] = 11, and background 1, shown as 4.
            const int fg = attr & 0x0F, bg = (attr >> 4) & 7;
            if (c.ch != machine::terminal::Cp437ToUnicode(ch) || c.fg != (fg >= 8 ? 8 : 0) + kAnsi[fg & 7] ||
                c.bg != kAnsi[bg] || c.blink != bool(attr & 0x80)) {
                ++bad;
                ADD_FAILURE() << "cell " << col + 1 << "," << row + 1 << " is char " << int(ch) << " attr " << int(attr)
                              << " in video memory but shows U+" << std::hex << std::uint32_t(c.ch) << std::dec
                              << " fg " << c.fg << " bg " << c.bg << "\n"
                              << m.Dump();
            }
        }
}

// True when echo and line input are on, the cursor is visible, the main screen is showing and
// mouse reports are off. Pass p's own model as m, since the line settings come from p and the rest
// from m.
bool TerminalIsNormal(const PtyScreen& p, TerminalModel& m) {
    struct termios t = p.Termios();
    return (t.c_lflag & ECHO) && (t.c_lflag & ICANON) && m.CursorVisible() && !m.AltScreen() && m.MouseMode() == 0;
}

TEST(ScreenE2E, KeysArriveAsPcCodes) {
    PtyScreen p({BOXDEMO_PATH}, Options());
    ASSERT_TRUE(WaitStatus(p, 1, "ready")) << p.Dump();
    struct KeyRow {
        const char* name;
        std::string bytes;
        std::string status;
    };
    // The key bytes are made after the wait for "ready", because libvterm's encoders follow the
    // modes the program has set, such as the one for the cursor keys.
    TerminalModel& m = p.Model();
    std::vector<KeyRow> rows;
    // F1 to F10 have the scan codes 59 to 68, so f = 1 expects "key 0+59" and f = 10 "key 0+68".
    for (int f = 1; f <= 10; ++f)
        rows.push_back(
            {"F", m.KeyBytes(static_cast<VTermKey>(VTERM_KEY_FUNCTION(f))), "key 0+" + std::to_string(58 + f)});
    // clang-format off
    const std::vector<KeyRow> more = {
        {"Up",        m.KeyBytes(VTERM_KEY_UP),        "key 0+72"},
        {"Down",      m.KeyBytes(VTERM_KEY_DOWN),      "key 0+80"},
        {"Left",      m.KeyBytes(VTERM_KEY_LEFT),      "key 0+75"},
        {"Right",     m.KeyBytes(VTERM_KEY_RIGHT),     "key 0+77"},
        {"Home",      m.KeyBytes(VTERM_KEY_HOME),      "key 0+71"},
        {"End",       m.KeyBytes(VTERM_KEY_END),       "key 0+79"},
        {"PgUp",      m.KeyBytes(VTERM_KEY_PAGEUP),    "key 0+73"},
        {"PgDn",      m.KeyBytes(VTERM_KEY_PAGEDOWN),  "key 0+81"},
        {"Ins",       m.KeyBytes(VTERM_KEY_INS),       "key 0+82"},
        {"Del",       m.KeyBytes(VTERM_KEY_DEL),       "key 0+83"},
        {"Shift-Tab", m.KeyBytes(VTERM_KEY_TAB, VTERM_MOD_SHIFT), "key 0+15"},
        {"Alt-V",     m.CharBytes('v', VTERM_MOD_ALT), "key 0+47"},
        {"Ctrl-A",    m.CharBytes('a', VTERM_MOD_CTRL), "key 1"},
        {"Ctrl-K",    m.CharBytes('k', VTERM_MOD_CTRL), "key 11"},
        {"Backspace", m.KeyBytes(VTERM_KEY_BACKSPACE), "key 8"},
        {"Ctrl-H",    "\x08",                          "key 8"},
        {"Enter",     m.KeyBytes(VTERM_KEY_ENTER),     "key 13"},
        {"Tab",       m.KeyBytes(VTERM_KEY_TAB),       "key 9"},
        {"Esc",       m.KeyBytes(VTERM_KEY_ESCAPE),    "key 27"},
        {"letter",    m.CharBytes('a'),                "key 97"},
        {"e acute",   m.CharBytes(U'\u00e9'),          "key 130"},
        // Bad input is dropped: an unknown sequence, a mouse report cut short by the next key.
        {"unknown",   "\x1b[99~" "\x1b[1;5A" "z",      "key 122"},
        {"cut short", std::string("\x1b[<0;1") + m.KeyBytes(static_cast<VTermKey>(VTERM_KEY_FUNCTION(1))), "key 0+59"},
        {"Esc again", m.KeyBytes(VTERM_KEY_ESCAPE),    "key 27"},
    };
    // clang-format on
    rows.insert(rows.end(), more.begin(), more.end());
    // "ready" was event 1, so the first row waits for event 2. A row must cause exactly one event,
    // or the numbers of the rows after it no longer fit.
    int n = 1;
    for (const KeyRow& r : rows) {
        // A key that libvterm encodes as nothing fails here by name instead of as a timeout.
        ASSERT_FALSE(r.bytes.empty()) << r.name;
        p.Send(r.bytes);
        // Waiting before the next send keeps the keys apart: an Esc with the following letter
        // right behind it would read as Alt and that letter.
        ASSERT_TRUE(WaitStatus(p, ++n, r.status)) << r.name << " should give " << r.status << "\n" << p.Dump();
    }
    p.SendChar('q');
    EXPECT_EQ(p.WaitExit(), 0);
    EXPECT_TRUE(TerminalIsNormal(p, m)) << p.Dump();
}

// Compares the screen with dumps of video memory before, during and after two nested windows, then
// follows the cursor's shape. The key d writes the dump to the path in BOXDEMO_DUMP.
TEST(ScreenE2E, WhatTheTerminalShowsEqualsVideoMemoryThroughNestedWindows) {
    const std::string dump = TempPath("dump");
    PtyScreen p({BOXDEMO_PATH}, Options({"BOXDEMO_DUMP=" + dump}));
    TerminalModel& m = p.Model();
    ASSERT_TRUE(WaitStatus(p, 1, "ready")) << p.Dump();
    EXPECT_TRUE(m.AltScreen());
    EXPECT_EQ(m.MouseMode(), VTERM_PROP_MOUSE_CLICK);
    p.SendChar('d');
    ASSERT_TRUE(WaitStatus(p, 2, "dumped")) << p.Dump();
    // Kept in memory because the later dumps go to the same path.
    const auto before = ReadFile(dump);
    // The status row is compared too, so the dump has to hold the "dumped" line itself.
    ExpectScreenEquals(m, before);

    p.SendChar('w');
    ASSERT_TRUE(WaitStatus(p, 3, "opened 1")) << p.Dump();
    p.SendChar('w');
    ASSERT_TRUE(WaitStatus(p, 4, "opened 2")) << p.Dump();
    p.SendChar('d');
    ASSERT_TRUE(WaitStatus(p, 5, "dumped")) << p.Dump();
    ExpectScreenEquals(m, ReadFile(dump));
    EXPECT_TRUE(m.Contains("window 2"));

    p.SendChar('x');
    ASSERT_TRUE(WaitStatus(p, 6, "closed, 1 open")) << p.Dump();
    p.SendChar('x');
    ASSERT_TRUE(WaitStatus(p, 7, "closed, 0 open")) << p.Dump();
    p.SendChar('d');
    ASSERT_TRUE(WaitStatus(p, 8, "dumped")) << p.Dump();
    const auto after = ReadFile(dump);
    ExpectScreenEquals(m, after);
    // Apart from the status line, the screen is as it was before the windows.
    ASSERT_EQ(after.size(), before.size());
    // 24 rows of 160 bytes, 3840 in all, leave out the status row, whose event number has moved
    // from 2 to 8, and the two cursor bytes. std::equal gets no end for the second range, hence
    // the size check before it.
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + 24 * 160, after.begin()));

    // The cursor's shape follows the BIOS scan lines.
    p.SendChar('c');
    ASSERT_TRUE(WaitStatus(p, 9, "cursor 1")) << p.Dump();
    EXPECT_EQ(m.CursorShape(), VTERM_PROP_CURSORSHAPE_BLOCK);
    p.SendChar('c');
    ASSERT_TRUE(WaitStatus(p, 10, "cursor 2")) << p.Dump();
    EXPECT_FALSE(m.CursorVisible());
    // A redraw of an unchanged screen sends nothing: only the status line's change goes out.
    const std::size_t bytes = p.BytesRead();
    p.SendChar('c');
    ASSERT_TRUE(WaitStatus(p, 11, "cursor 0")) << p.Dump();
    // A full redraw would send at least one byte for each of 2000 cells, far above this limit; one
    // status line with its control sequences fits under it.
    EXPECT_LT(p.BytesRead() - bytes, 200u);
    EXPECT_EQ(m.CursorShape(), VTERM_PROP_CURSORSHAPE_UNDERLINE);
    p.SendChar('q');
    EXPECT_EQ(p.WaitExit(), 0);
    std::remove(dump.c_str());
}

TEST(ScreenE2E, MouseClicksAndTheMouseSwitchedOff) {
    {
        PtyScreen p({BOXDEMO_PATH}, Options());
        ASSERT_TRUE(WaitStatus(p, 1, "ready")) << p.Dump();
        p.Click(1, 1);
        ASSERT_TRUE(WaitStatus(p, 2, "click 1,1")) << p.Dump();
        p.Click(25, 80);
        ASSERT_TRUE(WaitStatus(p, 3, "click 80,25")) << p.Dump();
        // Click takes row, column while the status shows column, row. A cell off the diagonal
        // shows that the two are not swapped, which 1,1 cannot.
        p.Click(7, 33);
        ASSERT_TRUE(WaitStatus(p, 4, "click 33,7")) << p.Dump();
        p.SendChar('q');
        EXPECT_EQ(p.WaitExit(), 0);
        EXPECT_EQ(p.Model().MouseMode(), 0);  // mouse reports are off again at the end
    }
    {
        PtyScreen p({BOXDEMO_PATH}, Options({"PCMACH_MOUSE=off"}));
        ASSERT_TRUE(WaitStatus(p, 1, "ready")) << p.Dump();
        EXPECT_EQ(p.Model().MouseMode(), 0);  // never switched on
        p.Send("\x1b[<0;1;1M\x1b[<0;1;1m");   // a report the terminal would not even send
        p.SendChar('a');
        // The letter being event 2 shows that the report before it was consumed without counting
        // as an event or being read as keys.
        ASSERT_TRUE(WaitStatus(p, 2, "key 97")) << p.Dump();
        EXPECT_NE(StatusOf(p.Model()).find("mouse calls 0"), std::string::npos) << p.Dump();
        p.SendChar('q');
        EXPECT_EQ(p.WaitExit(), 0);
    }
}

// Each block starts a new program, since each one ends it in a different way.
TEST(ScreenE2E, EveryWayOutRestoresTheTerminal) {
    {  // SIGTERM while waiting for a key: the exit chain runs, the code is 128 + 15
        PtyScreen p({BOXDEMO_PATH}, Options());
        ASSERT_TRUE(WaitStatus(p, 1, "ready")) << p.Dump();
        // Without this check the test for a normal terminal at the end could pass on a program
        // that had changed nothing.
        ASSERT_TRUE(p.Model().AltScreen());
        p.Kill(SIGTERM);
        int status = p.WaitExit();
        // The program must catch the signal and exit by itself. A missed deadline fails here as
        // well, because -1 does not count as a normal exit.
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
        EXPECT_TRUE(TerminalIsNormal(p, p.Model())) << p.Dump();
    }
    {  // a run-time error: terminal first, then the message
        PtyScreen p({BOXDEMO_PATH}, Options());
        ASSERT_TRUE(WaitStatus(p, 1, "ready")) << p.Dump();
        p.SendChar('r');
        int status = p.WaitExit();
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 204);
        EXPECT_TRUE(TerminalIsNormal(p, p.Model())) << p.Dump();
        // The message has to be on the main screen: text written before the switch back would
        // vanish with the alternate screen.
        EXPECT_TRUE(p.Model().Contains("Runtime error 204")) << p.Dump();
    }
    {  // a fatal signal: restored, then the signal's own end
        PtyScreen p({BOXDEMO_PATH}, Options());
        ASSERT_TRUE(WaitStatus(p, 1, "ready")) << p.Dump();
        p.Kill(SIGABRT);
        int status = p.WaitExit();
        // Unlike SIGTERM, the signal itself must end the process, so that its parent sees the
        // abort and not an exit code.
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), SIGABRT);
        EXPECT_TRUE(TerminalIsNormal(p, p.Model())) << p.Dump();
    }
    {  // Ctrl-C from the keyboard is SIGINT
        PtyScreen p({BOXDEMO_PATH}, Options());
        ASSERT_TRUE(WaitStatus(p, 1, "ready")) << p.Dump();
        // Other control letters arrive as keys, as Ctrl-A does with "key 1"; this one must end the
        // program with 128 + 2 = 130.
        p.SendChar('c', VTERM_MOD_CTRL);
        int status = p.WaitExit();
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 128 + SIGINT);
        EXPECT_TRUE(TerminalIsNormal(p, p.Model())) << p.Dump();
    }
}

TEST(ScreenE2E, AChildGetsTheTerminalAndTheScreenComesBack) {
    const std::string dump = TempPath("child_dump");
    {  // the child writes over the screen; afterwards the whole screen is redrawn
        PtyScreen p({BOXDEMO_PATH},
                    Options({"BOXDEMO_DUMP=" + dump, "BOXDEMO_CHILD=/bin/echo", "BOXDEMO_TAIL=hello from the child"}));
        TerminalModel& m = p.Model();
        ASSERT_TRUE(WaitStatus(p, 1, "ready")) << p.Dump();
        p.SendChar('e');
        // Event 2, "child running", is not waited for: echo ends so quickly that event 3 may
        // already have replaced it.
        ASSERT_TRUE(WaitStatus(p, 3, "child ended 0 error 0")) << p.Dump();
        // The program has to switch the alternate screen and mouse reports on again after the
        // child.
        EXPECT_TRUE(m.AltScreen());
        EXPECT_EQ(m.MouseMode(), VTERM_PROP_MOUSE_CLICK);
        p.SendChar('d');
        ASSERT_TRUE(WaitStatus(p, 4, "dumped")) << p.Dump();
        EXPECT_FALSE(m.Contains("hello from the child")) << p.Dump();
        ExpectScreenEquals(m, ReadFile(dump));
        p.SendChar('q');
        EXPECT_EQ(p.WaitExit(), 0);
    }
    {  // SIGTERM while the child runs: the terminal is restored at once, the end follows the child
        // Four seconds of sleep leave time to send the signal and look at the terminal while the
        // child still runs.
        PtyScreen p({BOXDEMO_PATH}, Options({"BOXDEMO_CHILD=/bin/sleep", "BOXDEMO_TAIL=4"}));
        TerminalModel& m = p.Model();
        ASSERT_TRUE(WaitStatus(p, 1, "ready")) << p.Dump();
        p.SendChar('e');
        ASSERT_TRUE(WaitStatus(p, 2, "child running")) << p.Dump();
        // The status line alone does not show that the terminal has been handed over. Mouse
        // reports going off does, so the signal is sent after that.
        ASSERT_TRUE(p.WaitFor([](const TerminalModel& t) { return t.MouseMode() == 0; }, 2000));
        p.Kill(SIGTERM);
        EXPECT_TRUE(p.WaitFor([](const TerminalModel& t) { return !t.AltScreen(); }, 3000)) << p.Dump();
        // Still running here means the terminal came back before the program ended, not as part of
        // its end.
        EXPECT_TRUE(p.Running());
        int status = p.WaitExit(15000);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
        EXPECT_TRUE(TerminalIsNormal(p, m)) << p.Dump();
        EXPECT_FALSE(m.Contains("child ended")) << p.Dump();  // nothing drawn on the restored terminal
    }
    std::remove(dump.c_str());
}

TEST(ScreenE2E, TooSmallTerminalSaysSoAndEscEnds) {
    PtyOptions o = Options();
    o.rows = 20;
    o.cols = 60;
    PtyScreen p({BOXDEMO_PATH}, o);
    ASSERT_TRUE(p.WaitForText("The screen needs 80 x 25")) << p.Dump();
    EXPECT_TRUE(p.Model().Contains("press Esc to end.")) << p.Dump();  // wrapped, not cut off
    // Exactly the needed size: the program must notice the change and draw its screen without a
    // restart.
    p.Resize(25, 80);
    ASSERT_TRUE(p.WaitForText("BOXDEMO screen library")) << p.Dump();
    // Still event 1, so neither the message nor the change of size has counted as an event.
    EXPECT_TRUE(WaitStatus(p, 1, "ready")) << p.Dump();
    // One row too few is enough to bring the message back.
    p.Resize(24, 80);
    ASSERT_TRUE(p.WaitForText("The screen needs 80 x 25")) << p.Dump();
    // With the message showing, Esc ends the program; at full size it is an ordinary key, 27.
    p.SendKey(VTERM_KEY_ESCAPE);
    EXPECT_EQ(p.WaitExit(), 0);
    EXPECT_TRUE(TerminalIsNormal(p, p.Model())) << p.Dump();
}

TEST(ScreenE2E, MonochromeAndPlainAsciiTerminals) {
    // Two ways to lose colours: NO_COLOR with a terminal that has them, and a terminal type
    // without them, where NO_COLOR stays unset. LANG=C replaces the UTF-8 locale, so the frame
    // must come out in ASCII.
    for (const char* no_colours : {"NO_COLOR=1", "TERM=dumb"}) {
        PtyScreen p({BOXDEMO_PATH}, Options({no_colours, "LANG=C"}));
        ASSERT_TRUE(WaitStatus(p, 1, "ready")) << no_colours << "\n" << p.Dump();
        const TerminalModel& m = p.Model();
        // The frame at columns 66-79 of rows 3-7 in ASCII lines, and no colours anywhere.
        EXPECT_EQ(m.RowText(2).substr(65, 14), "+------------+") << p.Dump();
        EXPECT_EQ(m.Cell(3, 65).ch, U'|');
        // -1 is the terminal's default colour, so the program must have set none on the top row.
        for (int col = 0; col < 80; ++col) {
            EXPECT_EQ(m.Cell(0, col).fg, -1) << no_colours;
            EXPECT_EQ(m.Cell(0, col).bg, -1) << no_colours;
        }
        // 70h is black on light grey; without colours, reverse video is what sets the line apart.
        EXPECT_TRUE(m.Cell(24, 0).reverse);  // the status line in attribute 70h
        EXPECT_EQ(m.CursorShape(), VTERM_PROP_CURSORSHAPE_UNDERLINE);
        p.SendChar('q');
        EXPECT_EQ(p.WaitExit(), 0);
    }
}

}  // namespace
