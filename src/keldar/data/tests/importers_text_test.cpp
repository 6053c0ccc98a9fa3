// Text data import: the line splitter, the number rules and the conversion into "TABULON.TMP".
#include <charconv>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/globals.h"
#include "data/import_common.h"
#include "data/text_import.h"
#include "dialog/dialog_state.h"
#include "dialog/messages.h"
#include "importers_test_util.h"
#include "machine/heap.h"

namespace keldar {
namespace {

using testing::CaseRow;
using testing::Padded;

struct SplitCase {
    const char* line;
    bool holds_data;
    std::vector<std::string> tokens;
};

TEST(TextLineSplit, SeparatorsQuotesAndComments) {
    const std::string long_token(45, 'x');
    // clang-format off
    const SplitCase cases[] = {
        {"id,age,score",     true,  {"ID", "AGE", "SCORE"}},
        {"1, 2",             true,  {"1", "", "2"}},          // comma then blank: two ends
        {"1 ,2",             true,  {"1", "", "2"}},
        {"   a   b",         true,  {"A", "B"}},              // leading blanks skipped, runs once
        {"a,b,",             true,  {"A", "B", ""}},          // trailing comma: empty last column
        {"a b ",             true,  {"A", "B", ""}},
        {"a\tb\t\tc",        true,  {"A", "B", "", "C"}},
        {"\"x y\",\"z\"",    true,  {"X", "Y", "Z"}},         // quotes dropped, blanks still split
        {"*comment, 1, 2",   false, {}},
        {"",                 false, {}},
        {"    ",             false, {}},                      // blanks only hold nothing
        {" *a",              true,  {"*A"}},                  // "*" only counts as the first character
        {",",                true,  {"", ""}},
    };
    // clang-format on
    LineSplitter s;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(SplitTextLine(c.line, s), c.holds_data);
        if (!c.holds_data) continue;
        ASSERT_EQ(s.ColumnCount(), static_cast<int>(c.tokens.size()));
        for (std::size_t k = 0; k < c.tokens.size(); ++k) EXPECT_EQ(s.Token(static_cast<int>(k) + 1), c.tokens[k]);
    }
    SplitTextLine(long_token + ",y", s);
    EXPECT_EQ(s.Token(1), std::string(40, 'X'));
    EXPECT_EQ(s.Token(2), "Y");
}

TEST(TextLineSplit, TwoHundredColumnsAndPiecesOfAnyLength) {
    std::string line;
    for (int i = 1; i <= 250; ++i) line += (i > 1 ? "," : "") + std::to_string(i);
    LineSplitter s;
    ASSERT_TRUE(SplitTextLine(line, s));
    EXPECT_EQ(s.ColumnCount(), 200);
    EXPECT_EQ(s.Token(200), "200");
    EXPECT_EQ(s.Token(201), "");
    // A line fed in odd pieces splits as the whole line does.
    s.Begin();
    for (std::size_t i = 0; i < line.size(); i += 7) s.Feed(line.data() + i, std::min<std::size_t>(7, line.size() - i));
    ASSERT_TRUE(s.HoldsData());
    EXPECT_EQ(s.ColumnCount(), 200);
    EXPECT_EQ(s.Token(137), "137");
}

TEST(TextNumbers, WhatCountsAsANumber) {
    struct Row {
        const char* text;
        bool number;
        double value;
    };
    // clang-format off
    const Row rows[] = {
        {"1", true, 1},          {"-12.50", true, -12.5},  {"+.5", true, 0.5},
        {"1.", true, 1},         {"1E3", true, 1000},      {"2.5e-3", true, 0.0025},
        {"007", true, 7},        {"-0", true, -0.0},       {"1E-400", true, 0},
        {".", false, 0},         {"-", false, 0},          {"E5", false, 0},
        {"1E", false, 0},        {"1E+", false, 0},        {"INF", false, 0},
        {"NAN", false, 0},       {"0X1A", false, 0},       {"1,5", false, 0},
        {"1.2.3", false, 0},     {"1E400", false, 0},      {"", false, 0},
        {" 1", false, 0},        {"12A", false, 0},
    };
    // clang-format on
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        double v = 99;
        EXPECT_EQ(ParseDecimal(r.text, v), r.number);
        if (r.number) {
            EXPECT_EQ(v, r.value);
        }
    }
}

