// A stand-in for the regression program in the launch tests: it reports what it was given (its
// arguments, folder and environment, the resident memory of its parent, the swap file's size)
// and then does what LAUNCH_CHILD_DO asks, so that tests can see the launch from the child's side.
//
//   LAUNCH_CHILD_REPORT  file to write the report to (key=value lines; appended to by actions)
//   LAUNCH_CHILD_DO      comma-separated actions: truncate, scribble, remove (the swap file),
//                        crash, exit:N, term-parent (SIGTERM to the parent, then wait for our own),
//                        readkey (one line from the terminal), sleep:MS
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

extern char** environ;

namespace {

constexpr const char* kSwapFile = "KELDAR.SWP";
volatile sig_atomic_t got_term = 0;

// One "VmRSS:"-style figure of the parent's /proc status, in kB.
std::string ParentStatusKb(const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(getppid()) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) {
            std::istringstream fields(line.substr(key.size()));
            long kb = -1;
            fields >> kb;
            return std::to_string(kb);
        }
    return "-1";
}

long SwapFileBytes() {
    struct stat st;
    return stat(kSwapFile, &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

void Report(const std::string& text) {
    const char* path = std::getenv("LAUNCH_CHILD_REPORT");
    if (!path) return;
    std::ofstream out(path, std::ios::app);
    out << text;
}

void Act(const std::string& action) {
    if (action == "truncate") {
        if (truncate(kSwapFile, 100) != 0) Report("truncate_failed=1\n");
    } else if (action == "scribble") {
        std::fstream f(kSwapFile, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(1000);
        f.put('\x5A').put('\xA5');
        if (!f) Report("scribble_failed=1\n");
    } else if (action == "remove") {
        if (unlink(kSwapFile) != 0) Report("remove_failed=1\n");
    } else if (action == "crash") {
        signal(SIGSEGV, SIG_DFL);
        raise(SIGSEGV);
    } else if (action.rfind("exit:", 0) == 0) {
        std::exit(std::atoi(action.c_str() + 5));
    } else if (action == "term-parent") {
        signal(SIGTERM, [](int) { got_term = 1; });
        kill(getppid(), SIGTERM);
        for (int i = 0; i < 500 && !got_term; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        Report(got_term ? "got_term=1\n" : "got_term=0\n");
    } else if (action == "readkey") {
        std::cout << "CHILD READY" << std::endl;
        std::string line;
        std::getline(std::cin, line);
        Report("key=" + line + "\n");
        std::cout << "CHILD GOT " << line << std::endl;
    } else if (action.rfind("sleep:", 0) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(action.c_str() + 6)));
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::ostringstream r;
    r << "argc=" << argc - 1 << "\n";
    for (int i = 1; i < argc; ++i) r << "arg" << i << "=" << argv[i] << "\n";
    char cwd[4096];
    r << "cwd=" << (getcwd(cwd, sizeof cwd) ? cwd : "?") << "\n";
    r << "ppid_rss_kb=" << ParentStatusKb("VmRSS:") << "\n";
    r << "ppid_rss_anon_kb=" << ParentStatusKb("RssAnon:") << "\n";
    r << "swap_bytes=" << SwapFileBytes() << "\n";
    for (char** e = environ; e && *e; ++e) r << "env=" << *e << "\n";
    Report(r.str());

    const char* todo = std::getenv("LAUNCH_CHILD_DO");
    std::string actions = todo ? todo : "";
    std::istringstream list(actions);
    std::string action;
    while (std::getline(list, action, ',')) Act(action);
    return 0;
}
