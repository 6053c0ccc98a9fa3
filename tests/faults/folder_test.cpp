// The files a run keeps in its folder, through the real binaries: a link planted under any name
// the programs choose is replaced, never written through; the copies of the user's data and
// memory are the owner's alone; files the user names follow the user's links; and two runs in
// one folder never meet: the second is refused before it touches a file.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pty_screen.h"

namespace {

namespace fs = std::filesystem;
using e2e::PtyScreen;
using e2e::Slurp;

// The keys of one regression: a title, two parameters, a straight line, F10 on both pages.
constexpr const char* kRunKeys = "<C-K>T<Enter><C-K>A=1,B=1<Enter><Enter><C-K>A+B*X<F10><F10>";

// Stands in for the regression program: notes the modes of the files the run has made so far,
// then hands over to the real one (kept as real-curvax). With CURVAX.MODE "wait" it first holds
// until CURVAX.GO appears (after writing CURVAX.RUNS), so that a second run can be tried
// meanwhile; with "swap" it puts a file of its own in the swap file's place.
const char* kCurvaxWrapper = R"(#!/bin/sh
stat -c '%n %a' KELDAR.VRX KELDAR.SWP TABULON.TMP 'TABULON.{' > MODES.txt 2>/dev/null
: > CURVAX.RUNS
mode=$(cat CURVAX.MODE 2>/dev/null)
case "$mode" in
wait) while [ ! -e CURVAX.GO ]; do sleep 0.05; done ;;
swap) mv KELDAR.SWP SWP.moved; printf 'not yours' > KELDAR.SWP ;;
lines)
  i=1; : > KELDAR.LST
  while [ $i -le 300 ]; do printf 'LISTING LINE %s\r\n' $i >> KELDAR.LST; i=$((i+1)); done
  exit 0 ;;
esac
exec ./real-curvax "$@"
)";

class Folder : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "." + info->name();
        dir_ = fs::temp_directory_path() / ("kd_fld_" + std::to_string(std::hash<std::string>{}(name) % 100000000) +
                                            "_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "elsewhere");
        for (const char* prog : {"keldar", "tabulon"}) fs::copy_file(fs::path(KELDAR_BIN_DIR) / prog, dir_ / prog);
        fs::copy_file(fs::path(KELDAR_BIN_DIR) / "curvax", dir_ / "real-curvax");
        Write("curvax", kCurvaxWrapper);
        fs::permissions(dir_ / "curvax", fs::perms::owner_all, fs::perm_options::add);
        Write("d.csv", "X,Y\n1,3\n2,5\n3,7.1\n4,8.9\n5,11.2\n");
        Write("keys.txt", kRunKeys);
    }
    void TearDown() override {
        if (!HasFailure()) fs::remove_all(dir_);
    }

    void Write(const std::string& name, const std::string& text) {
        std::ofstream(dir_ / name, std::ios::binary) << text;
    }

    // A command in the folder, headless, with umask 022 so that a private file shows as such.
    int Sh(const std::string& command) {
        std::string full = "cd '" + dir_.string() + "' && umask 022 && PCMACH_HEADLESS=1 PCMACH_KEYFILE=keys.txt " +
                           command + " >sh.txt 2>&1";
        int status = std::system(full.c_str());
        output_ = Slurp(dir_ / "sh.txt");
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::unique_ptr<PtyScreen> Start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
        e2e::PtyOptions o;
        o.cwd = dir_.string();
        o.env = {"TERM=xterm-256color", "LANG=C.UTF-8", "PCMACH_KEYFILE=keys.txt"};
        o.env.insert(o.env.end(), env.begin(), env.end());
        return std::make_unique<PtyScreen>(argv, o);
    }

    // Pumps until the file exists (the stand-in regression program has started).
    static bool WaitForFile(PtyScreen& s, const fs::path& p) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!fs::exists(p) && std::chrono::steady_clock::now() < deadline) s.Pump(50);
        return fs::exists(p);
    }

    // "NAME MODE" lines the stand-in wrote.
    std::map<std::string, std::string> Modes() {
        std::map<std::string, std::string> modes;
        std::ifstream in(dir_ / "MODES.txt");
        std::string name, mode;
        while (in >> name >> mode) modes[name] = mode;
        return modes;
    }

    fs::path dir_;
    std::string output_;
};

// ---- no file written through a planted link -------------------------------------------------------

