/*
 * Exercises the DOS file layer against a real temporary folder: name resolution, pending I/O
 * results, text and binary files, directory search, free space and the ways of creating a file.
 * The fixture moves the process into a fresh folder holding Data/Cars.csv, so relative DOS names
 * lead there and plain host calls can prepare files and check the outcome. Faults and the pending
 * result outlive a single DosFile, which is why the fixture resets both before a test starts.
 */
#include "machine/dos.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

namespace machine {
namespace {

class DosFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/dos_test_XXXXXX";
        // mkdtemp writes the chosen name over the X's, so the template has to be a writable array;
        // dir_ copies it before the array goes out of scope.
        dir_ = mkdtemp(tmpl);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        mkdir("Data", 0755);
        std::ofstream(dir_ + "/Data/Cars.csv") << "a,b\r\n1,2\r\n";
        ClearFaults();
        // Taking the pending result also clears it, so a failure left by an earlier test cannot
        // appear in this one.
        TakeIOResult();
    }
    void TearDown() override {
        ClearFaults();
        // The process still stands in the folder being removed, which Linux allows; the next SetUp
        // leaves it by an absolute path.
        [[maybe_unused]] int rc = system(("rm -rf " + dir_).c_str());
    }
    std::string dir_;
};

TEST_F(DosFilesTest, ResolvesCaseInsensitivelyAndKeepsNewNamesAsGiven) {
    // For names that must fail, host_suffix stays empty and is not compared. DATA\NEW.TXT shows
    // both rules at once: the existing folder takes the host's spelling, Data, while the missing
    // last part stays NEW.TXT.
    struct Case {
        std::string dos;
        std::string host_suffix;
        DosError error;
    };
    const Case cases[] = {
        {"DATA\\CARS.CSV", "/Data/Cars.csv", DosError::None},
        {"data/cars.csv", "/Data/Cars.csv", DosError::None},
        {"DATA\\NEW.TXT", "/Data/NEW.TXT", DosError::None},
        {"NODIR\\X.TXT", "", DosError::PathNotFound},
        {"Q:\\X", "", DosError::InvalidDrive},
        {".\\DATA\\..\\DATA\\CARS.CSV", "/Data/Cars.csv", DosError::None},
    };
    for (const Case& c : cases) {
        auto r = ResolvePath(c.dos);
        EXPECT_EQ(r.error, c.error) << c.dos;
        if (c.error == DosError::None) {
            char real[4096];
            // The expected prefix goes through realpath so that the comparison also holds where
            // /tmp is itself a symbolic link.
            ASSERT_NE(realpath(dir_.c_str(), real), nullptr);
            EXPECT_EQ(r.value, std::string(real) + c.host_suffix) << c.dos;
        }
    }
}

TEST_F(DosFilesTest, AbsoluteDosPathOfTheWorkingDirectory) {
    std::string cwd = CurrentDirectory();
    auto r = ResolvePath(cwd + "\\DATA\\CARS.CSV");
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.value.ends_with("/Data/Cars.csv"));
}

TEST_F(DosFilesTest, OpenMissingFileGivesFileNotFoundAsPendingResult) {
    DosFile f;
    EXPECT_EQ(f.Open("NOSUCH.DAT", OpenMode::Read), DosError::FileNotFound);
    EXPECT_EQ(TakeIOResult(), DosError::FileNotFound);
    // The first take emptied the pending result, so a second one reports None although no
    // operation succeeded in between.
    EXPECT_EQ(TakeIOResult(), DosError::None);
    EXPECT_EQ(f.Open("DATA", OpenMode::Read), DosError::AccessDenied);
}

