// keldar ended by a signal it cannot catch, as a person at the terminal meets it: tabulon run in
// a pseudo-terminal read by a terminal emulator, keldar killed with SIGKILL at the form and while
// the regression program runs. tabulon hands the terminal back as it was (line settings, main
// screen, no mouse reports, the cursor shown), ends the regression program, removes the swap
// file and says what happened. Also: a failed regression's line on the screen, and a keldar that
// hands nothing back.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "job_files.h"
#include "pty_screen.h"

namespace {

namespace fs = std::filesystem;

// The regression program: notes its process id, takes the terminal into raw mode with mouse
// reports on and the cursor hidden (as a plot waiting for a key would), and waits.
const char* kHangingCurvax = R"(#!/bin/sh
stty raw -echo
printf '\033[?1000h\033[?25lCURVAX IS RUNNING'
echo $$ > curvax.pid
exec sleep 60
)";

// What /proc says of a process: its parent and its state ('Z' a zombie); false when it is gone.
bool ProcessInfo(pid_t pid, pid_t& parent, char& state) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return false;
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) return false;
    state = stat[close + 2];
    parent = static_cast<pid_t>(std::atol(stat.c_str() + close + 4));
    return true;
}

bool Running(pid_t pid) {
    pid_t parent;
    char state;
    return ProcessInfo(pid, parent, state) && state != 'Z' && state != 'X';
}

pid_t ChildOf(pid_t parent) {
    DIR* d = opendir("/proc");
    pid_t found = -1;
    while (dirent* e = d ? readdir(d) : nullptr) {
        pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
        pid_t pp;
        char state;
        if (pid > 0 && ProcessInfo(pid, pp, state) && pp == parent && state != 'Z') found = pid;
    }
    if (d) closedir(d);
    return found;
}

const VTermKey F10 = static_cast<VTermKey>(VTERM_KEY_FUNCTION(10));

bool NormalMode(const struct termios& t) { return (t.c_lflag & ICANON) && (t.c_lflag & ECHO) && (t.c_lflag & ISIG); }

class KilledKeldar : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = job_files::MakeJobFolder("kd_kill_");
        std::ofstream(dir_ / "d.csv") << "X,Y\n1,2\n2,4\n3,7\n";
        Curvax(kHangingCurvax);
    }
    void TearDown() override {
        pid_t curvax = 0;
        std::ifstream(dir_ / "curvax.pid") >> curvax;
        if (curvax > 0 && Running(curvax)) kill(curvax, SIGKILL);
        if (!HasFailure()) fs::remove_all(dir_);
    }
    void Curvax(const std::string& script) {
        std::ofstream(dir_ / "curvax", std::ios::trunc) << script;
        fs::permissions(dir_ / "curvax", fs::perms::owner_all, fs::perm_options::add);
    }
    std::unique_ptr<e2e::PtyScreen> StartRun() {
        e2e::PtyOptions o;
        o.cwd = dir_.string();
        o.env = {"TERM=xterm-256color", "PCMACH_HEADLESS", "PCMACH_MOUSE", "NO_COLOR"};
        return std::make_unique<e2e::PtyScreen>(
            std::vector<std::string>{(dir_ / "tabulon").string(), "run", "d.csv", "--x", "X", "--y", "Y"}, o);
    }
    // keldar is tabulon's child; kills it the way nothing can catch.
    void KillKeldar(e2e::PtyScreen& s) {
        pid_t keldar = ChildOf(s.Pid());
        ASSERT_GT(keldar, 0);
        ASSERT_EQ(kill(keldar, SIGKILL), 0);
    }
    static void ExpectHandedBack(e2e::PtyScreen& s) {
        int status = s.WaitExit();
        ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << s.Dump();
        EXPECT_EQ(WEXITSTATUS(status), 128 + SIGKILL);
        EXPECT_TRUE(NormalMode(s.Termios())) << "the line settings as before keldar";
        EXPECT_FALSE(s.Model().AltScreen());
        EXPECT_EQ(s.Model().MouseMode(), 0);
        EXPECT_TRUE(s.Model().CursorVisible());
        EXPECT_TRUE(s.Model().Contains("tabulon run: keldar was ended by signal 9")) << s.Dump();
        EXPECT_FALSE(s.Model().Contains("handed back: output counter")) << s.Dump();
    }

    fs::path dir_;
};

