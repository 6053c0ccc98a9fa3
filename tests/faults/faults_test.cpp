// Faults through the real binaries in a pseudo-terminal: a disk that fills, read errors in the
// data file, a regression program that crashes or is killed, signals at every stage and a
// terminal resized under the form. Whatever happens, the terminal must come back in its normal
// state, no swap file may be left, the defaults file must be the old one or a complete new one,
// and the user's files must be untouched.
//
// Faults come from the machine layer (PCMACH_DISKFULL, PCMACH_READERROR), except for one case on
// a real small file system, which needs a tmpfs mount and is skipped where mounting is refused.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pty_screen.h"

namespace {

namespace fs = std::filesystem;
using e2e::PtyScreen;
using e2e::TerminalModel;

constexpr std::size_t kDefaultsBytes = 42 * 106;

// The stand-in regression program: keeps the command file and leaves a listing of LINES lines
// (default 3). MODE selects a misbehaviour: "crash" (SIGSEGV), "killed" (SIGKILL), "wait" (runs
// until CURVAX.GO appears, after writing CURVAX.RUNS).
const char* kFakeCurvax = R"(#!/bin/sh
cp KELDAR.VRX VRX.last
: > CURVAX.RUNS
mode=$(cat CURVAX.MODE 2>/dev/null)
case "$mode" in
crash) kill -SEGV $$ ;;
killed) kill -KILL $$ ;;
wait) while [ ! -e CURVAX.GO ]; do sleep 0.05; done ;;
esac
lines=$(cat CURVAX.LINES 2>/dev/null || echo 3)
printf 'REGRESSION DONE\r\n' > KELDAR.LST
i=1
while [ $i -le $lines ]; do printf 'LISTING LINE %s\r\n' $i >> KELDAR.LST; i=$((i+1)); done
printf 'END OF LISTING\r\n' >> KELDAR.LST
)";

using e2e::Slurp;

int DataLines(const std::string& command) {
    auto at = command.find("\r\nDATA\r\n");
    if (at == std::string::npos) return -1;
    int lines = 0;
    for (auto i = at + 8; i < command.size(); ++i) lines += command[i] == '\n';
    return lines;
}

std::string Csv(int cases) {
    std::string csv = "X,Y\n";
    for (int i = 0; i < cases; ++i) csv += std::to_string(i) + "," + std::to_string(2 * i + 1) + "\n";
    return csv;
}

