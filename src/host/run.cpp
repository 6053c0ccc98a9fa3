// Stand-in until this command lands.
#include <cstdio>

#include "commands.h"

namespace tabulon {
int RunCommand(int, char**) {
    std::fputs("tabulon run: not available yet\n", stderr);
    return 2;
}
}  // namespace tabulon