TEST_F(KilledKeldar, AtTheFormTheTerminalComesBack) {
    auto s = StartRun();
    ASSERT_TRUE(s->WaitForText("PARAMETERS")) << s->Dump();
    ASSERT_TRUE(s->Model().AltScreen());
    ASSERT_NE(s->Model().MouseMode(), 0);
    ASSERT_FALSE(NormalMode(s->Termios()));
    // keldar reads the terminal as the foreground: its keys arrive.
    s->SendKey(F10);
    ASSERT_TRUE(s->WaitForText("Printer resolution")) << s->Dump();
    KillKeldar(*s);
    ExpectHandedBack(*s);
}

TEST_F(KilledKeldar, WhileTheRegressionRunsItIsEndedAndTheSwapFileRemoved) {
    auto s = StartRun();
    ASSERT_TRUE(s->WaitForText("PARAMETERS")) << s->Dump();
    s->SendKey(F10);
    ASSERT_TRUE(s->WaitForText("Printer resolution")) << s->Dump();
    s->SendKey(F10);
    ASSERT_TRUE(s->WaitForText("CURVAX IS RUNNING")) << s->Dump();
    pid_t curvax = 0;
    ASSERT_TRUE(s->WaitFor([&](const e2e::TerminalModel&) {
        std::ifstream(dir_ / "curvax.pid") >> curvax;
        return curvax > 0;
    })) << s->Dump();
    ASSERT_TRUE(Running(curvax));
    ASSERT_TRUE(fs::exists(dir_ / "KELDAR.SWP"));
    ASSERT_TRUE(fs::exists(dir_ / "KELDAR.VRX"));
    KillKeldar(*s);
    ExpectHandedBack(*s);
    // Ended with keldar (and reaped by whoever adopted it, soon).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Running(curvax) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(Running(curvax));
    EXPECT_FALSE(fs::exists(dir_ / "KELDAR.SWP"));
    EXPECT_FALSE(fs::exists(dir_ / "KELDAR.VRX")) << "a full copy of the data was left behind";
}

// The failed regression's line stands on the screen where the listing would have been.
TEST_F(KilledKeldar, AFailedRegressionSaysSoOnTheScreen) {
    Curvax("#!/bin/sh\nexit 3\n");
    std::ofstream(dir_ / "KELDAR.LST", std::ios::binary) << "OLD RESULT OF AN EARLIER RUN\r\n";
    auto s = StartRun();
    ASSERT_TRUE(s->WaitForText("PARAMETERS")) << s->Dump();
    s->SendKey(F10);
    ASSERT_TRUE(s->WaitForText("Printer resolution")) << s->Dump();
    s->SendKey(F10);
    ASSERT_TRUE(s->WaitForText("The regression program failed (exit code 3); it wrote no listing.")) << s->Dump();
    EXPECT_FALSE(s->Model().Contains("OLD RESULT")) << s->Dump();
    int status = s->PressUntilExit(VTERM_KEY_ENTER);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(s->Model().Contains("keldar handed back: output counter 2 (started at 1)")) << s->Dump();
}

// A keldar that ends without handing anything back (here a stand-in that just exits) is said to
// have done so, not reported as counter 0 and row 0.
TEST_F(KilledKeldar, AKeldarThatHandsNothingBackIsSaidToHaveDoneSo) {
    std::ofstream(dir_ / "fake") << "#!/bin/sh\nexit 0\n";
    fs::permissions(dir_ / "fake", fs::perms::owner_all, fs::perm_options::add);
    std::string cmd = "cd '" + dir_.string() +
                      "' && PCMACH_HEADLESS=1 ./tabulon run d.csv --x X --y Y --keldar ./fake >out.txt 2>&1";
    int status = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string out = e2e::Slurp(dir_ / "out.txt");
    EXPECT_NE(out.find("keldar handed nothing back"), std::string::npos) << out;
    EXPECT_EQ(out.find("output counter"), std::string::npos) << out;
}

}  // namespace