class Faults : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // A short folder (the host directory in the link file holds 60 characters) of this
        // process's own: other checkouts run the same tests side by side.
        std::string name = std::string(info->test_suite_name()) + "." + info->name();
        dir_ = fs::temp_directory_path() / ("kd_flt_" + std::to_string(std::hash<std::string>{}(name) % 100000000) +
                                            "_" + std::to_string(::getpid()));
        ::umount2((dir_ / "small").c_str(), MNT_DETACH);  // left mounted by a run that crashed
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        for (const char* prog : {"keldar", "tabulon"}) fs::copy_file(fs::path(KELDAR_BIN_DIR) / prog, dir_ / prog);
        Write("curvax", kFakeCurvax);
        fs::permissions(dir_ / "curvax", fs::perms::owner_all, fs::perm_options::add);
    }
    void TearDown() override {
        if (!HasFailure()) fs::remove_all(dir_);
    }

    void Write(const std::string& name, const std::string& text) {
        std::ofstream(dir_ / name, std::ios::binary) << text;
    }

    int Sh(const std::string& command) {
        std::string full = "cd '" + dir_.string() + "' && PCMACH_HEADLESS=1 " + command + " >sh.txt 2>&1";
        int status = std::system(full.c_str());
        output_ = Slurp(dir_ / "sh.txt");
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The data as the host's own file D.TBN and a link file for it; a first run in the same
    // setting makes the defaults file that the faulty run must keep or replace whole.
    void Prepare(const std::string& data_file, const std::string& link_options = "--no-pause") {
        if (data_file == "D.TBN") {
            Write("d.csv", Csv(cases_));
            ASSERT_EQ(Sh("./tabulon import d.csv D.TBN"), 0) << output_;
        }
        ASSERT_EQ(Sh("./tabulon link " + data_file + " --x X --y Y " + link_options), 0) << output_;
        {
            auto first = Start();
            int status = Drive(*first, nullptr);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << first->Dump();
        }
        ASSERT_TRUE(fs::exists(dir_ / "VRX.last")) << "the first run did not reach the regression";
        fs::remove(dir_ / "VRX.last");
        fs::remove(dir_ / "CURVAX.RUNS");
        old_defaults_ = Slurp(dir_ / "KELDAR.DEF");
        ASSERT_EQ(old_defaults_.size(), kDefaultsBytes);
        data_before_ = Slurp(dir_ / data_file);
        data_file_ = data_file;
    }

    std::unique_ptr<PtyScreen> Start(std::vector<std::string> env = {}) {
        e2e::PtyOptions o;
        o.cwd = dir_.string();
        o.env = {"TERM=xterm-256color", "LANG=C.UTF-8"};
        for (auto& e : env) o.env.push_back(e);
        return std::make_unique<PtyScreen>(std::vector<std::string>{(dir_ / "keldar").string()}, o);
    }

    // Through the two form pages: F10 on each.
    static void PassTheForm(PtyScreen& s) {
        ASSERT_TRUE(s.WaitForText("PARAMETERS")) << s.Dump();
        s.SendKey(static_cast<VTermKey>(VTERM_KEY_FUNCTION(10)));
        ASSERT_TRUE(s.WaitForText("Printer resolution")) << s.Dump();
        s.SendKey(static_cast<VTermKey>(VTERM_KEY_FUNCTION(10)));
    }

    // Plays the user until the program ends: F10 on every form page, key (Esc by default) on
    // every message box, Enter at every MORE. Returns the wait status (-1 at the deadline) and
    // the middle rows of the boxes seen.
    int Drive(PtyScreen& s, std::vector<std::string>* boxes, VTermKey key = VTERM_KEY_ESCAPE, int timeout_ms = 30000) {
        using clock = std::chrono::steady_clock;
        auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
        auto last_send = clock::now() - std::chrono::seconds(1);
        std::string last_box;
        while (s.Running() && clock::now() < deadline) {
            s.Pump(50);
            const TerminalModel& m = s.Model();
            std::string box = m.RowText(10);  // rows 10 to 12, 0-based 9 to 11: the middle row
            bool framed = box.find("\u2551") != std::string::npos;
            bool settle = clock::now() - last_send > std::chrono::milliseconds(300);
            // A box still up a while after its key is a new one with the same text.
            if (framed && (box != last_box || settle)) {
                if (boxes) boxes->push_back(box);
                last_box = box;
                s.SendKey(key);
                last_send = clock::now();
                continue;
            }
            if (!framed) last_box.clear();
            if (!settle) continue;
            if (m.Contains("F10-Proceed")) {
                s.SendKey(static_cast<VTermKey>(VTERM_KEY_FUNCTION(10)));
                last_send = clock::now();
            } else if (m.Contains("MORE")) {
                s.SendKey(VTERM_KEY_ENTER);
                last_send = clock::now();
            }
        }
        return s.WaitExit(2000);
    }

    // What must hold after any way out.
    void ExpectCleanEnd(PtyScreen& s) {
        s.Pump(50);
        const TerminalModel& m = s.Model();
        struct termios t = s.Termios();
        EXPECT_TRUE(t.c_lflag & ICANON) << "terminal left in raw mode";
        EXPECT_TRUE(t.c_lflag & ECHO) << "terminal left without echo";
        EXPECT_TRUE(m.CursorVisible()) << "cursor left hidden";
        EXPECT_FALSE(m.AltScreen()) << "alternate screen not left";
        EXPECT_EQ(m.MouseMode(), 0) << "mouse reporting left on";
        EXPECT_FALSE(fs::exists(dir_ / "KELDAR.SWP")) << "swap file left behind";
        EXPECT_FALSE(fs::exists(dir_ / "KELDAR.VRX")) << "command file (a copy of the data) left behind";
        EXPECT_FALSE(fs::exists(dir_ / "KELDAR.$$$")) << "half-written defaults left behind";
        std::string def = Slurp(dir_ / "KELDAR.DEF");
        EXPECT_TRUE(def == old_defaults_ || def.size() == kDefaultsBytes)
            << "defaults file neither the old one nor a complete new one: " << def.size() << " bytes";
        if (!data_file_.empty()) {
            EXPECT_EQ(Slurp(dir_ / data_file_), data_before_) << data_file_ << " changed";
        }
    }

    static bool AnyContains(const std::vector<std::string>& boxes, const std::string& text) {
        for (auto& b : boxes)
            if (b.find(text) != std::string::npos) return true;
        return false;
    }
    static std::string Join(const std::vector<std::string>& boxes) {
        std::string all;
        for (auto& b : boxes) all += "[" + b + "] ";
        return all;
    }

    fs::path dir_;
    std::string output_;
    std::string old_defaults_, data_before_, data_file_;
    int cases_ = 40;
};

