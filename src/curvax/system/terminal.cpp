#include "system/terminal.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace curvax::system {

namespace {

// Saved terminal state for the signal handlers; only set while a key wait is in progress.
struct termios g_saved;
volatile sig_atomic_t g_raw = 0;

void RestoreAndReraise(int sig) {
    if (g_raw) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
    g_raw = 0;
    signal(sig, SIG_DFL);
    raise(sig);
}

}  // namespace

bool InFrontOfUser() { return isatty(STDIN_FILENO) && isatty(STDOUT_FILENO); }

void WaitForKey() {
    if (tcgetattr(STDIN_FILENO, &g_saved) != 0) return;
    struct sigaction sa, old_int, old_term, old_hup, old_quit;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = RestoreAndReraise;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &old_int);
    sigaction(SIGTERM, &sa, &old_term);
    sigaction(SIGHUP, &sa, &old_hup);
    sigaction(SIGQUIT, &sa, &old_quit);
    struct termios raw = g_saved;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    g_raw = 1;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) {
        char c;
        while (read(STDIN_FILENO, &c, 1) < 0 && errno == EINTR) {
        }
        // A function key sends Esc and more bytes; they all belong to this one key, so they
        // are let in before the rest is thrown away. Any other key is one write whole.
        if (c == 0x1b) usleep(30000);
        tcflush(STDIN_FILENO, TCIFLUSH);
    }
    tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
    g_raw = 0;
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
    sigaction(SIGHUP, &old_hup, nullptr);
    sigaction(SIGQUIT, &old_quit, nullptr);
}

}  // namespace curvax::system