TEST(TextNumbers, ConversionIsExact) {
    // Shortest and 17-digit texts of random doubles, and long digit strings, convert back to the
    // very same double, both on the fast path and the full one.
    std::mt19937_64 random(42);
    for (int i = 0; i < 200000; ++i) {
        double d;
        std::uint64_t bits = random();
        std::memcpy(&d, &bits, 8);
        if (!std::isfinite(d)) continue;
        if (i % 2) d = static_cast<double>(static_cast<std::int64_t>(random() % 2000000) - 1000000) / 1000.0;
        char text[64];
        auto end = std::to_chars(text, text + sizeof text, d).ptr;
        double back = 0;
        ASSERT_TRUE(ParseDecimal(std::string_view(text, static_cast<std::size_t>(end - text)), back)) << text;
        ASSERT_EQ(std::memcmp(&back, &d, 8), 0) << text;
        if (std::fabs(d) > 1e30) continue;
        end = std::to_chars(text, text + sizeof text, d, std::chars_format::fixed, 6).ptr;
        double reference = 0;
        std::from_chars(text, end, reference);
        ASSERT_TRUE(ParseDecimal(std::string_view(text, static_cast<std::size_t>(end - text)), back)) << text;
        ASSERT_EQ(back, reference) << text;
    }
    double v;
    ASSERT_TRUE(ParseDecimal("0.1000000000000000055511151231257827021181583404541015625", v));
    EXPECT_EQ(v, 0.1);
    ASSERT_TRUE(ParseDecimal("9007199254740993", v));  // 2^53 + 1: ties to even
    EXPECT_EQ(v, 9007199254740992.0);
}

