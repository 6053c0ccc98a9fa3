// Starting and stopping the machine. The terminal side (raw mode, renderer, input decoding,
// signals) lives in terminal/terminal.cpp; this file wires it to the rest of the machine.
#include "machine/session.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "machine/bda.h"
#include "machine/dos.h"
#include "machine/keyboard.h"
#include "machine/system.h"
#include "machine_internal.h"
#include "terminal/terminal.h"

namespace machine {
namespace {

// Brings the machine up once and takes it down once, and passes terminal requests on to the
// terminal namespace. StartMachine stores the arguments, loads the inter-application area and the
// type-ahead, and only then turns to signals and the terminal. ShutdownMachine saves the area,
// restores the terminal and prints a pending run-time error. Both are guarded by flags in one
// shared state, so repeated calls return at once.
struct SessionState {
    bool started = false;
    bool shut_down = false;
    int run_error = 0;
};

SessionState& S() {
    static SessionState s;
    return s;
}

// Builds a DOS-style path from the host executable, with argv[0] as the fallback: "/opt/app/tool"
// becomes "Z:\TOOL.EXE", while "run.bin" keeps its extension as "Z:\RUN.BIN".
std::string DosProgramName(const char* argv0) {
    std::string host;
    char buf[4096];
    // readlink adds no terminating zero, so the length it returns sets the end of the string.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0)
        host.assign(buf, static_cast<std::size_t>(n));
    else if (argv0)
        host = argv0;
    auto slash = host.rfind('/');
    std::string base = slash == std::string::npos ? host : host.substr(slash + 1);
    for (char& c : base)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (base.find('.') == std::string::npos) base += ".EXE";
    return "Z:\\" + base;
}

void LoadInterAppArea() {
    std::string path = GetEnv("PCMACH_IAC");
    if (path.empty()) return;
    std::ifstream in(path, std::ios::binary);
    // With a missing or short file, the bytes that were not read keep their earlier values.
    in.read(reinterpret_cast<char*>(InterAppArea()), kInterAppBytes);
}

void SaveInterAppArea() {
    std::string path = GetEnv("PCMACH_IAC");
    if (path.empty()) return;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(InterAppArea()), kInterAppBytes);
}

void LoadTypeAhead() {
    std::string keys = GetEnv("PCMACH_KEYS");
    if (!keys.empty()) StuffKeys(keys);
    std::string file = GetEnv("PCMACH_KEYFILE");
    if (!file.empty()) {
        std::ifstream in(file, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        StuffKeys(text);
    }
}

}  // namespace

namespace internal {

void ShutdownMachine() {
    auto& s = S();
    if (s.shut_down) return;
    // Set before the work begins, so a call made during shutdown does not start it again.
    s.shut_down = true;
    SaveInterAppArea();
    // The terminal goes back to normal first, so that the error message is not lost with the
    // program's screen.
    RestoreTerminal();
    if (s.run_error) std::fprintf(stderr, "Runtime error %d\n", s.run_error);
}

void SetRunErrorMessage(int code) { S().run_error = code; }
void RingBell() { terminal::Bell(); }
bool PumpTerminalInput(int timeout_ms) { return terminal::PumpInput(timeout_ms); }
void FlushScreenIfDue() { terminal::RenderIfDue(); }

}  // namespace internal

void StartMachine(int argc, char** argv, const MachineOptions& options) {
    auto& s = S();
    if (s.started) return;
    s.started = true;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    internal::SetProgramArguments(DosProgramName(argc > 0 ? argv[0] : nullptr), std::move(args));
    LoadInterAppArea();
    LoadTypeAhead();
    // The handlers are in place before the terminal is taken, so a signal arriving in between
    // already meets them.
    terminal::InstallSignalHandlers();
    // Any non-empty PCMACH_HEADLESS, even "0", keeps the terminal untouched.
    if (options.use_terminal && GetEnv("PCMACH_HEADLESS").empty()) terminal::AttachTerminal();
}

bool TerminalAttached() { return terminal::Attached(); }
void FlushScreen() { terminal::Render(); }
void SetCheckBreak(bool on) { terminal::SetBreakKey(on); }
void ReleaseTerminal() { terminal::Release(); }
void ReclaimTerminal() { terminal::Reclaim(); }
void RestoreTerminal() { terminal::Restore(); }
void NoteTerminalSettings() { terminal::NoteHostSettings(); }
void PutBackTerminalSettings() { terminal::PutBackHostSettings(); }
bool HaltRequested() { return terminal::PendingHaltSignal() != 0; }
void HaltIfRequested() {
    // Follows the shell's convention for death by signal: SIGTERM, 15, gives exit code 143.
    if (int sig = terminal::TakeHaltSignal()) Halt(128 + sig);
}

}  // namespace machine
