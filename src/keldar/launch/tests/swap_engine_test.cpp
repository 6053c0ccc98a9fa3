// The swap engine against the real machine layer: the swap file, the image's way out and back,
// what the child is given, and the ways a child can take the image with it.
#include "launch/swap_engine.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "launch/launch.h"
#include "launch_fixture.h"
#include "machine/dos.h"
#include "machine/heap.h"
#include "machine/system.h"

namespace keldar {
namespace {

using testing::ChildReport;
using testing::LaunchFixture;
using testing::ReadReport;
namespace fs = std::filesystem;

// Adds nothing to the fixture but a suite name. Unlike the front-end's tests, these call the
// engine's steps themselves: FillArena fixes the image and its snapshot, InitSwap creates the
// file, RunSwapped sends the image out and back, and ReleaseSwap deletes the file. A test that
// ends with the file open leaves that last step to TearDown.
class SwapEngineTest : public LaunchFixture {};

// Gives exactly n characters, so the last word may be cut: Spaced(126) is 25 whole words, a blank
// and a single "A".
std::string Spaced(std::size_t n) {
    // Words of four letters, one blank between: "A000 A001 ...".
    std::string s;
    for (int i = 0; s.size() < n; ++i) {
        if (!s.empty()) s += ' ';
        char w[16];
        std::snprintf(w, sizeof w, "A%03d", i % 1000);
        s += w;
    }
    s.resize(n);
    return s;
}

// The argument list expected for a command line; an empty line gives no words.
std::vector<std::string> Words(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

TEST_F(SwapEngineTest, RefusesAnEmptyOrForeignRegionAndAnEmptyName) {
    std::uint8_t* top = FillArena(1000);
    // The addresses outside the arena are worked out as integers, since pointer arithmetic is only
    // defined within the block.
    const auto base = reinterpret_cast<std::uintptr_t>(machine::ArenaBase());
    struct Case {
        const char* what;
        const std::uint8_t* top;
        const char* name;
    } cases[] = {
        {"top at the start", machine::ArenaBase(), "KELDAR.SWP"},
        {"top below the start", reinterpret_cast<const std::uint8_t*>(base - 16), "KELDAR.SWP"},
        {"top beyond the arena", reinterpret_cast<const std::uint8_t*>(base + machine::ArenaSize() + 16), "KELDAR.SWP"},
        {"empty name", top, ""},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(InitSwap(c.top, c.name)) << c.what;
        EXPECT_FALSE(SwapFileOpen) << c.what;
        EXPECT_FALSE(SwapFileExists()) << c.what;
    }
    // The refusals must leave nothing behind that blocks a good call, and the size recorded is
    // then that of the used arena.
    EXPECT_TRUE(InitSwap(top, "KELDAR.SWP"));
    EXPECT_EQ(BytesSwapped, static_cast<std::int32_t>(machine::HeapTop()));
}

TEST_F(SwapEngineTest, NeedsMoreFreeBytesThanTheImageOnTheDriveOfTheName) {
    std::uint8_t* top = FillArena(5000);
    // InitSwap wants strictly more free bytes than this: a drive with exactly image bytes is
    // refused, one with image + 1 is accepted. The other drive gets the opposite figure in those
    // cases, so asking the wrong one would show.
    const std::int64_t image = static_cast<std::int64_t>(machine::HeapTop());
    fs::create_directories(dir_ / "d");
    constexpr std::int64_t kPlenty = 1 << 30;
    struct Case {
        const char* name;
        std::int64_t c_free, d_free;
        bool accepted;
        const char* file;  // where the swap file goes, under the test folder
    } cases[] = {
        {"KELDAR.SWP", image, kPlenty, false, "KELDAR.SWP"},     {"KELDAR.SWP", image + 1, 0, true, "KELDAR.SWP"},
        {"D:KELDAR.SWP", kPlenty, image, false, "d/KELDAR.SWP"}, {"d:\\KELDAR.SWP", 0, image + 1, true, "d/KELDAR.SWP"},
        {"Q:KELDAR.SWP", kPlenty, kPlenty, false, ""},      // no such drive
        {"NOPE\\KELDAR.SWP", kPlenty, kPlenty, false, ""},  // no such folder: not created
    };
    for (const Case& c : cases) {
        machine::AddMount("D:", (dir_ / "d").string());
        machine::SetDiskFreeOverride('C', c.c_free);
        machine::SetDiskFreeOverride('D', c.d_free);
        machine::SetDiskFreeOverride('Q', kPlenty);
        EXPECT_EQ(InitSwap(top, c.name), c.accepted) << c.name << " C:" << c.c_free << " D:" << c.d_free;
        EXPECT_EQ(SwapFileOpen, c.accepted) << c.name;
        if (c.accepted) {
            fs::path file = dir_ / c.file;
            EXPECT_TRUE(fs::exists(file)) << c.name;
            // InitSwap only creates the file; the image is not written before RunSwapped.
            EXPECT_EQ(fs::file_size(file), 0u);
            auto attrs = machine::GetFileAttributes(c.name);
            ASSERT_TRUE(attrs.ok());
            EXPECT_EQ(attrs.value & (machine::attr::kHidden | machine::attr::kSystem),
                      machine::attr::kHidden | machine::attr::kSystem);
            ReleaseSwap();
            EXPECT_FALSE(fs::exists(file)) << c.name;
        }
        EXPECT_FALSE(SwapFileExists()) << c.name;
        EXPECT_FALSE(fs::exists(dir_ / "d" / "KELDAR.SWP")) << c.name;
        // A refused creation is reported by the result alone. KeepIOResult puts the earlier I/O
        // result back, so the next check does not trip over it.
        EXPECT_EQ(machine::PeekIOResult(), machine::DosError::None) << c.name;
    }
}

TEST_F(SwapEngineTest, ASecondInitLeavesTheFirstFileAlone) {
    std::uint8_t* top = FillArena(3000);
    ASSERT_TRUE(InitSwap(top, "KELDAR.SWP"));
    // RunSwapped takes the size of the image from BytesSwapped, so a refused second call must not
    // change it while the first file is open.
    const std::int32_t first = BytesSwapped;
    FillArena(3000);  // more heap: a second init would swap more
    EXPECT_FALSE(InitSwap(machine::ArenaBase() + machine::HeapTop(), "OTHER.SWP"));
    EXPECT_TRUE(SwapFileOpen);
    EXPECT_EQ(SwapFileName, "KELDAR.SWP");
    EXPECT_EQ(BytesSwapped, first);
    EXPECT_TRUE(SwapFileExists());
    EXPECT_FALSE(fs::exists(dir_ / "OTHER.SWP"));
    ReleaseSwap();
    EXPECT_FALSE(SwapFileExists());
    EXPECT_FALSE(SwapFileOpen);
    EXPECT_TRUE(InitSwap(top, "KELDAR.SWP"));  // and anew after the release
}

TEST_F(SwapEngineTest, TheChildGetsTheTailTheFolderAndTheEnvironmentAndTheImageComesBack) {
    setenv("KELDAR_LAUNCH_MARK", "copied to the child", 1);
    // 307200 bytes are nine chunks of 32768 and a rest of 12288, so the copy also has to handle a
    // short last chunk.
    std::uint8_t* top = FillArena(300 * 1024);
    const std::size_t avail = machine::MemAvail();
    ASSERT_TRUE(InitSwap(top, "KELDAR.SWP"));
    EXPECT_EQ(RunSwapped(LAUNCH_CHILD, "KELDAR.VRX"), 0);
    EXPECT_TRUE(ArenaUnchanged());
    // The regrown arena must offer the same free heap as before the run.
    EXPECT_EQ(machine::MemAvail(), avail);
    ChildReport r = ReadReport(report_);
    ASSERT_TRUE(r.exists);
    EXPECT_EQ(r.args, std::vector<std::string>{"KELDAR.VRX"});
    EXPECT_EQ(fs::path(r.cwd), dir_);
    EXPECT_NE(std::find(r.env.begin(), r.env.end(), "KELDAR_LAUNCH_MARK=copied to the child"), r.env.end());
    EXPECT_EQ(r.swap_bytes, BytesSwapped);  // the whole image was on disk
    ReleaseSwap();
    EXPECT_FALSE(SwapFileExists());
    unsetenv("KELDAR_LAUNCH_MARK");
}

TEST_F(SwapEngineTest, ResidentMemoryShrinksByTheImageWhileTheChildRuns) {
    // Nearly the whole arena is used, so that the image stands out against the rest of the
    // process's memory.
    std::uint8_t* top = FillArena(machine::ArenaSize() - 4096);  // all pages touched
    // A first run brings in what the launch itself needs, so that it does not count below.
    ASSERT_TRUE(InitSwap(top, "KELDAR.SWP"));
    ASSERT_EQ(RunSwapped(LAUNCH_CHILD, "KELDAR.VRX"), 0);
    ReleaseSwap();
    // The image is anonymous memory; file pages (code) come and go as the system likes.
    const long before_kb = testing::OwnStatusKb("RssAnon:");
    const long before_rss_kb = testing::OwnStatusKb("VmRSS:");
    ASSERT_TRUE(InitSwap(top, "KELDAR.SWP"));
    ASSERT_EQ(RunSwapped(LAUNCH_CHILD, "KELDAR.VRX"), 0);
    const long after_kb = testing::OwnStatusKb("RssAnon:");
    ChildReport r = ReadReport(report_);
    ASSERT_TRUE(r.exists);
    // An absent key gives an empty text and atol turns that into 0, which the next check catches.
    const long during_kb = std::atol(r.Get("ppid_rss_anon_kb").c_str());
    ASSERT_GT(during_kb, 0);
    // The comparisons ask for nine tenths of this, leaving room for other anonymous memory that
    // changes meanwhile: an image of 600 kB must make a difference of at least 540 kB.
    const long image_kb = BytesSwapped / 1024;
    // The image was given back while the child ran, and is resident again afterwards.
    EXPECT_GE(before_kb - during_kb, image_kb * 9 / 10)
        << "anonymous memory before " << before_kb << " kB, during " << during_kb << " kB; resident before "
        << before_rss_kb << " kB, during " << r.parent_rss_kb << " kB";
    EXPECT_GE(after_kb - during_kb, image_kb * 9 / 10);
    EXPECT_TRUE(ArenaUnchanged());
}

// The image is two chunks of 32768. Room for 65535 bytes leaves the second chunk one byte short,
// room for 32768 takes the first chunk only, and 0 fails at once. Each of these makes WriteImage
// return false, and RunSwapped gives 1 before it releases the arena.
TEST_F(SwapEngineTest, AnImageOfTwoFullChunksGoesOutWholeOrNotAtAll) {
    struct Case {
        std::int64_t room;  // bytes the disk takes before it is full; -1: no limit
        std::uint16_t status;
    } cases[] = {{-1, 0}, {65536, 0}, {65535, 1}, {32768, 1}, {0, 1}};
    for (const Case& c : cases) {
        machine::ResetHeap();
        // The room serves as the seed too, so each case has its own pattern and an image left from
        // another case would not pass.
        std::uint8_t* top = FillArena(65536, static_cast<std::uint32_t>(c.room));
        ASSERT_EQ(machine::HeapTop(), 65536u);
        std::error_code ec;
        // A report from the case before would look as if the child had run in this one.
        fs::remove(report_, ec);
        if (c.room >= 0) machine::InjectDiskFull("KELDAR.SWP", c.room);
        ASSERT_TRUE(InitSwap(top, "KELDAR.SWP"));
        EXPECT_EQ(RunSwapped(LAUNCH_CHILD, "KELDAR.VRX"), c.status) << c.room;
        EXPECT_TRUE(ArenaUnchanged()) << c.room;
        ChildReport r = ReadReport(report_);
        EXPECT_EQ(r.exists, c.status == 0) << "the child runs only when the image is out";
        if (r.exists) {
            EXPECT_EQ(r.swap_bytes, 65536);
        }
        ReleaseSwap();
        machine::InjectDiskFull("", 0);
        EXPECT_FALSE(SwapFileExists());
        EXPECT_EQ(machine::PeekIOResult(), machine::DosError::None) << c.room;
    }
}

// RunSwapped tests SwapFileOpen before anything else, so the arena is not touched.
TEST_F(SwapEngineTest, WithoutASwapFileNothingRuns) {
    FillArena(100);
    EXPECT_EQ(RunSwapped(LAUNCH_CHILD, "KELDAR.VRX"), 1);
    EXPECT_FALSE(ReadReport(report_).exists);
    EXPECT_TRUE(ArenaUnchanged());
}

TEST_F(SwapEngineTest, TheCommandLineIsCutTo126AndThePathTo63Characters) {
    // A 63-character path to the child; the 70-character path given starts with it.
    fs::path link = dir_ / "c";
    std::string name = link.string();
    // Pads the link to exactly 63 characters, which needs a test folder short enough to leave room
    // for it.
    name += std::string(63 - name.size(), 'x');
    fs::create_symlink(LAUNCH_CHILD, name);
    // The 70 characters name nothing that exists, while their first 63 are the link. A run that
    // succeeds therefore proves the path was cut at that length.
    const std::string long_path = name + "MISSING";
    ASSERT_EQ(long_path.size(), 70u);
    ASSERT_FALSE(fs::exists(long_path));

    const std::string line130 = Spaced(130);
    struct Case {
        std::string line;
        std::vector<std::string> args;
    } cases[] = {
        {line130, Words(line130.substr(0, 126))},
        {Spaced(126), Words(Spaced(126))},
        {"", {}},
    };
    // Position 126 falls on the first letter of a word, so the last argument must arrive as a lone
    // "A". A limit one higher or lower would change the list.
    ASSERT_EQ(cases[0].args.back().size(), 1u) << "the cut falls inside a word";
    for (const Case& c : cases) {
        std::error_code ec;
        fs::remove(report_, ec);
        machine::ResetHeap();
        std::uint8_t* top = FillArena(2000);
        ASSERT_TRUE(InitSwap(top, "KELDAR.SWP"));
        EXPECT_EQ(RunSwapped(long_path, c.line), 0) << c.line.size();
        ReleaseSwap();
        ChildReport r = ReadReport(report_);
        ASSERT_TRUE(r.exists) << c.line.size();
        EXPECT_EQ(r.args, c.args) << c.line.size();
        EXPECT_TRUE(ArenaUnchanged());
    }
}

TEST_F(SwapEngineTest, AFailedLaunchLeavesMemoryAndDataAsTheyWere) {
    fs::create_directories(dir_ / "sub");
    { std::ofstream(dir_ / "plain.txt") << "not a program\n"; }
    // Without the right to execute it, the file exists but cannot be started: error 5, as for the
    // folder "SUB".
    fs::permissions(dir_ / "plain.txt", fs::perms::owner_read | fs::perms::owner_write);
    { std::ofstream(dir_ / "junk.exe") << "\x01\x02\x03 no format at all\n"; }
    // This one may be executed but has no program format, which gives 11.
    fs::permissions(dir_ / "junk.exe", fs::perms::owner_all);
    struct Case {
        std::string path;
        std::uint16_t status;
    } cases[] = {
        {"NOPROG.EXE", 2}, {"NODIR\\PROG.EXE", 3}, {"Q:\\PROG.EXE", 3}, {"MY PROG.EXE", 2},
        {"SUB", 5},        {"PLAIN.TXT", 5},       {"JUNK.EXE", 11},
    };
    for (const Case& c : cases) {
        machine::ResetHeap();
        std::uint8_t* top = FillArena(40000, c.status);
        const std::size_t avail = machine::MemAvail();
        ASSERT_TRUE(InitSwap(top, "KELDAR.SWP"));
        // These errors come from Exec, when the image is already out and the arena released, so
        // each case also covers the way back without a child.
        EXPECT_EQ(RunSwapped(c.path, "KELDAR.VRX"), c.status) << c.path;
        EXPECT_TRUE(ArenaUnchanged()) << c.path;
        EXPECT_EQ(machine::MemAvail(), avail);
        ReleaseSwap();
        EXPECT_FALSE(SwapFileExists()) << c.path;
        EXPECT_EQ(machine::PeekIOResult(), machine::DosError::None) << c.path;
    }
}

// The status says whether the child was started, not how it ended: an exit code of 3 does not
// appear in it.
TEST_F(SwapEngineTest, AChildThatFailsOrCrashesStillCountsAsRun) {
    for (const char* todo : {"exit:3", "crash"}) {
        machine::ResetHeap();
        std::uint8_t* top = FillArena(20000);
        setenv("LAUNCH_CHILD_DO", todo, 1);
        ASSERT_TRUE(InitSwap(top, "KELDAR.SWP"));
        EXPECT_EQ(RunSwapped(LAUNCH_CHILD, "KELDAR.VRX"), 0) << todo;
        EXPECT_TRUE(ArenaUnchanged()) << todo;
        ReleaseSwap();
        EXPECT_FALSE(SwapFileExists());
    }
}

using SwapEngineDeathTest = SwapEngineTest;

// ReadImageBack stops at a missing file or a short read, and the fingerprint finds content that
// has changed. All of these end in ImmediateExit(254), whereas a run that came back would reach
// Halt(0).
TEST_F(SwapEngineDeathTest, AChildThatTakesTheSwapFileEndsTheProgramWith254) {
    for (const char* todo : {"truncate", "remove", "scribble"}) {
        machine::ResetHeap();
        // Set out here, since the process that EXPECT_EXIT starts inherits the environment.
        setenv("LAUNCH_CHILD_DO", todo, 1);
        EXPECT_EXIT(
            {
                std::uint8_t* top = FillArena(100000);
                machine::AddExitProc([] { std::ofstream("chain.ran") << "1"; });
                if (InitSwap(top, "KELDAR.SWP")) RunSwapped(LAUNCH_CHILD, "KELDAR.VRX");
                machine::Halt(0);
            },
            ::testing::ExitedWithCode(254), "")
            << todo;
        // The exit procedure added in the statement would have left this file; ImmediateExit
        // passes the chain by.
        EXPECT_FALSE(fs::exists(dir_ / "chain.ran")) << "no exit procedures run";
        // A child that could not do its damage says so under a key such as "truncate_failed";
        // without this check the exit code would be the only evidence.
        EXPECT_EQ(ReadReport(report_).Get(std::string(todo) + "_failed"), "");
        std::error_code ec;
        // With no exit procedures run, the swap file may still be there, and InitSwap could refuse
        // the next case because of it.
        fs::remove(dir_ / "KELDAR.SWP", ec);
        fs::remove(report_, ec);
    }
}

// Accepts both ways of ending on the signal: an exit code of 128 + 15 = 143, or death by the
// signal itself.
bool EndedBySigterm(int status) {
    return ::testing::ExitedWithCode(128 + SIGTERM)(status) || ::testing::KilledBySignal(SIGTERM)(status);
}

TEST_F(SwapEngineDeathTest, SigtermWhileTheChildRunsReachesItAndEndsThroughTheExitChain) {
    setenv("LAUNCH_CHILD_DO", "term-parent", 1);
    // The signal arrives while the image is away, so RunSwapped holds it back until the arena is
    // filled and its fingerprint agrees. InitSwapEngine comes first because its exit procedure has
    // to delete the file when the program ends inside RunSwapped.
    EXPECT_EXIT(
        {
            InitSwapEngine();
            std::uint8_t* top = FillArena(200000);
            machine::AddExitProc([this] {
                // The chain runs with the image back in place.
                std::ofstream("chain.ran") << (ArenaUnchanged() ? "image" : "garbage");
            });
            if (InitSwap(top, "KELDAR.SWP")) RunSwapped(LAUNCH_CHILD, "KELDAR.VRX");
            std::ofstream("went.on") << "1";
            machine::Halt(0);
        },
        EndedBySigterm, "");
    EXPECT_EQ(ReadReport(report_).Get("got_term"), "1") << "passed on to the child";
    std::ifstream chain(dir_ / "chain.ran");
    std::string what;
    chain >> what;
    // Written by the exit procedure after comparing the arena with the snapshot; an empty text
    // would mean that the chain did not run.
    EXPECT_EQ(what, "image");
    // The delivered signal ends the program before RunSwapped returns, so the line after it is not
    // reached.
    EXPECT_FALSE(fs::exists(dir_ / "went.on"));
    // ReleaseSwap was not called in the statement; SwapExitHandler did it from the exit chain.
    EXPECT_FALSE(SwapFileExists());
}

}  // namespace
}  // namespace keldar
