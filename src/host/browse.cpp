// Stand-in until this command lands.
#include <cstdio>

#include "commands.h"

namespace tabulon {
int BrowseCommand(int, char**) {
    std::fputs("tabulon browse: not available yet\n", stderr);
    return 2;
}
}  // namespace tabulon
