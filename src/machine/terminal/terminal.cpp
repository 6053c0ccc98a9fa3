// The real terminal: termios, the alternate screen, poll and the signal plumbing. The pure parts
// (renderer.h, input_decoder.h) do the translating; this file only moves bytes and state.
#include "terminal/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "machine/keyboard.h"
#include "machine/mouse.h"
#include "machine/system.h"
#include "machine/video.h"
#include "terminal/input_decoder.h"
#include "terminal/renderer.h"

namespace machine::terminal {
namespace {

// Everything a signal handler touches is here, as plain values.
volatile sig_atomic_t g_halt_signal = 0;  // SIGINT, SIGTERM or SIGHUP not yet acted on
volatile sig_atomic_t g_halt_taken = 0;
volatile sig_atomic_t g_raw = 0;       // the terminal is in raw mode, mouse reports on
volatile sig_atomic_t g_alt = 0;       // the alternate screen is shown (also while a child runs)
volatile sig_atomic_t g_in_child = 0;  // the terminal is handed to a child
volatile sig_atomic_t g_resized = 0;
volatile sig_atomic_t g_continued = 0;  // back from a stop (SIGTSTP)
int g_wake_write = -1;                  // the self-pipe
int g_wake_read = -1;
int g_in_fd = 0, g_out_fd = 1;
struct termios g_saved;
bool g_break_key = true;  // Ctrl-C at the keyboard interrupts (the run-time library's CheckBreak)

// Mouse reports off, colours, cursor shape and visibility back: the terminal for a child, which
// runs over the program's screen as it would on the PC.
constexpr char kReleaseSequence[] = "\x1b[?1006l\x1b[?1000l\x1b[0m\x1b[0 q\x1b[?25h";
// The same, and the alternate screen left: the terminal as it was before the program.
constexpr char kLeaveSequence[] = "\x1b[?1006l\x1b[?1000l\x1b[0m\x1b[0 q\x1b[?25h\x1b[?1049l";
constexpr char kEnterSequence[] = "\x1b[?1049h\x1b[H\x1b[2J";
constexpr char kMouseOnSequence[] = "\x1b[?1000h\x1b[?1006h";
// Every frame goes out between these (synchronized output): a terminal that knows them shows the
// frame at once when it is complete, never half drawn; others ignore them.
constexpr char kFrameBegin[] = "\x1b[?2026h";
constexpr char kFrameEnd[] = "\x1b[?2026l";

// The lone-Esc timeout: a terminal sends the rest of a sequence well within it.
constexpr int kEscapeTimeoutMs = 50;
constexpr auto kRenderInterval = std::chrono::milliseconds(30);

void WriteRaw(const char* data, std::size_t size) {  // async-signal-safe
    while (size > 0) {
        ssize_t n = write(g_out_fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void RestoreFromSignal() {  // async-signal-safe
    if (!g_raw && !g_alt) return;
    g_raw = 0;
    g_alt = 0;
    WriteRaw(kLeaveSequence, sizeof kLeaveSequence - 1);
    tcsetattr(g_in_fd, TCSANOW, &g_saved);
}

void Wake() {
    if (g_wake_write >= 0) {
        int saved = errno;
        (void)!write(g_wake_write, "", 1);
        errno = saved;
    }
}

void OnTerminate(int sig) {
    if (g_halt_signal && !g_in_child) {
        // Asked twice and the program did not come to a poll: end now, terminal first.
        RestoreFromSignal();
        signal(sig, SIG_DFL);
        raise(sig);
        return;
    }
    if (!g_halt_signal) g_halt_signal = sig;
    // A child has the terminal: it is in normal mode already; leave the alternate screen now,
    // since the terminal is not taken back after the child.
    if (g_in_child) RestoreFromSignal();
    Wake();
}

void OnFatal(int sig) {
    RestoreFromSignal();
    signal(sig, SIG_DFL);
    raise(sig);
}

void OnResize(int) {
    g_resized = 1;
    Wake();
}

void OnStop(int) {
    const bool was_raw = g_raw;
    RestoreFromSignal();
    signal(SIGTSTP, SIG_DFL);
    raise(SIGTSTP);
    // Continued: take the terminal back at the next poll.
    struct sigaction sa {};
    sa.sa_handler = OnStop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTSTP, &sa, nullptr);
    if (was_raw) {
        g_continued = 1;
        Wake();
    }
}

struct Terminal {
    bool attached = false;
    bool input_ended = false;
    bool output_dead = false;
    bool mouse = false;
    bool utf8 = true;
    struct termios raw {};
    Renderer renderer;
    InputDecoder decoder;
    std::string out;
    std::vector<InputEvent> events;
    std::chrono::steady_clock::time_point last_render{};
    std::chrono::steady_clock::time_point escape_deadline{};
};

Terminal& T() {
    static Terminal t;
    return t;
}

bool LocaleIsUtf8() {
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* v = std::getenv(name);
        if (!v || !*v) continue;
        std::string s(v);
        for (char& c : s) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        return s.find("UTF-8") != std::string::npos || s.find("UTF8") != std::string::npos;
    }
    return false;  // the C locale
}

constexpr int kColoursUnknown = -2;

// tput's answer for the terminal's colours (-1 for a terminal without colours); kColoursUnknown
// when tput cannot tell (not there, or no entry for the terminal).
int TerminfoColours() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return kColoursUnknown;
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return kColoursUnknown;
    }
    if (pid == 0) {
        dup2(fds[1], 1);
        int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0) dup2(devnull, 2);
        char prog[] = "tput", arg[] = "colors";
        char* argv[] = {prog, arg, nullptr};
        execvp("tput", argv);
        _exit(127);
    }
    close(fds[1]);
    char buf[32] = {};
    std::size_t got = 0;
    ssize_t n;
    while (got < sizeof buf - 1 &&
           ((n = read(fds[0], buf + got, sizeof buf - 1 - got)) > 0 || (n < 0 && errno == EINTR)))
        if (n > 0) got += static_cast<std::size_t>(n);
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || got == 0) return kColoursUnknown;
    char* end = nullptr;
    const long colours = std::strtol(buf, &end, 10);
    return end == buf ? kColoursUnknown : static_cast<int>(colours);
}