TEST(TextNumbers, ShortDecimalPathsMatchTheLibraryBitForBit) {
    // Decimal texts of every shape the readers meet: signs, leading and trailing zeros, no digits
    // before or after the point, 15 to 17 digit mantissas, mantissas around 2^53 and up to the
    // most decimals the fast paths take. Each converts to what std::from_chars gives, by the scalar
    // by the one-division path where it takes them and by ParseDecimal.
    std::mt19937_64 random(2026);
    auto digits = [&](int n) {
        std::string d;
        for (int i = 0; i < n; ++i) d += static_cast<char>('0' + random() % 10);
        return d;
    };
    std::vector<std::string> texts = {"0",
                                      "-0",
                                      "+0",
                                      "-0.0",
                                      ".0",
                                      "-.0",
                                      "5.",
                                      "-5.",
                                      ".5",
                                      "007",
                                      "1.500",
                                      "0.000",
                                      "9007199254740992",
                                      "9007199254740993",
                                      "900719925474099.3",
                                      "4503599627370496.5",
                                      "0.9007199254740993",
                                      "1234567890123456",
                                      "9999999999999999",
                                      "99999999999999999",
                                      ".1234567890123456"};
    for (int i = 0; i < 300000; ++i) {
        std::string t;
        const auto sign = random() % 4;
        if (sign == 1) t += '-';
        if (sign == 2) t += '+';
        const int shape = static_cast<int>(random() % 4);
        const int whole = static_cast<int>(random() % 18), fraction = static_cast<int>(random() % 18);
        if (random() % 5 == 0) t += std::string(random() % 4, '0');  // leading zeros
        t += digits(whole);
        if (shape != 0) t += '.';
        if (shape != 0) t += digits(fraction);
        if (shape == 3) t += std::string(random() % 4, '0');  // trailing zeros
        if (t.find_first_of("0123456789") == std::string::npos) t += '0';
        texts.push_back(t);
    }
    std::size_t short_forms = 0;
    for (const std::string& t : texts) {
        SCOPED_TRACE(t);
        const char* unsigned_start = t.data() + (t[0] == '-' || t[0] == '+' ? 1 : 0);
        double expected = 0;
        auto [ptr, ec] = std::from_chars(unsigned_start, t.data() + t.size(), expected);
        ASSERT_EQ(ptr, t.data() + t.size());
        ASSERT_EQ(ec, std::errc{});
        if (t[0] == '-') expected = -expected;
        double v = 99;
        ASSERT_TRUE(ParseDecimal(t, v));
        ASSERT_EQ(std::memcmp(&v, &expected, 8), 0);

        double scalar = 99;
        std::size_t scalar_after = 99;
        const bool short_form = ParseShortDecimal(t.data(), t.data() + t.size(), scalar, scalar_after);
        if (short_form) {
            ++short_forms;
            ASSERT_EQ(std::memcmp(&scalar, &expected, 8), 0);
            const std::size_t dot = t.find('.');
            ASSERT_EQ(scalar_after, dot == std::string::npos ? 0 : t.size() - dot - 1);
        }
    }
    EXPECT_GT(short_forms, texts.size() / 3);  // the usual texts do take the short path

    // The same texts padded with blanks into fields of up to 16 characters, among bytes of other
    // fields: the padded path takes what fits and gives the scanners' very value, or leaves it
    // to them; a field of blanks is told apart.
    std::size_t padded_taken = 0, padded_tried = 0;
    char area[64];
    texts.insert(texts.end(), {"", " ", "1 2", "- 1", "1-", "-", ".", "1e5",
                               "\x01"
                               "5"});
    for (const std::string& t : texts) {
        if (t.size() > 16) continue;
        SCOPED_TRACE(t);
        ++padded_tried;
        for (char& c : area) c = static_cast<char>("7.- x"[random() % 5]);
        const std::size_t width = t.size() + random() % (17 - t.size());
        const std::size_t left = random() % (width - t.size() + 1);
        char* field = area + 8 + random() % 16;
        std::memset(field, ' ', width);
        std::memcpy(field + left, t.data(), t.size());
        double fast = 99;
        std::size_t fast_after = 99;
        const int verdict = ParsePaddedDecimal(field, width, area + random() % 16, fast, fast_after);
        const std::string_view trimmed = TrimBlanks(std::string_view(field, width));
        double v = 99;
        std::size_t after = 99;
        const bool number = ParseDecimal(trimmed, v, after);
        // Unpadded, as a token of a split line.
        char* token = area + 8 + random() % 16;
        std::memcpy(token, t.data(), t.size());
        double trimmed_fast = 99;
        const int trimmed_verdict = ParsePaddedDecimal<true>(token, t.size(), area, trimmed_fast, fast_after);
        if (t.find(' ') == std::string::npos && trimmed_verdict >= 0) {
            double expected = 99;
            ASSERT_EQ(trimmed_verdict == 1, ParseDecimal(t, expected));
            if (trimmed_verdict == 1) {
                EXPECT_EQ(std::memcmp(&trimmed_fast, &expected, 8), 0);
            }
        }
        if (verdict == 0) {
            EXPECT_TRUE(trimmed.empty());
        } else if (verdict == 1) {
            ++padded_taken;
            ASSERT_TRUE(number);
            ASSERT_EQ(std::memcmp(&fast, &v, 8), 0);
            ASSERT_EQ(fast_after, after);
        }
    }
#if defined(__SSE2__)
    EXPECT_GT(padded_taken, padded_tried / 3);
#endif
    // What the one-division path leaves to the general scanner or refuses.
    for (const char* t : {".", "-", "+", "", "-.", "1.2.3", "12a", "1e5", "1,5", " 1", "1 ", "--1", "+-1", "..5"}) {
        SCOPED_TRACE(t);
        const std::size_t n = std::strlen(t);
        double v;
        std::size_t after_dot;
        EXPECT_FALSE(ParseShortDecimal(t, t + n, v, after_dot));
    }
}

