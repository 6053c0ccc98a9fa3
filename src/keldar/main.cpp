// KELDAR: start the emulated machine, then the program.
#include "machine/session.h"
#include "machine/system.h"

int main(int argc, char** argv) {
    machine::StartMachine(argc, argv);
    machine::Halt(0);
}