TEST_F(DosFilesTest, TextFileRoundTripAndLongLinesAreCut) {
    DosTextFile out;
    ASSERT_EQ(out.Rewrite("LINES.TXT"), DosError::None);
    out.WriteLine("first");
    // Reading keeps 255 of these 300 characters and drops the other 45: the next ReadLine gives
    // the following line, not the rest of this one.
    out.WriteLine(std::string(300, 'x'));
    out.Write("last-no-eol");
    ASSERT_EQ(out.Close(), DosError::None);
    DosTextFile in;
    ASSERT_EQ(in.Reset("lines.txt"), DosError::None);
    std::string line;
    ASSERT_TRUE(in.ReadLine(line));
    EXPECT_EQ(line, "first");
    ASSERT_TRUE(in.ReadLine(line));
    EXPECT_EQ(line, std::string(255, 'x'));
    // A last line without a line end still counts as a line; only the read after it reports the
    // end.
    ASSERT_TRUE(in.ReadLine(line));
    EXPECT_EQ(line, "last-no-eol");
    EXPECT_FALSE(in.ReadLine(line));
}

TEST_F(DosFilesTest, InjectedDiskFullGivesShortWriteAndError101) {
    // The limit counts bytes: with 10 allowed, the first write of 16 stores 10 and the next stores
    // 0, both with DiskFull.
    InjectDiskFull("FULL.BIN", 10);
    DosFile f;
    ASSERT_EQ(f.Create("FULL.BIN"), DosError::None);
    char buf[16] = {};
    auto r = f.Write(buf, 16);
    EXPECT_EQ(r.value, 10u);
    EXPECT_EQ(r.error, DosError::DiskFull);
    EXPECT_EQ(TakeIOResult(), DosError::DiskFull);
    // A quiet write meets the same full disk, but only says so to its caller.
    r = f.WriteQuietly(buf, 16);
    EXPECT_EQ(r.value, 0u);
    EXPECT_EQ(r.error, DosError::DiskFull);
    EXPECT_EQ(PeekIOResult(), DosError::None);
    // Lifts the fault, after which the same open handle takes all 16 bytes.
    InjectDiskFull("", 0);
    r = f.WriteQuietly(buf, 16);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.value, 16u);
}

TEST_F(DosFilesTest, FindFirstWithWildcardsAndAttributes) {
    SearchRec rec;
    EXPECT_EQ(FindFirst("DATA\\*.CSV", attr::kAnyFile, rec), DosError::None);
    // The name comes back in upper case although the host file is Cars.csv.
    EXPECT_EQ(rec.name, "CARS.CSV");
    EXPECT_EQ(FindNext(rec), DosError::NoMoreFiles);
    EXPECT_EQ(FindFirst("DATA", 0, rec), DosError::NoMoreFiles);  // a folder needs kDirectory
    EXPECT_EQ(FindFirst("DATA", attr::kAnyFile, rec), DosError::None);
    DosFile h;
    ASSERT_EQ(h.Create("HIDDEN.SWP", Creation::Own, attr::kHidden | attr::kSystem), DosError::None);
    // Attribute 0 asks for ordinary files only, so the hidden file is passed over until the mask
    // includes its attributes.
    EXPECT_EQ(FindFirst("HIDDEN.SWP", 0, rec), DosError::NoMoreFiles);
    EXPECT_EQ(FindFirst("HIDDEN.SWP", attr::kAnyFile, rec), DosError::None);
}

TEST_F(DosFilesTest, DiskFreeOverrideAndInvalidDrive) {
    SetDiskFreeOverride('C', 1234);
    // Drives are numbered from A as 1, so 3 is C and 17 is Q; 0 means the current drive, here C as
    // well. An override of -1 brings back the real figure.
    EXPECT_EQ(DiskFree(0), 1234);
    EXPECT_EQ(DiskFree(3), 1234);
    SetDiskFreeOverride('C', -1);
    EXPECT_GT(DiskFree(0), 0);
    EXPECT_EQ(DiskFree(17), -1);  // Q: is not mounted
}

TEST_F(DosFilesTest, ExeNameReachesProgramWithoutExtension) {
    std::ofstream(dir_ + "/tool") << "#!/bin/sh\n";
    chmod((dir_ + "/tool").c_str(), 0755);
    auto r = ResolvePath("TOOL.EXE");
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.value.ends_with("/tool"));
}

