// tabulon import: the files it writes from a CSV file read back to the same names and values,
// both through our own reader and through pspp-convert, a reader written elsewhere.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "data/dictionary.h"
#include "data/readers.h"
#include "test_files.h"
#include "tests/keldar_test.h"

namespace keldar {
namespace {

using Table = std::vector<std::vector<std::string>>;

// Enough CSV for both sides: quoted fields with commas and doubled quotes, no line ends inside.
Table ParseCsv(const std::string& path) {
    Table table;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        // Files with CR LF line ends leave the CR on the line, where it would become part of the
        // last field.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::vector<std::string> row;
        std::string field;
        bool quoted = false;
        for (std::size_t i = 0; i < line.size(); ++i) {
            const char c = line[i];
            if (quoted) {
                // A doubled quote inside quotes stands for one quote, so the cell "q""uote" yields
                // q"uote. The length check keeps a closing quote at the end of the line from
                // looking past it.
                if (c == '"' && i + 1 < line.size() && line[i + 1] == '"')
                    field += line[++i];
                else if (c == '"')
                    quoted = false;
                else
                    field += c;
            } else if (c == '"') {
                quoted = true;
            } else if (c == ',') {
                row.push_back(field);
                field.clear();
            } else {
                field += c;
            }
        }
        // The last field has no comma after it, so it is added here. A line ending in a comma thus
        // gets an empty last field, as in the row for ID 5.
        row.push_back(field);
        table.push_back(row);
    }
    return table;
}

std::string RightTrimmed(std::string text) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// The result is the raw status from std::system, so callers compare it only with 0, which means
// the command ran and succeeded.
int Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

const std::string kTabulon = std::string(KELDAR_BIN_DIR) + "/tabulon";

// The cells sit on the edges of the format. In GROUP, -103 and 150 are the outermost numbers with
// a one-byte code, and 151 is the first that needs a literal. Fractions need literals too, empty
// cells stand for missing numbers, and texts such as "gamma delta" outgrow one 8-byte slot.
constexpr char kCsv[] = "ID,HEIGHT,NAME,REMARK,GROUP\n"
                        "1,1.5,alpha,\"the quick brown fox, jumps\",3\n"
                        "2,,beta,short,-103\n"
                        "3,-7.25,\"q\"\"uote\",x,150\n"
                        "4,1e10,,\"\",0\n"
                        "5,0.001,gamma delta,ends here,\n"
                        "6,123456.789,e,f,151\n";

class ImportTest : public testing::KeldarTest {
protected:
    void SetUp() override {
        KeldarTest::SetUp();
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before ParseCsv opens it.
        std::ofstream(dir_.File("in.csv")) << kCsv;
        expected_ = ParseCsv(dir_.File("in.csv"));
    }
    // The tests leave the data file they read open. It is closed here, while dir_ still exists.
    void TearDown() override { CloseDataFile(); }

    // Compares a table of values read back with the CSV written in.
    void ExpectSameTable(const Table& got, std::size_t string_width) {
        // A failed ASSERT leaves only this function, and the calling test goes on with its next
        // check. Here it keeps the loop from indexing past the expected rows.
        ASSERT_EQ(got.size(), expected_.size());
        EXPECT_EQ(got[0], expected_[0]);
        for (std::size_t r = 1; r < got.size(); ++r) {
            ASSERT_EQ(got[r].size(), expected_[r].size()) << "row " << r;
            for (std::size_t c = 0; c < got[r].size(); ++c) {
                const std::string& want = expected_[r][c];
                const std::string have = RightTrimmed(got[r][c]);
                // Columns 2 and 3 are NAME and REMARK. With a width of 8, "gamma delta" must come
                // back as "gamma de". Only the text read back is trimmed, so a sample text whose
                // cut ends in a blank would not match.
                if (c == 2 || c == 3) {
                    EXPECT_EQ(have, want.substr(0, string_width)) << "row " << r << " col " << c;
                } else if (want.empty()) {
                    EXPECT_TRUE(have.empty()) << "row " << r << " col " << c << ": " << have;
                } else {
                    // std::stod throws on an empty text, so the check must stop the function
                    // first.
                    ASSERT_FALSE(have.empty()) << "row " << r << " col " << c;
                    // The tolerance is relative: 0.01 for 1e10, and nothing for 0, which must come
                    // back exactly.
                    EXPECT_NEAR(std::stod(have), std::stod(want), 1e-12 * std::fabs(std::stod(want)))
                        << "row " << r << " col " << c;
                }
            }
        }
    }

    // The file as KELDAR reads it, as text: numbers in full, system-missing empty, strings as
    // their 8 bytes.
    Table ReadBack(const std::string& name) {
        testing::OpenData(dir_, name);
        Table table;
        std::vector<int> slots;
        std::vector<std::string> names;
        for (int v = 1; v <= Dictionary.VariableCount; ++v) {
            // Only a string's first slot becomes a column. The writer leaves the width byte of the
            // further slots at zero, and they are skipped here to keep the columns in line with
            // the CSV.
            if (Dictionary.Var(v).Width == 0) continue;
            slots.push_back(v);
            names.push_back(Dictionary.Var(v).Name);
        }
        table.push_back(names);
        for (const auto& c : testing::ReadAllCases().cases) {
            std::vector<std::string> row;
            for (int v : slots) {
                // Variables are numbered from 1, while the values of a case are indexed from 0.
                const double value = c[v - 1];
                if (Dictionary.Var(v).Type == 1) {
                    // A string slot travels in the bytes of a double, so it is copied out
                    // unconverted. The array has no terminating zero, hence the explicit length.
                    char text[8];
                    std::memcpy(text, &value, 8);
                    row.emplace_back(text, 8);
                } else if (value == SYSMIS) {
                    row.emplace_back();
                } else {
                    char text[64];
                    // Seventeen significant digits are enough to restore any double exactly.
                    std::snprintf(text, sizeof text, "%.17g", value);
                    row.emplace_back(text);
                }
            }
            table.push_back(row);
        }
        return table;
    }

