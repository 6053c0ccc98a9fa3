// The DOS printer devices LPT1-LPT3, COM1, COM2 (and PRN = LPT1) and the BIOS printer status.
//
// Each device maps to a real sink, set by PCMACH_LPT1..PCMACH_LPT3, PCMACH_COM1, PCMACH_COM2:
// "file:PATH" (appended to), "cmd:COMMAND ARGS" (a print command fed through a pipe), or
// "status:NAME" to make the port report a fixed state (busy, paper, offline, notready, ready),
// which tests use. A device without a setting is not connected.
#pragma once

#include <cstdint>
#include <string_view>

#include "machine/dos_error.h"

namespace machine {

namespace printer_status {
constexpr std::uint8_t kTimeout = 0x01, kIoError = 0x08, kSelected = 0x10, kOutOfPaper = 0x20,
                       kAcknowledge = 0x40, kNotBusy = 0x80;
}  // namespace printer_status

// True for the DOS device names (any case, an extension ignored): LPT1-3, PRN, COM1-2, AUX, NUL.
bool IsDeviceName(std::string_view name);
// Opens the sink of a device for writing; returns a host file descriptor.
DosResult<int> OpenDeviceSink(std::string_view name);
// INT 17h AH=02h for port 0..2 (LPT1..LPT3): the status byte.
std::uint8_t PrinterPortStatus(int port);

}  // namespace machine