// A name that says its colours (xterm-256color, screen-16color, ...): its entry has them, so tput
// need not be asked, which takes a process of its own at every start.
bool NameSaysColours(std::string_view term) {
    for (std::string_view suffix : {"-256color", "-88color", "-16color", "-8color"})
        if (term.size() > suffix.size() && term.substr(term.size() - suffix.size()) == suffix) return true;
    return false;
}

bool TerminalHasColours() {
    const char* term = std::getenv("TERM");
    if (!term || !*term || std::strcmp(term, "dumb") == 0) return false;
    if (NameSaysColours(term)) return true;
    // A terminal that says it has no colours (tput colors -1, as for vt100) gets the monochrome
    // screen; one that cannot be asked is taken to have them.
    const int colours = TerminfoColours();
    return colours == kColoursUnknown || colours >= 8;
}

void QuerySize() {
    struct winsize ws {};
    if (ioctl(g_out_fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0)
        T().renderer.SetTerminalSize(ws.ws_col, ws.ws_row);
    else
        T().renderer.SetTerminalSize(kScreenColumns, kMaxScreenRows);  // cannot tell: assume it fits
}

void Send(const std::string& bytes) {
    auto& t = T();
    if (t.output_dead || bytes.empty()) return;
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = write(g_out_fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                struct pollfd pfd {
                    g_out_fd, POLLOUT, 0
                };
                poll(&pfd, 1, 100);
                continue;
            }
            t.output_dead = true;  // the terminal has gone
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void TakeRaw() {
    auto& t = T();
    tcsetattr(g_in_fd, TCSANOW, &t.raw);
    std::string seq = kEnterSequence;
    if (t.mouse) seq += kMouseOnSequence;
    Send(seq);
    g_raw = 1;
    g_alt = 1;
    QuerySize();
    t.renderer.Invalidate();
}

void Dispatch() {
    auto& t = T();
    const bool too_small = t.renderer.TooSmall(ScreenRows());
    for (const InputEvent& e : t.events) {
        if (too_small) {
            // Nothing of the program can be seen; only Esc does something: it ends the program.
            if (e.kind == InputEvent::Kind::Key && e.code == 27) Halt(0);
            continue;
        }
        switch (e.kind) {
            case InputEvent::Kind::Key: PushKey(e.code); break;
            case InputEvent::Kind::ExtendedKey: PushExtendedKey(e.code); break;
            case InputEvent::Kind::MousePress: MouseReportPress(e.button, e.column, e.row); break;
        }
    }
    t.events.clear();
}

void HandleWakeUps() {
    char drain[64];
    while (g_wake_read >= 0 && read(g_wake_read, drain, sizeof drain) > 0) {
    }
    if (g_continued) {
        g_continued = 0;
        if (T().attached && !g_in_child) TakeRaw();
    }
    if (g_resized) {
        g_resized = 0;
        if (g_raw) {
            QuerySize();
            Render();
        }
    }
    if (int sig = TakeHaltSignal()) Halt(128 + sig);
}

}  // namespace

void InstallSignalHandlers() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        g_wake_read = fds[0];
        g_wake_write = fds[1];
    }
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = OnTerminate;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
    sa.sa_handler = OnResize;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &sa, nullptr);
    sa.sa_handler = OnStop;
    sa.sa_flags = 0;
    sigaction(SIGTSTP, &sa, nullptr);
    sa.sa_handler = OnFatal;
    sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGQUIT, SIGSYS, SIGTRAP}) sigaction(sig, &sa, nullptr);
}

