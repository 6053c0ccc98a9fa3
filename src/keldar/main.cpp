// KELDAR: the modules start in their order, then start-up and the main sequence. Every way out
// runs the exit chain: the run driver's orderly exit, the swap engine's, the machine's.
#include "driver/run_cycle.h"
#include "driver/startup.h"
#include "forms/field_editors.h"
#include "launch/swap_engine.h"
#include "machine/session.h"
#include "screen/mouse.h"
#include "screen/screen.h"
#include "screen/windows.h"

int main(int argc, char** argv) {
    machine::StartMachine(argc, argv);  // the run-time system
    keldar::InitScreen();
    keldar::InitWindows();
    keldar::InitMouse();
    keldar::InitForms();
    keldar::InitSwapEngine();
    keldar::StartUp();
    keldar::RunMain();
}
