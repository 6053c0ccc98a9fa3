// The main job in a pseudo-terminal: what a person sees from the start by tabulon to the end,
// with a stand-in regression program that keeps the command files it was given.
#include <gtest/gtest.h>
#include <chrono>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "forms/settings.h"
#include "job_files.h"
#include "pty_screen.h"

namespace {

namespace fs = std::filesystem;

const char* kFakeCurvax = R"(#!/bin/sh
n=1
while [ -e "VRX.$n" ]; do n=$((n+1)); done
cp KELDAR.VRX "VRX.$n"
printf 'REGRESSION %s DONE\r\n' "$n" > KELDAR.LST
i=1
while [ $i -le 40 ]; do printf 'LINE %s\r\n' $i >> KELDAR.LST; i=$((i+1)); done
)";

using e2e::Slurp;

class MainJobScreen : public ::testing::Test {
protected:
    void SetUp() override { dir_ = job_files::MakeJobFolder("kd_screen_", kFakeCurvax); }
    void TearDown() override {
        if (!HasFailure()) fs::remove_all(dir_);
    }
    e2e::PtyOptions Options() const {
        e2e::PtyOptions o;
        o.cwd = dir_.string();
        o.env = {"TERM=xterm-256color"};
        return o;
    }
    fs::path dir_;
};

TEST_F(MainJobScreen, WithoutALinkFileItSaysNoInputFileAndEnds) {
    const std::string defaults(4452, '\x02');
    std::ofstream(dir_ / "KELDAR.DEF", std::ios::binary) << defaults;
    e2e::PtyScreen screen({(dir_ / "keldar").string()}, Options());
    ASSERT_TRUE(screen.WaitForText("No input file")) << screen.Dump();
    screen.SendKey(VTERM_KEY_ENTER);
    int status = screen.WaitExit();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Started on its own it clears the screen at the end: nothing of it is left on the terminal.
    EXPECT_FALSE(screen.Model().AltScreen());
    EXPECT_FALSE(screen.Model().Contains("No input file")) << screen.Dump();
    EXPECT_EQ(Slurp(dir_ / "KELDAR.DEF"), defaults);
}

TEST_F(MainJobScreen, AnEmptyProgramPathIsAskedForBeforeTheRegressionRuns) {
    std::ofstream(dir_ / "d.csv") << "X,Y\n1,2\n2,4\n3,7\n";
    // A first run makes the defaults file; then its program path is emptied.
    int rc = std::system(("cd '" + dir_.string() +
                          "' && PCMACH_HEADLESS=1 PCMACH_KEYS='<F10><F10>' ./tabulon run d.csv --x X --y Y "
                          "--no-pause >first.txt 2>&1")
                             .c_str());
    ASSERT_EQ(rc, 0) << Slurp(dir_ / "first.txt");
    std::string def = Slurp(dir_ / "KELDAR.DEF");
    ASSERT_EQ(def.size(), std::size_t{keldar::setting::Count} * keldar::FormField::kBytes);
    def[keldar::SettingValueOffset(keldar::setting::ProgramName)] = 0;
    std::ofstream(dir_ / "KELDAR.DEF", std::ios::binary) << def;
    fs::remove(dir_ / "VRX.1");

    e2e::PtyScreen screen({(dir_ / "tabulon").string(), "run", "d.csv", "--x", "X", "--y", "Y"}, Options());
    ASSERT_TRUE(screen.WaitForText("PARAMETERS")) << screen.Dump();
    screen.SendKey(static_cast<VTermKey>(VTERM_KEY_FUNCTION(10)));
    ASSERT_TRUE(screen.WaitForText("Printer resolution")) << screen.Dump();
    screen.SendKey(static_cast<VTermKey>(VTERM_KEY_FUNCTION(10)));
    ASSERT_TRUE(screen.WaitForText("Program file not found")) << screen.Dump();
    EXPECT_FALSE(fs::exists(dir_ / "VRX.1"));  // the regression program has not run
    screen.SendKey(VTERM_KEY_ENTER);
    ASSERT_TRUE(screen.WaitFor([](const e2e::TerminalModel& m) {
        return m.Contains("Program name") && !m.Contains("Program file not found");
    })) << screen.Dump();
    EXPECT_FALSE(screen.Model().Contains("PARAMETERS"));  // field 42 alone
    for (char c : std::string("\\CURVAX\\CURVAX.EXE")) screen.SendChar(static_cast<unsigned char>(c));
    screen.SendKey(static_cast<VTermKey>(VTERM_KEY_FUNCTION(10)));
    // The listing stops at MORE with its first lines on the screen.
    ASSERT_TRUE(screen.WaitForText("REGRESSION 1 DONE")) << screen.Dump();
    int status = screen.PressUntilExit(VTERM_KEY_ENTER);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(fs::exists(dir_ / "VRX.1"));
    EXPECT_FALSE(fs::exists(dir_ / "KELDAR.VRX"));
}

