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
    int held_signal = 0;              // SIGTERM or SIGHUP that arrived while the child ran (0: none)
};

// Runs the program at a DOS (or host) path with the command tail as its only argument text,
// split at blanks into arguments. Before the child runs the terminal is put back to normal mode
// (mouse reports off, default signal handlers); afterwards it is taken back and the whole screen
// is redrawn from video memory. A missing file gives 2, a missing folder or drive 3, a folder or
// a file without execute permission 5, a file the system cannot run 11.
ExecResult Exec(std::string_view program_path, std::string_view command_tail);

// Holds SIGTERM, SIGHUP, SIGINT and SIGQUIT from now on (nestable). The outermost
// DeliverDeferredSignals lets the held ones through to the program's handlers; a held SIGTERM,
// SIGHUP or SIGINT that would take the default action ends the program through Halt(128 + signal)
// instead, so that the exit chain runs on that way out too.
void DeferTerminationSignals();
void DeliverDeferredSignals();

}  // namespace machine
