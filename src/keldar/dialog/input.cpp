/*
 * Runs WaitObserver, if one is set, just before each wait for a key or a click.
 */
#include "dialog/input.h"

#include "machine/keyboard.h"
#include "screen/mouse.h"

namespace keldar {

std::uint8_t WaitForKeyOrClick() {
    if (WaitObserver) WaitObserver();
    return WaitKeyOrClick();
}

std::uint8_t WaitForKey() {
    if (WaitObserver) WaitObserver();
    return machine::ReadKey();
}

}  // namespace keldar
