// The run cycle's exit work, which the settings form calls before it ends the program on the
// user's request: close the files, save the settings, restore the cursor and the screen, and
// hand the output number back to the host. Running it twice in a row is harmless.
#pragma once

namespace keldar {

void OrderlyExit();

}  // namespace keldar
