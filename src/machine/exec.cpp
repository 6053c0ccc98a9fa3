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

ExecResult Launch(std::string_view program_path, std::string_view command_tail, const ExecOptions& options);

ExecResult& Last() {
    static ExecResult last;
    return last;
}

// Waits for the child with SIGCHLD and the termination signals blocked, taking them one by one:
// SIGTERM and SIGHUP go on to the child and are remembered; SIGINT and SIGQUIT come from the
// terminal, which has sent them to the child already, unless the child has a process group of
// its own: then a SIGINT can only have come from outside and goes on to the child as well.
//
// A child in a group of its own that was ended by a signal has what is left of its group ended
// before it is reaped: until then its process id, which names the group, cannot be reused.
int WaitForChild(pid_t pid, bool own_group, unsigned& held_mask) {
    sigset_t waitset = TerminationSet();
    sigaddset(&waitset, SIGCHLD);
    int status = 0;
    for (;;) {
        siginfo_t ended{};
        int w = waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT);
        if (w == 0 && ended.si_pid == pid) {
            if (own_group && (ended.si_code == CLD_KILLED || ended.si_code == CLD_DUMPED)) kill(-pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return status;
        }
        if (w < 0 && errno != EINTR) return 0;  // reaped elsewhere: nothing to report
        siginfo_t info;
        int sig = sigwaitinfo(&waitset, &info);
        if (sig == SIGTERM || sig == SIGHUP) {
            kill(pid, sig);
            held_mask |= 1u << sig;
        } else if (sig == SIGINT && own_group) {
            kill(pid, sig);
        }
    }
}

// The terminal's foreground to a process group, from whichever group this process is in: a
// background process that sets it would be stopped by SIGTTOU, which the caller holds.
void GiveForeground(int tty, pid_t group) {
    if (tty < 0) return;
    while (tcsetpgrp(tty, group) != 0 && errno == EINTR) {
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

ExecResult LastExecResult() { return Last(); }

ExecResult Exec(std::string_view program_path, std::string_view command_tail, const ExecOptions& options) {
    Last() = {DosError::None, 0, 0, 0};
    ExecResult result = Launch(program_path, command_tail, options);
    Last() = result;
    return result;
}

namespace {

ExecResult Launch(std::string_view program_path, std::string_view command_tail, const ExecOptions& options) {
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
    sigaddset(&chld, SIGTTOU);  // for handing the terminal's foreground over and back
    sigprocmask(SIG_BLOCK, &chld, &mask_before);
    const sigset_t child_mask = TheDeferral().saved;  // what the program had before anything was held
    // The foreground goes to the child's group only when it is ours to give. Started in the
    // background of a terminal, the child stays in this group instead: a group of its own could
    // not be brought to the foreground with this one by the shell, and would stop for good.
    const bool on_terminal = isatty(STDIN_FILENO);
    const bool foreground = on_terminal && tcgetpgrp(STDIN_FILENO) == getpgrp();
    const bool own_group = options.own_process_group && (!on_terminal || foreground);
    const int tty = own_group && foreground ? STDIN_FILENO : -1;

    ReleaseTerminal();
    pid_t pid = fork();
    if (pid == 0) {
        close(pipefd[0]);
        // Both sides set the group and the foreground, so that neither order of running matters:
        // the child reads the terminal only once both are done.
        if (own_group) {
            setpgid(0, 0);
            GiveForeground(tty, getpid());
        }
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
        if (own_group) {
            setpgid(pid, pid);
            GiveForeground(tty, pid);
        }
        int err = 0;
        ssize_t n;
        do {
            n = read(pipefd[0], &err, sizeof err);
        } while (n < 0 && errno == EINTR);
        int status = WaitForChild(pid, own_group, held_mask);
        GiveForeground(tty, getpgrp());
        if (n == sizeof err) {
            result.error = err == ENOEXEC ? DosError::InvalidFormat : DosErrorFromErrno(err);
        } else if (WIFEXITED(status)) {
            result.exit_code = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            result.signal = WTERMSIG(status);
            result.exit_code = 128 + result.signal;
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

}  // namespace

}  // namespace machine