// How a file is made, by who chose its name: the program's own names replace a planted link (the
// file it leads to keeps its bytes), private ones are the owner's alone, a name the user gave
// follows the user's link; a read-only file or a folder under the name is refused either way.
TEST_F(DosFilesTest, CreateReplacesALinkUnderTheProgramsNamesAndFollowsTheUsers) {
    struct Case {
        Creation how;
        bool through_link;  // the target gets the bytes
        mode_t mode;        // under umask 022
    };
    const Case cases[] = {
        {Creation::Own, false, 0644},
        {Creation::Private, false, 0600},
        {Creation::UserNamed, true, 0644},
    };
    // A fixed umask makes the expected modes exact: 0666 without 022 gives 0644. It belongs to the
    // whole process, so the old one is put back at the end.
    const mode_t old_umask = umask(022);
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.how));
        std::ofstream(dir_ + "/target") << "precious";
        // The round before leaves a file or a link under this name, and symlink refuses a name
        // that exists. In the first round there is nothing to remove, and the failure does not
        // matter.
        unlink((dir_ + "/LINKED.DAT").c_str());
        ASSERT_EQ(symlink((dir_ + "/target").c_str(), (dir_ + "/LINKED.DAT").c_str()), 0);
        DosFile f;
        ASSERT_EQ(f.Create("LINKED.DAT", c.how), DosError::None);
        ASSERT_TRUE(f.Write("new", 3).ok());
        // Holds for UserNamed too, where the name is still a link: what counts is the file the
        // name leads to.
        EXPECT_TRUE(f.StillNamed());
        ASSERT_EQ(f.Close(), DosError::None);
        std::ifstream in(dir_ + "/target");
        std::string target((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(target, c.through_link ? "new" : "precious");
        struct stat st;
        // lstat looks at the link itself; stat would follow it and never report one.
        ASSERT_EQ(lstat((dir_ + "/LINKED.DAT").c_str(), &st), 0);
        EXPECT_EQ(S_ISLNK(st.st_mode), c.through_link);
        if (!c.through_link) {
            EXPECT_EQ(st.st_mode & 0777, c.mode);
        }
        // Nothing of the private name is left beside it.
        SearchRec rec;
        EXPECT_EQ(FindFirst(".*", attr::kAnyFile, rec), DosError::NoMoreFiles);
    }
    std::ofstream(dir_ + "/LOCKED.DAT") << "keep";
    chmod((dir_ + "/LOCKED.DAT").c_str(), 0444);
    DosFile f;
    if (geteuid() != 0) {  // root may write anything
        EXPECT_EQ(f.Create("LOCKED.DAT"), DosError::AccessDenied);
        EXPECT_NE(LastHostFailure().find("cannot create LOCKED.DAT: permission denied"), std::string::npos)
            << LastHostFailure();
    }
    EXPECT_EQ(f.Create("DATA"), DosError::AccessDenied);
    EXPECT_EQ(LastHostFailure(), "cannot create DATA: is a directory");
    TakeIOResult();
    umask(old_umask);
}

// A file that somebody put in the place of an open one is not the open one.
TEST_F(DosFilesTest, StillNamedTellsWhenTheNameLeadsElsewhere) {
    DosFile f;
    ASSERT_EQ(f.Create("MINE.SWP", Creation::Private), DosError::None);
    EXPECT_TRUE(f.StillNamed());
    // The handle stays with the renamed file, so the new file under the old name is a different
    // one.
    ASSERT_EQ(rename((dir_ + "/MINE.SWP").c_str(), (dir_ + "/MOVED").c_str()), 0);
    std::ofstream(dir_ + "/MINE.SWP") << "other";
    EXPECT_FALSE(f.StillNamed());
}

}  // namespace
}  // namespace machine
