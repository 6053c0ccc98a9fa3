// The host terminal: raw mode on the alternate screen, the renderer that sends video memory's
// changes, the input decoder that fills the key queue and the mouse driver, and the signal
// handlers that restore the terminal on every way out.
//
// Invariant: while the terminal is taken (raw), every way out of the process puts it back: the
// exit path calls Restore, termination signals end through Halt at the next poll, fatal signals
// restore and re-raise.
#pragma once

namespace machine::terminal {

// Handlers for SIGINT, SIGTERM, SIGHUP (a flag, then Halt at the next poll), fatal signals and
// window size changes; installed at machine start, also without a terminal.
void InstallSignalHandlers();
// The termination signal that asked for the end (0 when none) and the one-time taking of it.
int PendingHaltSignal();
int TakeHaltSignal();

// Takes the terminal when standard input and output are one; returns false otherwise (headless).
bool AttachTerminal();
bool Attached();
void Render();                   // sends the difference between video memory and what the terminal shows
void RenderIfDue();              // the same, but at most every few tens of milliseconds (polling loops)
bool PumpInput(int timeout_ms);  // false when headless or the terminal's input has ended
void Bell();
// Ctrl-C at the keyboard: a SIGINT (true, the start) or the key code 3. A child always gets the
// terminal's own settings.
void SetBreakKey(bool interrupts);
void Release();  // normal mode for a child
void Reclaim();  // raw mode again, full redraw
void Restore();  // for good; idempotent
// For a process that leaves the terminal to a child: the settings before, and after a child that
// was killed (see machine::NoteTerminalSettings).
void NoteHostSettings();
void PutBackHostSettings();

}  // namespace machine::terminal