int PendingHaltSignal() { return g_halt_taken ? 0 : g_halt_signal; }

int TakeHaltSignal() {
    if (g_halt_taken || !g_halt_signal) return 0;
    g_halt_taken = 1;
    return g_halt_signal;
}

bool AttachTerminal() {
    auto& t = T();
    if (t.attached) return true;
    if (!isatty(g_in_fd) || !isatty(g_out_fd)) return false;
    if (tcgetattr(g_in_fd, &g_saved) != 0) return false;
    InstallSignalHandlers();
    t.raw = g_saved;
    t.raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    t.raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    // Ctrl-C interrupts (and ends the program through its exit chain) while the break check is
    // on, and arrives as a key otherwise; the suspend and quit characters arrive as keys.
    t.raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | IEXTEN);
    t.raw.c_lflag |= ISIG;
    if (!g_break_key) t.raw.c_cc[VINTR] = _POSIX_VDISABLE;
    t.raw.c_cflag = (t.raw.c_cflag & ~static_cast<tcflag_t>(CSIZE | PARENB)) | CS8;
    t.raw.c_cc[VMIN] = 1;
    t.raw.c_cc[VTIME] = 0;
    t.raw.c_cc[VSUSP] = _POSIX_VDISABLE;
    t.raw.c_cc[VQUIT] = _POSIX_VDISABLE;

    t.utf8 = LocaleIsUtf8();
    t.decoder = InputDecoder(t.utf8);
    if (CurrentVideoMode() != 7 && !TerminalHasColours()) {
        SetAdapterKind(AdapterKind::Monochrome);
        Cursor().lines = 0x0C0D;
    }
    std::string mouse_setting = GetEnv("PCMACH_MOUSE");
    t.mouse = mouse_setting != "off" && mouse_setting != "OFF" && mouse_setting != "0";
    SetMouseInstalled(t.mouse);
    t.attached = true;
    TakeRaw();
    std::atexit(Restore);
    return true;
}

bool Attached() { return T().attached; }

void Render() {
    auto& t = T();
    if (!t.attached || !g_raw || t.output_dead) return;
    t.renderer.SetOptions({t.utf8, CurrentVideoMode() != 7});
    t.out.assign(kFrameBegin);
    RunFrameHook();
    t.renderer.Render(VideoMemory(), ScreenRows(), Cursor(), t.out);
    if (t.out.size() > sizeof kFrameBegin - 1) {
        t.out += kFrameEnd;
        Send(t.out);
    }
    t.last_render = std::chrono::steady_clock::now();
}

void RenderIfDue() {
    if (!T().attached || !g_raw) return;
    if (std::chrono::steady_clock::now() - T().last_render >= kRenderInterval) Render();
}

