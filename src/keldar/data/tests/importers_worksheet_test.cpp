// Worksheet import: the number rules, the range text, the dictionary from the header and type
// rows, the block reader, records real sheets have beyond the usual ones, and agreement with
// other readers on real sheets.
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>

#include "common/globals.h"
#include "data/worksheet.h"
#include "dialog/dialog_state.h"
#include "dialog/messages.h"
#include "importers_test_util.h"
#include "machine/video.h"

namespace keldar {
namespace {

using testing::CaseRow;

double Bits(std::uint64_t b) { return std::bit_cast<double>(b); }

TEST(WorksheetNumbers, ClassifyReal) {
    const double inf = std::numeric_limits<double>::infinity();
    // clang-format off
    const std::pair<double, int> rows[] = {
        {1.0, 0}, {-1.0, 0}, {0.0, 0}, {-inf, 0}, {1.7976931348623157e308, 0},
        {Bits(0xFFF8000000000000), 0},   // negative not-a-number: top bits negative
        {inf, 2},                        // 7FF0 but a number
        {Bits(0x7FF0000000000001), 1},   // 7FF0 and not a number
        {Bits(0x7FF0099FFA000000), 1},
        {Bits(0x7FF8000000000000), 2},   // quiet not-a-number
        {Bits(0x7FFFFFFFFFFFFFFF), 2},
    };
    // clang-format on
    for (const auto& [value, expected] : rows)
        EXPECT_EQ(ClassifyReal(value), expected) << std::bit_cast<std::uint64_t>(value);
}

TEST(WorksheetNumbers, TypeRowDecimals) {
    // clang-format off
    const std::pair<double, int> rows[] = {
        {0.125, 3}, {12.5, 2}, {0.5, 2}, {0.001234, 5}, {0.0, 2}, {1.0, 2}, {-0.125, 3},
        {0.05, 2}, {0.0001, 4}, {0.25, 2}, {0.3, 2}, {0.30000000000000004, 2}, {1e-20, 20},
        {std::numeric_limits<double>::infinity(), 2}, {std::nan(""), 2}, {5e-324, 255},
    };
    // clang-format on
    for (const auto& [value, expected] : rows) EXPECT_EQ(TypeRowDecimals(value), expected) << value;
}

TEST(WorksheetRangeText, CellReferences) {
    const CellRange active{1, 1, 30, 100};
    struct Row {
        const char* text;
        bool valid;
        CellRange range;
    };
    // clang-format off
    const Row rows[] = {
        {"B2..F120",   true,  {2, 2, 6, 100}},   // last row cut to the active range
        {"b2..f20",    true,  {2, 2, 6, 20}},
        {" A1 .. C3 ", true,  {1, 1, 3, 3}},
        {"AA1..AD5",   true,  {27, 1, 30, 5}},   // AD is 30
        {"ABC1..AD2",  true,  {28, 1, 30, 2}},   // only the first two letters count
        {"A1..AZ9",    true,  {1, 1, 30, 9}},    // last column cut too
        {"B0..C3",     false, {}},
        {"C2..B5",     false, {}},
        {"B2..F",      false, {}},
        {"2..5",       false, {}},
        {"B2X..C5",    false, {}},
        {"B2",         false, {}},
        {"B200..C300", false, {}},               // first row after the (cut) last row
    };
    // clang-format on
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        CellRange got;
        ASSERT_EQ(ParseCellReferences(r.text, active, got), r.valid);
        if (!r.valid) continue;
        EXPECT_EQ(got.FirstColumn, r.range.FirstColumn);
        EXPECT_EQ(got.FirstRow, r.range.FirstRow);
        EXPECT_EQ(got.LastColumn, r.range.LastColumn);
        EXPECT_EQ(got.LastRow, r.range.LastRow);
    }
}

// A worksheet built record by record; columns and rows are given counting from 1.
class Sheet {
public:
    Sheet& Record(std::uint16_t type, const std::string& body) {
        Put16(type);
        Put16(static_cast<std::uint16_t>(body.size()));
        bytes_ += body;
        return *this;
    }
    Sheet& Bof() { return Record(0, Le16(0x0406)); }
    Sheet& Range(int c1, int r1, int c2, int r2, bool long_form = false) {
        std::string b = Le16(c1 - 1) + Le16(r1 - 1) + Le16(c2 - 1) + Le16(r2 - 1);
        if (long_form) b += std::string(8, '\0');
        return Record(6, b);
    }
    Sheet& Blank(int c, int r) { return Record(12, Cell(c, r)); }
    Sheet& Integer(int c, int r, int v) { return Record(13, Cell(c, r) + Le16(v)); }
    Sheet& Number(int c, int r, double v) { return Record(14, Cell(c, r) + Real(v)); }
    Sheet& Label(int c, int r, const std::string& text, bool zero = true) {
        return Record(15, Cell(c, r) + text + (zero ? std::string(1, '\0') : std::string()));
    }
    Sheet& Formula(int c, int r, double v) { return Record(16, Cell(c, r) + Real(v) + Le16(3) + "\x01\x02\x03"); }
    Sheet& Text(int c, int r, const std::string& text) { return Record(51, Cell(c, r) + text + std::string(1, '\0')); }
    Sheet& Name(std::uint16_t type, const std::string& name, int c1, int r1, int c2, int r2) {
        std::string n = name;
        n.resize(16, '\0');
        std::string b = n + Le16(c1) + Le16(r1) + Le16(c2) + Le16(r2);
        if (type == 71) b += '\0';
        return Record(type, b);
    }
    Sheet& Eof() { return Record(1, ""); }
    Sheet& Raw(const std::string& bytes) {
        bytes_ += bytes;
        return *this;
    }
    std::size_t Size() const { return bytes_.size(); }
    const std::string& Bytes() const { return bytes_; }

private:
    static std::string Le16(int v) {
        return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8 & 0xFF)};
    }
    static std::string Real(double v) {
        std::string s(8, '\0');
        std::memcpy(s.data(), &v, 8);
        return s;
    }
    static std::string Cell(int c, int r) { return std::string(1, '\xFF') + Le16(c - 1) + Le16(r - 1); }
    void Put16(std::uint16_t v) { bytes_ += Le16(v); }
    std::string bytes_;
};

