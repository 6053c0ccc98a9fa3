// The DOS printer devices LPT1-LPT3, COM1, COM2 (and PRN = LPT1, AUX = COM1) and their status.
//
// Each device maps to a real sink, set by PCMACH_LPT1..PCMACH_LPT3, PCMACH_COM1, PCMACH_COM2 (or
// by SetDeviceSink, which tests use):
//   "file:PATH"          appended to;
//   "cmd:PROGRAM ARGS"   a print command, started without a shell (the text is split on blanks),
//                        fed through a pipe; its output goes to /dev/null;
//   "status:S1,S2,...;SINK"  the port reports the states S1, S2, ... (ready, busy, paper, offline,
//                        notready), one per status call, the last one repeating; SINK (a file: or
//                        cmd: setting, optional) receives what is written.
// Without a status list the state comes from the sink: a file is ready; a print command is busy
// while its pipe has no room and not ready once it has ended; a device without a sink is not
// ready. This file is the only place that knows about sinks.
#pragma once

#include <cstdint>
#include <string_view>

#include "machine/dos_error.h"

namespace machine {

namespace printer_status {
constexpr std::uint8_t kTimeout = 0x01, kIoError = 0x08, kSelected = 0x10, kOutOfPaper = 0x20, kAcknowledge = 0x40,
                       kNotBusy = 0x80;
}  // namespace printer_status

// True for the DOS device names (any case, an extension ignored): LPT1-3, PRN, COM1-2, AUX, NUL.
bool IsDeviceName(std::string_view name);
// Opens the sink of a device for writing; returns a host file descriptor.
DosResult<int> OpenDeviceSink(std::string_view name);
// INT 17h AH=02h for printer 0..2 (LPT1..LPT3): the status byte. Other printer numbers have no
// adapter behind them and answer time-out and I/O error.
std::uint8_t PrinterPortStatus(int port);
// The same status byte for any printer device by name, COM1 and COM2 included (a serial printer's
// handshake lines, seen the way the printer BIOS reports a parallel one).
std::uint8_t DeviceStatus(std::string_view name);
// Replaces a device's setting (same syntax as the environment); an empty setting goes back to the
// environment's. Restarts the device's status list.
void SetDeviceSink(std::string_view name, std::string_view setting);
void ResetPrinters();  // tests: every device back to its environment setting

}  // namespace machine
