// Program launch (INT 21h AH=4Bh): a child run with a command tail, in the current directory,
// with a copy of the environment, without a shell in between, while the terminal is handed to it.
#pragma once

#include <string_view>

#include "machine/dos_error.h"

namespace machine {

struct ExecResult {
    DosError error = DosError::None;  // the launch failed: 2, 3, 5, 8, 11
    int exit_code = 0;                // the child's exit code (4Dh); 128 + signal when killed
};

// Runs the program at a DOS (or host) path with the command tail as its only argument text,
// split at blanks into arguments. Before the child runs the terminal is put back to normal mode
// (mouse reports off, default signal handlers); afterwards it is taken back and the whole screen
// is redrawn from video memory.
ExecResult Exec(std::string_view program_path, std::string_view command_tail);

}  // namespace machine
