// Starting and stopping the emulated machine, and the link between video memory and the terminal.
//
// StartMachine takes the arguments and environment, reads the machine's own settings (PCMACH_*),
// and, when standard input and output are a terminal, puts it in raw mode on the alternate
// screen, switches mouse reports on, and installs handlers so that every way out (normal end,
// Halt, run-time error, SIGINT, SIGTERM, SIGHUP, a fatal signal) restores the terminal.
// Without a terminal the machine runs headless: video memory only, keys from type-ahead.
#pragma once

namespace machine {

struct MachineOptions {
    bool use_terminal = true;  // false: headless even on a terminal (tests)
};

void StartMachine(int argc, char** argv, const MachineOptions& options = {});
bool TerminalAttached();
// Sends the changes of video memory and the cursor to the terminal now.
void FlushScreen();
// Hands the terminal back for a child (normal mode, cursor visible, mouse reports off; the child
// runs over the current screen and starts with default signal handlers, while this process keeps
// its own so that a signal meanwhile still ends it through the exit chain) and takes it back
// afterwards, redrawing the whole screen. After a termination signal during the child, the
// terminal is restored at once and not taken back.
// The run-time library's CheckBreak: on (the start), Ctrl-C typed at the keyboard ends the
// program through its exit chain, like a SIGINT; off, it is an ordinary key (code 3). A SIGINT
// sent from outside ends the program either way.
void SetCheckBreak(bool on);
void ReleaseTerminal();
void ReclaimTerminal();
// Restores the terminal for good (idempotent); called on every way out.
void RestoreTerminal();
// The host's side of a child that takes the terminal (the launcher of keldar, which does not
// take it itself): its settings noted before the child starts, and put back after a child that
// could not put them back itself (one ended by a signal): the line settings as noted, mouse
// reports off, colours and cursor shape reset, the cursor shown, the alternate screen left.
// Nothing happens unless standard input and output are a terminal.
void NoteTerminalSettings();
void PutBackTerminalSettings();
// A SIGINT, SIGTERM or SIGHUP has arrived. The program then ends through Halt(128 + signal),
// exit chain included, at the next keyboard poll or wait. Code that waits for a child (which
// gets the signal too, or not) asks with HaltRequested and ends at once with HaltIfRequested.
bool HaltRequested();
void HaltIfRequested();

}  // namespace machine
