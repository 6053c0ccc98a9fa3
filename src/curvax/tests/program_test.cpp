// The curvax program itself: the listing file it leaves (CR LF, in the current directory), its
// exit codes, and its behaviour in front of a user: in a pseudo-terminal read by libvterm, each
// plot is shown and curvax waits for a key unless NOPAUSE, and the terminal mode comes back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vterm.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string kCurvax = std::string(KELDAR_BIN_DIR) + "/curvax";

class TempDir {
public:
    TempDir() {
        path_ = fs::temp_directory_path() /
                ("curvax_program_" + std::to_string(getpid()) + "_" + std::to_string(count_++));
        fs::create_directories(path_);
    }
    ~TempDir() { fs::remove_all(path_); }
    fs::path operator/(const std::string& name) const { return path_ / name; }
    const fs::path& path() const { return path_; }

private:
    static inline int count_ = 0;
    fs::path path_;
};

void Write(const fs::path& p, const std::string& text) {
    std::ofstream f(p, std::ios::binary);
    f << text;
}

std::string Read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Runs curvax ARG in DIR with stdin and stdout not terminals; returns the exit code.
int RunPlain(const fs::path& dir, const std::string& arg) {
    std::string cmd = "cd '" + dir.string() + "' && '" + kCurvax + "' '" + arg +
                      "' </dev/null >stdout.txt 2>stderr.txt";
    int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const char* kModel = "TITLE decay\r\nVARIABLES x,y\r\nPARAMETERS a=1,b=0.1\r\nFUNCTION y = a*exp(-b*x)\r\n";
const char* kData = "DATA\r\n0,2.02\r\n1,1.21\r\n2,0.74\r\n3,0.44\r\n4,0.27\r\n5,0.17\r\n";

TEST(CurvaxProgram, LeavesTheListingWithCrLfAndExitsZero) {
    TempDir dir;
    Write(dir / "KELDAR.VRX", std::string("! NOECHO\r\n") + kModel + "PLOT GRID\r\nRPLOT\r\n" + kData);
    EXPECT_EQ(RunPlain(dir.path(), "KELDAR.VRX"), 0);
    std::string listing = Read(dir / "KELDAR.LST");
    ASSERT_FALSE(listing.empty());
    EXPECT_NE(listing.find("CONVERGED"), std::string::npos);
    // Every line ends in CR LF, and no LF stands alone.
    for (std::size_t i = 0; i < listing.size(); ++i) {
        if (listing[i] == '\n') {
            ASSERT_TRUE(i > 0 && listing[i - 1] == '\r') << "bare LF at byte " << i;
        }
    }
    EXPECT_EQ(listing.substr(listing.size() - 2), "\r\n");
    // Nothing is shown, and nothing waits, without a terminal.
    EXPECT_EQ(Read(dir / "stdout.txt"), "");
}

TEST(CurvaxProgram, FaultsStillLeaveAListing) {
    TempDir dir;
    Write(dir / "BAD.VRX", "VARIABLES x,y\r\nPARAMETRS a\r\nFUNCTION y=a*x\r\nDATA\r\n1,2\r\n");
    EXPECT_EQ(RunPlain(dir.path(), "BAD.VRX"), 1);
    EXPECT_NE(Read(dir / "KELDAR.LST").find("Line 2: unknown keyword \"PARAMETRS\""), std::string::npos);
    EXPECT_NE(Read(dir / "stderr.txt").find("errors in BAD.VRX"), std::string::npos);

    // A command file that cannot be read: exit code 1, the reason in the listing and on stderr.
    fs::create_directories(dir / "FOLDER.VRX");
    for (auto [arg, reason] :
         {std::pair{"MISSING.VRX", "no such file or directory"}, std::pair{"FOLDER.VRX", "is a folder"}}) {
        const std::string says = std::string("cannot read ") + arg + ": " + reason;
        EXPECT_EQ(RunPlain(dir.path(), arg), 1) << arg;
        EXPECT_NE(Read(dir / "KELDAR.LST").find("ERROR: " + says), std::string::npos) << Read(dir / "KELDAR.LST");
        EXPECT_NE(Read(dir / "stderr.txt").find(says), std::string::npos) << Read(dir / "stderr.txt");
    }
}

// A pseudo-terminal with curvax on its slave side and libvterm reading the master side.
class PtyRun {
public:
    PtyRun(const fs::path& dir, const std::string& arg, int rows = 40, int cols = 100) : rows_(rows), cols_(cols) {
        struct winsize ws {};
        ws.ws_row = static_cast<unsigned short>(rows);
        ws.ws_col = static_cast<unsigned short>(cols);
        pid_ = forkpty(&master_, nullptr, nullptr, &ws);
        if (pid_ == 0) {
            if (chdir(dir.c_str()) != 0) _exit(127);
            execl(kCurvax.c_str(), kCurvax.c_str(), arg.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        vt_ = vterm_new(rows, cols);
        vterm_set_utf8(vt_, 1);
        screen_ = vterm_obtain_screen(vt_);
        vterm_screen_reset(screen_, 1);
    }
    ~PtyRun() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) close(master_);
        vterm_free(vt_);
    }

    // Feeds output to the emulator until `text` is on the screen or the deadline passes.
    bool WaitFor(const std::string& text, int ms = 10000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            if (ScreenText().find(text) != std::string::npos) return true;
            Pump(50);
        }
        return ScreenText().find(text) != std::string::npos;
    }

    void Pump(int ms) {
        struct pollfd p {
            master_, POLLIN, 0
        };
        if (poll(&p, 1, ms) > 0) {
            char buf[4096];
            ssize_t n = read(master_, buf, sizeof buf);
            if (n > 0) vterm_input_write(vt_, buf, static_cast<std::size_t>(n));
        }
    }

    void Key(char c) { ASSERT_EQ(write(master_, &c, 1), 1); }

    // Exit code, or -1 if curvax has not ended within the time.
    int WaitExit(int ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
            }
            Pump(20);
        }
        return -1;
    }

    // The screen's rows as UTF-8, trailing blanks removed.
    std::vector<std::string> Rows() const {
        std::vector<std::string> rows;
        for (int row = 0; row < rows_; ++row) {
            std::string line;
            for (int col = 0; col < cols_; ++col) {
                VTermScreenCell cell;
                vterm_screen_get_cell(screen_, VTermPos{row, col}, &cell);
                uint32_t ch = cell.chars[0] ? cell.chars[0] : ' ';
                if (ch < 0x80) {
                    line += static_cast<char>(ch);
                } else if (ch < 0x800) {
                    line += static_cast<char>(0xC0 | (ch >> 6));
                    line += static_cast<char>(0x80 | (ch & 0x3F));
                } else {
                    line += static_cast<char>(0xE0 | (ch >> 12));
                    line += static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
                    line += static_cast<char>(0x80 | (ch & 0x3F));
                }
            }
            while (!line.empty() && line.back() == ' ') line.pop_back();
            rows.push_back(line);
        }
        return rows;
    }

    std::string ScreenText() const {
        std::string out;
        for (int row = 0; row < rows_; ++row) {
            for (int col = 0; col < cols_; ++col) {
                VTermScreenCell cell;
                vterm_screen_get_cell(screen_, VTermPos{row, col}, &cell);
                uint32_t ch = cell.chars[0];
                if (ch == 0) ch = ' ';
                if (ch < 0x80) {
                    out += static_cast<char>(ch);
                } else {
                    out += "?";
                }
            }
            out += '\n';
        }
        return out;
    }

    bool Echoes() const {
        struct termios t;
        return tcgetattr(master_, &t) == 0 && (t.c_lflag & ECHO) && (t.c_lflag & ICANON);
    }