// ---- a disk that fills ------------------------------------------------------------------------

// Which file fills the disk, in a table: the log file and the text import's case file report
// "Disk full" and go on without that copy; the command file and the swap file are the program's
// own and end the run for this variable without a crash.
struct DiskFullCase {
    const char* name;
    const char* data_file;  // D.TBN or a text file
    const char* link;       // link options
    const char* diskfull;   // PCMACH_DISKFULL
    const char* message;    // a text of the box that must appear, or "" for none required
    int regression_runs;    // whether the stand-in program still runs: 1, 0, -1 either way
    const char* grows;      // a file of the user's that may only grow, or ""
    int exit_code = 0;      // 1: the data file could not be read, so keldar ends at start-up
};

class DiskFull : public Faults, public ::testing::WithParamInterface<DiskFullCase> {};

TEST_P(DiskFull, EndsCleanly) {
    const DiskFullCase& c = GetParam();
    if (std::string(c.data_file) != "D.TBN") Write(c.data_file, Csv(cases_));
    Prepare(c.data_file, c.link);
    const std::string before = *c.grows ? Slurp(dir_ / c.grows) : "";
    auto s = Start({std::string("PCMACH_DISKFULL=") + c.diskfull});
    std::vector<std::string> boxes;
    int status = Drive(*s, &boxes);
    ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << s->Dump();
    EXPECT_EQ(WEXITSTATUS(status), c.exit_code);
    if (*c.message) {
        EXPECT_TRUE(AnyContains(boxes, c.message)) << Join(boxes) << "\n" << s->Dump();
    }
    if (*c.grows) {
        // The user's log file only grows: what it held before is still there.
        EXPECT_FALSE(before.empty());
        EXPECT_EQ(Slurp(dir_ / c.grows).substr(0, before.size()), before) << c.grows << " lost its old content";
    }
    if (c.regression_runs >= 0) {
        EXPECT_EQ(fs::exists(dir_ / "CURVAX.RUNS"), c.regression_runs == 1) << Join(boxes);
    }
    ExpectCleanEnd(*s);
}

INSTANTIATE_TEST_SUITE_P(
    Files, DiskFull,
    ::testing::Values(
        DiskFullCase{"LogFile", "D.TBN", "--no-pause --log RUN.LOG", "RUN.LOG:40", "Disk full", 1, "RUN.LOG"},
        DiskFullCase{"TextImportCaseFile", "d.csv", "--no-pause", "TABULON.TMP:100", "Disk full", -1, "", 1},
        DiskFullCase{"CommandFile", "D.TBN", "--no-pause", "KELDAR.VRX:200", "", -1, ""},
        DiskFullCase{"SwapFile", "D.TBN", "--no-pause", "KELDAR.SWP:1000", "Swap error", 0, ""}),
    [](const ::testing::TestParamInfo<DiskFullCase>& p) { return std::string(p.param.name); });

// A command file cut short by a full disk must not reach the regression program as if it were
// whole: the fit would silently use fewer cases (or none). The writer asks, and after Esc the
// regression is not run.
TEST_F(Faults, ACommandFileCutByAFullDiskIsNotRunSilently) {
    cases_ = 400;
    Prepare("D.TBN");
    auto s = Start({"PCMACH_DISKFULL=KELDAR.VRX:2000"});
    std::vector<std::string> boxes;
    int status = Drive(*s, &boxes);
    ASSERT_TRUE(WIFEXITED(status)) << s->Dump();
    if (fs::exists(dir_ / "VRX.last")) {
        EXPECT_EQ(DataLines(Slurp(dir_ / "VRX.last")), cases_) << "the regression ran on a cut command file";
    }
    EXPECT_TRUE(AnyContains(boxes, "Disk full")) << "nobody was told: " << Join(boxes);
    ExpectCleanEnd(*s);
}

