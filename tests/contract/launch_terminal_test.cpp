// The launch as a person sees it: a KELDAR-side program (launch_host) runs in a pseudo-terminal
// read by a terminal emulator and launches the child program (launch_child) the way the run
// driver does. The child gets the terminal in its normal mode; KELDAR takes it back with its
// screen redrawn; the launch's messages appear in their box; and whatever way the launch ends,
// the terminal is left as it was found and no swap file stays behind.
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "pty_screen.h"

namespace {

namespace fs = std::filesystem;

class LaunchTerminalTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        dir_ = fs::temp_directory_path() / ("keldar_launch_tty_" + std::to_string(rd()));
        fs::create_directories(dir_);
        report_ = dir_ / "child.report";
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // launch_host with the program path, the child doing `actions`, extra "NAME=value" entries.
    std::unique_ptr<e2e::PtyScreen> Start(const std::string& program, const std::string& actions,
                                          std::vector<std::string> env = {}) {
        e2e::PtyOptions o;
        o.cwd = dir_.string();
        o.env = {"TERM=xterm-256color", "PCMACH_HEADLESS=", "NO_COLOR=", "LAUNCH_CHILD_REPORT=" + report_.string(),
                 "LAUNCH_CHILD_DO=" + actions};
        for (auto& e : env) o.env.push_back(e);
        return std::make_unique<e2e::PtyScreen>(std::vector<std::string>{LAUNCH_HOST, program}, o);
    }
    std::string Report(const std::string& key) const {
        std::ifstream in(report_);
        std::string line;
        while (std::getline(in, line))
            if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
        return "";
    }
    bool SwapFileLeft() const { return fs::exists(dir_ / "KELDAR.SWP"); }

    static bool NormalMode(const struct termios& t) {
        return (t.c_lflag & ICANON) && (t.c_lflag & ECHO) && (t.c_lflag & ISIG);
    }
    static void ExpectTerminalRestored(e2e::PtyScreen& s) {
        EXPECT_TRUE(NormalMode(s.Termios()));
        EXPECT_FALSE(s.Model().AltScreen());
        EXPECT_EQ(s.Model().MouseMode(), 0);
    }

    fs::path dir_, report_;
};

TEST_F(LaunchTerminalTest, TheChildHasTheTerminalAndKeldarGetsItBackWithItsScreen) {
    auto s = Start(LAUNCH_CHILD, "readkey");
    ASSERT_TRUE(s->WaitForText("CHILD READY")) << s->Dump();
    EXPECT_TRUE(NormalMode(s->Termios())) << "the child reads lines, with echo";
    EXPECT_EQ(s->Model().MouseMode(), 0) << "no mouse reports for the child";
    EXPECT_TRUE(s->Model().CursorVisible());
    s->Send("xyz\r");
    // Back in KELDAR: its screen drawn again from video memory, over what the child wrote.
    ASSERT_TRUE(s->WaitForText("LAUNCH HOST IMAGE OK")) << s->Dump();
    EXPECT_EQ(Report("key"), "xyz");
    EXPECT_EQ(Report("arg1"), "KELDAR.VRX");
    ASSERT_TRUE(s->WaitFor([](const e2e::TerminalModel& m) { return !m.Contains("CHILD"); })) << s->Dump();
    EXPECT_TRUE(s->Model().Contains("LAUNCH HOST BEFORE"));
    EXPECT_FALSE(NormalMode(s->Termios())) << "raw mode again";
    // The blinking WAIT at the top right, the status line blanked in bright white on blue.
    EXPECT_EQ(s->Model().RowText(0).substr(72), "   WAIT");
    for (int col = 75; col < 79; ++col) EXPECT_TRUE(s->Model().Cell(0, col).blink) << col;
    EXPECT_EQ(s->Model().RowText(24), "");
    for (int col : {0, 79}) {
        EXPECT_EQ(s->Model().Cell(24, col).bg, 4) << "the PC's blue is the terminal's colour 4";
        EXPECT_EQ(s->Model().Cell(24, col).fg, 15);
    }

    s->Send("q");
    int status = s->WaitExit();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ExpectTerminalRestored(*s);
    EXPECT_FALSE(SwapFileLeft());
}

TEST_F(LaunchTerminalTest, ALaunchThatDidNotTakePlaceIsExplainedInABox) {
    fs::create_directories(dir_ / "sub");
    { std::ofstream(dir_ / "junk.exe") << "\x01\x02\x03 no format at all\n"; }
    fs::permissions(dir_ / "junk.exe", fs::perms::owner_all);
    struct Case {
        std::string program;
        std::string message;
        std::vector<std::string> env;
    } cases[] = {
        {"NOPROG.EXE", "NOPROG.EXE file not found", {}},
        {"MY PROG.EXE", "MY  file not found", {}},
        {"NODIR\\PROG.EXE", "NODIR\\ path not found", {}},
        {"SUB", "Dos error #  5", {}},
        {"JUNK.EXE", "Dos error # 11", {}},
        {LAUNCH_CHILD, "Unable to allocate swap space", {"PCMACH_DISKFREE=C:0"}},
    };
    for (const Case& c : cases) {
        auto s = Start(c.program, "", c.env);
        ASSERT_TRUE(s->WaitForText(c.message)) << c.program << "\n" << s->Dump();
        // The box sits on rows 10 to 12.
        EXPECT_NE(s->Model().RowText(10).find(c.message), std::string::npos) << s->Dump();
        s->Send("\r");
        ASSERT_TRUE(s->WaitForText("LAUNCH HOST IMAGE OK")) << c.program << "\n" << s->Dump();
        EXPECT_FALSE(s->Model().Contains(c.message)) << "the box closed";
        s->Send("q");
        int status = s->WaitExit();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.program << " " << status;
        EXPECT_FALSE(SwapFileLeft()) << c.program;
        EXPECT_EQ(Report("argc"), "") << c.program << ": the child did not run";
    }
}

TEST_F(LaunchTerminalTest, AChildThatTakesTheSwapFileEndsKeldarWith254AndTheTerminalRestored) {
    for (const char* todo : {"truncate", "remove"}) {
        auto s = Start(LAUNCH_CHILD, todo);
        int status = s->WaitExit();
        ASSERT_TRUE(WIFEXITED(status)) << todo << " " << status << "\n" << s->Dump();
        EXPECT_EQ(WEXITSTATUS(status), 254) << todo;
        ExpectTerminalRestored(*s);
        std::error_code ec;
        fs::remove(dir_ / "KELDAR.SWP", ec);
    }
}

TEST_F(LaunchTerminalTest, SigtermWhileTheChildRunsEndsKeldarThroughItsExitChain) {
    auto s = Start(LAUNCH_CHILD, "term-parent");
    int status = s->WaitExit();
    ASSERT_NE(status, -1) << s->Dump();
    EXPECT_TRUE((WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) ||
                (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM))
        << status;
    EXPECT_EQ(Report("got_term"), "1") << "passed on to the child";
    EXPECT_FALSE(SwapFileLeft());
    ExpectTerminalRestored(*s);
}

}  // namespace
