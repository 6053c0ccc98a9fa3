// A real program in a pseudo-terminal, seen through a real terminal emulator (libvterm).
//
// TerminalModel is the emulator alone: bytes in, cells and cursor out, and the bytes a person's
// keys and mouse clicks produce through libvterm's own encoders. PtyScreen starts a program under
// forkpty, feeds everything it writes into a TerminalModel, a frame at a time, and waits for
// screen states with a deadline (never a fixed sleep). On a failed wait, Dump() gives the screen as text lines.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <vterm.h>

namespace e2e {

struct ScreenCell {
    char32_t ch = ' ';
    int fg = -1;  // palette index 0..15, -1 the default colour
    int bg = -1;
    bool bold = false, underline = false, blink = false, reverse = false;
};

class TerminalModel {
public:
    TerminalModel(int rows, int cols);
    ~TerminalModel();
    TerminalModel(const TerminalModel&) = delete;
    TerminalModel& operator=(const TerminalModel&) = delete;

    void Feed(std::string_view bytes);
    void Resize(int rows, int cols);
    int Rows() const { return rows_; }
    int Cols() const { return cols_; }
    ScreenCell Cell(int row, int col) const;  // 0-based
    std::string RowText(int row) const;       // UTF-8, trailing blanks removed
    bool Contains(std::string_view text) const;
    std::string Dump() const;  // every row, numbered, with the cursor
    int CursorRow() const;     // 0-based
    int CursorCol() const;
    bool CursorVisible() const { return cursor_visible_; }
    int CursorShape() const { return cursor_shape_; }  // VTERM_PROP_CURSORSHAPE_*
    bool CursorBlink() const { return cursor_blink_; }
    bool AltScreen() const { return alt_screen_; }
    int MouseMode() const { return mouse_mode_; }  // VTERM_PROP_MOUSE_*

    // What a terminal sends for a key, a character, a click (1-based cell).
    std::string KeyBytes(VTermKey key, VTermModifier mod = VTERM_MOD_NONE);
    std::string CharBytes(char32_t c, VTermModifier mod = VTERM_MOD_NONE);
    std::string ClickBytes(int row, int col, int button = 1);

private:
    static int OnTermProp(VTermProp prop, VTermValue* val, void* user);
    static void OnOutput(const char* s, size_t len, void* user);
    VTerm* vt_;
    VTermScreen* screen_;
    int rows_, cols_;
    std::string output_;
    bool cursor_visible_ = true;
    bool cursor_blink_ = true;
    int cursor_shape_ = VTERM_PROP_CURSORSHAPE_BLOCK;
    bool alt_screen_ = false;
    int mouse_mode_ = 0;
};

struct PtyOptions {
    int rows = 25;
    int cols = 80;
    std::vector<std::string> env;  // "NAME=value" added to (or replacing in) the environment;
                                   // a bare "NAME" removes it
    std::string cwd;               // "" keeps the current folder
};

class PtyScreen {
public:
    PtyScreen(std::vector<std::string> argv, PtyOptions options = {});
    ~PtyScreen();  // ends the program (SIGKILL) when it still runs
    PtyScreen(const PtyScreen&) = delete;
    PtyScreen& operator=(const PtyScreen&) = delete;

    // Reads what the program wrote, for up to timeout_ms; returns false once it has ended and
    // everything is read.
    bool Pump(int timeout_ms);
    // Pumps until pred holds or the deadline passes (default 10 s).
    bool WaitFor(const std::function<bool(const TerminalModel&)>& pred, int timeout_ms = 10000);
    bool WaitForText(std::string_view text, int timeout_ms = 10000);
    // Waits for the program to end; its wait status, or -1 at the deadline.
    int WaitExit(int timeout_ms = 10000);
    // Presses the key every 200 ms until the program has ended, as a person paging through a
    // listing to its end does (a key typed while the listing scrolls may be taken by the
    // program's status checks, so no count of keys is enough); the wait status, or -1 at the
    // deadline.
    int PressUntilExit(VTermKey key, int timeout_ms = 30000);

    void Send(std::string_view bytes);
    void SendKey(VTermKey key, VTermModifier mod = VTERM_MOD_NONE) { Send(model_.KeyBytes(key, mod)); }
    void SendChar(char32_t c, VTermModifier mod = VTERM_MOD_NONE) { Send(model_.CharBytes(c, mod)); }
    void Click(int row, int col) { Send(model_.ClickBytes(row, col)); }  // 1-based
    void Resize(int rows, int cols);
    void Kill(int sig);

    pid_t Pid() const { return pid_; }
    bool Running() const { return !exited_; }
    TerminalModel& Model() { return model_; }
    std::string Dump() const { return model_.Dump(); }
    struct termios Termios() const;  // the pseudo-terminal's line settings now
    std::size_t BytesRead() const { return bytes_read_; }

private:
    void Reap(bool wait);
    void Feed(std::string_view bytes);
    void FeedCompleteFrames(bool all);
    int master_ = -1;
    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = -1;
    TerminalModel model_;
    std::size_t bytes_read_ = 0;
    // Output held back at a switch off the alternate screen, so that a wait sees the program's
    // last screen before the switch even when both arrive in one read.
    std::string held_;
    // Output read but not yet fed: a frame whose end has not arrived. The programs send each
    // frame between the synchronized-output marks (CSI ? 2026 h ... CSI ? 2026 l); the model
    // takes a frame only once it is whole, as a terminal that knows the marks shows it, so that
    // no wait sees a frame half drawn because the pseudo-terminal handed it over in pieces.
    std::string pending_;
};

// The whole of a file the program under test wrote, as bytes (empty when there is none).
std::string Slurp(const std::filesystem::path& path);

}  // namespace e2e
