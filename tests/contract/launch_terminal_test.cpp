// The launch on a real terminal: a KELDAR-side program (launch_host) runs in a pseudo-terminal
// and launches the child program (launch_child). The child must get the terminal in its normal
// mode (a line typed reaches it), and whatever way the launch ends, the terminal is left as it
// was found: canonical mode with echo.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class TerminalLaunch {
public:
    // Starts launch_host in a new pseudo-terminal in folder, with the child's actions.
    TerminalLaunch(const fs::path& folder, const std::string& actions) {
        struct winsize ws = {};
        ws.ws_row = 25;
        ws.ws_col = 80;
        if (openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) return;
        report_ = folder / "child.report";
        pid_ = fork();
        if (pid_ == 0) {
            close(master_);
            if (login_tty(slave_) != 0) _exit(120);
            if (chdir(folder.c_str()) != 0) _exit(121);
            setenv("TERM", "xterm-256color", 1);
            setenv("LAUNCH_CHILD_REPORT", report_.c_str(), 1);
            setenv("LAUNCH_CHILD_DO", actions.c_str(), 1);
            unsetenv("PCMACH_HEADLESS");
            execl(LAUNCH_HOST, LAUNCH_HOST, LAUNCH_CHILD, static_cast<char*>(nullptr));
            _exit(122);
        }
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    }
    ~TerminalLaunch() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) close(master_);
        if (slave_ >= 0) close(slave_);
    }

    // Reads what the terminal shows until text has appeared (true) or time is up.
    bool WaitForOutput(const std::string& text, int timeout_ms = 10000) {
        auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (output_.find(text) == std::string::npos) {
            if (Clock::now() > end) return false;
            Pump(50);
        }
        return true;
    }
    bool WaitForReport(const std::string& line, int timeout_ms = 10000) {
        auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            std::ifstream in(report_);
            std::string l;
            while (std::getline(in, l))
                if (l == line) return true;
            if (Clock::now() > end) return false;
            Pump(50);
        }
    }
    void Type(const std::string& keys) { (void)!write(master_, keys.data(), keys.size()); }
    // Waits for the program's end; its wait status, or -1 when it did not end in time.
    int WaitForExit(int timeout_ms = 10000) {
        auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (Clock::now() < end) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                Pump(0);
                return status;
            }
            Pump(20);
        }
        return -1;
    }
    bool TerminalInNormalMode() const {
        struct termios t;
        if (tcgetattr(slave_, &t) != 0) return false;
        return (t.c_lflag & ICANON) && (t.c_lflag & ECHO) && (t.c_lflag & ISIG);
    }
    pid_t Pid() const { return pid_; }
    bool Started() const { return pid_ > 0; }
    const std::string& Output() const { return output_; }

private:
    void Pump(int timeout_ms) {
        struct pollfd p = {master_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return;
        char buf[4096];
        ssize_t n;
        while ((n = read(master_, buf, sizeof buf)) > 0) output_.append(buf, static_cast<std::size_t>(n));
    }

    int master_ = -1, slave_ = -1;
    pid_t pid_ = -1;
    bool exited_ = false;
    fs::path report_;
    std::string output_;
};

class LaunchTerminalTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        dir_ = fs::temp_directory_path() / ("keldar_launch_tty_" + std::to_string(rd()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    bool SwapFileLeft() const { return fs::exists(dir_ / "KELDAR.SWP"); }
    fs::path dir_;
};

TEST_F(LaunchTerminalTest, TheChildReadsALineFromTheTerminalAndKeldarGetsItBackAfterwards) {
    TerminalLaunch run(dir_, "readkey");
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(run.WaitForOutput("CHILD READY")) << run.Output();
    run.Type("xyz\r");
    EXPECT_TRUE(run.WaitForReport("key=xyz")) << run.Output();
    EXPECT_TRUE(run.WaitForOutput("CHILD GOT xyz")) << "echoed and answered in normal mode";
    run.Type("q");
    int status = run.WaitForExit();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the image came back";
    EXPECT_TRUE(run.TerminalInNormalMode());
    EXPECT_FALSE(SwapFileLeft());
}

TEST_F(LaunchTerminalTest, AChildThatTruncatesTheSwapFileEndsKeldarWith254AndTheTerminalRestored) {
    TerminalLaunch run(dir_, "truncate");
    ASSERT_TRUE(run.Started());
    int status = run.WaitForExit();
    ASSERT_TRUE(WIFEXITED(status)) << status << run.Output();
    EXPECT_EQ(WEXITSTATUS(status), 254);
    EXPECT_TRUE(run.TerminalInNormalMode());
}

TEST_F(LaunchTerminalTest, SigtermWhileTheChildRunsEndsKeldarThroughItsExitChain) {
    TerminalLaunch run(dir_, "term-parent");
    ASSERT_TRUE(run.Started());
    int status = run.WaitForExit();
    ASSERT_NE(status, -1) << run.Output();
    EXPECT_TRUE((WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) ||
                (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM))
        << status;
    EXPECT_TRUE(run.WaitForReport("got_term=1"));
    EXPECT_FALSE(SwapFileLeft());
    EXPECT_TRUE(run.TerminalInNormalMode());
}

}  // namespace
