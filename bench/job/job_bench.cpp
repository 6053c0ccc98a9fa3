// The whole job as a person runs it, for bench/job/run.sh:
//
//   job_bench gen FILE N     FILE: a header "X,Y" and N cases of y = 2.5 exp(-0.35 x) + 0.5 + noise
//   job_bench run DIR CSV    in DIR (keldar, tabulon, and curvax as a wrapper that notes when the
//                            real program starts and ends): `tabulon run CSV --x X --y Y` in a
//                            pseudo-terminal of 80 x 25, the defaults file's model as it stands;
//                            the form's two F10 keys, the plots' pauses and the MORE stops are
//                            answered as soon as they show. Prints the phases in seconds:
//                            "import command_file curvax listing total" (total less the moments
//                            the form waited for its keys).
//   job_bench model DIR CSV  the same, but the model is typed into the form first (this makes
//                            the defaults file that later runs start from)
//   curvax ARGS...           (this program copied in as "curvax") the wrapper: notes the monotonic
//                            clock in CURVAX.START, runs curvax.real beside it with the same
//                            arguments, notes the clock in CURVAX.END and ends as it ended. A
//                            compiled wrapper, so that the notes take no shell's start-up into
//                            the phases.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "pty_screen.h"

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

int Gen(const char* path, long n) {
    std::FILE* f = std::fopen(path, "wb");
    if (!f) return 1;
    std::mt19937_64 random(3);
    std::uniform_real_distribution<double> x_of(0.0, 20.0);
    std::normal_distribution<double> noise(0.0, 0.01);
    std::fputs("X,Y\n", f);
    for (long i = 0; i < n; ++i) {
        const double x = x_of(random);
        std::fprintf(f, "%.4f,%.6f\n", x, 2.5 * std::exp(-0.35 * x) + 0.5 + noise(random));
    }
    return std::fclose(f) == 0 ? 0 : 1;
}

// The real program's start and end as the wrapper wrote them (nanoseconds of the monotonic
// clock, which steady_clock reads too).
Clock::time_point Stamp(const std::string& path) {
    std::ifstream in(path);
    long long ns = 0;
    in >> ns;
    return Clock::time_point(std::chrono::nanoseconds(ns));
}

// The clock now into path, in nanoseconds.
bool Note(const char* path) {
    std::FILE* f = std::fopen(path, "w");
    if (!f) return false;
    std::fprintf(f, "%lld\n",
                 static_cast<long long>(
                     std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count()));
    return std::fclose(f) == 0;
}

int Wrap(char** argv) {
    std::string real = argv[0];
    real += ".real";
    std::vector<char*> args(argv, argv + 1);
    for (char** a = argv + 1; *a; ++a) args.push_back(*a);
    args.push_back(nullptr);
    args[0] = real.data();
    if (!Note("CURVAX.START")) return 125;
    const pid_t pid = fork();
    if (pid < 0) return 126;
    if (pid == 0) {
        execv(real.c_str(), args.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return 126;
    Note("CURVAX.END");
    if (WIFSIGNALED(status)) {
        signal(WTERMSIG(status), SIG_DFL);
        raise(WTERMSIG(status));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 126;
}

int Run(const std::string& dir, const std::string& csv, bool type_model) {
    std::remove((dir + "/CURVAX.START").c_str());
    std::remove((dir + "/CURVAX.END").c_str());
    e2e::PtyOptions o;
    o.cwd = dir;
    o.env = {"TERM=xterm-256color", "LANG=C.UTF-8"};
    const auto start = Clock::now();
    e2e::PtyScreen s({dir + "/tabulon", "run", csv, "--x", "X", "--y", "Y"}, o);
    const char* limit = std::getenv("JOB_BENCH_TIMEOUT");  // seconds, default 600
    const auto deadline = start + std::chrono::seconds(limit ? std::atol(limit) : 600);
    const auto form_shown = [](const e2e::TerminalModel& m) { return m.Contains("F10-Proceed"); };
    if (!s.WaitFor(form_shown, 600000)) return std::fprintf(stderr, "no form:\n%s\n", s.Dump().c_str()), 1;
    const auto form = Clock::now();
    if (type_model) {
        // Title, parameters, (constraints left), function, each field cleared first (Ctrl-K).
        s.Send("\x0bJob bench\r\x0b"
               "A=1,B=0.1,C=0\r\r\x0b"
               "A*EXP(-B*X)+C\r");
        if (!s.WaitForText("A*EXP(-B*X)+C", 10000))
            return std::fprintf(stderr, "model not taken:\n%s\n", s.Dump().c_str()), 1;
    }
    const auto typed = Clock::now();
    s.SendKey(static_cast<VTermKey>(VTERM_KEY_FUNCTION(10)));
    if (!s.WaitForText("Printer resolution", 60000))
        return std::fprintf(stderr, "no page 2:\n%s\n", s.Dump().c_str()), 1;
    s.SendKey(static_cast<VTermKey>(VTERM_KEY_FUNCTION(10)));
    const auto run = Clock::now();
    // Every pause is answered once as it shows: a plot's prompt, the listing's MORE. The next
    // pause may show the same prompt before a look at the screen finds it gone: a prompt is new
    // once a screenful has come since the last answer.
    constexpr std::size_t kNewScreen = 200;
    std::size_t plot_answered = 0, more_answered = 0;  // bytes read at the answer, 0: none
    while (s.Running() && Clock::now() < deadline) {
        s.Pump(1);
        const e2e::TerminalModel& m = s.Model();
        const bool plot = m.RowText(m.CursorRow()).find("Press any key to continue") != std::string::npos;
        const std::string top = m.RowText(0);
        const bool more = top.size() >= 76 && top.find("MORE", 72) != std::string::npos;
        if (!plot) plot_answered = 0;
        if (!more) more_answered = 0;
        if (plot && (!plot_answered || s.BytesRead() > plot_answered + kNewScreen)) {
            s.SendKey(VTERM_KEY_ENTER);
            plot_answered = s.BytesRead();
        }
        if (more && (!more_answered || s.BytesRead() > more_answered + kNewScreen)) {
            s.SendKey(VTERM_KEY_ENTER);
            more_answered = s.BytesRead();
        }
    }
    const auto end = Clock::now();
    if (s.Running()) return std::fprintf(stderr, "the job did not end in time:\n%s\n", s.Dump().c_str()), 1;
    const int status = s.WaitExit(5000);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::fprintf(stderr, "the job ended with %d:\n%s\n", status, s.Dump().c_str()), 1;
    const auto curvax_start = Stamp(dir + "/CURVAX.START"), curvax_end = Stamp(dir + "/CURVAX.END");
    if (curvax_start < run || curvax_end < curvax_start || end < curvax_end)
        return std::fprintf(stderr, "the regression program did not run\n%s\n", s.Dump().c_str()), 1;
    // What the form waited for: the bench's own keys (the pages' change on F10 is the program's).
    const double waiting = Since(form, typed);
    std::printf("%.3f %.3f %.3f %.3f %.3f\n", Since(start, form), Since(typed, curvax_start),
                Since(curvax_start, curvax_end), Since(curvax_end, end), Since(start, end) - waiting);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string self = argv[0];
    if (self.size() >= 6 && self.compare(self.size() - 6, 6, "curvax") == 0) return Wrap(argv);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "gen" && argc == 4) return Gen(argv[2], std::atol(argv[3]));
    if ((mode == "run" || mode == "model") && argc == 4) return Run(argv[2], argv[3], mode == "model");
    std::fprintf(stderr, "usage: job_bench gen FILE N | run DIR CSV | model DIR CSV (as curvax: ARGS)\n");
    return 2;
}
