// End-to-end runs of keldar started by tabulon, headless with typed-ahead keys, each in a folder
// of its own that holds copies of the programs (so the defaults file beside keldar is the test's).
// The regression program there is a small script that keeps every command file it is given and
// leaves a listing with a line longer than a short string.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "data/sysfile_writer.h"
#include "forms/settings.h"
#include "machine/dos.h"

#include "job_files.h"

namespace {

namespace fs = std::filesystem;

const char* kFakeCurvax = R"(#!/bin/sh
n=1
while [ -e "VRX.$n" ]; do n=$((n+1)); done
cp KELDAR.VRX "VRX.$n"
long=$(printf '%0300d' 0 | tr 0 L)
printf 'REGRESSION %s\r\nHEAD%s\r\nEND OF LISTING\r\n' "$n" "$long" > KELDAR.LST
)";

using job_files::Lines;
using job_files::Slurp;

class MainJob : public ::testing::Test {
protected:
    void SetUp() override { dir_ = job_files::MakeJobFolder("kd_main_", kFakeCurvax); }
    void TearDown() override {
        if (!HasFailure()) fs::remove_all(dir_);
    }

    void Write(const std::string& name, const std::string& text) {
        std::ofstream(dir_ / name, std::ios::binary) << text;
    }

    // Runs a command in the test's folder with the machine headless; returns its exit code.
    int Sh(const std::string& command, const std::string& keys = "") {
        std::string env = "PCMACH_HEADLESS=1 ";
        if (!keys.empty()) {
            Write("keys.txt", keys);
            env += "PCMACH_KEYFILE=keys.txt ";
        }
        std::string full = "cd '" + dir_.string() + "' && " + env + command + " >out.txt 2>&1";
        int status = std::system(full.c_str());
        output_ = Slurp(dir_ / "out.txt");
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // base.csv made into the host's own data file BASE.TBN by tabulon import; false when the
    // import or the data readers are not there yet (they land separately).
    bool MakeData(const std::string& base, const std::string& csv) {
        Write(base + ".csv", csv);
        std::string upper = base;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        int rc = Sh("./tabulon import " + base + ".csv " + upper + ".TBN");
        if (rc != 0 && output_.find("not available") != std::string::npos) return false;
        EXPECT_EQ(rc, 0) << output_;
        return rc == 0;
    }
    bool Link(const std::string& args) {
        int rc = Sh("./tabulon link " + args);
        if (rc != 0 && output_.find("cannot read data file") != std::string::npos) return false;
        EXPECT_EQ(rc, 0) << output_;
        return true;
    }
    int Keldar(const std::string& keys) { return Sh("PCMACH_IAC=iac.bin ./keldar", keys); }
    int HandedBackCounter() {
        std::string iac = Slurp(dir_ / "iac.bin");
        if (iac.size() < 2) return -1;
        return static_cast<unsigned char>(iac[0]) | (static_cast<unsigned char>(iac[1]) << 8);
    }

    fs::path dir_;
    std::string output_;
};

TEST_F(MainJob, TwoDependentVariablesGiveTwoRunsAndTwoOutputs) {
    ASSERT_TRUE(MakeData("grow", "T,N,M\n0,1.5,2\n1,2.5,4\n2,4.5,8\n3,8.5,16\n")) << output_;
    ASSERT_TRUE(Link("GROW.TBN --x T --y N,M --counter 7")) << output_;
    ASSERT_EQ(Keldar("<F10><F10>"), 0) << output_;

    std::string first = Slurp(dir_ / "VRX.1"), second = Slurp(dir_ / "VRX.2");
    EXPECT_EQ(first.rfind("! NOECHO\r\n", 0), 0u);
    EXPECT_EQ(second.rfind("! KELDAR\r\n", 0), 0u);
    EXPECT_FALSE(fs::exists(dir_ / "VRX.3"));
    EXPECT_NE(second.find("\r\nFUNCTION M = "), std::string::npos);
    // With fresh settings the keyword lines are the default ones.
    std::string golden = Slurp(fs::path(KELDAR_SOURCE_DIR) / "src/keldar/driver/tests/golden/defaults.vrx");
    EXPECT_EQ(first.substr(0, golden.size()), golden);
    EXPECT_EQ(HandedBackCounter(), 9);
    EXPECT_FALSE(fs::exists(dir_ / "KELDAR.VRX"));
    EXPECT_TRUE(fs::exists(dir_ / "KELDAR.LST"));
    EXPECT_EQ(fs::file_size(dir_ / "KELDAR.DEF"), std::size_t{keldar::setting::Count} * keldar::FormField::kBytes);
}

TEST_F(MainJob, DataLinesHaveFixedFieldsAndMissingValuesAsBlanks) {
    ASSERT_TRUE(MakeData("data", "X1,X2,Y\n1.5,20,.25\n,20,.25\n")) << output_;
    ASSERT_TRUE(Link("DATA.TBN --x X1,X2 --y Y")) << output_;
    ASSERT_EQ(Keldar("<F10><F10>"), 0) << output_;
    auto lines = Lines(Slurp(dir_ / "VRX.1"));
    auto data = std::find(lines.begin(), lines.end(), "DATA");
    ASSERT_NE(data, lines.end());
    ASSERT_EQ(lines.end() - data, 3);
    for (auto it = data + 1; it != lines.end(); ++it) EXPECT_EQ(it->size(), 33u) << *it;
    EXPECT_EQ(data[2].substr(0, 11), std::string(11, ' '));
    EXPECT_EQ(data[1].substr(11), data[2].substr(11));
}

// The regression program as built, on the data section keldar wrote, with a model of its own;
// returns the listing and leaves the OUTPUT file OUT.CSV.
std::string RunRealCurvax(const fs::path& dir, const std::string& vrx, const std::string& variables) {
    const auto at = vrx.find("\r\nDATA\r\n");
    EXPECT_NE(at, std::string::npos);
    std::ofstream(dir / "FIT.VRX", std::ios::binary)
        << "VARIABLES " + variables + "\r\nPARAMETERS A=1,B=1\r\nFUNCTION Y = A+B*X\r\nOUTPUT OUT.CSV\r\n" +
               vrx.substr(at + 2);
    const std::string cmd = "cd '" + dir.string() + "' && '" + KELDAR_BIN_DIR + "/curvax' FIT.VRX >curvax.txt 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << Slurp(dir / "curvax.txt");
    return Slurp(dir / "KELDAR.LST");
}

// A column of fractions with 16 decimals reaches the regression program with every digit: their
// lines have commas between the fields, a line that fits keeps its fixed fields, and the program
// reads the values exactly.
TEST_F(MainJob, EveryDigitOfTheDataReachesTheRegression) {
    ASSERT_TRUE(MakeData("frac", "X,Y\n0.30785681556443090,1.5\n0.5,2.25\n,4\n0.25,3\n")) << output_;
    ASSERT_TRUE(Link("FRAC.TBN --x X --y Y")) << output_;
    ASSERT_EQ(Keldar("<F10><F10>"), 0) << output_;
    const std::string vrx = Slurp(dir_ / "VRX.1");
    // (The import keeps 16 decimals, as many as a double holds.)
    EXPECT_NE(vrx.find("\r\nDATA\r\n.3078568155644309,       1.50\r\n.5000000000000000,       2.25\r\n"),
              std::string::npos)
        << vrx;
    const std::string listing = RunRealCurvax(dir_, vrx, "X,Y");
    EXPECT_EQ(listing.find("DATA line"), std::string::npos) << listing;
    // The case with X missing fits its fields and keeps them; it is left out of the fit.
    EXPECT_NE(vrx.find("\r\n" + std::string(11, ' ') + "       4.00\r\n"), std::string::npos) << vrx;
    EXPECT_NE(listing.find("Cases left out              1"), std::string::npos) << listing;
    const std::string out = Slurp(dir_ / "OUT.CSV");
    EXPECT_NE(out.find("0.3078568155644309,"), std::string::npos) << out;
}

// Values whose integer part is too long for a field (times in seconds, sums of money) keep every
// digit too: 13797000123 would otherwise reach the regression as 1.3797E+10.
TEST_F(MainJob, LargeValuesReachTheRegressionWhole) {
    ASSERT_TRUE(MakeData("big", "X,Y\n13797000123,1.5\n-4012345678.25,2.25\n3,4\n")) << output_;
    ASSERT_TRUE(Link("BIG.TBN --x X --y Y")) << output_;
    ASSERT_EQ(Keldar("<F10><F10>"), 0) << output_;
    const std::string vrx = Slurp(dir_ / "VRX.1");
    EXPECT_EQ(vrx.find("E+"), std::string::npos) << vrx;
    RunRealCurvax(dir_, vrx, "X,Y");
    const std::string out = Slurp(dir_ / "OUT.CSV");
    EXPECT_NE(out.find("13797000123,"), std::string::npos) << out;
    EXPECT_NE(out.find("-4012345678.25,"), std::string::npos) << out;
}

// Values above 1 with more digits than a field holds, as other programs write them (15 significant
// digits), reach the regression whole: their decimals were dropped from the end before (18.4882259).
TEST_F(MainJob, LongValuesAboveOneReachTheRegressionWhole) {
    ASSERT_TRUE(MakeData("long", "X,Y\n18.488225992769,8.47603386282812\n70.2374035958201,20.9395018868691\n"
                                 "57.3326334264129,18.8253953\n1234567.891,3\n"))
        << output_;
    ASSERT_TRUE(Link("LONG.TBN --x X --y Y")) << output_;
    ASSERT_EQ(Keldar("<F10><F10>"), 0) << output_;
    const std::string vrx = Slurp(dir_ / "VRX.1");
    RunRealCurvax(dir_, vrx, "X,Y");
    const std::string out = Slurp(dir_ / "OUT.CSV");
    for (const char* value : {"18.488225992769,", "8.47603386282812,", "70.2374035958201,", "20.9395018868691,",
                              "57.3326334264129,", "1234567.891,"})
        EXPECT_NE(out.find(value), std::string::npos) << value << "\n" << out << vrx;
}

// Small values written with an exponent, as other programs write them, reach the regression with
// their digits, from the CSV file itself and from the system file tabulon import makes of it:
// they were rounded to the characters after the "." (1.2e-05 to .00001, 2.5e-05 to .00003).
TEST_F(MainJob, SmallValuesWithAnExponentReachTheRegression) {
    const std::string csv = "X,Y\n1,1.2e-05\n2,2.5E-05\n3,3.4e-05\n4,4.6e-5\n";
    ASSERT_TRUE(MakeData("small", csv)) << output_;
    Write("small2.csv", csv);
    for (const char* data : {"SMALL.TBN", "small2.csv"}) {
        SCOPED_TRACE(data);
        fs::remove(dir_ / "VRX.1");
        ASSERT_TRUE(Link(std::string(data) + " --x X --y Y")) << output_;
        // The import of the CSV file reads a key typed ahead, as it looks for Esc: Home is one
        // that changes nothing where it is not taken.
        ASSERT_EQ(Keldar("<Home><F10><F10>"), 0) << output_;
        const std::string vrx = Slurp(dir_ / "VRX.1");
        for (const char* value : {"    .000012\r\n", "    .000025\r\n", "    .000034\r\n", "    .000046\r\n"})
            EXPECT_NE(vrx.find(value), std::string::npos) << value << "\n" << vrx;
    }
}

// NaN and the infinities in a system file are missing values: blank fields, and the regression
// program leaves those cases out and counts them.
TEST_F(MainJob, ValuesThatAreNoNumbersAreMissing) {
    {
        const std::string path = (dir_ / "NAN.TBN").string();
        keldar::SystemFileWriter writer;
        std::vector<keldar::SystemFileVariable> vars(2);
        vars[0].name = "X";
        vars[1].name = "Y";
        vars[1].decimals = 2;
        ASSERT_TRUE(writer.Create(machine::DosPathOf(path), vars)) << writer.Error();
        const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
        const double cases[][2] = {{1, 2.5}, {2, nan}, {inf, 4}, {4, -inf}, {5, 6.5}, {6, 7.25}};
        for (const auto& c : cases) ASSERT_TRUE(writer.AddCase({{c[0], ""}, {c[1], ""}}));
        ASSERT_TRUE(writer.Finish());
    }
    ASSERT_TRUE(Link("NAN.TBN --x X --y Y")) << output_;
    ASSERT_EQ(Keldar("<F10><F10>"), 0) << output_;
    auto lines = Lines(Slurp(dir_ / "VRX.1"));
    auto data = std::find(lines.begin(), lines.end(), "DATA");
    ASSERT_EQ(lines.end() - data, 7);
    EXPECT_EQ(data[2], "          2" + std::string(11, ' '));
    EXPECT_EQ(data[3], std::string(11, ' ') + "       4.00");
    EXPECT_EQ(data[4], "          4" + std::string(11, ' '));
    const std::string listing = RunRealCurvax(dir_, Slurp(dir_ / "VRX.1"), "X,Y");
    EXPECT_NE(listing.find("Cases read                  6"), std::string::npos) << listing;
    EXPECT_NE(listing.find("Cases left out              3"), std::string::npos) << listing;
}

TEST_F(MainJob, EscWhileTheDataIsReadEndsTheDataAtTheBlock) {
    std::string csv = "X,Y\n";
    for (int i = 0; i < 40; ++i) csv += std::to_string(i) + "," + std::to_string(2 * i) + "\n";
    ASSERT_TRUE(MakeData("many", csv)) << output_;
    ASSERT_TRUE(Link("MANY.TBN --x X --y Y")) << output_;
    ASSERT_EQ(Keldar("<F10><F10><Esc>"), 0) << output_;
    auto lines = Lines(Slurp(dir_ / "VRX.1"));
    auto data = std::find(lines.begin(), lines.end(), "DATA");
    ASSERT_NE(data, lines.end());
    EXPECT_EQ(lines.end() - data - 1, 8);  // one block, and the regression still ran
}

TEST_F(MainJob, WithoutUsableDataTheDefaultsFileIsLeftAlone) {
    const std::string defaults(4452, '\x01');
    // No link file at all.
    Write("KELDAR.DEF", defaults);
    EXPECT_EQ(Keldar(""), 0) << output_;
    EXPECT_EQ(Slurp(dir_ / "KELDAR.DEF"), defaults);
    // A link file naming a data file that is gone.
    ASSERT_TRUE(MakeData("gone", "X,Y\n1,2\n")) << output_;
    ASSERT_TRUE(Link("GONE.TBN --x X --y Y")) << output_;
    fs::remove(dir_ / "GONE.TBN");
    EXPECT_EQ(Keldar(""), 0) << output_;
    EXPECT_EQ(Slurp(dir_ / "KELDAR.DEF"), defaults);
    EXPECT_FALSE(fs::exists(dir_ / "VRX.1"));
}

TEST_F(MainJob, AnEmptyProgramPathIsAskedForBeforeTheRun) {
    ASSERT_TRUE(MakeData("d", "X,Y\n1,2\n2,4\n")) << output_;
    ASSERT_TRUE(Link("D.TBN --x X --y Y")) << output_;
    ASSERT_EQ(Keldar("<F10><F10>"), 0) << output_;  // makes the defaults file
    std::string def = Slurp(dir_ / "KELDAR.DEF");
    ASSERT_EQ(def.size(), std::size_t{keldar::setting::Count} * keldar::FormField::kBytes);
    def[keldar::SettingValueOffset(keldar::setting::ProgramName)] = 0;  // field 42's text: empty
    Write("KELDAR.DEF", def);
    fs::remove(dir_ / "VRX.1");
    // Every poll for Esc while the data is read and the message box take a key before the form
    // shows the field; spare keys reach the field and are cleared with it.
    ASSERT_EQ(Keldar("<F10><F10><Wait>x<Wait>x<Wait>x<Wait>x<Wait>x<Wait>x<Wait><Home><C-K>\\CURVAX\\CURVAX.EXE<F10>"),
              0)
        << output_;
    EXPECT_TRUE(fs::exists(dir_ / "VRX.1"));
    std::string saved = Slurp(dir_ / "KELDAR.DEF");
    EXPECT_EQ(saved.substr(keldar::SettingValueOffset(keldar::setting::ProgramName), 19),
              std::string("\x12") + "\\CURVAX\\CURVAX.EXE");
}

TEST_F(MainJob, ALongListingLineIsCutAtTwoHundredFiftyFiveCharacters) {
    ASSERT_TRUE(MakeData("d", "X,Y\n1,2\n2,4\n")) << output_;
    ASSERT_TRUE(Link("D.TBN --x X --y Y --log RUN.LOG --no-pause")) << output_;
    ASSERT_EQ(Keldar("<F10><F10>"), 0) << output_;
    std::string log = Slurp(dir_ / "RUN.LOG");
    std::string cut = "HEAD" + std::string(251, 'L');
    auto at = log.find(cut);
    ASSERT_NE(at, std::string::npos);
    EXPECT_NE(log[at + cut.size()], 'L');
    EXPECT_NE(log.find("END OF LISTING"), std::string::npos);
}

// The host's selection and weight reach keldar: only the cases that pass are written, each as
// often as its weight says (the low 16 bits of it), and the output of each run names both.
TEST_F(MainJob, TheHostsSelectionAndWeightAreUsedAndNamed) {
    ASSERT_TRUE(MakeData("g", "HOURS,CELLS,W\n0,12,1\n1,19,2\n2,33,0\n3,50,65539\n4,0,5\n")) << output_;
    ASSERT_EQ(Sh("PCMACH_IAC=iac.bin ./tabulon run G.TBN --x HOURS --y CELLS --select \"HOURS>0 AND CELLS<>0\" "
                 "--weight w --log RUN.LOG --no-pause",
                 "<F10><F10>"),
              0)
        << output_;
    auto lines = Lines(Slurp(dir_ / "VRX.1"));
    auto data = std::find(lines.begin(), lines.end(), "DATA");
    ASSERT_NE(data, lines.end());
    const std::vector<std::string> written(data + 1, lines.end());
    const std::string one = "          1         19", three = "          3         50";
    EXPECT_EQ(written, (std::vector<std::string>{one, one, three, three, three})) << Slurp(dir_ / "VRX.1");
    const std::string log = Slurp(dir_ / "RUN.LOG");
    EXPECT_NE(log.find("\r\n\r\n  SELECTION: HOURS>0 AND CELLS<>0\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\r\n\r\n  WEIGHTED BY: W\r\n"), std::string::npos) << log;
    // Without them the link file is as before, and the output names neither.
    fs::remove(dir_ / "VRX.1");
    fs::remove(dir_ / "RUN.LOG");
    ASSERT_EQ(Sh("PCMACH_IAC=iac.bin ./tabulon run G.TBN --x HOURS --y CELLS --log RUN.LOG --no-pause", "<F10><F10>"),
              0)
        << output_;
    lines = Lines(Slurp(dir_ / "VRX.1"));
    EXPECT_EQ(lines.end() - std::find(lines.begin(), lines.end(), "DATA"), 6);
    EXPECT_EQ(Slurp(dir_ / "RUN.LOG").find("SELECTION"), std::string::npos);
    EXPECT_EQ(Slurp(dir_ / "RUN.LOG").find("WEIGHTED"), std::string::npos);
}

// A log file named with a folder is made with the name as typed, letter case and all.
TEST_F(MainJob, ALogFileInAFolderKeepsItsName) {
    ASSERT_TRUE(MakeData("d", "X,Y\n1,2\n2,4\n")) << output_;
    fs::create_directories(dir_ / "logs");
    ASSERT_EQ(Sh("PCMACH_IAC=iac.bin ./tabulon run D.TBN --x X --y Y --log logs/MyRun.log --no-pause", "<F10><F10>"), 0)
        << output_;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_ / "logs")) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"MyRun.log"});
    EXPECT_NE(Slurp(dir_ / "logs" / "MyRun.log").find("CURVAX REGRESSION PROGRAM"), std::string::npos);
}