class TextImport : public testing::ImporterTest {
protected:
    void Convert(const std::string& name, const std::string& text) {
        testing::WriteBytes(dir_ / name, text);
        OpenData(name);
        ReadTextDictionary();
    }
    // The case file's values, case after case.
    std::vector<CaseRow> CaseFile() {
        std::string bytes = testing::ReadBytes(dir_ / "TABULON.TMP");
        const std::size_t row = Dictionary.VariableCount * 8u;
        EXPECT_EQ(bytes.size(), row * static_cast<std::size_t>(Dictionary.CaseCount));
        std::vector<CaseRow> rows;
        for (std::size_t at = 0; row > 0 && at + row <= bytes.size(); at += row) {
            CaseRow r;
            r.bytes.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                           bytes.begin() + static_cast<std::ptrdiff_t>(at + row));
            r.bytes.resize(kCaseRowBytes);
            rows.push_back(std::move(r));
        }
        return rows;
    }
};

TEST_F(TextImport, HeaderTypesDecimalsAndValues) {
    Convert("survey.csv",
            "\r\n"
            "* a comment before the header\r\n"
            "id,age,score,first,longheadername,code\r\n"
            "1,23.5,a,,5,.\r\n"
            "*between cases\r\n"
            "\r\n"
            "2,23.125,17,text,oops\r"             // CR alone ends a line too
            "3,x,\"Bravo Charlie\",9\n"           // quoted blank splits; short line: missing ones empty
            "4,1.5E2,abcdefghijkl,3,4,5,6,7\n");  // extra tokens ignored
    const DataDictionary& d = Dictionary;
    ASSERT_TRUE(d.IsOpen);
    EXPECT_EQ(d.Kind, DataFileKind::TextImportFile);
    EXPECT_EQ(d.FileName, "TABULON.TMP");
    EXPECT_EQ(d.SourceFileName, "survey.csv");
    EXPECT_EQ(d.DataStart, 0);
    ASSERT_EQ(d.VariableCount, 6);
    EXPECT_EQ(d.FieldCount, 6);
    EXPECT_EQ(d.CaseCount, 4);
    const char* names[] = {"ID", "AGE", "SCORE", "FIRST", "LONGHEAD", "CODE"};
    const int types[] = {5, 5, 1, 1, 5, 1};
    const int decimals[] = {1, 3, 1, 1, 1, 1};  // 23.125; "1.5E2" shows no decimals
    for (int k = 1; k <= 6; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(d.Variables[k]->Name, names[k - 1]);
        EXPECT_EQ(d.Variables[k]->Type, types[k - 1]);
        EXPECT_EQ(d.Variables[k]->Decimals, decimals[k - 1]);
        EXPECT_EQ(d.Variables[k]->Width, 8);
        EXPECT_EQ(std::memcmp(&d.Variables[k]->MissingValue, &SYSMIS, 8), 0);
    }
    EXPECT_NE(DataFile().HostPath().find("TABULON.TMP"), std::string::npos);

    auto rows = CaseFile();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].Value(1), 1);
    EXPECT_EQ(rows[0].Value(2), 23.5);
    EXPECT_EQ(rows[0].Text(3), Padded("A"));  // capitals
    EXPECT_TRUE(rows[0].Missing(4));          // empty in the first case: a string column
    EXPECT_TRUE(rows[0].Missing(6));          // "." alone
    EXPECT_EQ(rows[1].Value(2), 23.125);
    EXPECT_EQ(rows[1].Value(3), 17);  // a number in a string column stays a number
    EXPECT_EQ(rows[1].Text(4), Padded("TEXT"));
    EXPECT_TRUE(rows[1].Missing(5));  // text in a numeric column
    EXPECT_TRUE(rows[2].Missing(2));
    EXPECT_EQ(rows[2].Text(3), Padded("BRAVO"));
    EXPECT_EQ(rows[2].Text(4), Padded("CHARLIE"));
    EXPECT_EQ(rows[2].Value(5), 9);
    EXPECT_TRUE(rows[2].Missing(6));  // missing token
    EXPECT_EQ(rows[3].Value(2), 150);
    EXPECT_EQ(rows[3].Text(3), "ABCDEFGH");  // cut to 8
    EXPECT_EQ(rows[3].Value(6), 5);
}