    testing::ScratchDir dir_;
    Table expected_;
};

TEST_F(ImportTest, FilesReadBackThroughOurReaderAndPspp) {
    ASSERT_EQ(Shell("command -v pspp-convert"), 0) << "pspp is missing: ./run deps installs it";
    struct Output {
        const char* name;
        const char* options;
        DataFileKind kind;
    };
    // PLAIN.SYS and HOST.TBN are made with the same options, so it is the file name that decides
    // between the two kinds.
    const Output outputs[] = {
        {"PLAIN.SYS", "", DataFileKind::SystemFile},
        {"PACKED.SYS", "--compressed", DataFileKind::CompressedSystemFile},
        {"HOST.TBN", "", DataFileKind::NativeSystemFile},
    };
    for (const Output& out : outputs) {
        SCOPED_TRACE(out.name);
        const std::string path = dir_.File(out.name);
        ASSERT_EQ(Shell(kTabulon + " import " + dir_.File("in.csv") + " " + path + " " + out.options), 0);
        ExpectSameTable(ReadBack(out.name), 8);
        // Dictionary describes the file that ReadBack has just opened, so these checks must follow
        // it.
        EXPECT_EQ(Dictionary.Kind, out.kind);
        EXPECT_EQ(Dictionary.Var(2).Decimals, 3);  // HEIGHT: the most decimals written
        ASSERT_EQ(Shell("pspp-convert -e us-ascii " + path + " " + path + ".csv"), 0);
        // pspp-convert gives the texts whole, and 255 exceeds the longest of them, so nothing is
        // cut from the expected cells.
        ExpectSameTable(ParseCsv(path + ".csv"), 255);
    }
}

TEST_F(ImportTest, UsageErrorsSayWhatIsWrong) {
    // ABCDEFGHI has nine characters, one more than a name may have.
    std::ofstream(dir_.File("long.csv")) << "ABCDEFGHI,B\n1,2\n";
    std::ofstream(dir_.File("ragged.csv")) << "A,B\n1,2\n3\n";
    std::ofstream(dir_.File("twice.csv")) << "A,A\n1,2\n";
    const std::string in = dir_.File("in.csv");
    struct Misuse {
        std::string args;
        int exit_code;
        const char* says;
    };
    // Exit code 2 goes with mistakes on the command line, 1 with trouble in the CSV file itself.
    // The texts are searched for as parts of the message, so rewording one in the program means
    // changing it here.
    const Misuse misuses[] = {
        {"", 2, "give the CSV file and the file to write"},
        {in, 2, "give the CSV file and the file to write"},
        {in + " X.TBN --compressed", 2, "a .TBN file is always uncompressed"},
        {in + " X.SYS --fast", 2, "unknown option --fast"},
        {in + " X.SYS --missing ID", 2, "--missing needs NAME=VALUE"},
        {in + " X.SYS --missing NONE=1", 2, "which is no column"},
        {in + " X.SYS --missing NAME=1", 2, "holds text"},
        {dir_.File("absent.csv") + " X.SYS", 1, "cannot open"},
        {dir_.File("long.csv") + " X.SYS", 1, "must have 1 to 8 characters"},
        {dir_.File("ragged.csv") + " X.SYS", 1, "line 3: 1 fields, but the first line names 2"},
        {dir_.File("twice.csv") + " X.SYS", 1, "the name A is used twice"},
    };
    for (const Misuse& m : misuses) {
        SCOPED_TRACE(m.args);
        const std::string err = dir_.File("err.txt");
        // Standard error goes to a file that each round overwrites. std::system returns a wait
        // status, so the exit code is taken out only after WIFEXITED confirms a normal end.
        const int status = std::system((kTabulon + " import " + m.args + " >/dev/null 2>" + err).c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), m.exit_code);
        std::stringstream text;
        text << std::ifstream(err).rdbuf();
        EXPECT_NE(text.str().find(m.says), std::string::npos) << text.str();
    }
}

TEST_F(ImportTest, MissingValueOptionReachesTheDictionary) {
    ASSERT_EQ(Shell(kTabulon + " import " + dir_.File("in.csv") + " " + dir_.File("M.TBN") + " --missing GROUP=150"),
              0);
    testing::OpenData(dir_, "M.TBN");
    ASSERT_TRUE(Dictionary.IsOpen);
    // GROUP is the fifth column but not variable 5, because long strings before it take several
    // slots. As the last column, and a number with a single slot, it is found at VariableCount.
    EXPECT_EQ(Dictionary.Var(Dictionary.VariableCount).Name, "GROUP");
    EXPECT_EQ(Dictionary.Var(Dictionary.VariableCount).MissingValue, 150);
}

}  // namespace
}  // namespace keldar
