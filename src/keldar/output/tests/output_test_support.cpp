/*
 * Builds and clears away the surroundings of each output test, and gives the tests their view of
 * the results. SetUp creates a temporary directory, makes it both current and host directory, and
 * puts screen, keyboard, printers and host settings in a known state; TearDown undoes this in the
 * same spirit. The readers look straight at video memory and at the files, so they see what the
 * output code really left there. Tests that print call UsePrinterFile, which ties LPT1 to a file
 * in that directory.
 */
#include "output_test_support.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/globals.h"
#include "data/dictionary.h"
#include "dialog/messages.h"
#include "machine/crt.h"
#include "machine/dos.h"
#include "machine/keyboard.h"
#include "machine/printer.h"
#include "machine/video.h"
#include "output/output_stream.h"
#include "output/printer_log.h"

namespace keldar::testing {

void OutputTest::SetUp() {
    KeldarTest::SetUp();
    // A writable array, because mkdtemp puts the generated name in place of the X's.
    char tmpl[] = "/tmp/output_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::filesystem::current_path(dir_);
    machine::ClearFaults();
    machine::ResetPrinters();
    machine::FlushKeyboard();
    machine::SetScreenRows(25);
    machine::ClearVideo();
    machine::SetTextWindow(1, 2, 80, 24);
    Host.PageWidth = 80;
    Host.ExtendedChars = 1;
    Host.PrinterPort = 31;
    Host.PrinterLineFeeds = 1;
    Host.CursorX = Host.CursorY = 1;
    // Ends in a backslash, so a file name can be appended directly.
    HostDirectory = machine::DosPathOf(dir_) + "\\";
    OutputCounter = 1;
    Dictionary.FileName = "CARS.SYS";
    Dictionary.Kind = DataFileKind::SystemFile;
    // Drops any error the steps above left pending, so a test's first check sees its own errors
    // only.
    machine::TakeIOResult();
}

void OutputTest::TearDown() {
    ResetOutputState();
    machine::ClearFaults();
    machine::ResetPrinters();
    machine::FlushKeyboard();
    std::error_code ec;
    // Leaves the directory before it is removed. The error_code forms keep a failed clean-up from
    // throwing.
    std::filesystem::current_path("/tmp", ec);
    std::filesystem::remove_all(dir_, ec);
}

std::string OutputTest::ScreenRow(int row) {
    // A cell is a character byte and an attribute byte, so a row takes 160 bytes and row 2 starts
    // at byte 160. Cells holding NUL come back as NUL, not as blanks.
    const std::uint8_t* mem = machine::VideoMemory() + (row - 1) * 160;
    std::string s;
    for (int c = 0; c < 80; ++c) s += static_cast<char>(mem[c * 2]);
    return s;
}

std::uint8_t OutputTest::AttrAt(int column, int row) {
    return machine::VideoMemory()[(row - 1) * 160 + (column - 1) * 2 + 1];
}

std::string OutputTest::ReadHostFile(const std::string& name) const {
    std::ifstream in(HostPath(name), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void OutputTest::WriteHostFile(const std::string& name, const std::string& bytes) const {
    std::ofstream(HostPath(name), std::ios::binary) << bytes;
}

void OutputTest::UsePrinterFile(const std::string& script) {
    std::string sink = "file:" + HostPath("printer.out");
    // With a script the sink reads, for example, "status:paper,ready;file:" and the path; the
    // states come before the place the text goes to.
    machine::SetDeviceSink("LPT1", script.empty() ? sink : "status:" + script + ";" + sink);
    Host.PrintOn = 1;
    // Ports are stored from 31 upwards, so 31 - 30 opens printer 1, the LPT1 just set up.
    OpenPrinter(Host.PrinterPort - 30);
}

}  // namespace keldar::testing
