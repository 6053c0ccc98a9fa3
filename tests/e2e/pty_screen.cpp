// forkpty and libvterm glue for the screen tests.
#include "pty_screen.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

// Runs a program in a pseudo-terminal and mirrors its output in a libvterm screen that tests can
// query. Bytes go from Pump into pending_, leave it in whole frames through FeedCompleteFrames,
// and reach the model through Feed, which parks in held_ everything from a switch out of the
// alternate screen until the next Pump. Nothing reads in the background: the model advances only
// while a wait, or a Send that finds the terminal full, is pumping. Reap records the exit status
// once, and the waits rely on it to know when to stop.
extern char** environ;

namespace e2e {
namespace {

// The value's size picks one to four bytes, six payload bits in each continuation byte: U+2500
// becomes E2 94 80.
void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Returns the palette index, or -1 for the terminal's default colour. The default test comes first
// because libvterm marks defaults with a flag beside the colour type, so a default could also pass
// as indexed.
int ColourIndex(const VTermColor& c, bool foreground) {
    if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) return -1;
    if (VTERM_COLOR_IS_INDEXED(&c)) return c.indexed.idx;
    return -2;  // an RGB colour: no program here sends one
}

}  // namespace

// ---- TerminalModel ------------------------------------------------------------------------------

TerminalModel::TerminalModel(int rows, int cols) : rows_(rows), cols_(cols) {
    vt_ = vterm_new(rows, cols);
    vterm_set_utf8(vt_, 1);
    vterm_output_set_callback(vt_, &TerminalModel::OnOutput, this);
    screen_ = vterm_obtain_screen(vt_);
    // Static because libvterm keeps the pointer to this table, not a copy, and uses it after the
    // constructor has returned.
    static const VTermScreenCallbacks callbacks = {nullptr, nullptr, nullptr, &TerminalModel::OnTermProp,
                                                   nullptr, nullptr, nullptr, nullptr};
    vterm_screen_set_callbacks(screen_, &callbacks, this);
    vterm_screen_enable_altscreen(screen_, 1);
    // The reset follows the callback setup so that the initial cursor properties already arrive
    // through OnTermProp.
    vterm_screen_reset(screen_, 1);
}

TerminalModel::~TerminalModel() { vterm_free(vt_); }

int TerminalModel::OnTermProp(VTermProp prop, VTermValue* val, void* user) {
    auto* self = static_cast<TerminalModel*>(user);
    switch (prop) {
        case VTERM_PROP_CURSORVISIBLE: self->cursor_visible_ = val->boolean; break;
        case VTERM_PROP_CURSORBLINK: self->cursor_blink_ = val->boolean; break;
        case VTERM_PROP_CURSORSHAPE: self->cursor_shape_ = val->number; break;
        case VTERM_PROP_ALTSCREEN: self->alt_screen_ = val->boolean; break;
        case VTERM_PROP_MOUSE: self->mouse_mode_ = val->number; break;
        default: break;
    }
    // Non-zero accepts the property; after a zero libvterm would not store the new value.
    return 1;
}

// Collects what the terminal would send to the program: encoded keys and mouse events, but also
// replies to queries in the output that was fed.
void TerminalModel::OnOutput(const char* s, size_t len, void* user) {
    static_cast<TerminalModel*>(user)->output_.append(s, len);
}

void TerminalModel::Feed(std::string_view bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }

void TerminalModel::Resize(int rows, int cols) {
    rows_ = rows;
    cols_ = cols;
    vterm_set_size(vt_, rows, cols);
}

// Row and column count from 0; a position libvterm rejects yields a default ScreenCell.
ScreenCell TerminalModel::Cell(int row, int col) const {
    VTermScreenCell c;
    std::memset(&c, 0, sizeof c);
    ScreenCell out;
    if (!vterm_screen_get_cell(screen_, VTermPos{row, col}, &c)) return out;
    // An empty cell has no character and reads as a space. Only the first code point counts, so
    // combining marks are dropped.
    out.ch = c.chars[0] ? c.chars[0] : U' ';
    out.fg = ColourIndex(c.fg, true);
    out.bg = ColourIndex(c.bg, false);
    out.bold = c.attrs.bold;
    out.underline = c.attrs.underline != 0;
    out.blink = c.attrs.blink;
    out.reverse = c.attrs.reverse;
    return out;
}