class WorksheetImport : public testing::ImporterTest {
protected:
    void Open(const std::string& name, const std::string& bytes, const std::vector<std::string>& ranges) {
        testing::WriteBytes(dir_ / name, bytes);
        OpenData(name);
        ReadWorksheetDictionaryWithRanges(ranges);
    }
    std::vector<CaseRow> Cases(std::vector<int>* counts = nullptr) {
        return ReadAll([](std::uint8_t* buffer) { ReadWorksheetCells(buffer); }, counts);
    }
};

const double kInf = std::numeric_limits<double>::infinity();
const double kTextMark = Bits(0x7FF8000000000000);  // a formula value that classifies as 2

TEST_F(WorksheetImport, HeaderAndTypeRowsGiveTheDictionary) {
    Sheet s;
    s.Bof().Range(1, 1, 12, 5);
    s.Label(1, 1, "'Net income 1990").Number(2, 1, 7).Label(3, 1, "^centred").Label(4, 1, "'   ");
    s.Label(5, 1, "\"right").Label(6, 1, "'x").Label(7, 1, "'y").Blank(8, 1).Label(9, 1, "'last");
    const std::size_t type_row_start = s.Size();
    s.Label(12, 2, "'outside");  // right of the header's last cell: not a variable
    s.Label(1, 2, "'text").Integer(2, 2, 3).Number(3, 2, 0.125).Number(4, 2, 12.5);
    s.Formula(5, 2, 4).Formula(6, 2, kTextMark).Text(6, 2, "word").Blank(7, 2);
    s.Label(1, 3, "'more").Eof();
    Open("T.WK1", s.Bytes(), {"ALL"});
    const DataDictionary& d = Dictionary;
    ASSERT_TRUE(d.IsOpen);
    EXPECT_EQ(d.Kind, DataFileKind::WorksheetFile);
    ASSERT_EQ(d.VariableCount, 9);
    EXPECT_EQ(d.FieldCount, 9);
    EXPECT_EQ(d.CaseCount, 4);
    EXPECT_EQ(d.DataStart, static_cast<std::int32_t>(type_row_start));
    // name, type, decimals
    const std::tuple<const char*, int, int> rows[] = {{"NET_INCOME", 1, 0}, {"VAR2", 5, 0},  {"CENTRED", 5, 3},
                                                      {"VAR4", 5, 2},       {"RIGHT", 5, 2}, {"X", 1, 0},
                                                      {"Y", 5, 2},          {"VAR8", 5, 2},  {"LAST", 5, 2}};
    for (int v = 1; v <= 9; ++v) {
        SCOPED_TRACE(v);
        const VariableInfo& info = *d.Variables[v];
        EXPECT_EQ(info.Name, std::get<0>(rows[v - 1]));
        EXPECT_EQ(info.Type, std::get<1>(rows[v - 1]));
        EXPECT_EQ(info.Decimals, std::get<2>(rows[v - 1]));
        EXPECT_EQ(info.Width, 8);
        EXPECT_EQ(std::memcmp(&info.MissingValue, &SYSMIS, 8), 0);
    }
}

