// The output stream: what reaches the screen, the log or browse file and the printer, paging,
// and the retry-or-give-up answers to a failing disk or printer.
#include <string>
#include <vector>

#include "common/globals.h"
#include "data/dictionary.h"
#include "data/selection.h"
#include "dialog/messages.h"
#include "machine/crt.h"
#include "machine/dos.h"
#include "machine/keyboard.h"
#include "machine/system.h"
#include "machine/video.h"
#include "output/browse_codec.h"
#include "output/output_stream.h"
#include "output/printer_log.h"
#include "output_test_support.h"

namespace keldar {
namespace {

using testing::OutputTest;

// Adds the user's log file to the small test machine. The helpers work as a pair: UseLogFile must
// come before any output, and Log reads back what the stream has copied to disk.
class OutputStreamTest : public OutputTest {
protected:
    // The user's log file KELDAR.LOG in the host directory, existing and empty.
    void UseLogFile(const std::string& initial = "") {
        // The file has to exist before OpenLogFile runs; with a missing file the first written
        // line ends in error 103 and the disk copy goes off, as MissingLogFileReportsFileNotOpen
        // shows.
        WriteHostFile("KELDAR.LOG", initial);
        Host.DiskOn = 1;
        Host.LogFileName = "KELDAR.LOG";
        OpenLogFile();
    }
    // Flushes first, so that text still held in a buffer is part of the comparison. Tests that
    // must show the text is already on disk call ReadHostFile directly instead.
    std::string Log() {
        FlushLogFile();
        return ReadHostFile("KELDAR.LOG");
    }
};

TEST_F(OutputStreamTest, LineLengthsOnScreenLogAndPrinter) {
    struct Case {
        std::string line;
        std::string screen;  // what row 2 shows, trailing blanks trimmed
        std::string copy;    // what log and printer receive
    };
    // A to Z three times and then A to V, so a character lost or doubled at the cut shows up; a
    // row of equal letters would hide it.
    const std::string hundred = [] {
        std::string s;
        for (int i = 0; i < 100; ++i) s += static_cast<char>('A' + i % 26);
        return s;
    }();
    // The screen is cut at 79 characters while log and printer get the full line. Layout codes are
    // expanded before the text is split among the outputs, so all three show the same blanks and
    // hyphens. The bytes B1 and B4 are no layout codes and pass through unchanged.
    const Case cases[] = {
        {hundred, hundred.substr(0, 79), hundred + "\r\n"},
        {"", "", "\r\n"},
        {std::string(79, 'x'), std::string(79, 'x'), std::string(79, 'x') + "\r\n"},
        {"a\xB0"
         "5b",
         "a     b", "a     b\r\n"},
        {std::string(13, 'x') +
             "\xB2"
             "3\xB1\xB4" +
             std::string(9, 'y'),  // codes past the first 8 bytes
         std::string(13, 'x') + "---\xB1\xB4" + std::string(9, 'y'),
         std::string(13, 'x') + "---\xB1\xB4" + std::string(9, 'y') + "\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 20));
        machine::ClearVideo();
        // Puts the listing back at screen row 2, where every case expects its line.
        machine::SetTextWindow(1, 2, 80, 24);
        std::remove(HostPath("printer.out").c_str());
        UseLogFile();
        UsePrinterFile();
        LineCounter = 0;
        WriteListingLine(c.line);
        std::string row = ScreenRow(2);
        EXPECT_EQ(row[79], ' ') << "column 80 is never written";
        row.erase(row.find_last_not_of(' ') + 1);
        EXPECT_EQ(row, c.screen);
        EXPECT_EQ(Log(), c.copy);
        EXPECT_EQ(PrinterOutput(), c.copy);
        EXPECT_EQ(LineCounter, 1);
        EXPECT_EQ(Host.CursorX, 1);
        // CursorY counts within the window, whose first row is screen row 2; after one line the
        // cursor stands in window row 2, which is screen row 3.
        EXPECT_EQ(Host.CursorY, 2);
        ResetOutputState();
    }
}

TEST_F(OutputStreamTest, CrLfAtColumnEightyGivesTheLineEndAndTheLinefeed) {
    // matches original: 80 characters, then an embedded line end, then text.
    ShowOnScreen(std::string(80, 'a') + "\r\nnext");
    // The 80th character is dropped but still costs a line end of its own. The embedded CR LF then
    // adds a second one, so row 3 stays blank and "next" lands in row 4.
    EXPECT_EQ(ScreenRow(2), std::string(79, 'a') + " ");
    EXPECT_EQ(ScreenRow(3).substr(0, 4), "    ");
    EXPECT_EQ(ScreenRow(4).substr(0, 4), "next");
}

TEST_F(OutputStreamTest, LayoutCodes) {
    struct Case {
        std::string in, out;
    };
    // The byte after a code gives the count as its value minus 48, kept to one byte: B2 is 178, so
    // it asks for 130 blanks, and a blank is 32, so 32 - 48 wraps to 240. In the last case 250 + 9
    // would pass 255, so just 5 of the 9 blanks fit. The literals are split because a hexadecimal
    // escape would otherwise swallow a following digit or letter A to F.
    const Case cases[] = {
        {"x\xB0"
         "3y",
         "x   y"},
        {"x\xB2"
         "4y",
         "x----y"},
        {"\xB2"
         "2\xB0"
         "2|",
         "--  |"},  // spaces first, then hyphens
        {"\xB0"
         "A.",
         std::string(17, ' ') + "."},  // 'A' - 48 = 17
        {"\xB0"
         "0z",
         "z"},
        {"end\xB0", "end"},  // a code without its digit stands for nothing
        {"\xB0"
         "\xB2"
         "a",
         std::string(130, ' ') + "a"},  // the digit may itself be a code
        {"\xB0"
         " !",
         std::string(240, ' ') + "!"},  // ' ' - 48 wraps to 240
        {std::string(250, 'q') + "\xB0"
                                 "9",
         std::string(250, 'q') + "     "},  // cut at 255
    };
    for (const Case& c : cases) {
        // ExpandLayoutCodes changes its argument in place, so it gets a copy and the case keeps
        // its input for the failure message.
        std::string s = c.in;
        ExpandLayoutCodes(s);
        EXPECT_EQ(s, c.out) << c.in;
    }
}

TEST_F(OutputStreamTest, FoldTable) {
    struct Row {
        int code;
        char folded;
    };
    // Samples taken mostly at the edges of runs of equal results, where a table shifted by one
    // entry would show. The index is the character code itself, so plain ASCII such as 65 has to
    // map to itself.
    const Row rows[] = {
        {65, 'A'},  {128, 'C'}, {129, 'u'}, {142, 'A'}, {143, 'A'}, {144, 'E'}, {145, ' '}, {147, 'o'},
        {150, 'u'}, {152, 'y'}, {153, 'O'}, {154, 'U'}, {155, ' '}, {159, ' '}, {160, 'a'}, {164, 'n'},
        {165, 'N'}, {166, ' '}, {173, ' '}, {174, '"'}, {175, '"'}, {176, ' '}, {178, ' '}, {179, '|'},
        {180, '+'}, {185, '+'}, {186, '|'}, {187, '+'}, {196, '-'}, {197, '+'}, {205, '-'}, {206, '+'},
        {218, '+'}, {219, 'x'}, {220, 'x'}, {221, '#'}, {223, '#'}, {224, ' '}, {242, ' '}, {243, '!'},
        {244, ' '}, {246, '/'}, {247, ' '}, {249, '.'}, {250, ' '}, {255, ' '},
    };
    for (const Row& r : rows) EXPECT_EQ(AsciiFoldTable[r.code], static_cast<std::uint8_t>(r.folded)) << r.code;
}

TEST_F(OutputStreamTest, FoldedBoxLineReachesAllThreeOutputs) {
    // With ExtendedChars off the text goes through the fold table: C4 is 196 and becomes a hyphen,
    // C5 is 197 and becomes a plus. The log and the printer get the folded text too, not just the
    // screen.
    Host.ExtendedChars = 0;
    UseLogFile();
    UsePrinterFile();
    WriteListingLine("\xC4\xC4\xC5\xC4");
    EXPECT_EQ(ScreenRow(2).substr(0, 5), "--+- ");
    EXPECT_EQ(Log(), "--+-\r\n");
    EXPECT_EQ(PrinterOutput(), "--+-\r\n");
}

TEST_F(OutputStreamTest, MorePausesOnTheTwentyThirdCountedLine) {
    Host.PauseOn = 1;
    BeginOutput("CURVAX REGRESSION PROGRAM\r\n\r\n");  // counts as two lines
    // Paging counts line ends, so the title and the blank line after it already use up two of the
    // lines before the first pause.
    EXPECT_EQ(LineCounter, 2);
    for (int i = 1; i <= 20; ++i) WriteListingLine("line " + std::to_string(i));
    EXPECT_EQ(LineCounter, 22);
    EXPECT_TRUE(Host.PauseOn);
    // Without a key waiting the headless keyboard answers Esc at the pause.
    WriteListingLine("line 21");
    // The line that brings the count to 23 triggers the pause, and the pause starts the count
    // again at 0.
    EXPECT_EQ(LineCounter, 0);
    EXPECT_FALSE(Host.PauseOn) << "Esc at MORE switches paging off";
    EXPECT_EQ(ScreenRow(25).substr(43, 6), std::string(6, '\0')) << "no Pause in the status line";
    // No more pauses: a key typed now stays waiting.
    machine::StuffKeys("q");
    // Forty lines are well past the next threshold of 23, so if paging were still on, a pause
    // would have eaten the waiting "q".
    for (int i = 0; i < 40; ++i) WriteListingLine("more");
    EXPECT_TRUE(machine::KeyPressed());
}

TEST_F(OutputStreamTest, KeyAtMoreKeepsPagingAndTypedAheadKeyIsConsumed) {
    Host.PauseOn = 1;
    // Sets the count one short of the pause, so a single line is enough to trigger it.
    LineCounter = 22;
    machine::StuffKeys("ab");  // 'a' typed ahead, eaten by "MORE "; 'b' answers the pause
    WriteListingLine("twenty-third");
    EXPECT_TRUE(Host.PauseOn);
    EXPECT_EQ(LineCounter, 0);
    EXPECT_FALSE(machine::KeyPressed());
    // Index 72 is column 73, so this looks at the last eight columns of the top row, which lies
    // above the output window.
    EXPECT_EQ(ScreenRow(1).substr(72), std::string(8, ' ')) << "status text cleared";
}

TEST_F(OutputStreamTest, WriteListingTextAddsNoLineEnd) {
    UseLogFile();
    WriteListingText("ab\r\ncd");
    // Just the embedded line end is counted; "cd" leaves the cursor behind it in column 3 and does
    // not count as a line.
    EXPECT_EQ(LineCounter, 1);
    EXPECT_EQ(Host.CursorX, 3);
    EXPECT_EQ(Host.CursorY, 2);
    EXPECT_EQ(ScreenRow(3).substr(0, 3), "cd ");
    EXPECT_EQ(Log(), "ab\r\ncd");
}

TEST_F(OutputStreamTest, BeginAndEndOfARun) {
    struct Case {
        std::string header;
        bool form_feed;
        std::uint16_t page_width;
        std::string log;
    };
    const std::string title = "CURVAX REGRESSION PROGRAM\r\n\r\n";
    // The header line is padded to the page width: "Tabulon 2.0" has 11 characters and gets 9
    // blanks to fill 20. For 336 the low byte is 336 - 256 = 80, so the closing rule has 80
    // hyphens. A form feed takes the place of the rule but keeps the line end.
    const Case cases[] = {
        {"", false, 80, title + std::string(80, '-') + "\r\n"},
        {"", true, 80, title + "\f\r\n"},
        {"", false, 336, title + std::string(80, '-') + "\r\n"},  // low byte of 336
        {"$S<", false, 20, "Tabulon 2.0         \r\n\r\n" + title + std::string(20, '-') + "\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header + (c.form_feed ? " ff" : ""));
        UseLogFile();
        Host.HeaderTemplate = c.header;
        Host.FormFeedAtEnd = c.form_feed;
        Host.PageWidth = c.page_width;
        OutputCounter = 5;
        BeginOutput(title);
        // Taken between the two calls, because BeginOutput does count its lines and move the
        // cursor; the checks below concern EndOutput alone.
        std::int16_t lines = LineCounter;
        std::uint16_t x = Host.CursorX, y = Host.CursorY;
        EndOutput();
        EXPECT_EQ(OutputCounter, 6);
        EXPECT_EQ(LineCounter, lines) << "the closing line is not counted";
        EXPECT_EQ(Host.CursorX, x);
        EXPECT_EQ(Host.CursorY, y);
        // Read without FlushLogFile, so the whole run must have reached the disk by the time
        // EndOutput returns.
        EXPECT_EQ(ReadHostFile("KELDAR.LOG"), c.log);
        ResetOutputState();
    }
}

TEST_F(OutputStreamTest, ClosingRuleShowsSeventyNineOnScreen) {
    UsePrinterFile();
    EndOutput();
    // The rule keeps to the same limit as listing lines: column 80 stays blank on the screen,
    // while the printer gets all 80 hyphens.
    EXPECT_EQ(ScreenRow(2), std::string(79, '-') + " ");
    EXPECT_EQ(PrinterOutput(), std::string(80, '-') + "\r\n");
}

TEST_F(OutputStreamTest, SelectionAndWeightLines) {
    VariableInfo weight;
    weight.Name = "FREQ";
    VariableInfo* saved = Dictionary.Variables[3];
    // The dictionary holds a bare pointer to a local object here, so the old entry must go back
    // before the test ends.
    Dictionary.Variables[3] = &weight;
    UseLogFile();
    Host.SelectionText = "AGE > 30";
    SelectionActive = true;
    WeightVariable = 3;
    WriteSelectionLines();
    // Four line ends: a blank line and a text line for the selection, and the same again for the
    // weight.
    EXPECT_EQ(LineCounter, 4);
    EXPECT_EQ(Log(), "\r\n  SELECTION: AGE > 30\r\n\r\n  WEIGHTED BY: FREQ\r\n");
    SelectionActive = false;
    WeightVariable = 0;
    WriteSelectionLines();
    // With no active selection and a weight index of 0 nothing is written, not even the blank
    // lines, so the count stays at 4.
    EXPECT_EQ(LineCounter, 4);
    Dictionary.Variables[3] = saved;
}

TEST_F(OutputStreamTest, BrowseFileStartsEmptyOnlyAtTheFirstOutput) {
    WriteHostFile("TABULON.{", "old host output");
    Host.DiskOn = 0;
    OpenLogFile();
    EXPECT_EQ(ReadHostFile("TABULON.{"), "") << "created empty at start-up";
    // A count of 1 marks the first output. The first run raises it to 2, and the second run must
    // then add its text after the first instead of starting the file afresh.
    OutputCounter = 1;
    BeginOutput("T\r\n");
    WriteListingLine(std::string(30, '-'));
    EndOutput();
    EXPECT_EQ(OutputCounter, 2);
    BeginOutput("U\r\n");
    EndOutput();
    // Built with the encoder itself, so the test does not depend on how 80 hyphens are packed. The
    // line of 30 hyphens is spelled out below: with its line end it takes three bytes.
    const std::string rule = CompressLogLine(std::string(80, '-') + "\r\n");
    EXPECT_EQ(ReadHostFile("TABULON.{"), "T\r"
                                         "\x05>\r" +
                                             rule + "U\r" + rule);
}

TEST_F(OutputStreamTest, FullDiskAsksAndEscStopsOnlyTheDiskCopy) {
    UseLogFile();
    UsePrinterFile();
    machine::InjectDiskFull("KELDAR.LOG", 10);
    // Each question makes one sound, so the sound counter tells how often the user was asked; with
    // sound off there would be nothing to count.
    Host.SoundOn = 1;
    const auto sounds = machine::SoundCount();
    machine::StuffKeys("r<Esc>");  // retry once, then give up
    WriteListingLine("line 0");
    // Written through: on the disk at once, and the disk is full after 10 bytes, so the question
    // comes at the very line that does not fit.
    EXPECT_EQ(ReadHostFile("KELDAR.LOG"), std::string("line 0\r\n"));
    EXPECT_EQ(machine::SoundCount() - sounds, 0u);
    WriteListingLine("line 1");
    // The first line takes 8 of the 10 bytes, so two bytes of the next one fit. The "r" tries
    // again on a disk that is still full, and the Esc then switches the copy off.
    EXPECT_FALSE(DiskCopyOn);
    EXPECT_EQ(machine::SoundCount() - sounds, 2u) << "asked twice at line 1: the retry failed too";
    WriteListingLine("line 2");
    FlushLogFile();
    EXPECT_EQ(IOErrorText(101), "Disk full - Press <ESC>");
    EXPECT_FALSE(DiskCopyOn);
    EXPECT_EQ(machine::SoundCount() - sounds, 2u) << "asked twice: the retry failed too";
    EXPECT_FALSE(machine::KeyPressed());
    EXPECT_EQ(ReadHostFile("KELDAR.LOG"), std::string("line 0\r\nli"));
    // Screen and printer go on; the disk copy stays off without asking again.
    machine::ClearFaults();
    // The disk would take text again by now, so an unchanged log file proves that the copy is off
    // and not merely failing.
    WriteListingLine("after");
    // Rows 2 to 4 hold the three earlier lines, so the disk questions have not moved the listing.
    EXPECT_EQ(ScreenRow(5).substr(0, 5), "after");
    EXPECT_EQ(PrinterOutput(), "line 0\r\nline 1\r\nline 2\r\nafter\r\n");
    FlushLogFile();
    EXPECT_EQ(ReadHostFile("KELDAR.LOG"), std::string("line 0\r\nli"));
}

TEST_F(OutputStreamTest, MissingLogFileReportsFileNotOpen) {
    Host.DiskOn = 1;
    Host.LogFileName = "NOSUCH.LOG";
    OpenLogFile();
    // The failed open must not leave its error behind, where the next input or output check would
    // pick it up. The failure comes out at the first write instead.
    EXPECT_EQ(machine::PeekIOResult(), machine::DosError::None) << "nothing left pending";
    WriteListingLine("x");
    EXPECT_EQ(LastIOError, 103);
    EXPECT_FALSE(DiskCopyOn);
}

TEST_F(OutputStreamTest, PrinterStatesAndAnswers) {
    struct Case {
        std::string script;
        std::string keys;  // answers to the messages
        int messages;
        bool printed;
        bool print_on;
    };
    // The script lists the states that successive status queries find. Busy is waited out and a
    // single "notready" is asked again without a message, but two in a row bring up the question.
    // Paper and offline ask at once. Any answer shown here other than Esc tries again; Esc drops
    // the text and switches printing off.
    const Case cases[] = {
        {"ready", "", 0, true, true},
        {"busy,busy,ready", "", 0, true, true},
        {"notready,ready", "", 0, true, true},  // not ready once, ready when asked again
        {"paper", "<Esc>", 1, false, false},
        {"offline", "<Esc>", 1, false, false},
        {"notready,notready", "<Esc>", 1, false, false},
        {"paper,ready", "r", 1, true, true},
        {"offline,offline,ready", "rr", 2, true, true},
        {"notready,notready,ready", "<Enter>", 1, true, true},
    };
    Host.SoundOn = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        std::remove(HostPath("printer.out").c_str());
        UsePrinterFile(c.script);
        machine::StuffKeys(c.keys);
        const auto sounds = machine::SoundCount();
        CopyToPrinter("12.5\r\n");
        EXPECT_EQ(static_cast<int>(machine::SoundCount() - sounds), c.messages);
        // An absent file also reads as empty, so this holds whether or not the port created its
        // file before the user gave up.
        EXPECT_EQ(PrinterOutput(), c.printed ? "12.5\r\n" : "");
        EXPECT_EQ(static_cast<bool>(Host.PrintOn), c.print_on);
        // Each message takes exactly one key; a key left over would answer a message of the next
        // case.
        EXPECT_FALSE(machine::KeyPressed());
    }
}

TEST_F(OutputStreamTest, PrinterLineFeedsAndSetup) {
    // Set before UsePrinterFile opens the printer. The expected texts are cumulative and show the
    // set-up sequence once, at the very start.
    Host.PrinterSetup = "<27>E";
    Host.PrinterLineFeeds = 0;
    UsePrinterFile();
    CopyToPrinter("a\r\nb\r\n");
    EXPECT_EQ(PrinterOutput(), "\x1b"
                               "Ea\rb\r");
    // The setting works from the next text on without opening the printer again: the earlier lines
    // keep their bare CR and the new one gets CR LF.
    Host.PrinterLineFeeds = 1;
    CopyToPrinter("c\r\n");
    EXPECT_EQ(PrinterOutput(), "\x1b"
                               "Ea\rb\rc\r\n");
}

TEST_F(OutputStreamTest, FailedPrinterWriteStopsTheTextAndRetriesItWhole) {
    UsePrinterFile();
    machine::InjectDiskFull("LPT1", 3);
    // The printer takes "abc" and fails at "d". The "r" meets the same limit, so nothing is added,
    // and the Esc then ends printing.
    machine::StuffKeys("r<Esc>");
    CopyToPrinter("abcdef\r\n");
    EXPECT_FALSE(Host.PrintOn);
    EXPECT_EQ(PrinterOutput(), "abc") << "nothing after the first failing character";
}

TEST_F(OutputStreamTest, EndlesslyBusyPrinterCanBeGivenUp) {
    UsePrinterFile("busy");
    PrinterBusyPollMs = 1;
    // A short patience makes the question come after about 30 ms, so the test does not have to sit
    // through a long wait.
    PrinterBusyPatienceMs = 30;
    // Nothing typed: the question after the patience is answered Esc.
    CopyToPrinter("x\r\n");
    EXPECT_FALSE(Host.PrintOn);
    EXPECT_EQ(PrinterOutput(), "");
    // Giving up switched printing off, so it has to be on again for the second part.
    Host.PrintOn = 1;
    // About a quarter of an hour, so the question cannot come up in time and the typed Esc alone
    // must end the wait.
    PrinterBusyPatienceMs = 1000000;
    machine::StuffKeys("<Esc>");  // Esc while BUSY shows gives up at once
    CopyToPrinter("x\r\n");
    EXPECT_FALSE(Host.PrintOn);
}

}  // namespace
}  // namespace keldar