// A number with an exponent, as other programs write small values, counts the decimals it shows
// in fixed notation: the data lines then carry its digits (with the characters after the "."
// counted, 1.2e-05 was written as .00001 and 2e-300 as .0).
TEST_F(TextImport, ExponentsCountTheDecimalsTheValueShows) {
    Convert("small.csv", "a,b,c,d\n1.2e-05,1.5E2,2e-300,1.25e+1\n3.25E-7,4e1,,-6.5e-3\n");
    const DataDictionary& d = Dictionary;
    ASSERT_EQ(d.VariableCount, 4);
    const int decimals[] = {9, 1, 255, 4};  // 3.25E-7; 1 at least; at most 255; -6.5e-3
    for (int k = 1; k <= 4; ++k) EXPECT_EQ(d.Variables[k]->Decimals, decimals[k - 1]) << k;
    auto rows = CaseFile();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].Value(1), 1.2e-05);
    EXPECT_EQ(rows[1].Value(1), 3.25e-7);
    EXPECT_EQ(rows[0].Value(3), 2e-300);
    EXPECT_EQ(rows[1].Value(4), -6.5e-3);
}

TEST_F(TextImport, LongLinesContinueTheirColumns) {
    std::string header, line;
    for (int i = 1; i <= 250; ++i) {
        header += (i > 1 ? " " : "") + ("v" + std::to_string(i));
        line += (i > 1 ? "   " : "") + std::to_string(i * 1000 + 0.5).substr(0, 9);
    }
    ASSERT_GT(line.size(), 255u * 5);
    Convert("wide.dat", header + "\n" + line + "\n" + line + "\n");
    ASSERT_TRUE(Dictionary.IsOpen);
    ASSERT_EQ(Dictionary.VariableCount, 200);
    EXPECT_EQ(Dictionary.Var(200).Name, "V200");
    auto rows = CaseFile();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].Value(1), 1000.5);
    EXPECT_EQ(rows[1].Value(200), 200000.5);
}

TEST_F(TextImport, NoLineWithDataLeavesAnEmptyDictionary) {
    for (const char* text : {"", "\r\n\r\n", "* only\r\n*comments\r\n   \r\n",
                             "\x1a"
                             "a,b\r\n"}) {
        SCOPED_TRACE(testing::Padded(text));
        ClearDictionary();
        Convert("empty.txt", text);
        EXPECT_FALSE(Dictionary.IsOpen);
        EXPECT_EQ(Dictionary.VariableCount, 0);
        EXPECT_EQ(Dictionary.CaseCount, 0);
        EXPECT_EQ(Dictionary.FileName, "empty.txt");  // the data file stays on the text file
        EXPECT_FALSE(std::filesystem::exists(dir_ / "TABULON.TMP"));
        EXPECT_EQ(DataFileMessage, "No data in text file");
    }
}

// A CSV written with a UTF-8 byte order mark (Python's csv module with the utf-8-sig encoding, as
// spreadsheet programs save "CSV UTF-8"): the mark belongs to no name. The names the host looks up
// are the import's own, read from the header alone.
TEST_F(TextImport, ByteOrderMarkIsNoPartOfTheFirstName) {
    const std::string made = (dir_ / "bom.csv").string();
    const std::string script = "import csv\n"
                               "with open('" +
                               made +
                               "', 'w', encoding='utf-8-sig', newline='') as f:\n"
                               "    w = csv.writer(f)\n"
                               "    w.writerow(['dose', 'response'])\n"
                               "    w.writerow([1, 0.25])\n"
                               "    w.writerow([2, 0.5])\n";
    testing::WriteBytes(dir_ / "make.py", script);
    ASSERT_EQ(std::system(("/usr/bin/python3 " + (dir_ / "make.py").string()).c_str()), 0);
    const std::string bytes = testing::ReadBytes(dir_ / "bom.csv");
    ASSERT_EQ(bytes.substr(0, 3), "\xEF\xBB\xBF");

    std::vector<std::string> names;
    ASSERT_TRUE(ReadTextVariableNames("bom.csv", names));
    EXPECT_EQ(names, (std::vector<std::string>{"DOSE", "RESPONSE"}));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "TABULON.TMP"));

    OpenData("bom.csv");
    ReadTextDictionary();
    ASSERT_TRUE(Dictionary.IsOpen);
    EXPECT_EQ(Dictionary.Var(1).Name, "DOSE");
    EXPECT_EQ(Dictionary.Var(1).Type, 5);
    auto rows = CaseFile();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].Value(1), 1);
    EXPECT_EQ(rows[1].Value(2), 0.5);

    // A file of the mark alone, or of the mark and blank lines, holds no data.
    EXPECT_FALSE(ReadTextVariableNames("none.csv", names));
    testing::WriteBytes(dir_ / "mark.csv", "\xEF\xBB\xBF\r\n");
    EXPECT_FALSE(ReadTextVariableNames("mark.csv", names));
}

