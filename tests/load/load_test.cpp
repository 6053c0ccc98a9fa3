// The main job at scale, in a pseudo-terminal: a text data file of many cases is imported,
// written to the command file, handed to the real regression program (its plots' pauses answered
// as they show) and its listing shown. The memory of keldar (VmHWM, the peak resident size) must
// not grow with the number of cases, the regression program's no more than its bound a case, the
// case count at the top right must move all the way, and Esc must stop the DATA section at a
// block boundary.
//
// KELDAR_LOAD_CASES sets the size (default 5 million, about ten seconds, which ./run test
// affords: fewer would pass the command file in a handful of screen refreshes); the test labelled
// `load` runs the same with 10 million cases.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "pty_screen.h"

namespace {

namespace fs = std::filesystem;
using e2e::PtyScreen;
using e2e::TerminalModel;

using e2e::Slurp;

long Cases() {
    const char* env = std::getenv("KELDAR_LOAD_CASES");
    return env && *env ? std::atol(env) : 5000000;
}

// The model typed into the form: a straight line, Y = A + B*X (each field cleared first).
const char kModelKeys[] = "\x0bLoad test\r\x0b"
                          "A=1,B=1\r\r\x0b"
                          "A+B*X\r";

// The regression program's memory: 64 MiB and 48 bytes a case of a model of two variables.
long CurvaxBoundKib(long cases) { return 64 * 1024 + cases * 48 / 1024; }

// The process running program (a full path), 0 when there is none.
pid_t FindProgram(const fs::path& program) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code link_ec;
        if (fs::read_symlink(entry.path() / "exe", link_ec) == program)
            return static_cast<pid_t>(std::atol(name.c_str()));
    }
    return 0;
}

// Peak resident size of a process in KiB, 0 when it is gone.
long PeakKib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// The case count at the top right (columns 73 to 80 of row 1), -1 when there is none.
long ShownCount(const TerminalModel& m) {
    std::string row = m.RowText(0);
    if (row.size() < 73) return -1;
    std::string tail = row.substr(72);
    std::size_t digits = tail.find_first_of("0123456789");
    if (digits == std::string::npos || tail.find_first_not_of(" 0123456789") != std::string::npos) return -1;
    return std::atol(tail.c_str() + digits);
}

struct RunResult {
    int status = -1;
    long peak_kib = 0;
    long curvax_peak_kib = 0;  // the regression program's
    std::vector<long> counts;  // every change of the shown count after the form
    // How long before the count left the status line (the pass over the cases ended) it last changed.
    std::chrono::steady_clock::duration last_change_before_end{};
    std::vector<long> import_counts;  // the same before the form: the text import's count
    long cases_given = -1;            // DATA lines the regression program saw
    std::string screen;
};

class Load : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Of this process's own: other checkouts run the same test side by side.
        dir_ = fs::temp_directory_path() /
               ("kd_load_" + std::to_string(std::hash<std::string>{}(info->name()) % 100000000) + "_" +
                std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        fs::copy_file(fs::path(KELDAR_BIN_DIR) / "keldar", dir_ / "keldar");
        fs::copy_file(fs::path(KELDAR_BIN_DIR) / "tabulon", dir_ / "tabulon");
        fs::copy_file(fs::path(KELDAR_BIN_DIR) / "curvax", dir_ / "curvax");
    }
    void TearDown() override {
        if (!HasFailure()) fs::remove_all(dir_);
    }

    void MakeCsv(const std::string& name, long cases) {
        std::ofstream out(dir_ / name, std::ios::binary);
        out << "X,Y\n";
        std::string line;
        for (long i = 0; i < cases; ++i) {
            line = std::to_string(i % 1000) + "." + std::to_string(i % 7) + "," + std::to_string(i % 997) + "\n";
            out << line;
        }
    }

    // Runs keldar on name (a CSV) through the form; with esc_ahead, types Esc right after the F10
    // that starts the run, so that it waits for the pass over the cases (which takes it at its
    // first look at the keyboard, whatever the speed of the machine).
    RunResult Run(const std::string& name, long cases, bool esc_ahead = false) {
        RunResult r;
        std::string link = "cd '" + dir_.string() + "' && ./tabulon link " + name +
                           " --x X --y Y --no-pause >link.txt 2>&1";
        if (std::system(link.c_str()) != 0) {
            ADD_FAILURE() << Slurp(dir_ / "link.txt");
            return r;
        }
        fs::remove(dir_ / "KELDAR.LST");
        e2e::PtyOptions o;
        o.cwd = dir_.string();
        o.env = {"TERM=xterm-256color", "LANG=C.UTF-8"};
        PtyScreen s({(dir_ / "keldar").string()}, o);
        using clock = std::chrono::steady_clock;
        // About a microsecond a case for each pass is plenty; a minute at least.
        auto deadline = clock::now() + std::chrono::seconds(60 + cases / 100000);
        int f10 = 0;
        bool typed = false, count_gone = false;
        clock::time_point last_change{};
        pid_t curvax = 0;
        std::size_t plot_answered = 0;  // bytes read when a plot's pause was answered
        auto last_f10 = clock::now() - std::chrono::seconds(1);
        while (s.Running() && clock::now() < deadline) {
            s.Pump(20);
            r.peak_kib = std::max(r.peak_kib, PeakKib(s.Pid()));
            const TerminalModel& m = s.Model();
            long shown = ShownCount(m);
            std::vector<long>& seen = f10 == 0 ? r.import_counts : r.counts;
            if ((f10 == 0 || (f10 == 2 && !m.Contains("F10-Proceed"))) && shown >= 0 &&
                (seen.empty() || seen.back() != shown)) {
                seen.push_back(shown);
                if (f10 == 2) last_change = clock::now();
            }
            if (f10 == 2 && !r.counts.empty() && shown < 0 && !count_gone) {
                count_gone = true;
                r.last_change_before_end = clock::now() - last_change;
            }
            bool form = m.Contains("F10-Proceed");
            if (form && !typed) {
                s.Send(kModelKeys);
                typed = true;
                last_f10 = clock::now();
            }
            if (f10 == 2) {
                if (curvax == 0) curvax = FindProgram(dir_ / "curvax");
                if (curvax != 0) r.curvax_peak_kib = std::max(r.curvax_peak_kib, PeakKib(curvax));
                // A plot's pause is answered as it shows; the next plot may show the same prompt
                // before a look finds it gone, so a prompt after a screenful more is new.
                const bool pause = m.RowText(m.CursorRow()).find("Press any key to continue") != std::string::npos;
                if (!pause) plot_answered = 0;
                if (pause && (!plot_answered || s.BytesRead() > plot_answered + 200)) {
                    s.SendKey(VTERM_KEY_ENTER);
                    plot_answered = s.BytesRead();
                }
            }
            if (form && f10 < 2 && clock::now() - last_f10 > std::chrono::milliseconds(300)) {
                s.SendKey(static_cast<VTermKey>(VTERM_KEY_FUNCTION(10)));
                ++f10;
                last_f10 = clock::now();
                if (f10 == 2 && esc_ahead) s.SendKey(VTERM_KEY_ESCAPE);
            }
        }
        r.status = s.WaitExit(2000);
        r.screen = s.Dump();
        // The cases the regression program read, from its listing.
        const std::string listing = Slurp(dir_ / "KELDAR.LST");
        const auto at = listing.find("Cases read");
        if (at != std::string::npos)
            r.cases_given = std::atol(listing.c_str() + listing.find_first_of("0123456789", at));
        return r;
    }

    fs::path dir_;
};