// While the cases are read for the command file, the count at the top right is the cases read so
// far: whole blocks of eight, growing, up to the last case; once they are read the count goes. Esc
// while they are read ends the reading after its block, and the command file holds the cases
// counted up to there.
TEST_F(MainJobScreen, TheCountWhileTheCasesAreReadIsTheCasesReadSoFar) {
    constexpr int kCases = 4000005;  // some frames long; not a whole number of blocks
    {
        std::ofstream csv(dir_ / "d.csv");
        csv << "X,Y\n";
        for (int i = 0; i < kCases; ++i) csv << i % 1000 << ',' << i % 7 << '\n';
    }
    ASSERT_EQ(std::system(("cd '" + dir_.string() + "' && ./tabulon import d.csv D.TBN >import.txt 2>&1").c_str()), 0)
        << Slurp(dir_ / "import.txt");
    const auto count_shown = [](const e2e::TerminalModel& m) {  // -1: no count
        long count = 0;
        bool digits = false;
        for (int col = 72; col < 80; ++col) {
            const char32_t c = m.Cell(0, col).ch;
            if (c >= U'0' && c <= U'9') {
                count = count * 10 + static_cast<long>(c - U'0');
                digits = true;
            } else if (c != U' ' || digits) {
                return -1L;
            }
        }
        return digits ? count : -1L;
    };
    for (bool esc : {false, true}) {
        SCOPED_TRACE(esc ? "Esc while reading" : "read to the end");
        fs::remove(dir_ / "VRX.1");
        e2e::PtyScreen screen({(dir_ / "tabulon").string(), "run", "D.TBN", "--x", "X", "--y", "Y", "--no-pause"},
                              Options());
        ASSERT_TRUE(screen.WaitForText("PARAMETERS")) << screen.Dump();
        screen.SendKey(static_cast<VTermKey>(VTERM_KEY_FUNCTION(10)));
        ASSERT_TRUE(screen.WaitForText("Printer resolution")) << screen.Dump();
        screen.SendKey(static_cast<VTermKey>(VTERM_KEY_FUNCTION(10)));
        std::vector<long> counts;
        bool listing = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline && screen.Pump(5)) {
            listing = listing || screen.Model().Contains("LINE ");
            const long count = count_shown(screen.Model());
            if (listing) {
                EXPECT_EQ(count, -1) << "a count left over the listing: " << screen.Dump();
                continue;
            }
            if (count >= 0 && (counts.empty() || counts.back() != count)) counts.push_back(count);
            if (esc && counts.size() == 1 && count >= 0) screen.SendKey(VTERM_KEY_ESCAPE);
        }
        ASSERT_TRUE(listing) << screen.Dump();
        int status = screen.WaitExit();
        ASSERT_TRUE(WIFEXITED(status)) << status;
        ASSERT_FALSE(counts.empty()) << "no count seen while the cases were read";
        const std::string command = Slurp(dir_ / "VRX.1");
        const auto data = command.find("\r\nDATA\r\n");
        ASSERT_NE(data, std::string::npos);
        const long written = static_cast<long>(
            std::count(command.begin() + static_cast<long>(data) + 8, command.end(), '\n'));
        for (std::size_t i = 0; i < counts.size(); ++i) {
            EXPECT_TRUE(counts[i] % 8 == 0 || counts[i] == kCases) << counts[i];
            EXPECT_LE(counts[i], written);
            if (i > 0) {
                EXPECT_GT(counts[i], counts[i - 1]);
            }
        }
        if (esc) {
            EXPECT_LT(written, kCases);
            EXPECT_EQ(written % 8, 0);
        } else {
            EXPECT_EQ(written, kCases);
        }
    }
}

