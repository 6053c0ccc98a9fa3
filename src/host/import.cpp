// Stand-in until this command lands.
#include <cstdio>

#include "commands.h"

namespace tabulon {
int ImportCommand(int, char**) {
    std::fputs("tabulon import: not available yet\n", stderr);
    return 2;
}
}  // namespace tabulon
