// The output stream as a person sees it: keldar started by tabulon in a pseudo-terminal read by a
// terminal emulator, with a stand-in regression program that leaves a long listing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>

#include "pty_screen.h"

namespace {

namespace fs = std::filesystem;

// Sixty numbered lines, then the end.
const char* kFakeCurvax = R"(#!/bin/sh
i=1
: > KELDAR.LST
while [ $i -le 60 ]; do printf 'LISTING LINE %02d\r\n' $i >> KELDAR.LST; i=$((i+1)); done
)";

// The parts of a wait status (as waitpid gives it) that the tests look at.
bool ExitedNormally(int status) { return status >= 0 && (status & 0x7F) == 0; }
int ExitCode(int status) { return (status >> 8) & 0xFF; }

using e2e::Slurp;

class OutputScreen : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Short and of this checkout: the host directory in the link file holds 60 characters.
        dir_ = fs::temp_directory_path() /
               ("ko_" +
                std::to_string(std::hash<std::string>{}(std::string(KELDAR_BIN_DIR) + info->name()) % 100000000) + "_" +
                std::to_string(std::random_device{}() % 100000));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        for (const char* prog : {"keldar", "tabulon"}) fs::copy_file(fs::path(KELDAR_BIN_DIR) / prog, dir_ / prog);
        std::ofstream(dir_ / "curvax") << kFakeCurvax;
        fs::permissions(dir_ / "curvax", fs::perms::owner_all, fs::perm_options::add);
        std::ofstream(dir_ / "d.csv") << "X,Y\n1,2\n2,4\n3,7\n";
    }
    void TearDown() override {
        if (!HasFailure()) fs::remove_all(dir_);
    }
    e2e::PtyOptions Options(std::vector<std::string> env = {}) const {
        e2e::PtyOptions o;
        o.cwd = dir_.string();
        o.env = {"TERM=xterm-256color"};
        o.env.insert(o.env.end(), env.begin(), env.end());
        return o;
    }
    std::vector<std::string> Run(std::vector<std::string> extra) const {
        std::vector<std::string> argv = {(dir_ / "tabulon").string(), "run", "d.csv", "--x", "X", "--y", "Y"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return argv;
    }
    // The form's two pages, accepted as they are.
    static void AcceptForm(e2e::PtyScreen& screen) {
        ASSERT_TRUE(screen.WaitForText("PARAMETERS")) << screen.Dump();
        screen.SendKey(static_cast<VTermKey>(VTERM_KEY_FUNCTION(10)));
        ASSERT_TRUE(screen.WaitForText("Printer resolution")) << screen.Dump();
        screen.SendKey(static_cast<VTermKey>(VTERM_KEY_FUNCTION(10)));
    }
    static bool MoreShown(const e2e::TerminalModel& m) { return m.RowText(0).ends_with("MORE"); }
    fs::path dir_;
};

TEST_F(OutputScreen, MoreComesBeforeTheLineEndOfTheTwentyThirdLineAndEscEndsPaging) {
    e2e::PtyScreen screen(Run({"--pause", "--no-sound"}), Options());
    AcceptForm(screen);
    ASSERT_TRUE(screen.WaitFor(MoreShown)) << screen.Dump();
    const auto& m = screen.Model();
    // The banner (two counted lines) and 21 listing lines: the cursor stands right after the
    // 21st, whose line end has not been written yet, and nothing has scrolled away.
    int first = -1;
    for (int r = 0; r < 25; ++r)
        if (m.RowText(r) == "LISTING LINE 01") first = r;
    ASSERT_GE(first, 2) << screen.Dump();
    EXPECT_EQ(m.RowText(first - 2).substr(0, 25), "CURVAX REGRESSION PROGRAM") << screen.Dump();
    EXPECT_EQ(m.RowText(first + 20), "LISTING LINE 21") << screen.Dump();
    EXPECT_EQ(m.RowText(first + 21), "") << screen.Dump();
    EXPECT_EQ(m.CursorRow(), first + 20);
    EXPECT_EQ(m.CursorCol(), 15);

    screen.SendChar(' ');  // any key: the next page
    ASSERT_TRUE(screen.WaitFor([](const e2e::TerminalModel& t) {
        return t.Contains("LISTING LINE 44") && !t.Contains("LISTING LINE 45") && t.RowText(0).ends_with("MORE");
    })) << screen.Dump();
    screen.SendKey(VTERM_KEY_ESCAPE);  // no more pauses, and "Pause" leaves the status line
    // The status line is drawn again, without "Pause".
    ASSERT_TRUE(screen.WaitFor([](const e2e::TerminalModel& t) {
        return t.Contains("LISTING LINE 60") && t.RowText(24).find("F3-Variables") != std::string::npos &&
               t.RowText(24).find("Pause") == std::string::npos;
    })) << screen.Dump();
    int status = screen.WaitExit();
    ASSERT_TRUE(ExitedNormally(status)) << status;
    EXPECT_EQ(ExitCode(status), 0);

    // With the Disk switch off the run went to the host's browse file, which tabulon shows.
    std::string shown;
    if (std::FILE* p = popen(("cd '" + dir_.string() + "' && ./tabulon browse").c_str(), "r")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) shown.append(buf, n);
        pclose(p);
    }
    EXPECT_EQ(shown.find("CURVAX REGRESSION PROGRAM\n\nLISTING LINE 01\nLISTING LINE 02\n"), 0u) << shown;
    EXPECT_TRUE(shown.ends_with("LISTING LINE 60\n" + std::string(80, '-') + "\n")) << shown;
}

