// The two copies of the output beyond the screen: the printer, reached through a DOS printer
// device and watched through the printer BIOS, and the disk file, which is the user's log file
// (Disk switch on, appended to) or the host's browse file "TABULON.{" (Disk switch off, created
// empty, written in the browse encoding). Start-up opens both; they stay open until the exit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "machine/dos.h"
#include "output/browse_codec.h"

namespace keldar {

// The disk copy's file. Buffered for speed; a text is taken whole or not at all, so that the
// retry after a failed write (a full disk) neither loses nor repeats any of it: what did not
// reach the disk stays in the buffer and goes first on the next write.
class OutputFile {
public:
    explicit OutputFile(std::size_t buffer_bytes = 32768);
    // Opens an existing file for writing at its end, cut at the first Ctrl-Z of its last 128
    // bytes.
    machine::DosError Append(std::string_view dos_path);
    // Creates the file empty, as a copy of the output readable by the owner only (the browse file).
    machine::DosError Rewrite(std::string_view dos_path);
    // On failure the pending I/O result is set (FileNotOpen when the file is not open).
    machine::DosError Write(std::string_view text);
    // Room for up to max_bytes at the end of the buffer (after writing out what is buffered, when
    // needed), for a text to be built in place and taken with Commit; nullptr when the buffer
    // could not be written out (the pending I/O result says why).
    char* Reserve(std::size_t max_bytes);
    void Commit(std::size_t bytes) { fill_ += bytes; }
    machine::DosError Flush();
    machine::DosError Close();
    bool IsOpen() const { return file_.IsOpen(); }
    const std::string& Name() const { return name_; }
    std::size_t Buffered() const { return fill_; }

private:
    machine::DosFile file_;
    std::vector<char> buffer_;
    std::size_t fill_ = 0;
    std::string name_;
};

// Port names by index 1..5; an index outside that range gets the first, LPT1 (the DOS default
// printer PRN), so that a host setting without a known port still prints somewhere.
std::string PortName(int index);
std::string BrowseFileName();  // HostDirectory + "TABULON.{"

void OpenPrinter(int index);
std::string DecodePrinterSetup();
// The printer state 0 ready, 1 out of paper, 2 off line, 3 busy, 4 not ready. LPT ports are asked
// through the printer BIOS; COM ports through their own line status (the printer BIOS has no
// numbers for them), and a port value outside 31..35 means LPT1, as PortName does.
int PrinterStatus();
int ClassifyPrinterStatus(std::uint8_t status_byte);
// Leaves the state in LastIOError and shows its message; true when a message was shown.
bool CheckPrinter();
void OpenLogFile();
void RecreateBrowseFile();
// Writes what is buffered for the LogFile, with the same retry-or-give-up loop as the disk copy;
// CloseLogFile then closes it (the orderly exit calls it).
void FlushLogFile();
void CloseLogFile();

}  // namespace keldar