TEST(WorksheetNumbers, ShownDecimals) {
    const std::pair<double, int> rows[] = {{0.125, 3}, {12.5, 1},   {40, 0},        {1e-07, 7},
                                           {-3.25, 2}, {1e20, 0},   {0.0, 0},       {1.5e-300, 255},
                                           {kInf, 0},  {683.38, 2}, {0.1 + 0.2, 17}};
    for (const auto& [value, expected] : rows) EXPECT_EQ(ShownDecimals(value), expected) << value;
}

// The numbers below the type row raise their column's decimals to what they show, so that the
// command file carries their digits: a whole number or 12.5 in the type row gave 0 or 2 decimals,
// and 2.5 reached the regression as 3, 3.14159 as 3.14.
TEST_F(WorksheetImport, EveryNumberOfAColumnCountsForItsDecimals) {
    Sheet s;
    s.Bof().Range(1, 1, 4, 5);
    s.Label(1, 1, "'dose").Label(2, 1, "'y").Label(3, 1, "'name").Label(4, 1, "'calc");
    s.Integer(1, 2, 1).Number(2, 2, 12.5).Label(3, 2, "'a").Formula(4, 2, 2);
    s.Number(1, 3, 2.5).Number(2, 3, 3.14159).Number(3, 3, 0.001).Formula(4, 3, 0.0625);
    s.Number(1, 4, 3.25).Integer(2, 4, 7).Formula(4, 4, kTextMark).Text(4, 4, "word");
    s.Number(1, 9, 1.0625);  // below the range: not a case
    s.Eof();
    Open("D.WK1", s.Bytes(), {"A1..D5"});
    const DataDictionary& d = Dictionary;
    ASSERT_EQ(d.VariableCount, 4);
    const int decimals[] = {2, 5, 0, 4};  // a string column keeps none
    for (int v = 1; v <= 4; ++v) EXPECT_EQ(d.Variables[v]->Decimals, decimals[v - 1]) << v;
    auto rows = Cases();
    ASSERT_GE(rows.size(), 3u);
    EXPECT_EQ(rows[1].Value(1), 2.5);
    EXPECT_EQ(rows[1].Value(2), 3.14159);
}

TEST_F(WorksheetImport, BlocksOfCases) {
    Sheet s;
    s.Bof().Range(1, 1, 4, 40);
    s.Label(2, 1, "'name").Label(3, 1, "'value").Label(4, 1, "'calc");
    for (int row = 2; row <= 21; ++row) {
        if (row == 5) continue;  // a row without cells: a case of missing values
        s.Integer(1, row, row);  // left of the range: ignored
        s.Label(2, row, row == 2 ? "'abcdefghij" : "'r" + std::to_string(row));
        if (row == 7) {
            s.Label(3, row, "'oops");  // text in a numeric column
        } else if (row == 8) {
            s.Number(3, row, kInf);  // the sheet's error mark
        } else {
            s.Number(3, row, row + 0.5);
        }
        if (row == 9) {
            s.Formula(4, row, kTextMark).Text(4, row, "text");  // a text result in a numeric column
        } else {
            s.Formula(4, row, row * 2);
        }
    }
    s.Eof();
    Open("B.WK1", s.Bytes(), {"B1..D21"});
    ASSERT_TRUE(Dictionary.IsOpen);
    ASSERT_EQ(Dictionary.VariableCount, 3);
    EXPECT_EQ(Dictionary.CaseCount, 20);
    EXPECT_EQ(Dictionary.Var(1).Type, 1);
    std::vector<int> counts;
    auto rows = Cases(&counts);
    EXPECT_EQ(counts, (std::vector<int>{8, 8, 4}));
    ASSERT_EQ(rows.size(), 20u);
    EXPECT_EQ(rows[0].Text(1), " abcdefg");  // prefix off, 7 characters, right-aligned
    EXPECT_EQ(rows[0].Value(2), 2.5);
    EXPECT_EQ(rows[0].Value(3), 4);
    for (int v = 1; v <= kMaxVariables; ++v) EXPECT_TRUE(rows[3].Missing(v)) << v;  // row 5
    EXPECT_TRUE(rows[5].Missing(2));
    EXPECT_TRUE(rows[6].Missing(2));
    EXPECT_TRUE(rows[7].Missing(3));
    EXPECT_EQ(rows[19].Text(1), "     r21");
    EXPECT_EQ(rows[19].Value(3), 42);
    EXPECT_EQ(CasesRead, 20);
}