bool PumpInput(int timeout_ms) {
    auto& t = T();
    if (int sig = TakeHaltSignal()) Halt(128 + sig);
    if (g_wake_read >= 0 && (g_resized || g_continued)) HandleWakeUps();
    if (!t.attached || !g_raw || t.input_ended) return false;

    // A zero-timeout check comes from busy work (the progress display after every block of
    // cases): the descriptor is polled at most once per tick of the coarse clock (1-4 ms), which
    // keeps Esc as responsive as a person can tell and saves a system call per check.
    if (timeout_ms == 0 && !t.decoder.Pending()) {
        static timespec last_check{};
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
        if (now.tv_sec == last_check.tv_sec && now.tv_nsec == last_check.tv_nsec) return true;
        last_check = now;
    }

    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    for (;;) {
        int wait_ms = timeout_ms;
        if (t.decoder.Pending()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t.escape_deadline - Clock::now()).count();
            int esc_ms = static_cast<int>(std::max<long long>(left, 0));
            wait_ms = wait_ms < 0 ? esc_ms : std::min(wait_ms, esc_ms);
        }
        struct pollfd fds[2] = {{g_in_fd, POLLIN, 0}, {g_wake_read, POLLIN, 0}};
        int n = poll(fds, g_wake_read >= 0 ? 2 : 1, wait_ms);
        if (n < 0 && errno != EINTR) {
            t.input_ended = true;
            return false;
        }
        if (n > 0 && (fds[1].revents & POLLIN)) HandleWakeUps();
        if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) {
            std::uint8_t buf[4096];
            ssize_t got = read(g_in_fd, buf, sizeof buf);
            if (got > 0) {
                t.decoder.Feed(buf, static_cast<std::size_t>(got), t.events);
                if (t.decoder.Pending()) t.escape_deadline = Clock::now() + std::chrono::milliseconds(kEscapeTimeoutMs);
                Dispatch();
                return true;
            }
            if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                // The terminal has gone away: no more keys will come.
                t.input_ended = true;
                return false;
            }
        }
        if (t.decoder.Pending() && Clock::now() >= t.escape_deadline) {
            t.decoder.Timeout(t.events);
            Dispatch();
            return true;
        }
        if (timeout_ms >= 0 && Clock::now() - start >= std::chrono::milliseconds(timeout_ms)) return true;
    }
}

void Bell() {
    if (T().attached && g_raw) Send("\a");
}

void SetBreakKey(bool interrupts) {
    auto& t = T();
    g_break_key = interrupts;
    if (!t.attached) return;
    t.raw.c_cc[VINTR] = interrupts ? g_saved.c_cc[VINTR] : _POSIX_VDISABLE;
    if (g_raw) tcsetattr(g_in_fd, TCSANOW, &t.raw);
}

void Release() {
    auto& t = T();
    if (!t.attached) return;
    g_in_child = 1;
    if (!g_raw) return;
    Render();  // the child starts over the current screen
    Send(kReleaseSequence);
    tcsetattr(g_in_fd, TCSANOW, &g_saved);
    g_raw = 0;
}

void Reclaim() {
    auto& t = T();
    if (!t.attached) return;
    g_in_child = 0;
    // Asked to end while the child ran: the terminal stays in normal mode; the next poll ends
    // the program.
    if (PendingHaltSignal() || g_raw) return;
    TakeRaw();
    Render();
}

namespace {
struct termios g_host_noted;
bool g_host_noted_valid = false;
}  // namespace

void NoteHostSettings() {
    g_host_noted_valid = isatty(g_in_fd) && isatty(g_out_fd) && tcgetattr(g_in_fd, &g_host_noted) == 0;
}

void PutBackHostSettings() {
    if (!g_host_noted_valid) return;
    WriteRaw(kLeaveSequence, sizeof kLeaveSequence - 1);
    while (tcsetattr(g_in_fd, TCSANOW, &g_host_noted) != 0 && errno == EINTR) {
    }
}

void Restore() {
    auto& t = T();
    if (!t.attached || (!g_raw && !g_alt)) return;
    // Not when a termination signal ends the program: the terminal is only put back then.
    const bool shown = g_raw && !g_halt_signal;
    g_raw = 0;
    g_alt = 0;
    Send(kLeaveSequence);
    // What the program's screen showed last stays on the terminal, as on the PC, where the
    // screen is simply left as it is: drawn onto the normal screen, so that what the program
    // showed last can be read and what comes next follows below it. A screen the program cleared
    // leaves nothing; one the terminal was too small for was never seen.
    if (shown && !t.renderer.TooSmall(ScreenRows())) {
        t.renderer.SetOptions({t.utf8, CurrentVideoMode() != 7});
        t.out.clear();
        RunFrameHook();
        t.renderer.RenderAsLines(VideoMemory(), ScreenRows(), t.out);
        Send(t.out);
    }
    tcsetattr(g_in_fd, TCSANOW, &g_saved);
}

}  // namespace machine::terminal