// Every name the programs choose, each with a link to a file of the user's elsewhere: the run
// goes through (text import, command file, swap, listing, browse file, settings) and none of the
// user's files changes; where a name is left afterwards it is a plain file of the run's own.
TEST_F(Folder, ALinkPlantedUnderAnyNameTheProgramsChooseIsReplacedNotWrittenThrough) {
    const std::vector<std::string> names = {"KELDAR.VRX",  "KELDAR.SWP",  "KELDAR.LST", "KELDAR.$$$",
                                            "TABULON.TMP", "TABULON.LNK", "TABULON.{"};
    for (const auto& name : names) {
        Write("elsewhere/" + name, "the user's own " + name);
        fs::create_symlink(dir_ / "elsewhere" / name, dir_ / name);
    }
    ASSERT_EQ(Sh("./tabulon run d.csv --x X --y Y --no-pause"), 0) << output_;
    EXPECT_NE(output_.find("output counter 2"), std::string::npos) << "the regression did not run: " << output_;
    ASSERT_TRUE(fs::exists(dir_ / "CURVAX.RUNS"));
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Slurp(dir_ / "elsewhere" / name), "the user's own " + name) << "written through the link";
        EXPECT_FALSE(fs::is_symlink(dir_ / name)) << "the link is still there";
    }
    EXPECT_NE(Slurp(dir_ / "KELDAR.LST").find("R-squared"), std::string::npos) << "no listing of the fit";
    EXPECT_EQ(Slurp(dir_ / "TABULON.LNK").size(), 4615u);
    EXPECT_FALSE(fs::exists(dir_ / "KELDAR.VRX"));
    EXPECT_FALSE(fs::exists(dir_ / "KELDAR.SWP"));
}

