// Exec on its own: the launch's DOS errors, the child's exit code, and the termination signals
// that arrive while a child runs (passed on to it, acted upon once the launch is over).
#include "machine/exec.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "machine/system.h"

namespace machine {
namespace {

class ExecTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/exec_test_XXXXXX";
        dir_ = mkdtemp(tmpl);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
    }
    void TearDown() override { [[maybe_unused]] int rc = system(("rm -rf " + dir_).c_str()); }
    // A shell script in the test folder, executable or not.
    std::string Script(const std::string& name, const std::string& body, mode_t mode = 0755) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        chmod(path.c_str(), mode);
        return path;
    }
    std::string dir_;
};

TEST_F(ExecTest, LaunchErrorsAreDosCodes) {
    mkdir("sub", 0755);
    Script("plain.sh", "exit 0", 0644);
    {
        std::ofstream(dir_ + "/junk.bin") << "\x01\x02 not a program";
        chmod((dir_ + "/junk.bin").c_str(), 0755);
    }
    struct Case {
        const char* path;
        DosError error;
    } cases[] = {
        {"MISSING.EXE", DosError::FileNotFound},  {"NODIR\\PROG.EXE", DosError::PathNotFound},
        {"Q:\\PROG.EXE", DosError::PathNotFound},  // no such drive
        {"SUB", DosError::AccessDenied},          {"PLAIN.SH", DosError::AccessDenied},
        {"JUNK.BIN", DosError::InvalidFormat},
    };
    for (const Case& c : cases) EXPECT_EQ(Exec(c.path, "").error, c.error) << c.path;
}

TEST_F(ExecTest, TheChildGetsTheTailAsArgumentsAndItsEndIsReported) {
    std::string args = Script("args.sh", "printf '%s|' \"$@\" > args.out; exit 7");
    ExecResult r = Exec(args, "  KELDAR.VRX   two\tthree ");
    EXPECT_EQ(r.error, DosError::None);
    EXPECT_EQ(r.exit_code, 7);
    std::string got;
    std::getline(std::ifstream(dir_ + "/args.out"), got);
    EXPECT_EQ(got, "KELDAR.VRX|two|three|");

    std::string crash = Script("crash.sh", "kill -SEGV $$");
    r = Exec(crash, "");
    EXPECT_EQ(r.error, DosError::None);
    EXPECT_EQ(r.exit_code, 128 + SIGSEGV);
}

// Running, not a zombie: what /proc says of the process.
bool Alive(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return false;
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

TEST_F(ExecTest, AKilledChildIsReportedWithItsSignalAndKeptAsTheLastResult) {
    std::string killed = Script("killed.sh", "kill -KILL $$");
    ExecResult r = Exec(killed, "");
    EXPECT_EQ(r.error, DosError::None);
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_EQ(r.exit_code, 128 + SIGKILL);
    EXPECT_EQ(LastExecResult().signal, SIGKILL);

    Exec(Script("three.sh", "exit 3"), "");
    EXPECT_EQ(LastExecResult().exit_code, 3);
    EXPECT_EQ(LastExecResult().signal, 0);
    Exec("MISSING.EXE", "");
    EXPECT_EQ(LastExecResult().error, DosError::FileNotFound);
}

// In a group of its own, a child that is killed takes what it started with it.
TEST_F(ExecTest, AChildInAGroupOfItsOwnThatIsKilledTakesItsGroupWithIt) {
    std::string child = Script("group.sh", "sleep 30 & echo $! > grandchild.pid\n"
                                           "cut -d' ' -f5 /proc/$$/stat > group.id; echo $$ > child.pid\n"
                                           "kill -KILL $$");
    ExecOptions own;
    own.own_process_group = true;
    ExecResult r = Exec(child, "", own);
    EXPECT_EQ(r.signal, SIGKILL);
    pid_t grandchild = 0, child_pid = 0, group = 0;
    std::ifstream(dir_ + "/grandchild.pid") >> grandchild;
    std::ifstream(dir_ + "/child.pid") >> child_pid;
    std::ifstream(dir_ + "/group.id") >> group;
    ASSERT_GT(grandchild, 0);
    EXPECT_EQ(group, child_pid) << "the child leads a group of its own";
    EXPECT_NE(group, getpgrp());
    // Ended at once; reaped by whoever adopted it, soon.
    for (int i = 0; i < 200 && Alive(grandchild); ++i) usleep(10000);
    EXPECT_FALSE(Alive(grandchild));

    // Without a group of its own, what the child left running is not ours to end.
    std::string plain = Script("plain.sh", "sleep 30 & echo $! > plain.pid; kill -KILL $$");
    EXPECT_EQ(Exec(plain, "").signal, SIGKILL);
    pid_t left = 0;
    std::ifstream(dir_ + "/plain.pid") >> left;
    ASSERT_GT(left, 0);
    EXPECT_TRUE(Alive(left));
    kill(left, SIGKILL);
}

TEST_F(ExecTest, SigintWhileTheChildRunsIsTheChildsBusiness) {
    // The terminal sends Ctrl-C to the child and to us; here the child sends it to us only.
    std::string child = Script("int.sh", "kill -INT $PPID; sleep 0.1; echo done > int.out");
    ExecResult r = Exec(child, "");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.held_signal, 0);
    EXPECT_TRUE(std::ifstream(dir_ + "/int.out").good()) << "the child went on";
}

TEST_F(ExecTest, SigtermWhileTheChildRunsReachesItAndThenEndsUsThroughTheExitChain) {
    std::string child = Script("term.sh", "trap 'echo got > term.out; exit 3' TERM\n"
                                          "kill -TERM $PPID\n"
                                          "i=0; while [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); done");
    EXPECT_EXIT(
        {
            AddExitProc([] { std::ofstream("chain.ran") << "1"; });
            DeferTerminationSignals();
            ExecResult r = Exec(child, "");
            // Held until the caller says so.
            std::ofstream("after.exec") << r.held_signal << " " << r.exit_code;
            DeliverDeferredSignals();
            std::ofstream("went.on") << "1";
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(128 + SIGTERM), "");
    std::string got, after;
    std::getline(std::ifstream(dir_ + "/term.out"), got);
    EXPECT_EQ(got, "got");
    std::getline(std::ifstream(dir_ + "/after.exec"), after);
    EXPECT_EQ(after, std::to_string(SIGTERM) + " 3");
    EXPECT_TRUE(std::ifstream(dir_ + "/chain.ran").good());
    EXPECT_FALSE(std::ifstream(dir_ + "/went.on").good());
}

}  // namespace
}  // namespace machine