private:
    int rows_, cols_;
    int master_ = -1;
    pid_t pid_ = -1;
    bool exited_ = false;
    VTerm* vt_ = nullptr;
    VTermScreen* screen_ = nullptr;
};

TEST(CurvaxProgram, InATerminalEachPlotWaitsForAKey) {
    TempDir dir;
    Write(dir / "KELDAR.VRX", std::string("! NOECHO\r\n") + kModel + "PLOT GRID\r\nRPLOT GRID\r\n" + kData);
    PtyRun run(dir.path(), "KELDAR.VRX");
    ASSERT_TRUE(run.WaitFor("Data and fitted curve")) << run.ScreenText();
    ASSERT_TRUE(run.WaitFor("Press any key to continue")) << run.ScreenText();
    EXPECT_EQ(run.WaitExit(300), -1) << "curvax did not wait for a key";
    EXPECT_FALSE(run.Echoes());  // waiting in non-canonical mode
    run.Key(' ');
    ASSERT_TRUE(run.WaitFor("Residuals against predicted values")) << run.ScreenText();
    ASSERT_TRUE(run.WaitFor("Press any key to continue"));
    run.Key('q');
    EXPECT_EQ(run.WaitExit(10000), 0);
    EXPECT_TRUE(run.Echoes());  // the terminal mode is back
    EXPECT_NE(Read(dir / "KELDAR.LST").find("CONVERGED"), std::string::npos);
}