TEST_F(Load, MemoryStaysFlatAndProgressRunsAllTheWay) {
    // The small file is large enough to fill every piece of the text import's conversion on
    // all cores (a fixed set of buffers): what remains is what would grow with the cases.
    const long small = 500000, large = std::max(Cases(), 4 * small);
    MakeCsv("SMALL.CSV", small);
    MakeCsv("LARGE.CSV", large);

    RunResult a = Run("SMALL.CSV", small);
    ASSERT_TRUE(WIFEXITED(a.status) && WEXITSTATUS(a.status) == 0) << a.status << "\n" << a.screen;
    EXPECT_EQ(a.cases_given, small);
    fs::remove(dir_ / "TABULON.TMP");

    RunResult b = Run("LARGE.CSV", large);
    ASSERT_TRUE(WIFEXITED(b.status) && WEXITSTATUS(b.status) == 0) << b.status << "\n" << b.screen;
    EXPECT_EQ(b.cases_given, large);
    // The same peak, give or take what a few buffers of one block and the allocator's
    // rounding make: the cases live on disk, never in memory.
    std::printf("peak resident size: %ld KiB for %ld cases, %ld KiB for %ld cases\n", a.peak_kib, small, b.peak_kib,
                large);
    std::printf("the regression program's: %ld KiB for %ld cases, %ld KiB for %ld cases\n", a.curvax_peak_kib, small,
                b.curvax_peak_kib, large);
    // The regression program holds the cases; within its bound at both sizes.
    EXPECT_GT(b.curvax_peak_kib, 0) << "the regression program was not seen running";
    EXPECT_LE(a.curvax_peak_kib, CurvaxBoundKib(small));
    EXPECT_LE(b.curvax_peak_kib, CurvaxBoundKib(large));
    EXPECT_GT(b.peak_kib, 0);
    EXPECT_LT(b.peak_kib, a.peak_kib + 2048) << "memory grows with the number of cases";
    // The count moves through the whole file, up to its end. The screen is sent at most every
    // 30 ms, and the pass takes only a few of those on a quick machine: the count is seen to
    // change until shortly before the pass ends, rather than to take many values.
    ASSERT_FALSE(b.counts.empty()) << b.screen;
    long top = 0;
    for (long c : b.counts) top = std::max(top, c);
    EXPECT_LT(b.last_change_before_end, std::chrono::milliseconds(500))
        << "the count stopped moving long before the end";
    EXPECT_LE(top, large);
    // The import at start-up counts its cases too.
    EXPECT_GE(b.import_counts.size(), 2u) << "no progress while the text file was imported";
    fs::remove(dir_ / "TABULON.TMP");

    // Esc while the command file is written: the DATA section ends at a whole block. Typed ahead,
    // so that it is there from the first case on, however quick the pass.
    RunResult c = Run("LARGE.CSV", large, true);
    ASSERT_TRUE(WIFEXITED(c.status) && WEXITSTATUS(c.status) == 0) << c.status << "\n" << c.screen;
    ASSERT_GE(c.cases_given, 0) << c.screen;
    EXPECT_LT(c.cases_given, large) << "Esc was not honoured";
    EXPECT_EQ(c.cases_given % 8, 0) << "the data did not end at a block boundary";
    // The count on the screen never ran ahead of the cases written.
    EXPECT_LE(c.counts.empty() ? -1 : *std::max_element(c.counts.begin(), c.counts.end()), c.cases_given);
}

}  // namespace
