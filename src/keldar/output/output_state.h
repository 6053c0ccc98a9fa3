// The output module's state: the screen's line count towards the next MORE, the log file and the
// printer port, and the printer's patience, in one place with one reset (tests start each case
// from it).
#pragma once

#include <cstdint>

#include "machine/dos.h"
#include "output/printer_log.h"

namespace keldar {

struct OutputState {
    std::int16_t LineCounter = 0;  // screen lines since the last MORE pause
    bool DiskCopyOn = true;        // off for good once the user gives up a failing disk copy
    // How long a printer that reports busy is polled before the user is asked, and how often. While
    // it is busy the status text shows "BUSY" and Esc switches printing off.
    int PrinterBusyPatienceMs = 30000;
    int PrinterBusyPollMs = 20;
    OutputFile LogFile{};
    machine::DosFile PrinterFile{};
};
extern OutputState OutputModule;
// Puts the module's state back as the program starts with it (the files closed, their I/O result
// taken).
void ResetOutputState();

// The state under its own names, as the rest of the program uses it.
inline std::int16_t& LineCounter = OutputModule.LineCounter;
inline bool& DiskCopyOn = OutputModule.DiskCopyOn;
inline int& PrinterBusyPatienceMs = OutputModule.PrinterBusyPatienceMs;
inline int& PrinterBusyPollMs = OutputModule.PrinterBusyPollMs;
inline OutputFile& LogFile = OutputModule.LogFile;
inline machine::DosFile& PrinterFile = OutputModule.PrinterFile;

}  // namespace keldar