// Trailing spaces are cut, so a blank row gives "" and a search for text that ends in a space
// fails at the end of a row's content.
std::string TerminalModel::RowText(int row) const {
    std::string s;
    for (int col = 0; col < cols_; ++col) AppendUtf8(s, Cell(row, col).ch);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// Searches row by row, so text that wraps onto the next row is not found.
bool TerminalModel::Contains(std::string_view text) const {
    for (int row = 0; row < rows_; ++row)
        if (RowText(row).find(text) != std::string::npos) return true;
    return false;
}

int TerminalModel::CursorRow() const {
    VTermPos pos;
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
    return pos.row;
}

int TerminalModel::CursorCol() const {
    VTermPos pos;
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
    return pos.col;
}

// Rows and columns are printed from 1 here, while Cell and RowText count from 0.
std::string TerminalModel::Dump() const {
    std::string s = "screen " + std::to_string(cols_) + "x" + std::to_string(rows_) + ", cursor at row " +
                    std::to_string(CursorRow() + 1) + " column " + std::to_string(CursorCol() + 1) +
                    (cursor_visible_ ? " (visible)" : " (hidden)") + "\n";
    for (int row = 0; row < rows_; ++row) {
        char label[16];
        std::snprintf(label, sizeof label, "%2d|", row + 1);
        s += label + RowText(row) + "\n";
    }
    return s;
}

std::string TerminalModel::KeyBytes(VTermKey key, VTermModifier mod) {
    // Drops earlier output, such as query replies, so that the result holds this key alone. The
    // encoding follows the modes the program has set, as far as its output has been fed.
    output_.clear();
    vterm_keyboard_key(vt_, key, mod);
    return std::move(output_);
}

std::string TerminalModel::CharBytes(char32_t c, VTermModifier mod) {
    output_.clear();
    vterm_keyboard_unichar(vt_, c, mod);
    return std::move(output_);
}

std::string TerminalModel::ClickBytes(int row, int col, int button) {
    output_.clear();
    // Takes 1-based positions: row 1, column 1 becomes 0,0. The move comes first because the
    // button events carry no position of their own. If the program has not turned on mouse
    // reports, the result is empty.
    vterm_mouse_move(vt_, row - 1, col - 1, VTERM_MOD_NONE);
    vterm_mouse_button(vt_, button, true, VTERM_MOD_NONE);
    vterm_mouse_button(vt_, button, false, VTERM_MOD_NONE);
    return std::move(output_);
}

// ---- PtyScreen ----------------------------------------------------------------------------------

PtyScreen::PtyScreen(std::vector<std::string> argv, PtyOptions options) : model_(options.rows, options.cols) {
    if (argv.empty()) throw std::invalid_argument("PtyScreen needs a program");
    struct winsize ws {};
    ws.ws_row = static_cast<unsigned short>(options.rows);
    ws.ws_col = static_cast<unsigned short>(options.cols);
    // The environment is prepared before the fork: the child only calls exec.
    std::vector<std::string> env;
    // An inherited variable is dropped when options.env names it, with or without a value.
    // "NO_COLOR=" therefore passes an empty variable, while a bare "NO_COLOR" passes none.
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& extra : options.env)
            if (extra.substr(0, extra.find('=')) == name) replaced = true;
        if (!replaced) env.push_back(entry);
    }
    for (const auto& extra : options.env)
        if (extra.find('=') != std::string::npos) env.push_back(extra);  // a bare name removes it
    // These pointers refer into the strings of env and argv, so neither vector may change before
    // execve.
    std::vector<char*> envp, args;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ < 0) throw std::runtime_error(std::string("forkpty: ") + std::strerror(errno));
    if (pid_ == 0) {
        // In the child, _exit skips the exit handlers and stream buffers copied from the test
        // process. Status 126 means the folder could not be entered, 127 that the program did not
        // start. execve does not search PATH, so argv[0] must be a usable path.
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    // Pump reads until nothing is left; on a blocking descriptor its last read would hang.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
}

PtyScreen::~PtyScreen() {
    if (!exited_ && pid_ > 0) {
        // A program still running is killed and then waited for, so that no zombie stays behind.
        kill(pid_, SIGKILL);
        Reap(true);
    }
    if (master_ >= 0) close(master_);
}

// With wait false this only polls: waitpid returns 0 while the program runs and nothing changes.
// Once the status is recorded, later calls return at once.
void PtyScreen::Reap(bool wait) {
    if (exited_ || pid_ <= 0) return;
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid_, &status, wait ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) {
        exited_ = true;
        status_ = status;
    }
}

void PtyScreen::Feed(std::string_view bytes) {
    static constexpr std::string_view kLeaveAltScreen = "\x1b[?1049l";
    // The search starts at offset 1 because held_ begins with this very mark: found at 0, it would
    // be held again on every Pump and never reach the model. A mark at the very start of new
    // output is thus fed straight through.
    std::size_t at = bytes.find(kLeaveAltScreen, 1);
    if (at == std::string_view::npos) {
        model_.Feed(bytes);
        return;
    }
    model_.Feed(bytes.substr(0, at));
    // Stopping here lets a waiting test look at the last alternate screen before it disappears.
    held_.assign(bytes.substr(at));
}

