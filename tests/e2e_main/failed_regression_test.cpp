// A failed regression is never shown as a result: tabulon starts keldar headless on a small data
// file, with a stand-in regression program that fails in one way or another, an older run's
// listing in the folder, and the output copied to a log file and a printer. A listing the
// program did not write in this run is never shown; a line says how the program failed, on
// every output alike.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "job_files.h"

namespace {

namespace fs = std::filesystem;

using job_files::Slurp;

class FailedRegression : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = job_files::MakeJobFolder("kd_fail_");
        std::ofstream(dir_ / "d.csv") << "X,Y\n1,2\n2,4\n3,7\n";
    }
    void TearDown() override {
        if (!HasFailure()) fs::remove_all(dir_);
    }

    // One run with `body` as the regression program; the log and the printer's copy come back.
    struct Outputs {
        int exit_code;
        std::string log, printer, messages;
    };
    Outputs Run(const std::string& body, bool old_listing) {
        for (const char* f : {"KELDAR.LST", "out.log", "printer.txt"}) fs::remove(dir_ / f);
        if (old_listing) std::ofstream(dir_ / "KELDAR.LST", std::ios::binary) << "OLD RESULT OF AN EARLIER RUN\r\n";
        std::ofstream(dir_ / "curvax") << "#!/bin/sh\n" << body << "\n";
        fs::permissions(dir_ / "curvax", fs::perms::owner_all, fs::perm_options::add);
        // The text import's look for Esc takes a key typed ahead: the x.
        std::string cmd = "cd '" + dir_.string() +
                          "' && PCMACH_HEADLESS=1 PCMACH_KEYS='x<Wait><F10><F10>' PCMACH_LPT1=file:printer.txt "
                          "./tabulon run d.csv --x X --y Y --no-pause --log out.log --print >messages.txt 2>&1";
        int status = std::system(cmd.c_str());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, Slurp(dir_ / "out.log"), Slurp(dir_ / "printer.txt"),
                Slurp(dir_ / "messages.txt")};
    }

    fs::path dir_;
};

TEST_F(FailedRegression, AListingNotWrittenInThisRunIsNeverShownAndTheFailureIsSaid) {
    struct Case {
        const char* what;
        const char* body;
        std::vector<std::string> shown;  // lines, in this order
        const char* not_shown;
    };
    const std::string killed = "The regression program failed (it was ended by signal 9)";
    const Case cases[] = {
        {"exits 3 and writes nothing",
         "exit 3",
         {"The regression program failed (exit code 3); it wrote no listing."},
         "OLD RESULT"},
        {"is killed before it writes", "kill -KILL $$", {killed + "; it wrote no listing."}, "OLD RESULT"},
        {"ends well but writes nothing",
         "exit 0",
         {"The regression program failed (exit code 0); it wrote no listing."},
         "OLD RESULT"},
        {"writes its listing and exits 3",
         "printf 'NEW LISTING\\r\\n' > KELDAR.LST; exit 3",
         {"NEW LISTING", "The regression program failed (exit code 3)."},
         "OLD RESULT"},
        {"writes part of it and is killed",
         "printf 'PART OF IT\\r\\n' > KELDAR.LST; kill -KILL $$",
         {"PART OF IT", killed + "."},
         "OLD RESULT"},
        {"writes its listing and exits 0",
         "printf 'NEW LISTING\\r\\n' > KELDAR.LST",
         {"NEW LISTING"},
         "regression program failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Outputs out = Run(c.body, true);
        ASSERT_EQ(out.exit_code, 0) << out.messages;
        // The log has CR LF line ends, the printer CR alone (its line feeds are off).
        for (const auto& [copy, end] : {std::pair{&out.log, "\r\n"}, std::pair{&out.printer, "\r"}}) {
            std::size_t at = 0;
            for (const std::string& line : c.shown) {
                at = copy->find(line + end, at);
                ASSERT_NE(at, std::string::npos) << line << " in:\n" << *copy;
            }
            EXPECT_EQ(copy->find(c.not_shown), std::string::npos) << *copy;
            // The run's output still ends with its rule.
            EXPECT_NE(copy->find(std::string(80, '-'), at), std::string::npos) << *copy;
        }
    }
}

// A program that cannot be started (the system cannot run it): the launch says so in its box,
// and no earlier listing stands in for the result.
TEST_F(FailedRegression, AProgramThatCannotBeStartedShowsNoEarlierListing) {
    std::ofstream(dir_ / "KELDAR.LST", std::ios::binary) << "OLD RESULT OF AN EARLIER RUN\r\n";
    std::ofstream(dir_ / "curvax", std::ios::binary) << "\x01\x02 not a program";
    fs::permissions(dir_ / "curvax", fs::perms::owner_all, fs::perm_options::add);
    std::string cmd =
        "cd '" + dir_.string() +
        "' && PCMACH_HEADLESS=1 PCMACH_KEYS='x<Wait><F10><F10><Wait><Enter>' ./tabulon run d.csv --x X --y Y "
        "--no-pause --log out.log >messages.txt 2>&1";
    int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Slurp(dir_ / "messages.txt");
    std::string log = Slurp(dir_ / "out.log");
    EXPECT_NE(log.find("The regression program did not run; there is no listing.\r\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("OLD RESULT"), std::string::npos) << log;
}

}  // namespace