TEST_F(WorksheetImport, SheetEndingBeforeTheRangeGivesMissingCases) {
    Sheet s;
    s.Bof().Range(1, 1, 2, 30);
    s.Label(1, 1, "'a").Integer(1, 2, 1).Integer(1, 3, 2).Eof();
    Open("E.WK1", s.Bytes(), {"ALL"});
    ASSERT_TRUE(Dictionary.IsOpen);
    EXPECT_EQ(Dictionary.CaseCount, 29);
    std::vector<int> counts;
    auto rows = Cases(&counts);
    EXPECT_EQ(counts, (std::vector<int>{8, 8, 8, 5}));
    EXPECT_EQ(rows[1].Value(1), 2);
    EXPECT_TRUE(rows[2].Missing(1));
    EXPECT_TRUE(rows[28].Missing(1));
}

TEST_F(WorksheetImport, RecordsRealSheetsHave) {
    Sheet s;
    s.Bof().Range(1, 1, 3, 4, /*long_form=*/true);  // 16-byte range record
    s.Record(8, std::string("\x00\x00\x0a", 3)).Record(150, std::string(24, 'z')).Record(84, std::string(5, 'q'));
    s.Record(47, "\x01").Raw("\x07");  // a stray byte: "type" 0F07 is no record
    s.Label(1, 1, "'a").Label(2, 1, "'b").Label(3, 1, "'c", /*zero=*/false);
    s.Label(1, 2, "'x").Formula(2, 2, Bits(0x7FF0099FFA000000)).Text(2, 2, "abcdef").Number(3, 2, 1.5);
    s.Label(1, 3, "\\-").Number(2, 3, 3).Label(3, 3, "'no zero byte", /*zero=*/false);
    s.Label(1, 4, "'y").Number(2, 4, 4).Number(3, 4, 0.25);
    s.Eof().Raw(std::string(400, '\x07'));  // bytes after the end
    Open("R.WK1", s.Bytes(), {"ALL"});
    ASSERT_TRUE(Dictionary.IsOpen);
    ASSERT_EQ(Dictionary.VariableCount, 3);
    EXPECT_EQ(Dictionary.Var(3).Name, "C");
    EXPECT_EQ(Dictionary.Var(1).Type, 1);
    // A formula value 7FF0... (which the sheet writes for a text result) does not classify as
    // text: the column is numeric, and its string record is passed over.
    EXPECT_EQ(Dictionary.Var(2).Type, 5);
    auto rows = Cases();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].Text(1), "       x");
    EXPECT_TRUE(rows[0].Missing(2));
    EXPECT_EQ(rows[0].Value(3), 1.5);
    EXPECT_EQ(rows[1].Text(1), "       -");  // repeat prefix taken off like the others
    EXPECT_EQ(rows[1].Value(2), 3);
    EXPECT_TRUE(rows[1].Missing(3));  // a label in a numeric column
    EXPECT_EQ(rows[2].Value(3), 0.25);
}

TEST_F(WorksheetImport, RecordRunningPastTheEndEndsTheSheet) {
    Sheet s;
    s.Bof().Range(1, 1, 1, 10);
    s.Label(1, 1, "'a").Integer(1, 2, 1).Integer(1, 3, 2);
    std::string bytes = s.Bytes() + std::string("\x0e\x00\x0d\x00\xff\x00\x00\x03\x00\x00", 10);  // cut number
    Open("P.WK1", bytes, {"ALL"});
    ASSERT_TRUE(Dictionary.IsOpen);
    auto rows = Cases();
    ASSERT_EQ(rows.size(), 9u);
    EXPECT_EQ(rows[1].Value(1), 2);
    EXPECT_TRUE(rows[2].Missing(1));
}