TEST_F(TextImport, HeaderOnlyGivesNoCases) {
    Convert("head.csv", "a,b\n");
    ASSERT_TRUE(Dictionary.IsOpen);
    EXPECT_EQ(Dictionary.VariableCount, 2);
    EXPECT_EQ(Dictionary.CaseCount, 0);
    EXPECT_TRUE(CaseFile().empty());
}

TEST_F(TextImport, MissingTextFileIsReported) {
    OpenData("nothere.csv");
    ReadTextDictionary();
    EXPECT_EQ(LastIOError, 2);  // File not found
    EXPECT_FALSE(Dictionary.IsOpen);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "TABULON.TMP"));
}

std::string ManyCases(int count) {
    std::string text = "x,y\n";
    for (int i = 0; i < count; ++i) text += std::to_string(i) + "," + std::to_string(i * 2) + "\n";
    return text;
}

TEST_F(TextImport, FullDiskGivenUpWithEscLeavesNothingHalfMade) {
    machine::InjectDiskFull("TABULON.TMP", 1000);
    machine::FlushKeyboard();
    machine::StuffKeys("<Esc>");
    Convert("big.csv", ManyCases(20000));
    EXPECT_EQ(LastIOError, 101);  // "Disk full - Press <ESC>"
    EXPECT_FALSE(Dictionary.IsOpen);
    EXPECT_EQ(Dictionary.VariableCount, 0);
    EXPECT_EQ(Dictionary.CaseCount, 0);
    EXPECT_EQ(Dictionary.Var(1).Name, "");
    EXPECT_EQ(Dictionary.FileName, "big.csv");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "TABULON.TMP"));
    EXPECT_NE(DataFile().HostPath().find("big.csv"), std::string::npos);
}

TEST_F(TextImport, FullDiskRetriesOnAnyOtherKey) {
    machine::InjectDiskFull("TABULON.TMP", 1000);
    machine::StuffKeys("xy<Esc>");  // two retries that fail again, then give up
    Convert("big.csv", ManyCases(20000));
    EXPECT_FALSE(machine::KeyPressed());  // all three answers were asked for
    EXPECT_FALSE(Dictionary.IsOpen);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "TABULON.TMP"));
}

TEST_F(TextImport, BuffersGoBackToTheHeap) {
    const std::size_t before = machine::MemAvail();
    Convert("small.csv", ManyCases(10));
    EXPECT_TRUE(Dictionary.IsOpen);
    EXPECT_EQ(machine::MemAvail(), before);
}

}  // namespace
}  // namespace keldar

