// Program launch: fork and exec without a shell, the terminal handed over meanwhile, and the
// termination signals held while the child runs (passed on to it, acted upon afterwards).
#include "machine/exec.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <vector>

#include "machine/dos.h"
#include "machine/session.h"
#include "machine/system.h"

extern char** environ;

namespace machine {
namespace {

constexpr int kHeldSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};

struct Deferral {
    int depth = 0;
    sigset_t saved;  // the signal mask before the outermost DeferTerminationSignals
};

Deferral& TheDeferral() {
    static Deferral d;
    return d;
}

sigset_t TerminationSet() {
    sigset_t s;
    sigemptyset(&s);
    for (int sig : kHeldSignals) sigaddset(&s, sig);
    return s;
}

bool TakesDefaultAction(int sig) {
    struct sigaction sa;
    if (sigaction(sig, nullptr, &sa) != 0) return false;
    return !(sa.sa_flags & SA_SIGINFO) && sa.sa_handler == SIG_DFL;
}

// Removes one pending instance of a blocked signal without acting on it.
void Consume(int sig) {
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    struct timespec zero = {0, 0};
    while (sigtimedwait(&one, nullptr, &zero) < 0 && errno == EINTR) {
    }
}

std::vector<std::string> SplitTail(std::string_view command_tail) {
    std::vector<std::string> args;
    std::string cur;
    for (char c : command_tail) {
        if (c == ' ' || c == '\t') {
            if (!cur.empty()) args.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) args.push_back(cur);
    return args;
}

// Waits for the child with SIGCHLD and the termination signals blocked, taking them one by one:
// SIGTERM and SIGHUP go on to the child and are remembered; SIGINT and SIGQUIT come from the
// terminal, which has sent them to the child already.
int WaitForChild(pid_t pid, unsigned& held_mask) {
    sigset_t waitset = TerminationSet();
    sigaddset(&waitset, SIGCHLD);
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0 && errno != EINTR) return 0;  // reaped elsewhere: nothing to report
        siginfo_t info;
        int sig = sigwaitinfo(&waitset, &info);
        if (sig == SIGTERM || sig == SIGHUP) {
            kill(pid, sig);
            held_mask |= 1u << sig;
        }
    }
}

}  // namespace

void DeferTerminationSignals() {
    Deferral& d = TheDeferral();
    if (d.depth++ == 0) {
        sigset_t s = TerminationSet();
        sigprocmask(SIG_BLOCK, &s, &d.saved);
    }
}

void DeliverDeferredSignals() {
    Deferral& d = TheDeferral();
    if (d.depth == 0 || --d.depth > 0) return;
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    for (int sig : kHeldSignals) {
        if (!sigismember(&pending, sig) || sigismember(&d.saved, sig)) continue;
        // The default action would end the process on the spot, past the exit chain (and with
        // the swap file still on disk): end through Halt instead, signals still held.
        if (TakesDefaultAction(sig)) {
            Consume(sig);
            Halt(128 + sig);
        }
    }
    sigprocmask(SIG_SETMASK, &d.saved, nullptr);
}

ExecResult Exec(std::string_view program_path, std::string_view command_tail) {
    auto resolved = ResolvePath(program_path);
    if (!resolved.ok()) {
        // DOS's load-and-execute knows no invalid drive: the path is not found.
        DosError e = resolved.error == DosError::InvalidDrive ? DosError::PathNotFound : resolved.error;
        return {e, 0, 0};
    }
    const std::string& host = resolved.value;
    struct stat st;
    if (stat(host.c_str(), &st) != 0) return {DosErrorFromErrno(errno), 0, 0};
    if (S_ISDIR(st.st_mode)) return {DosError::AccessDenied, 0, 0};
    if (access(host.c_str(), X_OK) != 0) return {DosError::AccessDenied, 0, 0};

    std::vector<std::string> args{host};
    for (auto& a : SplitTail(command_tail)) args.push_back(std::move(a));
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) return {DosError::NotEnoughMemory, 0, 0};

    DeferTerminationSignals();
    // The child's end is waited for here: SIGCHLD takes its default action (not ignored, which
    // would reap the child for us) and stays blocked until it has been collected.
    struct sigaction chld_default = {}, chld_old;
    chld_default.sa_handler = SIG_DFL;
    sigemptyset(&chld_default.sa_mask);
    sigaction(SIGCHLD, &chld_default, &chld_old);
    sigset_t chld, mask_before;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigprocmask(SIG_BLOCK, &chld, &mask_before);
    const sigset_t child_mask = TheDeferral().saved;  // what the program had before anything was held

    ReleaseTerminal();
    pid_t pid = fork();
    if (pid == 0) {
        close(pipefd[0]);
        sigprocmask(SIG_SETMASK, &child_mask, nullptr);
        execve(host.c_str(), argv.data(), environ);
        int err = errno;
        (void)!write(pipefd[1], &err, sizeof err);
        _exit(127);
    }
    ExecResult result;
    unsigned held_mask = 0;
    close(pipefd[1]);
    if (pid < 0) {
        result.error = DosError::NotEnoughMemory;
    } else {
        int err = 0;
        ssize_t n;
        do {
            n = read(pipefd[0], &err, sizeof err);
        } while (n < 0 && errno == EINTR);
        int status = WaitForChild(pid, held_mask);
        if (n == sizeof err) {
            result.error = err == ENOEXEC ? DosError::InvalidFormat : DosErrorFromErrno(err);
        } else if (WIFEXITED(status)) {
            result.exit_code = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            result.exit_code = 128 + WTERMSIG(status);
        }
    }
    close(pipefd[0]);
    ReclaimTerminal();

    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    if (sigismember(&pending, SIGCHLD)) Consume(SIGCHLD);
    sigprocmask(SIG_SETMASK, &mask_before, nullptr);
    sigaction(SIGCHLD, &chld_old, nullptr);
    // What was passed on to the child is this process's business too, once the launch is over.
    for (int sig : {SIGTERM, SIGHUP}) {
        if (!(held_mask & (1u << sig))) continue;
        if (!result.held_signal) result.held_signal = sig;
        raise(sig);  // pending: still held
    }
    DeliverDeferredSignals();
    return result;
}

}  // namespace machine
