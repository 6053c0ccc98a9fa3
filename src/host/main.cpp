// tabulon: the host's side of KELDAR.
#include <cstdio>

int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    std::fprintf(stderr, "usage: tabulon run|link|import|browse ...\n");
    return 2;
}
