// Stand-in until the mouse wait lands.
#include "screen/mouse.h"

#include "machine/keyboard.h"

namespace keldar {

bool MouseEnabled = false;
ClickHandlerProc ClickHandler = nullptr;
bool ClickAccepted = false;
std::uint8_t ClickKey = 1;
std::uint8_t ClickRow = 0;
std::uint8_t ClickColumn = 0;

void InitMouse() {}
bool MouseDriverPresent() { return false; }
void MouseShow() {}
void MouseHide() {}
std::uint8_t WaitKeyOrClick() { return machine::ReadKey(); }
int ClickZone(int, int, int, int) { return 0; }

}  // namespace keldar