// On a screen of 25 rows by 80 the whole plot stands above the prompt, its title in the top
// row, and every mark in it is explained in its legend.
TEST(CurvaxProgram, APlotWithItsPromptFitsA25RowScreen) {
    TempDir dir;
    std::string data = "DATA\r\n";
    for (int i = 0; i < 2000; ++i) {  // enough for cells of 10 or more
        double x = i * 0.01;
        data += std::to_string(x) + "," + std::to_string(2 * std::exp(-0.5 * x) + ((i * 7919) % 13 - 6) * 0.01) +
                "\r\n";
    }
    Write(dir / "KELDAR.VRX", std::string(kModel) + "PLOT GRID RESIDUAL\r\nRPLOT GRID\r\nNPLOT\r\n" + data);
    PtyRun run(dir.path(), "KELDAR.VRX", 25, 80);
    for (const char* title :
         {"Data and fitted curve", "Residuals against predicted values", "Normal probability plot of the residuals"}) {
        ASSERT_TRUE(run.WaitFor("Press any key to continue")) << run.ScreenText();
        run.Pump(100);
        std::vector<std::string> rows = run.Rows();
        EXPECT_EQ(rows[0].rfind(title, 0), 0u) << run.ScreenText();
        std::size_t prompt = 0;
        while (prompt < rows.size() && rows[prompt].rfind("Press any key to continue", 0) != 0) ++prompt;
        ASSERT_LT(prompt, rows.size()) << run.ScreenText();
        // The plot's body runs from the tick labels' axis up; the legend follows the x label.
        std::size_t axis = 0;
        while (axis < rows.size() && rows[axis].find("\u2514") == std::string::npos) ++axis;  // └
        ASSERT_LT(axis + 3, rows.size()) << run.ScreenText();
        std::string legend;
        for (std::size_t r = axis + 3; r < prompt; ++r) legend += rows[r] + "\n";
        for (std::size_t r = 2; r < axis; ++r) {
            std::string body = rows[r].size() > 13 ? rows[r].substr(13) : "";            // after "┤" (3 bytes)
            for (const char* mark : {"*", "#", "\u2219", "\u2502", "\u00B7", "\u2500"})  // ∙ │ · ─
                if (body.find(mark) != std::string::npos) {
                    EXPECT_NE(legend.find(mark), std::string::npos) << mark << " is not in the legend:\n"
                                                                    << run.ScreenText();
                }
            for (char d = '2'; d <= '9'; ++d)
                if (body.find(d) != std::string::npos) {
                    EXPECT_NE(legend.find("2-9"), std::string::npos) << d << " is not explained:\n" << run.ScreenText();
                }
        }
        run.Key(' ');
        run.Pump(200);
    }
    EXPECT_EQ(run.WaitExit(10000), 0);
}

TEST(CurvaxProgram, InATerminalNopauseDoesNotWait) {
    TempDir dir;
    Write(dir / "KELDAR.VRX", std::string(kModel) + "PLOT GRID NOPAUSE\r\nRPLOT NOPAUSE\r\n" + kData);
    PtyRun run(dir.path(), "KELDAR.VRX");
    EXPECT_EQ(run.WaitExit(10000), 0);
    EXPECT_NE(run.ScreenText().find("Residuals against predicted values"), std::string::npos) << run.ScreenText();
    EXPECT_TRUE(run.Echoes());
}

}  // namespace