TEST_F(WorksheetImport, RangeTextsAndNames) {
    Sheet s;
    s.Bof().Range(1, 1, 6, 100);
    s.Name(11, "PART", 1, 9, 2, 19);  // B10..C20, as the sheet counts from 0
    s.Name(71, "LONG", 25 + 2, 98 + 4, 25 + 3, 98 + 8);
    s.Name(11, "BAD", 5, 9, 1, 3);  // last before first: no range
    for (int row = 1; row <= 30; ++row)
        for (int col = 1; col <= 6; ++col) s.Integer(col, row, row * 10 + col);
    s.Eof();
    struct Row {
        std::vector<std::string> attempts;
        bool open;
        CellRange range;
    };
    // clang-format off
    const Row rows[] = {
        {{"ALL"},                true, {1, 1, 6, 100}},
        {{"all"},                true, {1, 1, 6, 100}},
        {{"B2..F120"},           true, {2, 2, 6, 100}},
        {{"part"},               true, {2, 10, 3, 20}},
        {{"LONG"},               true, {2, 4, 3, 8}},
        {{"NOSUCH"},             false, {}},
        {{"BAD"},                false, {}},
        {{""},                   false, {}},
        // A failed lookup puts the file back: the next one and the scan still see everything.
        {{"NOSUCH", "Z9..D200", "PART"}, true, {2, 10, 3, 20}},
        // A rejected reference leaves nothing behind: ALL is still the whole active range.
        {{"F200..A1", "ALL"},    true, {1, 1, 6, 100}},
    };
    // clang-format on
    for (const auto& r : rows) {
        SCOPED_TRACE(r.attempts.back());
        ClearDictionary();
        UserAbort = false;
        Open("N.WK1", s.Bytes(), r.attempts);
        EXPECT_EQ(Dictionary.IsOpen, r.open);
        EXPECT_EQ(UserAbort, !r.open);
        if (!r.open) {
            EXPECT_EQ(Dictionary.VariableCount, 0);
            continue;
        }
        const CellRange& g = WorksheetRange();
        EXPECT_EQ(g.FirstColumn, r.range.FirstColumn);
        EXPECT_EQ(g.FirstRow, r.range.FirstRow);
        EXPECT_EQ(g.LastColumn, r.range.LastColumn);
        EXPECT_EQ(g.LastRow, r.range.LastRow);
        EXPECT_EQ(Dictionary.CaseCount, r.range.LastRow - r.range.FirstRow);
        EXPECT_EQ(Dictionary.VariableCount, r.range.LastColumn - r.range.FirstColumn + 1);
        auto cases = Cases();
        ASSERT_FALSE(cases.empty());
        EXPECT_EQ(cases[0].Value(1), (r.range.FirstRow + 1) * 10 + r.range.FirstColumn);
    }
}

TEST_F(WorksheetImport, NotAWorksheetOrNoHeaderCells) {
    // A file of another program with the same extension (it begins with record type FF), and a
    // sheet whose range holds no header cell.
    Sheet other;
    other.Record(0xFF, "\x01\x02").Label(1, 1, "'a").Eof();
    Sheet empty;
    empty.Bof().Range(1, 1, 3, 3).Integer(1, 3, 5).Eof();
    for (const auto* sheet : {&other, &empty}) {
        ClearDictionary();
        Open("X.WKS", sheet->Bytes(), {"ALL"});
        EXPECT_FALSE(Dictionary.IsOpen);
        EXPECT_EQ(Dictionary.VariableCount, 0);
        EXPECT_FALSE(UserAbort);
    }
}

TEST_F(WorksheetImport, RangePromptOnScreen) {
    Sheet s;
    s.Bof().Range(1, 1, 3, 10).Label(1, 1, "'a").Label(2, 1, "'b").Integer(1, 2, 1).Eof();
    testing::WriteBytes(dir_ / "S.WK1", s.Bytes());
    OpenData("S.WK1");
    machine::StuffKeys("a1..b5<Enter>");
    ReadWorksheetDictionary();
    ASSERT_TRUE(Dictionary.IsOpen);
    EXPECT_EQ(WorksheetRange().LastRow, 5);
    EXPECT_EQ(Dictionary.VariableCount, 2);
    ClearDictionary();
    OpenData("S.WK1");
    machine::StuffKeys("<Esc>");
    ReadWorksheetDictionary();
    EXPECT_TRUE(UserAbort);
    EXPECT_FALSE(Dictionary.IsOpen);
}