// ---- read errors in the data file --------------------------------------------------------------

TEST_F(Faults, AReadErrorIsRetriedOnAKeyAndGivenUpOnEsc) {
    cases_ = 20000;  // more than the reader's first buffer: the error comes while cases are read
    Prepare("D.TBN");
    const std::string at = std::to_string(data_before_.size() / 2);
    {  // Twice an error, twice a retry: every case reaches the command file.
        auto s = Start({"PCMACH_READERROR=D.TBN:" + at + ":2"});
        std::vector<std::string> boxes;
        int status = Drive(*s, &boxes, VTERM_KEY_ENTER);
        ASSERT_TRUE(WIFEXITED(status)) << s->Dump();
        EXPECT_TRUE(AnyContains(boxes, "Disk read error")) << Join(boxes);
        EXPECT_EQ(DataLines(Slurp(dir_ / "VRX.last")), cases_) << "cases lost by the retry";
        ExpectCleanEnd(*s);
    }
    fs::remove(dir_ / "VRX.last");
    {  // Esc gives up: the program ends without a crash.
        auto s = Start({"PCMACH_READERROR=D.TBN:" + at + ":1000"});
        std::vector<std::string> boxes;
        int status = Drive(*s, &boxes, VTERM_KEY_ESCAPE);
        ASSERT_TRUE(WIFEXITED(status)) << s->Dump();
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_TRUE(AnyContains(boxes, "Disk read error")) << Join(boxes);
        const int written = DataLines(Slurp(dir_ / "VRX.last"));
        EXPECT_GE(written, 0) << "the regression did not run on the cases before the error";
        EXPECT_LT(written, cases_);
        ExpectCleanEnd(*s);
    }
}

// ---- the regression program fails --------------------------------------------------------------

TEST_F(Faults, ARegressionProgramThatCrashesOrIsKilledLeavesKeldarWhole) {
    Prepare("D.TBN");
    for (const char* mode : {"crash", "killed"}) {
        SCOPED_TRACE(mode);
        Write("CURVAX.MODE", mode);
        fs::remove(dir_ / "KELDAR.LST");
        auto s = Start();
        std::vector<std::string> boxes;
        int status = Drive(*s, &boxes);
        ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << s->Dump();
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_TRUE(fs::exists(dir_ / "CURVAX.RUNS"));
        ExpectCleanEnd(*s);
    }
}

// ---- signals at every stage ---------------------------------------------------------------------

enum class Stage { Form, Reading, Child, More };

struct SignalCase {
    Stage stage;
    int sig;
};

std::vector<SignalCase> AllSignalCases() {
    std::vector<SignalCase> cases;
    for (Stage st : {Stage::Form, Stage::Reading, Stage::Child, Stage::More})
        for (int sig : {SIGTERM, SIGHUP, SIGINT}) cases.push_back({st, sig});
    return cases;
}

std::string SignalCaseName(const ::testing::TestParamInfo<SignalCase>& p) {
    static const char* names[] = {"Form", "Reading", "Child", "More"};
    std::string sig = p.param.sig == SIGTERM ? "TERM" : p.param.sig == SIGHUP ? "HUP" : "INT";
    return std::string(names[static_cast<int>(p.param.stage)]) + "_" + sig;
}