TEST_F(OutputScreen, FullDiskAsksRetriesOnAKeyAndEscStopsOnlyTheDiskCopy) {
    std::ofstream(dir_ / "KELDAR.LOG") << "";
    const std::string printed = (dir_ / "printer.out").string();
    e2e::PtyScreen screen(Run({"--no-pause", "--no-sound", "--log", "KELDAR.LOG", "--print"}),
                          Options({"PCMACH_DISKFULL=KELDAR.LOG:10", "PCMACH_LPT1=file:" + printed}));
    AcceptForm(screen);
    ASSERT_TRUE(screen.WaitForText("Disk full - Press <ESC>")) << screen.Dump();
    screen.SendChar('r');  // try again: the disk is still full, so the question comes back
    EXPECT_EQ(screen.WaitExit(500), -1) << "keldar waits for an answer again";
    ASSERT_TRUE(screen.WaitForText("Disk full - Press <ESC>")) << screen.Dump();
    screen.SendKey(VTERM_KEY_ESCAPE);
    int status = screen.WaitExit();
    ASSERT_TRUE(ExitedNormally(status)) << status;
    EXPECT_EQ(ExitCode(status), 0);
    EXPECT_EQ(Slurp(dir_ / "KELDAR.LOG").size(), 10u);
    // The printer got the whole run (this host leaves line feeds out of the printer copy).
    const std::string paper = Slurp(printed);
    EXPECT_EQ(paper.find("CURVAX REGRESSION PROGRAM\r\rLISTING LINE 01\r"), 0u) << paper;
    EXPECT_TRUE(paper.ends_with("LISTING LINE 60\r" + std::string(80, '-') + "\r")) << paper;
}

TEST_F(OutputScreen, PrinterOutOfPaperAsksThenPrintsAndABusyPrinterCanBeLeft) {
    const std::string printed = (dir_ / "printer.out").string();
    // Out of paper at the first text; ready once the user has answered.
    e2e::PtyScreen screen(Run({"--no-pause", "--no-sound", "--print", "--printer-setup", "<27>E"}),
                          Options({"PCMACH_LPT1=status:paper,ready;file:" + printed}));
    AcceptForm(screen);
    ASSERT_TRUE(screen.WaitForText("No paper")) << screen.Dump();
    screen.SendKey(VTERM_KEY_ENTER);
    int status = screen.WaitExit();
    ASSERT_TRUE(ExitedNormally(status)) << status;
    const std::string paper = Slurp(printed);
    EXPECT_EQ(paper.find("\x1b"
                         "ECURVAX REGRESSION PROGRAM\r\r"),
              0u)
        << paper;
    EXPECT_NE(paper.find("LISTING LINE 60\r"), std::string::npos) << paper;

    // Busy for good: "BUSY" shows at the top right, and Esc switches printing off.
    fs::remove(printed);
    e2e::PtyScreen busy(Run({"--no-pause", "--no-sound", "--print"}),
                        Options({"PCMACH_LPT1=status:busy;file:" + printed}));
    AcceptForm(busy);
    ASSERT_TRUE(busy.WaitFor([](const e2e::TerminalModel& t) { return t.RowText(0).ends_with("BUSY"); }))
        << busy.Dump();
    busy.SendKey(VTERM_KEY_ESCAPE);
    status = busy.WaitExit();
    ASSERT_TRUE(ExitedNormally(status)) << status;
    EXPECT_EQ(ExitCode(status), 0);
    EXPECT_EQ(Slurp(printed), "") << "nothing printed";
}

}  // namespace