// Days since 30 December 1899: the sheet's date numbers.
double SerialOf(const std::string& text) {
    int y = 0, m = 0, d = 0;
    if (std::sscanf(text.c_str(), "%d/%d/%d", &y, &m, &d) != 3) return std::nan("");
    using namespace std::chrono;
    return static_cast<double>((sys_days{year{y} / m / d} - sys_days{year{1899} / 12 / 30}).count());
}

// Compares our cases with the CSV another reader made, row r of the sheet on CSV line
// r + line_offset. The differences are the ones our rules call for:
// - a variable's type is fixed by the type row: text in a numeric column and numbers in a
//   string column are missing;
// - strings keep their first 7 characters, right-aligned;
// - a date is its day number;
// - error and not-available marks (non-finite numbers, shown as #NUM! or nan) are missing.
void ExpectAgreesWithCsv(const std::vector<CaseRow>& rows, const std::string& csv_path, int line_offset) {
    auto csv = testing::ParseCsv(testing::ReadBytes(csv_path));
    const CellRange& g = WorksheetRange();
    ASSERT_EQ(static_cast<int>(rows.size()), Dictionary.CaseCount);
    for (int j = 1; j <= Dictionary.CaseCount; ++j) {
        const int line = g.FirstRow + j + line_offset - 1;  // 0-based
        for (int v = 1; v <= Dictionary.VariableCount; ++v) {
            const std::size_t col = static_cast<std::size_t>(g.FirstColumn + v - 2);
            std::string want = line < static_cast<int>(csv.size()) && col < csv[static_cast<std::size_t>(line)].size()
                                   ? csv[static_cast<std::size_t>(line)][col]
                                   : "";
            SCOPED_TRACE("case " + std::to_string(j) + " variable " + Dictionary.Var(v).Name + " csv '" + want + "'");
            const CaseRow& got = rows[static_cast<std::size_t>(j - 1)];
            char* end = nullptr;
            double number = std::strtod(want.c_str(), &end);
            bool is_number = !want.empty() && end && *end == '\0' && want != "nan";
            if (Dictionary.Var(v).Type == 5) {
                if (is_number)
                    EXPECT_EQ(got.Value(v), number);
                else if (want.find('/') != std::string::npos && !std::isnan(SerialOf(want)))
                    EXPECT_EQ(got.Value(v), SerialOf(want));
                else
                    EXPECT_TRUE(got.Missing(v));
            } else {
                std::string t = want.substr(0, 7);
                while (!t.empty() && t.back() == ' ') t.pop_back();
                while (!t.empty() && t.front() == ' ') t.erase(0, 1);
                if (std::any_of(want.begin(), want.end(), [](char c) { return c < 0; })) continue;
                if (t.empty() || is_number)
                    EXPECT_TRUE(got.Missing(v));
                else
                    EXPECT_EQ(got.Text(v), std::string(8 - t.size(), ' ') + t);
            }
        }
    }
}

TEST_F(WorksheetImport, RealSheetsAgreeWithOtherReaders) {
    struct Row {
        const char* file;
        const char* range;
        const char* csv;
        int line_offset;  // CSV line of sheet row 1, from 0
        int variables, cases;
    };
    // clang-format off
    const Row rows[] = {
        {"example.wk1", "A12..F17", "example.thirdparty-gnumeric.csv", 0, 6, 5},   // 16-byte range, numbers and integers
        {"write_L2.wk1", "ALL",     "write_L2.thirdparty-gnumeric.csv", 0, 3, 3},  // formulas @TRUE and @FALSE, a date
        {"kbase.wk1", "A3..O85",    "kbase.thirdparty-gnumeric.csv", 0, 15, 82},   // formulas, +Inf marks, many record types
        {"GRAPH.WKS", "ARANGE",     "GRAPH.thirdparty.csv", 1, 1, 5},              // a range name; 400 bytes after the end
        {"GRAPH.WKS", "A29..E34",   "GRAPH.thirdparty.csv", 1, 5, 5},
    };
    // clang-format on
    for (const auto& r : rows) {
        SCOPED_TRACE(r.file + std::string(" ") + r.range);
        const std::string path = testing::FixturePath(std::string("wk1/") + r.file);
        ASSERT_TRUE(std::filesystem::exists(path)) << "fixture not found: " << path;
        ClearDictionary();
        OpenData(path);
        ReadWorksheetDictionaryWithRanges({r.range});
        ASSERT_TRUE(Dictionary.IsOpen);
        EXPECT_EQ(Dictionary.VariableCount, r.variables);
        EXPECT_EQ(Dictionary.CaseCount, r.cases);
        auto cases = Cases();
        ExpectAgreesWithCsv(cases, testing::FixturePath(std::string("wk1/") + r.csv), r.line_offset);
    }
}

