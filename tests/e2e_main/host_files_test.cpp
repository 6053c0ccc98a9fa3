// tabulon on every kind of data file keldar reads, through the real binaries: it finds the
// variables by name with keldar's own readers, reading no more than the names need, and keldar
// then runs on the file with the same numbering. Files are made by writers from elsewhere
// (shapelib, Python's csv module) or are real sheets of the shared fixtures.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cmath>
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

const char* kFakeCurvax = R"(#!/bin/sh
n=1
while [ -e "VRX.$n" ]; do n=$((n+1)); done
cp KELDAR.VRX "VRX.$n"
printf 'REGRESSION %s\r\n' "$n" > KELDAR.LST
)";

using job_files::Slurp;

// The data lines of a command file.
std::vector<std::string> DataLines(const std::string& text) {
    const std::vector<std::string> lines = job_files::Lines(text);
    auto data = std::find(lines.begin(), lines.end(), "DATA");
    if (data == lines.end()) return {};
    return std::vector<std::string>(data + 1, lines.end());
}

// A real file of the third-party fixtures.
std::string Fixture(const std::string& relative) {
    return (fs::path(KELDAR_TEST_DATA_DIR) / "fixtures" / relative).string();
}

class HostFiles : public ::testing::Test {
protected:
    void SetUp() override { dir_ = job_files::MakeJobFolder("kd_host_", kFakeCurvax); }
    void TearDown() override {
        if (!HasFailure()) fs::remove_all(dir_);
    }
    int Sh(const std::string& command) {
        std::string full = "cd '" + dir_.string() + "' && PCMACH_HEADLESS=1 " + command + " >out.txt 2>&1";
        int status = std::system(full.c_str());
        output_ = Slurp(dir_ / "out.txt");
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    bool Have(const char* program) {
        return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
    }

    fs::path dir_;
    std::string output_;
};

// tabulon run on each kind: the regression gets the named variables' values, in the order of
// --x and then --y, whatever their columns in the file.
TEST_F(HostFiles, TabulonRunStartsKeldarOnEveryKindOfFile) {
    ASSERT_TRUE(Have("dbfcreate") && Have("python3")) << "shapelib (in ./run's DEPS) or python3 is missing";
    ASSERT_EQ(Sh("dbfcreate grow.dbf -s NAME 6 -n HOURS 5 1 -n CELLS 8 2 && dbfadd grow.dbf a 0 12.5 && "
                 "dbfadd grow.dbf b 1.5 19 && dbfadd grow.dbf c 3 33.25"),
              0)
        << output_;
    std::ofstream(dir_ / "make.py")
        << "import csv\n"
           "with open('grow.csv', 'w', encoding='utf-8-sig', newline='') as f:\n"
           "    w = csv.writer(f)\n"
           "    w.writerow(['Name', 'Hours', 'Cells'])\n"
           "    for row in [['a', 0, 12.5], ['b', 1.5, 19], ['c', 3, 33.25]]: w.writerow(row)\n";
    ASSERT_EQ(Sh("python3 make.py && ./tabulon import grow.csv GROW.SYS && cp GROW.SYS GROW.TBN"), 0) << output_;
    struct Case {
        std::string file, options;
        std::vector<std::string> first, last;  // the first and last data line's fields
        std::size_t cases;
    } cases[] = {
        {"grow.csv", "--x HOURS --y CELLS", {"0", "12.5"}, {"3", "33.25"}, 3},
        {"grow.dbf", "--x hours --y cells", {"0", "12.5"}, {"3", "33.25"}, 3},
        {"GROW.SYS", "--x HOURS --y CELLS", {"0", "12.5"}, {"3", "33.25"}, 3},
        {"GROW.TBN", "--x CELLS --y HOURS", {"12.5", "0"}, {"33.25", "3"}, 3},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    fs::copy_file(Fixture("wk1/example.wk1"), dir_ / "MONEY.WK1");
    // The sheet's table starts at row 12; its first column holds the months.
    all.push_back(
        {"MONEY.WK1", "--range a12..f17 --x CECILIA,PATTY --y TOTAL", {"5", "5", "42"}, {"15", "5", "43"}, 5});
    for (const Case& c : all) {
        SCOPED_TRACE(c.file);
        fs::remove(dir_ / "VRX.1");
        fs::remove(dir_ / "TABULON.TMP");
        // The text import's look for Esc takes a key typed ahead.
        std::ofstream(dir_ / "keys.txt") << (c.file == "grow.csv" ? "x<Wait><F10><F10>" : "<F10><F10>");
        ASSERT_EQ(Sh("./tabulon run " + c.file + " " + c.options + " --no-pause --keys keys.txt"), 0) << output_;
        auto lines = DataLines(Slurp(dir_ / "VRX.1"));
        ASSERT_EQ(lines.size(), c.cases) << output_;
        auto fields = [](const std::string& line) {
            std::vector<std::string> out;
            for (std::size_t at = 0; at + 11 <= line.size() || at < line.size(); at += 11) {
                std::string f = line.substr(at, 11);
                f.erase(0, f.find_first_not_of(' '));
                f.erase(f.find_last_not_of(' ') + 1);
                out.push_back(f);
            }
            return out;
        };
        auto number = [](const std::string& f) { return std::strtod(f.c_str(), nullptr); };
        auto first = fields(lines.front()), last = fields(lines.back());
        ASSERT_EQ(first.size(), c.first.size()) << lines.front();
        for (std::size_t i = 0; i < c.first.size(); ++i) {
            EXPECT_EQ(number(first[i]), number(c.first[i])) << lines.front();
            EXPECT_EQ(number(last[i]), number(c.last[i])) << lines.back();
        }
    }
}

// Looking up names reads the text file's header and nothing more: a read fault in the cases
// does not touch tabulon link, which writes no case file either; keldar then meets the fault.
TEST_F(HostFiles, TabulonLinkReadsOnlyTheHeaderOfATextFile) {
    std::string csv = "X,Y\n";
    for (int i = 0; i < 20000; ++i) csv += std::to_string(i) + "," + std::to_string(2 * i + 1) + "\n";
    std::ofstream(dir_ / "big.csv", std::ios::binary) << csv;
    EXPECT_EQ(Sh("PCMACH_READERROR=big.csv:5000:1000000 ./tabulon link big.csv --x X --y Y"), 0) << output_;
    EXPECT_FALSE(fs::exists(dir_ / "TABULON.TMP"));
    EXPECT_EQ(fs::file_size(dir_ / "TABULON.LNK"), 4615u);
}

TEST_F(HostFiles, WorksheetRangesAndWrongUse) {
    fs::copy_file(Fixture("wk1/example.wk1"), dir_ / "MONEY.WK1");
    std::ofstream(dir_ / "d.csv") << "X,Y\n1,2\n";
    struct Case {
        std::string args;
        int code;
        std::string message;
    } cases[] = {
        // Without --range the whole sheet is read: its first row is a title, no table header.
        {"MONEY.WK1 --x CECILIA --y TOTAL", 2, "no variable named CECILIA in MONEY.WK1"},
        {"MONEY.WK1 --range Z1..A2 --x CECILIA --y TOTAL", 2, "--range Z1..A2: Invalid Range"},
        {"MONEY.WK1 --range NONAME --x CECILIA --y TOTAL", 2, "--range NONAME: Invalid Range"},
        {"d.csv --range A1..B2 --x X --y Y", 2, "--range is for worksheets (.WK1, .WKS) only"},
        {"MONEY.WK1 --range A12..F17 --x CECILIA --y TOTAL", 0,
         "keldar will ask for the worksheet's range: answer A12..F17"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        fs::remove(dir_ / "TABULON.LNK");
        EXPECT_EQ(Sh("./tabulon link " + c.args), c.code) << output_;
        EXPECT_NE(output_.find(c.message), std::string::npos) << output_;
        EXPECT_EQ(fs::exists(dir_ / "TABULON.LNK"), c.code == 0);
    }
}

// A text file's header names are cut to 8 characters: the name as the header has it finds its
// variable, and a name two columns share once cut is refused, not taken for the first of them.
TEST_F(HostFiles, HeaderNamesLongerThanEightCharacters) {
    std::ofstream(dir_ / "d.csv") << "Dose_Level,ABCDEFGHIJ,ABCDEFGHIK,Y\n1,2,3,4\n2,3,4,6\n";
    struct Case {
        std::string args;
        int code;
        std::string message;
    } cases[] = {
        {"--x ABCDEFGHIJ --y Y", 2, "ABCDEFGHIJ names more than one variable of d.csv"},
        {"--x ABCDEFGH --y Y", 2, "ABCDEFGH names more than one variable of d.csv"},
        {"--x Dose_Level --y Y --weight ABCDEFGHIK", 2, "--weight ABCDEFGHIK names more than one variable"},
        {"--x Dose_Level --y Y", 0, "wrote TABULON.LNK for D.CSV"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        fs::remove(dir_ / "TABULON.LNK");
        EXPECT_EQ(Sh("./tabulon link d.csv " + c.args), c.code) << output_;
        EXPECT_NE(output_.find(c.message), std::string::npos) << output_;
        EXPECT_EQ(fs::exists(dir_ / "TABULON.LNK"), c.code == 0);
    }
    // The import reads a key typed ahead as it looks for Esc: Home changes nothing.
    ASSERT_EQ(Sh("PCMACH_KEYS='<Home><F10><F10>' ./tabulon run d.csv --x Dose_Level --y Y --no-pause"), 0) << output_;
    EXPECT_NE(Slurp(dir_ / "VRX.1").find("\r\nVARIABLES DOSE_LEV,Y\r\n"), std::string::npos) << Slurp(dir_ / "VRX.1");
}

// A log file in a folder that is not there: said so, with the path as typed, and nothing written.
TEST_F(HostFiles, ALogFileInAFolderThatIsNotThere) {
    std::ofstream(dir_ / "d.csv") << "X,Y\n1,2\n";
    EXPECT_EQ(Sh("./tabulon run d.csv --x X --y Y --log nofolder/out.log"), 1) << output_;
    EXPECT_NE(output_.find("cannot create the log file nofolder/out.log: there is no folder nofolder"),
              std::string::npos)
        << output_;
    EXPECT_FALSE(fs::exists(dir_ / "TABULON.LNK"));
    EXPECT_FALSE(fs::exists(dir_ / "nofolder"));
}

// A data file that is there but cannot be read: the reader's own message, and then keldar ends
// (exit code 1) without going on to the form and without running a regression on no cases.
TEST_F(HostFiles, AnUnreadableDataFileEndsKeldarAtStartUp) {
    std::ofstream(dir_ / "d.csv") << "X,Y\n1,2\n2,4\n";
    ASSERT_EQ(Sh("./tabulon link d.csv --x X --y Y"), 0) << output_;
    EXPECT_EQ(Sh("PCMACH_READERROR=d.csv:0:1000 ./keldar"), 1) << output_;
    EXPECT_FALSE(fs::exists(dir_ / "VRX.1"));
    EXPECT_FALSE(fs::exists(dir_ / "KELDAR.DEF"));
    // A folder by the data file's name.
    fs::remove(dir_ / "d.csv");
    fs::create_directory(dir_ / "d.csv");
    EXPECT_EQ(Sh("./keldar"), 1) << output_;
    EXPECT_FALSE(fs::exists(dir_ / "VRX.1"));
    // Gone altogether: "No input file", as ever.
    fs::remove(dir_ / "d.csv");
    EXPECT_EQ(Sh("./keldar"), 0) << output_;
}

// ---- files of today's packages, through ReadStat ------------------------------------------------

// The fields of a command file's data line: fixed 11-column fields, or separated by commas where
// a field is wider.
std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> out;
    auto trim = [](std::string f) {
        f.erase(0, f.find_first_not_of(' '));
        f.erase(f.find_last_not_of(' ') + 1);
        return f;
    };
    if (line.find(',') != std::string::npos) {
        std::size_t at = 0;
        for (;;) {
            auto comma = line.find(',', at);
            out.push_back(trim(line.substr(at, comma == std::string::npos ? std::string::npos : comma - at)));
            if (comma == std::string::npos) break;
            at = comma + 1;
        }
    } else {
        for (std::size_t at = 0; at < line.size(); at += 11) out.push_back(trim(line.substr(at, 11)));
    }
    return out;
}

std::vector<std::vector<std::string>> ReadCsv(const fs::path& path) {
    std::vector<std::vector<std::string>> rows;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> row;
        std::string cell;
        bool quoted = false;
        for (char c : line) {
            if (c == '"') {
                quoted = !quoted;
            } else if (c == ',' && !quoted) {
                row.push_back(cell);
                cell.clear();
            } else {
                cell += c;
            }
        }
        row.push_back(cell);
        rows.push_back(row);
    }
    return rows;
}

// Files written by pspp and by R's haven (tests/data/foreign, made by the scripts there): every
// numeric value that reaches the command file is the one R reads from the same file, user-missing
// values, Stata's .a to .z and system-missing values are missing (blank), dates are the file's own
// counts; --x and --y take the names of the file.
TEST_F(HostFiles, FilesOfOtherPackagesGiveTheValuesOtherReadersRead) {
    const fs::path foreign = fs::path(KELDAR_TEST_DATA_DIR) / "foreign";
    struct Case {
        std::string file;
        std::vector<std::string> numeric;  // the numeric variables, by their names in the file
    } cases[] = {
        {"pspp.sav", {"ResponseTime", "Response_Rate", "dose", "visit", "score"}},
        {"pspp.zsav", {"ResponseTime", "Response_Rate", "dose", "visit", "score"}},
        {"haven.sav", {"DoseLevelMg", "Response", "when", "grp"}},
        {"haven.dta", {"DoseLevelMg", "Response", "when", "grp"}},
        {"haven.xpt", {"DOSELEV", "RESPONSE", "WHEN", "GRP"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        fs::copy_file(foreign / c.file, dir_ / c.file, fs::copy_options::overwrite_existing);
        fs::remove(dir_ / "VRX.1");
        std::string x;
        for (std::size_t i = 0; i + 1 < c.numeric.size(); ++i) x += (x.empty() ? "" : ",") + c.numeric[i];
        std::ofstream(dir_ / "keys.txt") << "<F10><F10>";
        ASSERT_EQ(
            Sh("./tabulon run " + c.file + " --x " + x + " --y " + c.numeric.back() + " --no-pause --keys keys.txt"), 0)
            << output_;
        EXPECT_NE(output_.find("labels are not carried over"), std::string::npos) << output_;
        EXPECT_NE(output_.find("is a date or time"), std::string::npos) << output_;
        const auto expected = ReadCsv(foreign / (c.file + ".expected.csv"));
        ASSERT_GE(expected.size(), 2u);
        std::vector<std::size_t> column;
        for (const auto& name : c.numeric) {
            auto at = std::find(expected[0].begin(), expected[0].end(), name);
            ASSERT_NE(at, expected[0].end()) << name;
            column.push_back(static_cast<std::size_t>(at - expected[0].begin()));
        }
        const auto lines = DataLines(Slurp(dir_ / "VRX.1"));
        ASSERT_EQ(lines.size(), expected.size() - 1) << output_;
        for (std::size_t r = 0; r < lines.size(); ++r) {
            const auto fields = Fields(lines[r]);
            ASSERT_EQ(fields.size(), column.size()) << lines[r];
            for (std::size_t k = 0; k < column.size(); ++k) {
                const std::string& want = expected[r + 1][column[k]];
                SCOPED_TRACE("case " + std::to_string(r + 1) + " " + c.numeric[k] + ": R reads '" + want + "', line " +
                             lines[r]);
                if (want.empty()) {
                    EXPECT_EQ(fields[k], "");
                } else {
                    // The value to within the last digit the field shows (the command file's
                    // number text gives large numbers five significant digits, cut, not rounded).
                    const double w = std::strtod(want.c_str(), nullptr), got = std::strtod(fields[k].c_str(), nullptr);
                    const std::string& f = fields[k];
                    const auto e = f.find_first_of("eE");
                    const auto dot = f.find('.');
                    const int shown = dot == std::string::npos
                                          ? 0
                                          : static_cast<int>((e == std::string::npos ? f.size() : e) - dot - 1);
                    const int exponent = e == std::string::npos ? 0 : std::atoi(f.c_str() + e + 1);
                    EXPECT_NEAR(got, w, std::pow(10.0, exponent - shown) * (1 + 1e-9)) << f;
                }
            }
        }
    }
}

TEST_F(HostFiles, LongAndClashingNamesGetShortOnesByAStatedRule) {
    fs::copy_file(fs::path(KELDAR_TEST_DATA_DIR) / "foreign/pspp.sav", dir_ / "survey.sav");
    // By the original names and by the short ones alike.
    for (const std::string args : {"--x ResponseTime --y Response_Rate", "--x RESPONSE --y RESPONS2"}) {
        SCOPED_TRACE(args);
        ASSERT_EQ(Sh("./tabulon link survey.sav " + args), 0) << output_;
        EXPECT_NE(output_.find("ResponseTime                   RESPONSE"), std::string::npos) << output_;
        EXPECT_NE(output_.find("Response_Rate                  RESPONS2"), std::string::npos) << output_;
        EXPECT_NE(output_.find("TABULON.TBN holds its 4 cases"), std::string::npos) << output_;
        EXPECT_TRUE(fs::exists(dir_ / "TABULON.TBN"));
    }
    EXPECT_EQ(Sh("./tabulon link survey.sav --x ResponseTime --y nosuch"), 2);
    EXPECT_NE(
        output_.find("no variable named nosuch in survey.sav (it has: RESPONSE, RESPONS2, DOSE, VISIT, NAME, SCORE)"),
        std::string::npos)
        << output_;
}

// A damaged or cut file, or one ReadStat cannot read: a message naming the file, exit code 1,
// and nothing written (not even a part of the system file).
TEST_F(HostFiles, DamagedFilesOfOtherPackagesWriteNothing) {
    const fs::path foreign = fs::path(KELDAR_TEST_DATA_DIR) / "foreign";
    const std::string sav = Slurp(foreign / "haven.sav"), dta = Slurp(foreign / "haven.dta");
    struct Case {
        std::string name, bytes, message;
    } cases[] = {
        {"head.sav", sav.substr(0, 300), "head.sav: cannot be read"},
        {"cut.sav", sav.substr(0, sav.size() - 20), "cut.sav: "},
        {"cut.dta", dta.substr(0, dta.size() / 2), "cut.dta: cannot be read"},
        {"junk.dta", std::string(2000, 'x'), "junk.dta: cannot be read"},
        {"enc.sav", std::string("$FL2@(#) ENCRYPTEDSAV") + std::string(500, '\0'), "enc.sav: the file is encrypted"},
        // pspp's portable files are refused by the ReadStat of Debian 12 (R's haven refuses them too).
        {"pspp.por", Slurp(foreign / "pspp.por"), "pspp.por: cannot be read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(dir_ / c.name, std::ios::binary) << c.bytes;
        EXPECT_EQ(Sh("./tabulon import " + c.name + " OUT.TBN"), 1) << output_;
        EXPECT_NE(output_.find("tabulon import: " + c.message), std::string::npos) << output_;
        EXPECT_EQ(Sh("./tabulon link " + c.name + " --x A --y B"), 1) << output_;
        EXPECT_NE(output_.find(c.message), std::string::npos) << output_;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            const std::string name = entry.path().filename().string();
            EXPECT_TRUE(name.find(".TBN") == std::string::npos && name.find("$$$") == std::string::npos &&
                        name != "TABULON.LNK")
                << name << " was left";
        }
    }
}

// tabulon import takes a CSV of numbers in one pass over every core; the same file with one cell
// in double quotes takes the general two passes. Both give the same system file, byte for byte
// but the time of day in its header; so does the file with a text cell far down, which the fast
// pass hands back to the general one.
TEST_F(HostFiles, TabulonImportGivesTheSameFileOnItsFastAndGeneralPaths) {
    std::string fast = "N,X,Y\r\n", quoted, late;
    std::mt19937 random(7);
    for (int i = 0; i < 120000; ++i) {
        const std::string line = std::to_string(i) + "," +
                                 (i % 89 == 0 ? "" : std::to_string(static_cast<double>(random() % 100000) / 1000.0)) +
                                 ", " + std::to_string(static_cast<int>(random() % 2000) - 1000) + ".5\r\n";
        fast += line;
    }
    quoted = fast;
    quoted.replace(quoted.find("\r\n") + 2, 1, "\"0\"");  // the first case's N: "0"
    late = fast.substr(0, fast.rfind("\r\n", fast.size() - 1000) + 2) + "9,text,1\r\n";
    std::ofstream(dir_ / "fast.csv", std::ios::binary) << fast;
    std::ofstream(dir_ / "quoted.csv", std::ios::binary) << quoted;
    ASSERT_GT(fast.size(), 2u << 20);
    ASSERT_EQ(Sh("./tabulon import fast.csv FAST.SYS && ./tabulon import quoted.csv QUOTED.SYS"), 0) << output_;
    std::string a = Slurp(dir_ / "FAST.SYS"), b = Slurp(dir_ / "QUOTED.SYS");
    ASSERT_EQ(a.size(), b.size());
    std::size_t differ = 0;
    for (std::size_t i = 0; i < a.size(); ++i) differ += a[i] != b[i];
    EXPECT_LE(differ, 8u);  // the time in the header
    EXPECT_EQ(a.substr(512), b.substr(512));
    EXPECT_NE(output_.find("120000 cases"), std::string::npos) << output_;
    std::ofstream(dir_ / "late.csv", std::ios::binary) << late;
    ASSERT_EQ(Sh("./tabulon import late.csv LATE.SYS"), 0) << output_;
    // X became a string, wider than a slot.
    EXPECT_NE(output_.find("3 variables in 4 value slots, 119961 cases"), std::string::npos) << output_;
    for (const auto& entry : fs::directory_iterator(dir_))
        EXPECT_EQ(entry.path().filename().string().find("$$$"), std::string::npos) << entry.path();
}

}  // namespace