// However keldar ends after a start from the host (the listing paged to its end, Esc at MORE,
// no pauses at all), the last page of the listing stays on the terminal and tabulon's report
// follows below it.
TEST_F(MainJobScreen, TheEndOfTheListingStaysReadable) {
    std::ofstream(dir_ / "d.csv") << "X,Y\n1,2\n2,4\n3,7\n";
    enum class End { PagedThrough, EscAtMore, NoPause };
    for (End end : {End::PagedThrough, End::EscAtMore, End::NoPause}) {
        SCOPED_TRACE(static_cast<int>(end));
        std::vector<std::string> argv = {(dir_ / "tabulon").string(), "run", "d.csv", "--x", "X", "--y", "Y"};
        if (end == End::NoPause) argv.push_back("--no-pause");
        e2e::PtyScreen screen(argv, Options());
        ASSERT_TRUE(screen.WaitForText("PARAMETERS")) << screen.Dump();
        screen.SendKey(static_cast<VTermKey>(VTERM_KEY_FUNCTION(10)));
        ASSERT_TRUE(screen.WaitForText("Printer resolution")) << screen.Dump();
        screen.SendKey(static_cast<VTermKey>(VTERM_KEY_FUNCTION(10)));
        if (end != End::NoPause) {
            ASSERT_TRUE(screen.WaitForText("MORE")) << screen.Dump();
        }
        if (end == End::EscAtMore) screen.SendKey(VTERM_KEY_ESCAPE);
        int status = end == End::PagedThrough ? screen.PressUntilExit(VTERM_KEY_ENTER) : screen.WaitExit();
        ASSERT_TRUE(WIFEXITED(status)) << status;
        ASSERT_EQ(WEXITSTATUS(status), 0) << screen.Dump();
        const e2e::TerminalModel& m = screen.Model();
        EXPECT_FALSE(m.AltScreen());
        int last_line = -1, report = -1;
        for (int r = 0; r < m.Rows(); ++r) {
            if (m.RowText(r).find("LINE 40") != std::string::npos) last_line = r;
            if (m.RowText(r).find("keldar handed back") != std::string::npos) report = r;
        }
        ASSERT_GE(last_line, 0) << screen.Dump();
        EXPECT_TRUE(m.Contains("LINE 30")) << screen.Dump();
        EXPECT_GT(report, last_line) << screen.Dump();
    }
}

// The form shows what it saves: passing over every field of page 1 keeps a CONSTANT text longer
// than its field and a CONFIDENCE of 99.5 from the defaults file exactly as they were.
TEST_F(MainJobScreen, PassingOverTheFieldsChangesNothing) {
    std::ofstream(dir_ / "d.csv") << "X,Y\n1,2\n2,4\n3,7\n";
    // A first run makes the defaults file; then two of its settings are set as another run (or
    // another version) may have left them.
    int rc = std::system(
        ("cd '" + dir_.string() +
         "' && PCMACH_HEADLESS=1 PCMACH_KEYS='<F10><F10>' ./tabulon run d.csv --x X --y Y --no-pause >first.txt 2>&1")
            .c_str());
    ASSERT_EQ(rc, 0) << Slurp(dir_ / "first.txt");
    std::string def = Slurp(dir_ / "KELDAR.DEF");
    ASSERT_EQ(def.size(), std::size_t{keldar::setting::Count} * keldar::FormField::kBytes);
    const std::string constant = "K1=1.5,K2=2.25,K3=3.125,K4=4,K5=5,K6=6";  // 38 characters; the field has 15
    def[keldar::SettingValueOffset(keldar::setting::Constant)] = static_cast<char>(constant.size());
    def.replace(keldar::SettingValueOffset(keldar::setting::Constant) + 1, constant.size(), constant);
    const double confidence = 99.5;
    def.replace(keldar::SettingValueOffset(keldar::setting::Confidence), 8, reinterpret_cast<const char*>(&confidence),
                8);
    std::ofstream(dir_ / "KELDAR.DEF", std::ios::binary) << def;
    fs::remove(dir_ / "VRX.1");

    e2e::PtyScreen screen({(dir_ / "tabulon").string(), "run", "d.csv", "--x", "X", "--y", "Y", "--no-pause"},
                          Options());
    // The whole page and the banner: on a busy machine the first frames can show them half drawn.
    ASSERT_TRUE(screen.WaitFor([](const e2e::TerminalModel& m) {
        return m.Contains("PARAMETERS") && m.RowText(24).find("F1 help  F10 go on") != std::string::npos;
    })) << screen.Dump();
    EXPECT_TRUE(screen.Model().Contains(": 99.5")) << screen.Dump();
    EXPECT_TRUE(screen.Model().Contains(": K1=1.5,K2=2.25")) << screen.Dump();
    EXPECT_TRUE(screen.Model().RowText(24).find("F1 help  F10 go on") != std::string::npos) << screen.Dump();  // whole
    for (int i = 0; i < 15; ++i) {  // every field of the page once, back to TITLE
        screen.SendKey(VTERM_KEY_ENTER);
        screen.Pump(30);
    }
    EXPECT_FALSE(screen.WaitForText("The value must be between", 300)) << screen.Dump();
    EXPECT_TRUE(screen.Model().Contains(": 99.5")) << screen.Dump();
    screen.SendKey(static_cast<VTermKey>(VTERM_KEY_FUNCTION(10)));
    ASSERT_TRUE(screen.WaitForText("Printer resolution")) << screen.Dump();
    screen.SendKey(static_cast<VTermKey>(VTERM_KEY_FUNCTION(10)));
    int status = screen.WaitExit();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    const std::string vrx = Slurp(dir_ / "VRX.1");
    EXPECT_NE(vrx.find("\r\nCONSTANT " + constant + "\r\n"), std::string::npos) << vrx;
    EXPECT_NE(vrx.find("\r\nCONFIDENCE  99.50\r\n"), std::string::npos) << vrx;
    const std::string saved = Slurp(dir_ / "KELDAR.DEF");
    EXPECT_EQ(saved.substr(keldar::SettingValueOffset(keldar::setting::Constant), 1 + constant.size()),
              def.substr(keldar::SettingValueOffset(keldar::setting::Constant), 1 + constant.size()));
    EXPECT_EQ(saved.substr(keldar::SettingValueOffset(keldar::setting::Confidence), 8),
              def.substr(keldar::SettingValueOffset(keldar::setting::Confidence), 8));
}