// A sheet's records, each cell with the string record that may follow it, so that real sheets can
// be laid out as other writers do: the range record behind the other leading records, or the cells
// column by column.
struct SheetRecords {
    struct Unit {
        std::string bytes;
        bool cell = false;
        int column = 0, row = 0;
        int type = 0;
    };
    std::vector<Unit> units;

    explicit SheetRecords(const std::string& bytes) {
        std::size_t at = 0;
        while (at + 4 <= bytes.size()) {
            const int type = static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8;
            const std::size_t length = static_cast<unsigned char>(bytes[at + 2]) |
                                       static_cast<unsigned char>(bytes[at + 3]) << 8;
            Unit u{bytes.substr(at, 4 + length), type >= 12 && type <= 16, 0, 0, type};
            if (u.cell) {
                u.column = static_cast<unsigned char>(bytes[at + 5]) | static_cast<unsigned char>(bytes[at + 6]) << 8;
                u.row = static_cast<unsigned char>(bytes[at + 7]) | static_cast<unsigned char>(bytes[at + 8]) << 8;
            }
            if (type == 51 && !units.empty() && units.back().cell)
                units.back().bytes += u.bytes;
            else
                units.push_back(u);
            at += 4 + length;
            if (type == 1) break;
        }
    }
    std::string Bytes() const {
        std::string out;
        for (const auto& u : units) out += u.bytes;
        return out;
    }
    // The range record moved to just before the first cell.
    void RangeLast() {
        auto range = std::find_if(units.begin(), units.end(), [](const Unit& u) { return u.type == 6; });
        ASSERT_NE(range, units.end());
        Unit moved = *range;
        units.erase(range);
        auto first_cell = std::find_if(units.begin(), units.end(), [](const Unit& u) { return u.cell; });
        units.insert(first_cell, moved);
    }
    // The cells column by column, each column's rows in order; the other records stay in place.
    void ByColumns() {
        std::vector<Unit> cells;
        for (const auto& u : units)
            if (u.cell) cells.push_back(u);
        std::stable_sort(cells.begin(), cells.end(), [](const Unit& a, const Unit& b) {
            return a.column != b.column ? a.column < b.column : a.row < b.row;
        });
        std::size_t next = 0;
        for (auto& u : units)
            if (u.cell) u = cells[next++];
    }
};

