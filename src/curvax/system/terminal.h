// The terminal curvax runs in, when it runs in front of a user (the front end hands its terminal
// over for the run).
#pragma once

namespace curvax::system {

// True when stdin and stdout are both terminals.
bool InFrontOfUser();

// Waits for one key on stdin. The terminal is put in non-canonical mode for the wait and restored
// on every way out, signals included; the rest of a function key's bytes go with it.
void WaitForKey();

}  // namespace curvax::system
