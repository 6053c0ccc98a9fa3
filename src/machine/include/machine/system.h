// The run-time system: program arguments and environment, the exit procedure chain, halt and
// run-time errors, the clock, and the sound of the PC speaker.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace machine {

// Set once by the machine's start (session.h).
int ParamCount();
std::string ParamStr(int index);            // 0 is the program's own path in DOS form ("Z:\KELDAR.EXE")
std::string GetEnv(std::string_view name);  // "" when not set
// Whether the process's standard error goes to a terminal (for progress shown in place).
bool StandardErrorIsTerminal();
std::vector<std::string> Environment();  // "NAME=value" entries

// The exit procedure chain: the last installed runs first. Each procedure runs once; a procedure
// that installs another while the chain runs has it run next.
using ExitProc = std::function<void()>;
void AddExitProc(ExitProc proc);
// Ends the program: runs the chain, restores the terminal, exits with the code.
[[noreturn]] void Halt(int exit_code);
// A run-time error: the code is reported on stderr once the terminal is restored, then Halt.
[[noreturn]] void RunError(int code);
int ExitCode();  // during the chain: the code the program ends with
// Ends at once with the code, without the chain (the swap stub's way out); the terminal is still
// restored.
[[noreturn]] void ImmediateExit(int exit_code);

// Tests: run and empty the chain without exiting.
void RunExitChainForTest();
// Tests: the program's arguments (ParamStr 1..) as if it had been started with them.
void SetArgumentsForTest(std::vector<std::string> args);

struct DosDate {
    int year, month, day, day_of_week;
};
struct DosTime {
    int hour, minute, second, hundredths;
};
DosDate GetDate();
DosTime GetTime();

void Sound(int hz, int duration_ms);  // the PC speaker: the terminal bell
std::uint64_t SoundCount();           // tests: how many sounds were made
void DelayMs(int ms);

}  // namespace machine
