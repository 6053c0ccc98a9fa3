// Program launch (INT 21h AH=4Bh): a child run with a command tail, in the current directory,
// with a copy of the environment, without a shell in between, while the terminal is handed to it.
//
// While a child runs, the termination signals that reach this process are not acted upon: SIGTERM
// and SIGHUP are passed on to the child and held until the launch is over, SIGINT and SIGQUIT
// (the terminal sends them to the child as well) are left to the child. A caller that must not
// be interrupted for longer (the swap engine, whose memory image is away) widens the held period
// with DeferTerminationSignals / DeliverDeferredSignals.
#pragma once

#include <string_view>

#include "machine/dos_error.h"

namespace machine {

struct ExecResult {
    DosError error = DosError::None;  // the launch failed: 2, 3, 5, 8, 11
    int exit_code = 0;                // the child's exit code (4Dh); 128 + signal when killed
    int signal = 0;                   // the signal that ended the child (0: it exited)
    int held_signal = 0;              // SIGTERM or SIGHUP that arrived while the child ran (0: none)
};

struct ExecOptions {
    // The host's way of starting a program that takes the terminal: the child leads a process
    // group of its own, which has the terminal's foreground while it runs (when this process had
    // it), so that what the child starts in turn can be ended with it. When the child is ended
    // by a signal, whatever is left in its group is ended too (SIGKILL). Termination signals
    // from outside (SIGTERM, SIGHUP, SIGINT) are passed on to the child, since the terminal's
    // Ctrl-C then reaches the child's group alone. A process in the background of its terminal
    // keeps the child in its own group (the shell's job control moves that one only).
    bool own_process_group = false;
};

// Runs the program at a DOS (or host) path with the command tail as its only argument text,
// split at blanks into arguments. Before the child runs the terminal is put back to normal mode
// (mouse reports off, default signal handlers); afterwards it is taken back and the whole screen
// is redrawn from video memory. A missing file gives 2, a missing folder or drive 3, a folder or
// a file without execute permission 5, a file the system cannot run 11.
ExecResult Exec(std::string_view program_path, std::string_view command_tail, const ExecOptions& options = {});

// The outcome of the last Exec (DOS's 4Dh, the return code of the last child): error None when
// the child ran, with its exit code or the signal that ended it. Kept outside conventional
// memory, so that it is there after a swapped-out launch.
ExecResult LastExecResult();

// Holds SIGTERM, SIGHUP, SIGINT and SIGQUIT from now on (nestable). The outermost
// DeliverDeferredSignals lets the held ones through to the program's handlers; a held SIGTERM,
// SIGHUP or SIGINT that would take the default action ends the program through Halt(128 + signal)
// instead, so that the exit chain runs on that way out too.
void DeferTerminationSignals();
void DeliverDeferredSignals();

}  // namespace machine
