// The printer: set-up text, port status and sinks; the log file: its name and how it is opened.
#include <chrono>
#include <string>
#include <thread>

#include "common/globals.h"
#include "dialog/messages.h"
#include "machine/printer.h"
#include "output/output_stream.h"
#include "output/printer_log.h"
#include "output_test_support.h"

namespace keldar {
namespace {

using testing::OutputTest;

class PrinterLogTest : public OutputTest {
protected:
    // Waits (with a deadline) until check() holds; a child process works at its own pace.
    template <typename Check>
    static bool Eventually(Check check) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!check()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
};

TEST_F(PrinterLogTest, PrinterSetupCodes) {
    struct Case {
        std::string setup, sent;
    };
    const Case cases[] = {
        {"<27>E", "\x1b"
                  "E"},
        {"", ""},
        {"plain", "plain"},
        {"<27><38>l1O", "\x1b&l1O"},
        {"<300>", "\x2c"},     // the low byte of 300
        {"<x>A", "A"},         // no number: nothing, and the ">" is passed over
        {"<27", "\x02"},       // taking stops before the last character, which is passed over
        {"<12345>", "\xd2>"},  // four digits at most (1234 = 4D2h); the fifth is passed over
        {"a<>b", "ab"},
        {"<$1B>", "\x1b"},  // the run-time library's hexadecimal form
    };
    for (const Case& c : cases) {
        Host.PrinterSetup = c.setup;
        EXPECT_EQ(DecodePrinterSetup(), c.sent) << c.setup;
    }
}

TEST_F(PrinterLogTest, StatusByteClassification) {
    struct Case {
        std::uint8_t status;
        int state;
    };
    const Case cases[] = {
        {0x90, 0}, {0xD1, 0},  // ready; acknowledge and time-out are not looked at
        {0xB0, 1}, {0x20, 1},  // paper out, whatever else
        {0x80, 2}, {0x88, 2},  // not selected
        {0x10, 3}, {0x18, 3},  // busy
        {0x98, 4},             // I/O error
    };
    for (const Case& c : cases) EXPECT_EQ(ClassifyPrinterStatus(c.status), c.state) << int(c.status);
}

TEST_F(PrinterLogTest, EveryPortReportsItsOwnDevice) {
    struct Case {
        std::uint8_t port;
        std::string device;
    };
    const Case cases[] = {{31, "LPT1"}, {32, "LPT2"}, {33, "LPT3"}, {34, "COM1"},
                          {35, "COM2"}, {0, "LPT1"},  {36, "LPT1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.port));
        machine::ResetPrinters();
        machine::SetDeviceSink(c.device, "status:paper");
        Host.PrinterPort = c.port;
        EXPECT_EQ(PrinterStatus(), 1);
        EXPECT_EQ(PortName(c.port - 30), c.device);
    }
    machine::ResetPrinters();
    machine::SetDeviceSink("LPT2", "");
    Host.PrinterPort = 32;
    EXPECT_EQ(PrinterStatus(), 4) << "a port without a sink is not ready";
}

TEST_F(PrinterLogTest, PrintCommandSinkReceivesTheTextAndReportsItsState) {
    const std::string out = HostPath("lp.out");
    machine::SetDeviceSink("LPT1", "cmd:tee " + out);
    Host.PrintOn = 1;
    Host.PrinterSetup = "<27>E";
    OpenPrinter(1);
    ASSERT_TRUE(PrinterFile.IsOpen());
    EXPECT_EQ(PrinterStatus(), 0);
    CopyToPrinter("hello\r\n");
    PrinterFile.Close();
    EXPECT_TRUE(Eventually([&] {
        return ReadHostFile("lp.out") == "\x1b"
                                         "Ehello\r\n";
    }));
    EXPECT_TRUE(Eventually([] { return PrinterStatus() == 4; })) << "the command has ended";

    // A command that does not read: busy once its pipe is full.
    machine::SetDeviceSink("LPT1", "cmd:sleep 3");
    Host.PrinterSetup = "";
    OpenPrinter(1);
    ASSERT_TRUE(PrinterFile.IsOpen());
    std::string block(63000, 'x');
    ASSERT_TRUE(PrinterFile.Write(block.data(), block.size()).ok());
    EXPECT_EQ(PrinterStatus(), 3);
    PrinterFile.Close();

    machine::SetDeviceSink("LPT1", "cmd:no-such-print-command-here");
    OpenPrinter(1);
    EXPECT_FALSE(PrinterFile.IsOpen());
    EXPECT_EQ(PrinterStatus(), 4);
}

TEST_F(PrinterLogTest, PrinterBrokenOffMidwayIsAWriteFault) {
    machine::SetDeviceSink("LPT1", "cmd:true");
    OpenPrinter(1);
    ASSERT_TRUE(PrinterFile.IsOpen());
    ASSERT_TRUE(Eventually([] { return PrinterStatus() == 4; }));
    char c = 'x';
    auto r = PrinterFile.Write(&c, 1);  // the reader is gone: EPIPE, and KELDAR lives on
    EXPECT_EQ(r.error, machine::DosError::DeviceWriteFault);
    machine::TakeIOResult();
}

TEST_F(PrinterLogTest, LogFileNames) {
    struct Case {
        std::string name;
        std::string opened;
    };
    const std::string dir = HostDirectory;
    const Case cases[] = {
        {"KELDAR.LOG", dir + "KELDAR.LOG"},
        {dir + "KELDAR.LOG", dir + "KELDAR.LOG"},                      // with drive and colon
        {dir.substr(2) + "KELDAR.LOG", dir.substr(2) + "KELDAR.LOG"},  // from the root
    };
    WriteHostFile("KELDAR.LOG", "");
    Host.DiskOn = 1;
    for (const Case& c : cases) {
        Host.LogFileName = c.name;
        OpenLogFile();
        EXPECT_TRUE(LogFile.IsOpen()) << c.name;
        EXPECT_EQ(LogFile.Name(), c.opened);
    }
}

TEST_F(PrinterLogTest, LogFileIsAppendedAndCutAtCtrlZ) {
    struct Case {
        std::string before, after;
    };
    const std::string long_text(300, 'k');
    const Case cases[] = {
        {"old\r\n", "old\r\nnew\r\n"},
        {"old\r\n\x1a\x1a", "old\r\nnew\r\n"},
        {"a\x1a"
         "b\x1a",
         "anew\r\n"},
        {"\x1a" + long_text, "\x1a" + long_text + "new\r\n"},  // a Ctrl-Z before the last 128 bytes stays
        {long_text + "\x1a" + std::string(127, 'e'), long_text + "new\r\n"},
        {"", "new\r\n"},
    };
    Host.DiskOn = 1;
    Host.LogFileName = "USER.LOG";
    for (const Case& c : cases) {
        WriteHostFile("USER.LOG", c.before);
        OpenLogFile();
        CopyToLog("new\r\n");
        CloseLogFile();
        EXPECT_EQ(ReadHostFile("USER.LOG"), c.after);
    }
}

TEST_F(PrinterLogTest, BrowseFileIsTheHostsAndWrittenEncoded) {
    Host.DiskOn = 0;
    OpenLogFile();
    EXPECT_EQ(LogFile.Name(), HostDirectory + "TABULON.{");
    CopyToLog(std::string(30, '-') + "\r\n");
    CopyToLog("12.5\r\n");
    CloseLogFile();
    EXPECT_EQ(ReadHostFile("TABULON.{"), "\x05>\r\xb0\x9b\r");
}

}  // namespace
}  // namespace keldar