TEST_F(WorksheetImport, RealSheetsLaidOutOtherwiseReadTheSame) {
    const std::pair<const char*, const char*> sheets[] = {
        {"kbase.wk1", "A3..O85"}, {"example.wk1", "A12..F17"}, {"write_L2.wk1", "ALL"}};
    for (const auto& [file, range] : sheets) {
        const std::string path = testing::FixturePath(std::string("wk1/") + file);
        ASSERT_TRUE(std::filesystem::exists(path)) << path;
        const std::string original = testing::ReadBytes(path);
        ClearDictionary();
        Open("ORIGINAL.WK1", original, {range});
        ASSERT_TRUE(Dictionary.IsOpen) << file;
        std::vector<std::pair<std::string, int>> dictionary;
        for (int v = 1; v <= Dictionary.VariableCount; ++v)
            dictionary.emplace_back(Dictionary.Var(v).Name, Dictionary.Var(v).Type * 256 + Dictionary.Var(v).Decimals);
        const std::int32_t case_count = Dictionary.CaseCount;
        const auto expected = Cases();
        ASSERT_EQ(expected.size(), static_cast<std::size_t>(case_count));
        for (int layout = 1; layout <= 3; ++layout) {
            SCOPED_TRACE(std::string(file) + (layout == 1 ? " range last" : layout == 2 ? " by columns" : " both"));
            SheetRecords records(original);
            if (layout & 1) records.RangeLast();
            if (layout & 2) records.ByColumns();
            ASSERT_NE(records.Bytes(), original);
            ClearDictionary();
            Open("LAID.WK1", records.Bytes(), {range});
            ASSERT_TRUE(Dictionary.IsOpen);
            ASSERT_EQ(Dictionary.VariableCount, static_cast<int>(dictionary.size()));
            for (int v = 1; v <= Dictionary.VariableCount; ++v) {
                EXPECT_EQ(Dictionary.Var(v).Name, dictionary[static_cast<std::size_t>(v - 1)].first);
                EXPECT_EQ(Dictionary.Var(v).Type * 256 + Dictionary.Var(v).Decimals,
                          dictionary[static_cast<std::size_t>(v - 1)].second);
            }
            EXPECT_EQ(Dictionary.CaseCount, case_count);
            const auto got = Cases();
            ASSERT_EQ(got.size(), expected.size());
            for (std::size_t j = 0; j < got.size(); ++j)
                for (int v = 1; v <= Dictionary.VariableCount; ++v)
                    EXPECT_EQ(got[j].Text(v), expected[j].Text(v)) << "case " << j + 1 << " variable " << v;
        }
    }
}

TEST_F(WorksheetImport, StringFormulaOfRelease9) {
    // B2 holds a text formula whose value is a 7FF0 not-a-number pattern with a string record
    // behind it. The other readers show abcdef (gnumeric) or nan (wks2csv); here the pattern
    // classifies as 1, so the column is numeric and the value missing.
    const std::string path = testing::FixturePath("wk1/CRLFR9.WK1");
    ASSERT_TRUE(std::filesystem::exists(path)) << "fixture not found: " << path;
    OpenData(path);
    ReadWorksheetDictionaryWithRanges({"ALL"});
    ASSERT_TRUE(Dictionary.IsOpen);
    ASSERT_EQ(Dictionary.VariableCount, 2);
    EXPECT_EQ(Dictionary.Var(1).Name, "NORMAL");
    EXPECT_EQ(Dictionary.Var(2).Name, "ABCDEF");
    EXPECT_EQ(Dictionary.Var(2).Type, 5);
    auto rows = Cases();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Text(1), " Formula");
    EXPECT_TRUE(rows[0].Missing(2));
}

}  // namespace
}  // namespace keldar

namespace keldar {
namespace {

TEST_F(WorksheetImport, ThroughTheDataAccess) {
    Sheet s;
    s.Bof().Range(1, 1, 2, 12).Label(1, 1, "'a").Label(2, 1, "'b");
    for (int row = 2; row <= 12; ++row) s.Integer(1, row, row).Label(2, row, "'t" + std::to_string(row));
    s.Eof();
    testing::WriteBytes(dir_ / "DATA.WK1", s.Bytes());
    Dictionary.FileName = "DATA.WK1";
    machine::StuffKeys("all<Enter>");
    OpenDataFile();
    ASSERT_TRUE(Dictionary.IsOpen);
    EXPECT_EQ(Dictionary.Kind, DataFileKind::WorksheetFile);
    EXPECT_EQ(Dictionary.CaseCount, 11);
    BeginCaseReading();
    std::vector<int> counts;
    std::vector<double> a;
    do {
        ReadNextCaseBlock();
        counts.push_back(Block.Count);
        for (int j = 1; j <= Block.Count; ++j) a.push_back(CaseValue(j, 1));
    } while (CasesRead < Dictionary.CaseCount && !UserAbort);
    EndCaseReading();
    EXPECT_EQ(counts, (std::vector<int>{8, 3}));
    EXPECT_EQ(a.back(), 12);
}

TEST_F(WorksheetImport, NoHeaderCellSaysWhy) {
    Sheet s;
    s.Bof().Range(1, 1, 3, 3).Integer(1, 3, 5).Eof();
    DataFileMessage.clear();
    Open("H.WK1", s.Bytes(), {"ALL"});
    EXPECT_EQ(DataFileMessage, "Unable to read fields definition");
}

}  // namespace
}  // namespace keldar