// What a person may get wrong on tabulon's command line gets a message that says what, and no
// link file is left for keldar to misread.
TEST_F(MainJob, TabulonRefusesBadInputClearly) {
    ASSERT_TRUE(MakeData("d", "X,Y\n1,2\n2,4\n")) << output_;
    struct Case {
        std::string args;
        std::string message;
    } cases[] = {
        {"NOSUCH.TBN --x X --y Y", "data file NOSUCH.TBN not found"},
        {"D.TBN --x X --y Z", "no variable named Z in D.TBN (it has: X, Y)"},
        {"D.TBN --x X --y Y --colour", "unknown option --colour"},
        {"D.TBN --x X --y Y --rows 5", "--rows wants a number from 25 to 60, not 5"},
        {"D.TBN --x X --y Y --printer LPT9", "--printer wants LPT1, LPT2, LPT3, COM1 or COM2"},
        {"D.TBN --x X", "give a data file and --y NAMES"},
        {"D.TBN --x X --y Y --header " + std::string(90, 'H'), "the header template is 90 characters long"},
        // keldar reports nothing about a selection or a weight; tabulon does.
        {"D.TBN --x X --y Y --select \"X GT 1\"",
         "--select \"X GT 1\": \"GT\" at column 3 is no variable of the data file"},
        {"D.TBN --x X --y Y --select \"X>1 AND\"", "a comparison is wanted at the end"},
        {"D.TBN --x X --y Y --weight W", "--weight: no variable named W in D.TBN"},
    };
    for (const auto& c : cases) {
        fs::remove(dir_ / "TABULON.LNK");
        EXPECT_EQ(Sh("./tabulon link " + c.args), 2) << c.args;
        EXPECT_NE(output_.find(c.message), std::string::npos) << c.args << "\n" << output_;
        EXPECT_FALSE(fs::exists(dir_ / "TABULON.LNK")) << c.args;
    }
    EXPECT_EQ(Sh("./tabulon link D.TBN --x x --y y --page-width 132 --select \"X>1\""), 0) << output_;
    EXPECT_EQ(fs::file_size(dir_ / "TABULON.LNK"), 4615u);
}

}  // namespace