namespace keldar {
namespace {

// The whole path as start-up and the run cycle take it: the data access picks the text import
// by name, and its system-file block reader streams "TABULON.TMP".
TEST_F(TextImport, ThroughTheDataAccess) {
    std::string text = "when,x,y,label\n";
    for (int i = 1; i <= 21; ++i)
        text += std::to_string(i) + "," + std::to_string(i) + ".25," + (i % 3 ? "" : "-") + "7,lbl" +
                std::to_string(i) + "\n";
    testing::WriteBytes(dir_ / "DATA.TXT", text);
    Dictionary.FileName = "DATA.TXT";
    OpenDataFile();
    ASSERT_TRUE(Dictionary.IsOpen);
    EXPECT_EQ(Dictionary.Kind, DataFileKind::TextImportFile);
    EXPECT_EQ(Dictionary.CaseCount, 21);
    EXPECT_EQ(Dictionary.Var(2).Decimals, 2);
    BeginCaseReading();
    std::vector<int> counts;
    std::vector<double> ys;
    std::vector<std::string> labels;
    do {
        ReadNextCaseBlock();
        counts.push_back(Block.Count);
        for (int j = 1; j <= Block.Count; ++j) {
            ys.push_back(CaseValue(j, 3));
            labels.emplace_back(reinterpret_cast<const char*>(CaseValueBytes(j, 4)), 8);
        }
    } while (CasesRead < Dictionary.CaseCount && !UserAbort);
    EndCaseReading();
    EXPECT_EQ(counts, (std::vector<int>{8, 8, 5}));
    ASSERT_EQ(ys.size(), 21u);
    EXPECT_EQ(ys[2], -7);
    EXPECT_EQ(ys[3], 7);
    EXPECT_EQ(labels[20], "LBL21   ");
}

}  // namespace
}  // namespace keldar

