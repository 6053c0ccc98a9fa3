// Links between the machine's own pieces; not for the product.
#pragma once

#include <string>
#include <vector>

namespace machine::internal {

void SetProgramArguments(std::string program_path, std::vector<std::string> args);
// Everything the machine does on the way out: save the inter-application area, restore the
// terminal, print a pending run-time error message.
void ShutdownMachine();
void SetRunErrorMessage(int code);
void RingBell();
// Reads pending terminal input into the key queue; waits up to timeout_ms (-1: until input).
// Returns false when there is no terminal to read from.
bool PumpTerminalInput(int timeout_ms);
// Sends the screen's changes when the last sending is a few tens of milliseconds ago: for polls,
// which may come in a tight loop.
void FlushScreenIfDue();

}  // namespace machine::internal
