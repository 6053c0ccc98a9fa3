// Stand-in until this command lands.
#include <cstdio>

#include "commands.h"

namespace tabulon {
int LinkCommand(int, char**) {
    std::fputs("tabulon link: not available yet\n", stderr);
    return 2;
}
}  // namespace tabulon