namespace keldar {
namespace {

// Lines without double quotes are split in place, all others character by character. A quote
// inside a token is dropped, so the same file with one quote added to every line must convert to
// the very same case file, whatever the lines hold.
TEST_F(TextImport, InPlaceSplittingAgreesWithTheGeneralSplitter) {
    std::mt19937 random(5);
    // Characters below ',' other than the separators ("+", "!", control characters) among them:
    // the in-place splitter must look past them.
    const std::string alphabet = "0123456789012345678901234567890123456789..--eEabcXYZ      ,,,,,,\t*+!#()\x01\x1f";
    const char* endings[] = {"\n", "\r\n", "\r"};
    std::string plain_text = "a b,c\td e f g h\n", quoted_text = plain_text;
    for (int line = 0; line < 3000; ++line) {
        std::string text;
        const int length = line % 97 == 0 ? 1200 : static_cast<int>(random() % 60);
        for (int i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
        std::string quoted = text;
        if (!text.empty() && text[0] != '*') {
            auto first = text.find_first_not_of(" ,\t");
            if (first != std::string::npos) quoted.insert(first + 1, "\"");
        }
        const char* ending = endings[random() % 3];
        plain_text += text + ending;
        quoted_text += quoted + ending;
    }
    ASSERT_GT(plain_text.size(), 3 * 32768u);
    Convert("plain.csv", plain_text);
    ASSERT_TRUE(Dictionary.IsOpen);
    const std::string plain_cases = testing::ReadBytes(dir_ / "TABULON.TMP");
    std::vector<VariableInfo> plain_variables;
    for (int k = 1; k <= Dictionary.VariableCount; ++k) plain_variables.push_back(Dictionary.Var(k));
    const std::int32_t plain_count = Dictionary.CaseCount;
    DataFile().Close();
    ClearDictionary();
    Convert("quoted.csv", quoted_text);
    ASSERT_TRUE(Dictionary.IsOpen);
    EXPECT_EQ(Dictionary.CaseCount, plain_count);
    ASSERT_EQ(Dictionary.VariableCount, plain_variables.size());
    for (int k = 1; k <= Dictionary.VariableCount; ++k) {
        EXPECT_EQ(Dictionary.Var(k).Type, plain_variables[static_cast<std::size_t>(k - 1)].Type) << k;
        EXPECT_EQ(Dictionary.Var(k).Decimals, plain_variables[static_cast<std::size_t>(k - 1)].Decimals) << k;
    }
    EXPECT_TRUE(testing::ReadBytes(dir_ / "TABULON.TMP") == plain_cases);
    EXPECT_GT(plain_count, 2000);
}

}  // namespace
}  // namespace keldar

namespace keldar {
namespace {

// The conversion on several cores gives the very same case file and dictionary as the one on a
// single thread, wherever the pieces are cut: awkward files converted with pieces of every size
// from one byte (every line longer than a piece, so converted on after the fallback) to the
// whole file, and a large one with the usual pieces.
class ParallelTextImport : public TextImport {
protected:
    struct Result {
        std::string bytes;
        std::int32_t cases = 0;
        bool open = false;
        std::vector<std::pair<int, int>> types_and_decimals;
    };
    Result ConvertWith(int threads, std::size_t piece, const std::string& text) {
        SetTextImportParallelism(threads, piece);
        DataFile().Close();
        ClearDictionary();
        Convert("in.csv", text);
        SetTextImportParallelism(0, 0);
        Result r;
        r.open = Dictionary.IsOpen;
        r.cases = Dictionary.CaseCount;
        for (int k = 1; k <= Dictionary.VariableCount; ++k)
            r.types_and_decimals.emplace_back(Dictionary.Var(k).Type, Dictionary.Var(k).Decimals);
        if (r.open) r.bytes = testing::ReadBytes(dir_ / "TABULON.TMP");
        return r;
    }
    void ExpectSame(const std::string& text, std::size_t piece, int threads = 3) {
        const Result serial = ConvertWith(1, 0, text);
        const Result parallel = ConvertWith(threads, piece, text);
        ASSERT_EQ(parallel.open, serial.open) << "piece " << piece;
        EXPECT_EQ(parallel.cases, serial.cases) << "piece " << piece;
        EXPECT_EQ(parallel.types_and_decimals, serial.types_and_decimals) << "piece " << piece;
        ASSERT_TRUE(parallel.bytes == serial.bytes) << "piece " << piece;
    }
};

TEST_F(ParallelTextImport, SameBytesWhereverThePiecesAreCut) {
    const std::string wide_line = [] {
        std::string s;
        for (int i = 0; i < 230; ++i) s += std::to_string(i % 10) + (i % 3 ? ".5," : ",");
        return s;
    }();
    const std::string files[] = {
        // Quotes (a line end inside them still ends the line), missing values, "." and text.
        "id,x,name\r\n1,2.5,\"a b\"\r\n2,,\"multi\nline\"\r\n3,.,x\r\n\r\n*note\r\n4,7.125,\"q\"\"q\"\r\n",
        // Line ends of all three kinds, blanks as separators, a last line without its end.
        "a b c\n1 2 3\r4  5\t6\r\n\n7,8,9\r\r\n10,11.0001,12",
        // The first case makes a text column; later numbers in it stay numbers, later text in a
        // numeric column is missing; more decimals further down.
        "t,n\nabc,1\n5,x\nlonger-than-eight,2.25\n-3,1e3\n+4,0.000001\n",
        // Short and long rows, a token longer than 40 characters, a Ctrl-Z ending the file.
        "p,q,r,s\n1\n1,2,3,4,5,6\n" + std::string(50, '9') +
            ",2\n3,4\x1a"
            "5,6\n7,8\n",
        // More than 200 columns in the header and in the cases.
        wide_line + "\n" + wide_line + "\n" + wide_line + "\r\n",
        // A byte order mark before the header; a header only, and a header whose only case follows.
        "\xEF\xBB\xBF"
        "a,b\n1,2\n3,4.5\n",
        "a,b\n",
        "a,b\n1,2",
    };
    for (const std::string& text : files) {
        SCOPED_TRACE(text.substr(0, 40));
        for (std::size_t piece = 1; piece <= text.size() + 1; ++piece) ExpectSame(text, piece);
    }
}

TEST_F(ParallelTextImport, SameBytesForALargeFile) {
    std::mt19937 random(9);
    std::string text = "when,x,y,label,z\r\n";
    for (int i = 0; i < 60000; ++i) {
        text += std::to_string(i) + "," + std::to_string(static_cast<double>(random() % 100000) / 100.0).substr(0, 7) +
                ",";
        if (random() % 50) text += std::to_string(static_cast<int>(random() % 2000) - 1000);
        text += i % 977 == 0 ? ",\"odd one\"" : ",lbl";
        text += i % 1013 == 0 ? "\n" : (i % 3 ? ",1.5\r\n" : ",2\n");
    }
    ASSERT_GT(text.size(), 1000000u);
    ExpectSame(text, 0, 4);
    ExpectSame(text, 1000, 4);
    ExpectSame(text, 777, 2);
}

}  // namespace
}  // namespace keldar