// Keeps half-drawn screens out of the model by releasing only output outside an unfinished
// synchronized update. With all set, everything pending goes out.
void PtyScreen::FeedCompleteFrames(bool all) {
    static constexpr std::string_view kBegin = "\x1b[?2026h", kEnd = "\x1b[?2026l";
    std::size_t ready = pending_.size();
    if (!all) {
        // Up to the first frame whose end has not come; a mark cut at the end of what was read
        // waits for the rest of it.
        std::size_t at = 0;
        for (;;) {
            const std::size_t begin = pending_.find(kBegin, at);
            if (begin == std::string::npos) break;
            const std::size_t end = pending_.find(kEnd, begin + kBegin.size());
            if (end == std::string::npos) {
                // For "ab", a begin mark and "cd" with no end mark yet, ready is 2: "ab" goes out
                // and the rest waits.
                ready = begin;
                break;
            }
            at = end + kEnd.size();
        }
        if (ready == pending_.size()) {
            // Tries the longest possible piece of the begin mark first, up to 7 of its 8 bytes.
            // Output ending in ESC [ ? 2 0 keeps those five bytes back, since the next read may
            // complete the mark.
            for (std::size_t keep = std::min(kBegin.size() - 1, pending_.size()); keep > 0; --keep)
                if (kBegin.substr(0, keep) == std::string_view(pending_).substr(pending_.size() - keep)) {
                    ready = std::max(at, pending_.size() - keep);
                    break;
                }
        }
    }
    if (ready == 0) return;
    std::string bytes = pending_.substr(0, ready);
    pending_.erase(0, ready);
    // While bytes are held, newer ones must queue behind them, or the model would get them out of
    // order.
    if (held_.empty())
        Feed(bytes);
    else
        held_ += bytes;
}

// Returns false only when the program has ended and this call found nothing more to feed; a mere
// timeout returns true.
bool PtyScreen::Pump(int timeout_ms) {
    if (!held_.empty()) {
        // Moved to a local first, since Feed may assign held_ again while it still reads these
        // bytes.
        std::string held = std::move(held_);
        held_.clear();
        Feed(held);
        return true;
    }
    struct pollfd pfd {
        master_, POLLIN, 0
    };
    int n = poll(&pfd, 1, timeout_ms);
    bool got = false;
    if (n > 0) {
        char buf[8192];
        for (;;) {
            ssize_t r = read(master_, buf, sizeof buf);
            if (r > 0) {
                pending_.append(buf, static_cast<std::size_t>(r));
                bytes_read_ += static_cast<std::size_t>(r);
                got = true;
                continue;
            }
            break;  // EAGAIN, or EIO once the program has closed its side
        }
    }
    if (got) FeedCompleteFrames(false);
    // The exit is looked for only when no output came, so a busy program's output is taken in
    // first.
    if (!got) Reap(false);
    if (exited_ && !got && !pending_.empty()) {
        FeedCompleteFrames(true);  // the program has ended: a frame cut short stays as it is
        return true;
    }
    return !(exited_ && !got);
}

bool PtyScreen::WaitFor(const std::function<bool(const TerminalModel&)>& pred, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Tested before the deadline, so even a timeout of 0 checks the current screen once.
        if (pred(model_)) return true;
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        // A false Pump means no further output is coming, so the wait gives up early, after one
        // last look.
        if (!Pump(static_cast<int>(std::min<long long>(left, 50))) && !pred(model_)) return false;
    }
}

bool PtyScreen::WaitForText(std::string_view text, int timeout_ms) {
    return WaitFor([&](const TerminalModel& m) { return m.Contains(text); }, timeout_ms);
}

// Returns the raw waitpid status, to be decoded with WIFEXITED and its relatives, or -1 if the
// program is still running at the deadline.
int PtyScreen::WaitExit(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!exited_) {
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        Pump(20);
        Reap(false);
    }
    // Takes in the output left after the exit, held bytes and cut-off frames included, so the
    // model shows the final screen.
    while (Pump(0)) {
    }
    return status_;
}

int PtyScreen::PressUntilExit(VTermKey key, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!exited_ && std::chrono::steady_clock::now() < deadline) {
        SendKey(key);
        // Presses again every 200 ms until the exit: a 1000 ms timeout allows about five presses.
        const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        while (!exited_ && std::chrono::steady_clock::now() < next) {
            Pump(20);
            Reap(false);
        }
    }
    // The time is already spent, so this yields the status at once, or -1 if the program still
    // runs.
    return WaitExit(0);
}

void PtyScreen::Send(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = write(master_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                // The terminal's input is full. Reading output meanwhile lets a program that is
                // itself blocked on writing go on and take its input; otherwise both sides would
                // wait for each other. The model may therefore change during a Send.
                Pump(5);
                continue;
            }
            return;
        }
        // A write may take only part of the bytes; the loop goes on with the rest.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void PtyScreen::Resize(int rows, int cols) {
    struct winsize ws {};
    ws.ws_row = static_cast<unsigned short>(rows);
    ws.ws_col = static_cast<unsigned short>(cols);
    // Output not yet fed, even if drawn for the old size, meets the model at its new size.
    model_.Resize(rows, cols);
    ioctl(master_, TIOCSWINSZ, &ws);  // the kernel sends SIGWINCH to the program
}

void PtyScreen::Kill(int sig) {
    // After the exit was collected, the system may give the same pid to another process.
    if (!exited_ && pid_ > 0) kill(pid_, sig);
}

// On Linux the master side reports the settings the program made on its own side, which shows
// whether it is in raw mode. If the call fails, the result stays zeroed.
struct termios PtyScreen::Termios() const {
    struct termios t {};
    tcgetattr(master_, &t);
    return t;
}

// A file that cannot be opened gives "", just like an empty one.
std::string Slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace e2e