// The copies of the user's data (command file, case file, browse file) and of keldar's memory
// (swap file) are readable by the owner only, whatever the umask; the others follow the umask.
TEST_F(Folder, CopiesOfTheDataAndTheMemoryAreTheOwnersAlone) {
    ASSERT_EQ(Sh("./tabulon run d.csv --x X --y Y --no-pause"), 0) << output_;
    auto modes = Modes();
    for (const char* name : {"KELDAR.VRX", "KELDAR.SWP", "TABULON.TMP", "TABULON.{"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(modes.count(name)) << Slurp(dir_ / "MODES.txt");
        EXPECT_EQ(modes[name], "600");
    }
    EXPECT_EQ(fs::status(dir_ / "TABULON.{").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(dir_ / "TABULON.LNK").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

// A log file the user names is the user's: a link under that name is followed, as a shell would,
// and the file it leads to gets the output added.
TEST_F(Folder, ALogFileTheUserNamesFollowsTheUsersLink) {
    Write("elsewhere/my.log", "EARLIER OUTPUT\r\n");
    fs::create_symlink(dir_ / "elsewhere" / "my.log", dir_ / "RUN.LOG");
    ASSERT_EQ(Sh("./tabulon run d.csv --x X --y Y --no-pause --log RUN.LOG"), 0) << output_;
    EXPECT_TRUE(fs::is_symlink(dir_ / "RUN.LOG"));
    const std::string log = Slurp(dir_ / "elsewhere" / "my.log");
    EXPECT_EQ(log.rfind("EARLIER OUTPUT\r\n", 0), 0u) << log;
    EXPECT_NE(log.find("R-squared"), std::string::npos) << log;
}

// ---- one run per folder --------------------------------------------------------------------------

// While a run started by tabulon waits for its regression program, a second tabulon and a second
// keldar in the same folder are refused and touch nothing; the first run ends as usual. (keldar
// under the first tabulon is not refused: the hold passes from tabulon to it.)
TEST_F(Folder, ASecondRunInTheSameFolderIsRefusedAndTouchesNothing) {
    Write("CURVAX.MODE", "wait");
    auto first = Start({(dir_ / "tabulon").string(), "run", "d.csv", "--x", "X", "--y", "Y", "--no-pause"});
    ASSERT_TRUE(WaitForFile(*first, dir_ / "CURVAX.RUNS")) << first->Dump();
    ASSERT_TRUE(fs::exists(dir_ / "KELDAR.SWP"));
    std::map<std::string, std::string> before;
    for (const char* name : {"KELDAR.VRX", "KELDAR.SWP", "TABULON.LNK", "TABULON.TMP", "TABULON.{", "KELDAR.DEF"})
        if (fs::exists(dir_ / name)) before[name] = Slurp(dir_ / name);
    struct stat swap_st;
    ASSERT_EQ(::stat((dir_ / "KELDAR.SWP").c_str(), &swap_st), 0);

    // A second tabulon: refused before it writes the link file or converts the data.
    Write("e.csv", "X,Y\n9,9\n8,8\n");
    EXPECT_EQ(Sh("./tabulon run e.csv --x X --y Y --no-pause"), 1) << output_;
    EXPECT_NE(output_.find("Folder in use by another KELDAR run"), std::string::npos) << output_;
    EXPECT_EQ(Sh("./tabulon link e.csv --x X --y Y"), 1) << output_;
    EXPECT_NE(output_.find("Folder in use by another KELDAR run"), std::string::npos) << output_;

    // A second keldar of its own: says so in its message box and ends.
    {
        auto second = Start({(dir_ / "keldar").string()});
        EXPECT_TRUE(second->WaitForText("Folder in use by another KELDAR run")) << second->Dump();
        second->SendKey(VTERM_KEY_ESCAPE);
        int status = second->WaitExit(10000);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 1);
    }
    for (const auto& [name, bytes] : before) EXPECT_EQ(Slurp(dir_ / name), bytes) << name << " was touched";
    struct stat now_st;
    ASSERT_EQ(::stat((dir_ / "KELDAR.SWP").c_str(), &now_st), 0);
    EXPECT_EQ(now_st.st_ino, swap_st.st_ino) << "the swap file was replaced";

    // The first run goes on to its end and shows its listing.
    Write("CURVAX.GO", "");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (first->Running() && std::chrono::steady_clock::now() < deadline) {
        first->Pump(100);
        if (first->Model().Contains("Press any key")) first->SendKey(VTERM_KEY_ENTER);  // the plots
    }
    int status = first->WaitExit(10000);
    ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << first->Dump();
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(Slurp(dir_ / "KELDAR.LST").find("R-squared"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir_ / "KELDAR.SWP"));

    // The folder is free again.
    EXPECT_EQ(Sh("./tabulon run d.csv --x X --y Y --no-pause"), 0) << output_;
}

// A swap file left by a run that is gone (its hold ended with it) is stale: the next run goes
// through. One that somebody put in the place of this run's own is not this run's to delete.
TEST_F(Folder, AStaleSwapFileIsReplacedAndAStrangeOneIsLeftAlone) {
    Write("KELDAR.SWP", "left by a run that was killed");
    ASSERT_EQ(Sh("./tabulon run d.csv --x X --y Y --no-pause"), 0) << output_;
    EXPECT_NE(output_.find("output counter 2"), std::string::npos) << output_;
    EXPECT_FALSE(fs::exists(dir_ / "KELDAR.SWP"));

    Write("CURVAX.MODE", "swap");
    ASSERT_EQ(Sh("./tabulon run d.csv --x X --y Y --no-pause"), 0) << output_;
    EXPECT_NE(output_.find("output counter 2"), std::string::npos) << output_;
    EXPECT_EQ(Slurp(dir_ / "KELDAR.SWP"), "not yours");
}

// ---- nothing left behind, nothing held back ----------------------------------------------------------

// Esc at "Program file not found" ends the program: the command file, a full copy of the data,
// goes with it.
TEST_F(Folder, EscAtProgramFileNotFoundLeavesNoCommandFile) {
    fs::remove(dir_ / "curvax");
    ASSERT_EQ(Sh("./tabulon run d.csv --x X --y Y --no-pause"), 0) << output_;
    EXPECT_FALSE(fs::exists(dir_ / "KELDAR.VRX"));
    EXPECT_FALSE(fs::exists(dir_ / "KELDAR.SWP"));
}

// The log copy is written through line by line: when the disk fills, "Disk full" comes at the
// very line that did not fit, with everything before it already in the file.
TEST_F(Folder, AFullDiskIsReportedAtTheLogLineThatFailed) {
    Write("CURVAX.MODE", "lines");
    ASSERT_EQ(Sh("./tabulon link d.csv --x X --y Y --no-pause --log RUN.LOG"), 0) << output_;
    const std::size_t room = 2000;
    // The keys come from keys.txt; the disk is full after `room` bytes of the log.
    auto s = Start({(dir_ / "keldar").string()}, {"PCMACH_DISKFULL=RUN.LOG:" + std::to_string(room)});
    ASSERT_TRUE(s->WaitForText("Disk full", 20000)) << s->Dump();  // a whole frame: the lines with the box
    const std::string log = Slurp(dir_ / "RUN.LOG");
    EXPECT_EQ(log.size(), room) << "the log was not written through";
    int last_shown = 0;
    for (int row = 0; row < s->Model().Rows(); ++row) {
        const std::string text = s->Model().RowText(row);
        auto at = text.find("LISTING LINE ");
        if (at != std::string::npos) last_shown = std::max(last_shown, std::atoi(text.c_str() + at + 13));
    }
    // The last line whole in the log; the one after it is the line that did not fit. Which
    // screen row that line lands on depends on the listing's earlier lines, and the question's
    // window may cover it, so the screen shows the failing line or the whole one before it.
    int last_whole = 0;
    while (log.find("LISTING LINE " + std::to_string(last_whole + 1) + "\r\n") != std::string::npos) ++last_whole;
    ASSERT_GT(last_shown, 1) << s->Dump();
    EXPECT_LT(last_shown, 300) << "the question came only after the whole listing";
    EXPECT_GE(last_shown, last_whole) << s->Dump();
    EXPECT_LE(last_shown, last_whole + 1) << "lines went on after the one that failed\n" << s->Dump();
    s->SendKey(VTERM_KEY_ESCAPE);  // no more disk copy; the run goes on to its end
    int status = s->WaitExit(20000);
    ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << s->Dump();
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(Slurp(dir_ / "RUN.LOG"), log);
}

// Ctrl-C typed at the form is a key like any other, and does nothing; a SIGINT sent from
// outside still ends the program through its exit chain.
TEST_F(Folder, CtrlCAtTheFormIsAnOrdinaryKey) {
    Write("keys.txt", "");
    ASSERT_EQ(Sh("./tabulon link d.csv --x X --y Y --no-pause"), 0) << output_;
    auto s = Start({(dir_ / "keldar").string()});
    ASSERT_TRUE(s->WaitForText("PARAMETERS")) << s->Dump();
    s->Send("\x03");
    for (int i = 0; i < 10; ++i) s->Pump(50);
    EXPECT_TRUE(s->Running()) << "Ctrl-C ended the program";
    EXPECT_TRUE(s->Model().Contains("PARAMETERS")) << s->Dump();
    s->Kill(SIGINT);
    int status = s->WaitExit(10000);
    ASSERT_NE(status, -1) << s->Dump();
    EXPECT_TRUE(WIFEXITED(status) ? WEXITSTATUS(status) == 128 + SIGINT : WTERMSIG(status) == SIGINT) << status;
    EXPECT_FALSE(s->Model().AltScreen());
}

// A link file whose host directory is empty puts the browse file in the working folder, not at
// the root of the file system.
TEST_F(Folder, AnEmptyHostDirectoryMeansTheWorkingFolder) {
    ASSERT_EQ(Sh("./tabulon link d.csv --x X --y Y --no-pause"), 0) << output_;
    std::string link = Slurp(dir_ / "TABULON.LNK");
    ASSERT_EQ(link.size(), 4615u);
    link[4554] = '\0';  // HostDirectory: a short string of length 0
    Write("TABULON.LNK", link);
    const bool at_root_before = fs::exists("/TABULON.{");
    ASSERT_EQ(Sh("PCMACH_IAC=iac.bin ./keldar"), 0) << output_;
    EXPECT_GT(fs::file_size(dir_ / "TABULON.{"), 0u) << "no browse file in the working folder";
    if (!at_root_before) {
        EXPECT_FALSE(fs::exists("/TABULON.{")) << "browse file written at the root";
        fs::remove("/TABULON.{");
    }
}

// A folder where a file belongs is refused with a clear message and exit code 2, whichever
// argument it is.
TEST_F(Folder, AFolderWhereAFileBelongsIsRefusedClearly) {
    fs::create_directory(dir_ / "sub");
    const std::vector<std::string> commands = {
        "./tabulon browse sub",
        "./tabulon import sub OUT.TBN",
        "./tabulon import d.csv sub",
        "./tabulon link sub --x X --y Y",
        "./tabulon run d.csv --x X --y Y --keys sub",
        "./tabulon link d.csv --x X --y Y --log sub",
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command);
        EXPECT_EQ(Sh(command), 2) << output_;
        EXPECT_NE(output_.find("sub is a folder"), std::string::npos) << output_;
    }
}

// On a read-only file system, tabulon says so, in the host's words. Needs the right to mount:
// skipped where that is refused.
TEST_F(Folder, TabulonNamesTheRealCauseOfAFileItCannotMake) {
    const fs::path ro = dir_ / "ro";
    fs::create_directories(ro);
    if (::system(("mount -t tmpfs -o ro tmpfs '" + ro.string() + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "cannot mount a read-only file system here";
    struct Unmount {
        fs::path p;
        ~Unmount() { [[maybe_unused]] int rc = ::system(("umount -l '" + p.string() + "'").c_str()); }
    } unmount{ro};
    EXPECT_EQ(Sh("sh -c 'cd ro && ../tabulon link ../d.csv --x X --y Y'"), 1) << output_;
    EXPECT_NE(output_.find("cannot create TABULON.LNK: read-only file system"), std::string::npos) << output_;
}

}  // namespace
