// The run-time system: arguments, environment, the exit procedure chain, halt, run-time errors,
// the clock and the speaker.
#include "machine/system.h"

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "machine/session.h"
#include "machine_internal.h"

// Holds the program's arguments, exit procedures and exit code in one shared state, and offers
// environment, clock, sound and delay services. Halt runs the exit procedures newest first, shuts
// the machine down, flushes the C streams and ends the process. RunError goes the same way after
// noting its code, while ImmediateExit leaves the exit procedures out.
extern char** environ;

namespace machine {
namespace {

struct RunTime {
    std::vector<std::string> args;  // 1..n, as given
    std::string program_path = "Z:\\PROGRAM.EXE";
    std::vector<ExitProc> chain;
    int exit_code = 0;
    bool halting = false;
    std::uint64_t sounds = 0;
};

RunTime& Rt() {
    static RunTime rt;
    return rt;
}

void RunChain() {
    auto& rt = Rt();
    while (!rt.chain.empty()) {
        // Taken off the chain before it is called, so a procedure may add another one, which then
        // runs next.
        ExitProc p = std::move(rt.chain.back());
        rt.chain.pop_back();
        if (p) p();
    }
}

}  // namespace

namespace internal {
void SetProgramArguments(std::string program_path, std::vector<std::string> args) {
    Rt().program_path = std::move(program_path);
    Rt().args = std::move(args);
}
}  // namespace internal

void SetArgumentsForTest(std::vector<std::string> args) { Rt().args = std::move(args); }

int ParamCount() { return static_cast<int>(Rt().args.size()); }

// Index 0 is the program path and index 1 is args[0]; anything out of range gives an empty string.
std::string ParamStr(int index) {
    if (index == 0) return Rt().program_path;
    if (index < 0 || index > ParamCount()) return "";
    return Rt().args[static_cast<std::size_t>(index - 1)];
}

std::string GetEnv(std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return v ? v : "";
}

bool StandardErrorIsTerminal() { return ::isatty(2) != 0; }

std::vector<std::string> Environment() {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
    return out;
}

void AddExitProc(ExitProc proc) { Rt().chain.push_back(std::move(proc)); }

void Halt(int exit_code) {
    auto& rt = Rt();
    // Only the first call sets the exit code and runs the chain. A Halt from inside an exit
    // procedure goes straight to shutdown and ends with the first code.
    if (!rt.halting) {
        rt.halting = true;
        rt.exit_code = exit_code;
        RunChain();
    }
    internal::ShutdownMachine();
    // _Exit neither flushes C streams nor runs static destructors, so buffered output has to be
    // written here.
    std::fflush(nullptr);
    std::_Exit(rt.exit_code);
}

void RunError(int code) {
    // Must come before Halt, because ShutdownMachine prints the message and Halt does not return.
    internal::SetRunErrorMessage(code);
    Halt(code);
}

int ExitCode() { return Rt().exit_code; }

void ImmediateExit(int exit_code) {
    internal::ShutdownMachine();
    std::fflush(nullptr);
    std::_Exit(exit_code);
}

void RunExitChainForTest() { RunChain(); }

DosDate GetDate() {
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    // struct tm counts years from 1900 and months from 0; weekdays run from 0 for Sunday.
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_wday};
}

DosTime GetTime() {
    auto now = std::chrono::system_clock::now();
    time_t t = std::chrono::system_clock::to_time_t(now);
    struct tm tm;
    localtime_r(&t, &tm);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    // The last field is hundredths of a second: 567 ms into the second gives 56.
    return {tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>((ms % 1000) / 10)};
}

void Sound(int hz, int duration_ms) {
    (void)hz;
    (void)duration_ms;
    ++Rt().sounds;
    internal::RingBell();
}

std::uint64_t SoundCount() { return Rt().sounds; }

void DelayMs(int ms) {
    // Pending screen changes are sent before the pause, even when ms is zero or negative.
    FlushScreen();
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace machine
