// Headless stand-in: no terminal is taken yet. The real terminal side replaces this file.
#include "posix/terminal.h"

namespace machine::posix {

bool AttachTerminal() { return false; }
bool Attached() { return false; }
void Render() {}
bool PumpInput(int) { return false; }
void Bell() {}
void Release() {}
void Reclaim() {}
void Restore() {}

}  // namespace machine::posix