// The help window follows the palette: bright white on cyan in colour; black on grey with the
// monochrome switch on a colour screen; reverse video on a monochrome screen (NO_COLOR, or a
// terminal whose tput colors is -1 such as a vt100).
TEST_F(MainJobScreen, HelpUsesThePaletteOfTheScreen) {
    std::ofstream(dir_ / "d.csv") << "X,Y\n1,2\n2,4\n";
    fs::copy_file(fs::path(KELDAR_BIN_DIR) / "KELDAR.HLP", dir_ / "KELDAR.HLP");
    struct Case {
        const char* what;
        std::vector<std::string> env;
        std::vector<std::string> options;
        int fg, bg;
        bool reverse;
    } cases[] = {
        {"colour", {}, {}, 15, 6, false},  // the PC's cyan is the terminal's colour 6
        {"--mono", {}, {"--mono"}, 0, 7, false},
        {"NO_COLOR", {"NO_COLOR=1"}, {}, -1, -1, true},
        {"vt100", {"TERM=vt100"}, {}, -1, -1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::PtyOptions options = Options();
        for (const auto& e : c.env) {
            if (e.rfind("TERM=", 0) == 0) options.env.erase(options.env.begin());  // in place of xterm's
            options.env.push_back(e);
        }
        std::vector<std::string> argv = {(dir_ / "tabulon").string(), "run", "d.csv", "--x", "X", "--y", "Y"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        e2e::PtyScreen screen(argv, options);
        ASSERT_TRUE(screen.WaitForText("PARAMETERS")) << screen.Dump();
        screen.SendKey(static_cast<VTermKey>(VTERM_KEY_FUNCTION(1)));
        const std::string text = "A line of text printed";
        ASSERT_TRUE(screen.WaitForText(text)) << screen.Dump();
        const e2e::TerminalModel& m = screen.Model();
        for (int r = 0; r < m.Rows(); ++r) {
            const auto at = m.RowText(r).find(text);
            if (at == std::string::npos) continue;
            const e2e::ScreenCell cell = m.Cell(r, static_cast<int>(at));
            EXPECT_EQ(cell.fg, c.fg) << screen.Dump();
            EXPECT_EQ(cell.bg, c.bg) << screen.Dump();
            EXPECT_EQ(cell.reverse, c.reverse) << screen.Dump();
        }
        // Esc leaves the help, Esc on the form ends keldar at once after a start from the host.
        screen.SendKey(VTERM_KEY_ESCAPE);
        ASSERT_TRUE(screen.WaitFor([&](const e2e::TerminalModel& t) { return !t.Contains(text); })) << screen.Dump();
        screen.SendKey(VTERM_KEY_ESCAPE);
        EXPECT_EQ(screen.WaitExit(), 0) << screen.Dump();
    }
}

// The newcomer's demo as ./run demo starts it: the form comes up with the model typed in, two
// F10s run the regression and the listing pages by. The real regression program is used when
// it has been built, the recording stand-in otherwise.
TEST_F(MainJobScreen, TheDemoFillsInTheModelAndRuns) {
    const fs::path bin = dir_ / "bin";
    fs::create_directories(bin);
    for (const char* prog : {"keldar", "tabulon"}) fs::copy_file(fs::path(KELDAR_BIN_DIR) / prog, bin / prog);
    const bool real_curvax = fs::exists(fs::path(KELDAR_BIN_DIR) / "curvax");
    fs::copy_file(real_curvax ? fs::path(KELDAR_BIN_DIR) / "curvax" : dir_ / "curvax", bin / "curvax");
    e2e::PtyOptions options = Options();
    options.env.push_back("KELDAR_DEMO_DIR=" + (dir_ / "work").string());
    e2e::PtyScreen screen({std::string(KELDAR_SOURCE_DIR) + "/examples/demo.sh", bin.string()}, options);
    ASSERT_TRUE(screen.WaitForText("Press Enter to start")) << screen.Dump();
    screen.SendKey(VTERM_KEY_ENTER);
    ASSERT_TRUE(screen.WaitFor([](const e2e::TerminalModel& m) {
        return m.Contains("Decay of a tracer") && m.Contains("A=1000,K=0.1,C=50") && m.Contains("A*EXP(-K*MINUTES)+C");
    })) << screen.Dump();
    screen.SendKey(static_cast<VTermKey>(VTERM_KEY_FUNCTION(10)));
    ASSERT_TRUE(screen.WaitForText("Printer resolution")) << screen.Dump();
    screen.SendKey(static_cast<VTermKey>(VTERM_KEY_FUNCTION(10)));
    ASSERT_TRUE(screen.WaitForText("CURVAX REGRESSION PROGRAM", 30000)) << screen.Dump();
    // Plots and MORE stops wait for a key each; keys typed while the listing scrolls are taken
    // by the status polls, so keep answering until the program has ended.
    int status = screen.PressUntilExit(VTERM_KEY_ENTER, 120000);
    ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << screen.Dump();
    EXPECT_EQ(WEXITSTATUS(status), 0) << screen.Dump();
    EXPECT_TRUE(fs::exists(dir_ / "work" / "KELDAR.LST"));
    if (!real_curvax) {
        std::string command = Slurp(dir_ / "work" / "VRX.1");
        EXPECT_NE(command.find("FUNCTION COUNTS = A*EXP(-K*MINUTES)+C\r\n"), std::string::npos) << command;
    }
}

// The form's frame is red on a colour screen and black with the monochrome switch, whether the
// switch comes from the host (TABULON=/M, which tabulon run --mono sets) or the command line.
TEST_F(MainJobScreen, TheMonochromeSwitchGivesTheMonochromePalette) {
    std::ofstream(dir_ / "d.csv") << "X,Y\n1,2\n2,4\n";
    auto frame_colour = [&](std::vector<std::string> argv) {
        e2e::PtyScreen screen(argv, Options());
        int fg = -2;
        bool seen = screen.WaitFor([&](const e2e::TerminalModel& m) {
            if (!m.Contains("PARAMETERS")) return false;
            for (int r = 0; r < m.Rows(); ++r)
                for (int c = 0; c < m.Cols(); ++c)
                    if (m.Cell(r, c).ch == U'\u250C') {  // the frame's top left corner
                        fg = m.Cell(r, c).fg;
                        return true;
                    }
            return false;
        });
        EXPECT_TRUE(seen) << screen.Dump();
        screen.Kill(9);
        return fg;
    };
    int rc = std::system(("cd '" + dir_.string() + "' && ./tabulon link d.csv --x X --y Y >link.txt 2>&1").c_str());
    ASSERT_EQ(rc, 0) << Slurp(dir_ / "link.txt");
    EXPECT_EQ(frame_colour({(dir_ / "keldar").string()}), 1);  // the PC's red is the terminal's colour 1
    EXPECT_EQ(frame_colour({(dir_ / "keldar").string(), "/m"}), 0);
    EXPECT_EQ(frame_colour({"/usr/bin/env", "TABULON=/M", (dir_ / "keldar").string()}), 0);
}

}  // namespace
