// The host terminal: raw mode on the alternate screen, the renderer that sends video memory's
// changes, the input decoder that fills the key queue and the mouse driver, and the signal
// handlers that restore the terminal on every way out.
#pragma once

namespace machine::posix {

// Takes the terminal when standard input and output are one; returns false otherwise (headless).
bool AttachTerminal();
bool Attached();
void Render();   // sends the difference between video memory and what the terminal shows
bool PumpInput(int timeout_ms);  // false when headless
void Bell();
void Release();  // normal mode for a child
void Reclaim();  // raw mode again, full redraw
void Restore();  // for good; idempotent

}  // namespace machine::posix