class Signals : public Faults, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(Signals, RestoreEverything) {
    const SignalCase& c = GetParam();
    if (c.stage == Stage::Reading) cases_ = 20000;
    Prepare("D.TBN", c.stage == Stage::More ? "" : "--no-pause");
    if (c.stage == Stage::Child) Write("CURVAX.MODE", "wait");
    if (c.stage == Stage::More) Write("CURVAX.LINES", "100");
    std::vector<std::string> env;
    // Reading: a read error holds the program in the middle of the data file, with its box up.
    if (c.stage == Stage::Reading)
        env.push_back("PCMACH_READERROR=D.TBN:" + std::to_string(data_before_.size() / 2) + ":1000");
    auto s = Start(env);
    switch (c.stage) {
        case Stage::Form: ASSERT_TRUE(s->WaitForText("PARAMETERS")) << s->Dump(); break;
        case Stage::Reading:
            PassTheForm(*s);
            ASSERT_TRUE(s->WaitForText("Disk read error")) << s->Dump();
            break;
        case Stage::Child: {
            PassTheForm(*s);
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!fs::exists(dir_ / "CURVAX.RUNS") && std::chrono::steady_clock::now() < deadline) s->Pump(50);
            ASSERT_TRUE(fs::exists(dir_ / "CURVAX.RUNS")) << s->Dump();
            ASSERT_TRUE(fs::exists(dir_ / "KELDAR.SWP")) << "keldar is not swapped out while the child runs";
            break;
        }
        case Stage::More:
            PassTheForm(*s);
            ASSERT_TRUE(s->WaitForText("MORE", 20000)) << s->Dump();
            break;
    }
    // Ctrl-C while the child runs is the child's: the terminal sends SIGINT to the foreground
    // group, the child ends, and keldar goes on to its normal end.
    const bool child_interrupt = c.stage == Stage::Child && c.sig == SIGINT;
    if (child_interrupt)
        s->Send("\x03");
    else
        s->Kill(c.sig);
    if (c.stage == Stage::Child) Write("CURVAX.GO", "");  // a child that ignores the signal ends
    int status = child_interrupt ? Drive(*s, nullptr) : s->WaitExit(20000);
    ASSERT_NE(status, -1) << "keldar did not end after the signal\n" << s->Dump();
    if (child_interrupt) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        ExpectCleanEnd(*s);
        return;
    }
    // The exit chain ran: either an exit with 128 + the signal or the default action afterwards.
    if (WIFEXITED(status)) {
        EXPECT_EQ(WEXITSTATUS(status), 128 + c.sig);
    } else {
        EXPECT_EQ(WTERMSIG(status), c.sig);
    }
    ExpectCleanEnd(*s);
}

INSTANTIATE_TEST_SUITE_P(Stages, Signals, ::testing::ValuesIn(AllSignalCases()), SignalCaseName);

// ---- the terminal resized under the form ---------------------------------------------------------

TEST_F(Faults, AResizedTerminalShowsTheFormAgainWhenItIsBigEnough) {
    Prepare("D.TBN");
    auto s = Start();
    ASSERT_TRUE(s->WaitForText("PARAMETERS")) << s->Dump();
    s->Resize(20, 60);
    ASSERT_TRUE(s->WaitForText("The screen needs")) << s->Dump();
    s->Resize(30, 100);
    ASSERT_TRUE(s->WaitForText("PARAMETERS")) << s->Dump();
    s->Resize(25, 80);
    ASSERT_TRUE(s->WaitFor([](const TerminalModel& m) {
        return m.Contains("PARAMETERS") && !m.Contains("The screen needs");
    })) << s->Dump();
    int status = Drive(*s, nullptr);
    ASSERT_TRUE(WIFEXITED(status)) << s->Dump();
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(fs::exists(dir_ / "VRX.last"));
    ExpectCleanEnd(*s);
}

// ---- a real small file system ---------------------------------------------------------------------

// The log file on a 64 KiB tmpfs that really fills up. Needs the right to mount (root in a
// container without it is refused): skipped with a message then.
TEST_F(Faults, ALogFileOnARealFullFileSystem) {
    const fs::path mnt = dir_ / "small";
    fs::create_directories(mnt);
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno) << "); "
                     << "the disk-full cases above cover it through the machine layer";
    struct Unmount {
        fs::path p;
        ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
    } unmount{mnt};
    // Fill it up but for a few KiB, then log a listing far longer than that.
    {
        std::ofstream fill(mnt / "FILL", std::ios::binary);
        std::string block(1024, 'f');
        for (int i = 0; i < 56; ++i) fill << block;
    }
    Write("CURVAX.LINES", "2000");
    Prepare("D.TBN", "--no-pause --log small/RUN.LOG");
    const std::string before = Slurp(mnt / "RUN.LOG");
    auto s = Start();
    std::vector<std::string> boxes;
    int status = Drive(*s, &boxes);
    ASSERT_TRUE(WIFEXITED(status)) << s->Dump();
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(AnyContains(boxes, "Disk full")) << Join(boxes);
    EXPECT_EQ(Slurp(mnt / "RUN.LOG").substr(0, before.size()), before) << "the log lost its old content";
    ExpectCleanEnd(*s);
}

}  // namespace
