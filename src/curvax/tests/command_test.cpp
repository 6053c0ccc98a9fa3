// The command language: every keyword as the front end writes it (fixed 11-column data fields,
// right-aligned numbers, "! NOECHO") and as a person writes it, and the faults that must come
// back as a message with the line number.
#include <gtest/gtest.h>

#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "command/command_file.h"
#include "command/data_line.h"
#include "command/data_reader.h"
#include "command/number.h"

namespace curvax::command {
namespace {

std::string Crlf(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\r\n";
    return s;
}

TEST(CommandFile, ReadsEveryLineAsTheFrontEndWritesIt) {
    // Field widths as the front end writes them: CONSTRAIN 10+10 columns, ITERATIONS 4,
    // CONFIDENCE 6 (decimals dropped to fit), WIDTH 6, data fields 11 each.
    CommandFile f = ParseCommandFile(Crlf({
        "! NOECHO",
        "TITLE Y = A+B1*EXP(-B2*X)",
        "VARIABLES X,Y",
        "PARAMETERS A,B1=2,B2=.5",
        "CONSTANT K=1",
        "FUNCTION Y = A+B1*EXP(-B2*X)+0*K",
        "CONSTRAIN       .000,   100.000",
        "COVARIANCE",
        "SWEEP K = 1 TO 2 BY .5",
        "TOLERANCE 1E-10",
        "ITERATIONS   50",
        "CONFIDENCE  90.00",
        "OUTPUT VALUES.CSV",
        "POUTPUT PARAMS.CSV",
        "PLOT GRID RESIDUAL ",
        "DOMAIN       .000,    10.000",
        "RPLOT GRID ",
        "NPLOT ",
        "PRESOLUTION 150",
        "WIDTH   7.90",
        "DATA",
        "       1.50        .250",
        "       2.00           ",
        "                  1.00",
    }));
    ASSERT_FALSE(f.HasFatal()) << f.diagnostics[0].message;
    EXPECT_FALSE(f.echo);
    EXPECT_EQ(f.title, "Y = A+B1*EXP(-B2*X)");
    EXPECT_EQ(f.variables, (std::vector<std::string>{"X", "Y"}));
    ASSERT_EQ(f.parameters.size(), 3u);
    EXPECT_FALSE(f.parameters[0].has_start);
    EXPECT_EQ(f.parameters[2].start, 0.5);
    EXPECT_EQ(f.dependent_column, 1);
    EXPECT_EQ(f.function_text, "A+B1*EXP(-B2*X)+0*K");
    EXPECT_TRUE(f.has_constraint);
    EXPECT_EQ(f.lower, 0);
    EXPECT_EQ(f.upper, 100);
    EXPECT_TRUE(f.covariance);
    ASSERT_EQ(f.sweeps.size(), 1u);
    EXPECT_EQ(f.sweeps[0].values, (std::vector<double>{1, 1.5, 2}));
    EXPECT_EQ(f.tolerance, 1e-10);
    EXPECT_EQ(f.iterations, 50);
    EXPECT_EQ(f.confidence, 90);
    EXPECT_EQ(f.output_file, "VALUES.CSV");
    EXPECT_EQ(f.poutput_file, "PARAMS.CSV");
    EXPECT_TRUE(f.plot.requested && f.plot.grid && f.plot.residual && !f.plot.iteration && !f.plot.nopause);
    EXPECT_TRUE(f.has_domain);
    EXPECT_EQ(f.domain_hi, 10);
    EXPECT_TRUE(f.rplot.requested && f.rplot.grid);
    EXPECT_TRUE(f.nplot.requested && !f.nplot.grid);
    EXPECT_EQ(f.presolution, 150);
    EXPECT_EQ(f.width, 7.9);
    ASSERT_EQ(f.data.NumCases(), 3u);
    EXPECT_EQ(f.data.columns[0][0], 1.5);
    EXPECT_EQ(f.data.columns[1][0], 0.25);
    EXPECT_TRUE(std::isnan(f.data.columns[1][1]));  // a blank field is missing
    EXPECT_TRUE(std::isnan(f.data.columns[0][2]));
    EXPECT_EQ(f.data.LineNumber(2), 24);
}

TEST(CommandFile, PersonWrittenFormsAndDefaults) {
    CommandFile f = ParseCommandFile(
        "title  By hand\nvariables x, y\nparameters a=-1, b = 2*pi\nfunction y=a*x+b\nsweep c = 3, 4, 5\n"
        "plot nopause values iteration\ndata\n1,2\n3,\n\x1a garbage after the DOS end-of-file mark");
    ASSERT_FALSE(f.HasFatal()) << f.diagnostics[0].message;
    EXPECT_TRUE(f.echo);
    EXPECT_EQ(f.title, "By hand");
    EXPECT_EQ(f.parameters[0].start, -1);
    EXPECT_DOUBLE_EQ(f.parameters[1].start, 2 * M_PI);
    ASSERT_EQ(f.sweeps.size(), 1u);  // the swept name becomes a constant
    EXPECT_EQ(f.sweeps[0].values, (std::vector<double>{3, 4, 5}));
    EXPECT_TRUE(f.plot.nopause && f.plot.values && f.plot.iteration);
    EXPECT_EQ(f.tolerance, 1e-10);
    EXPECT_EQ(f.iterations, 50);
    EXPECT_EQ(f.confidence, 95);
    EXPECT_EQ(f.data.NumCases(), 2u);
    EXPECT_TRUE(std::isnan(f.data.columns[1][1]));  // an empty delimited field is missing
}

TEST(CommandFile, SweepRanges) {
    struct Case {
        const char* line;
        std::vector<double> values;
    };
    const Case cases[] = {
        {"SWEEP K = 1 TO 3", {1, 2, 3}},
        {"SWEEP K = 5 TO 1 BY -2", {5, 3, 1}},
        {"SWEEP K = 0 to 1 by 0.25", {0, 0.25, 0.5, 0.75, 1}},
        {"SWEEP K = 3 TO 1", {3, 2, 1}},
        {"SWEEP K = -1, 2.5, 1E3", {-1, 2.5, 1000}},
    };
    for (const Case& c : cases) {
        CommandFile f = ParseCommandFile(std::string("VARIABLES X,Y\nPARAMETERS A\nCONSTANT K=0\nFUNCTION Y=A*X+K\n") +
                                         c.line + "\nDATA\n1,2\n");
        ASSERT_FALSE(f.HasFatal()) << c.line << ": " << f.diagnostics[0].message;
        ASSERT_EQ(f.sweeps.size(), 1u);
        ASSERT_EQ(f.sweeps[0].values.size(), c.values.size()) << c.line;
        for (std::size_t k = 0; k < c.values.size(); ++k)
            EXPECT_DOUBLE_EQ(f.sweeps[0].values[k], c.values[k]) << c.line;
    }
}

TEST(CommandFile, FaultsComeWithTheirLineNumbers) {
    struct Case {
        std::vector<std::string> lines;  // a valid file is built around these
        int line;
        const char* message_part;
    };
    const std::string ok_vars = "VARIABLES X,Y", ok_params = "PARAMETERS A,B", ok_function = "FUNCTION Y = A*X+B";
    const Case cases[] = {
        {{ok_vars, ok_params, ok_function, "FOO 1", "DATA", "1,2"}, 4, "unknown keyword \"FOO\""},
        {{ok_vars, ok_params, "FUNCTION Y = A*X+C", "DATA", "1,2"},
         3,
         "\"C\" is neither a variable, a parameter nor a constant"},
        {{ok_vars, ok_params, "FUNCTION Y = A*(X+B", "DATA", "1,2"}, 3, "closing \")\" is missing"},
        {{ok_vars, ok_params, "FUNCTION Y = A*X+B", "DATA", "1,2", "3,x4"}, 6, "field 2: \"x4\" is not a number"},
        {{ok_vars, ok_params, ok_function, "DATA", "       1.00      1.0.0"}, 5, "\"1.00\" ... "},
        {{ok_vars, ok_params, "FUNCTION Z = A*X+B", "DATA", "1,2"}, 3, "dependent variable \"Z\" is not named"},
        {{ok_vars, "PARAMETERS A,B,C", ok_function, "DATA", "1,2"}, 2, "\"C\" does not occur in the function"},
        {{ok_vars, "PARAMETERS A,X", ok_function, "DATA", "1,2"}, 2, "\"X\" is already the name of a variable"},
        {{ok_vars, ok_params, ok_function, "CONFIDENCE 0.95", "DATA", "1,2"}, 4, "percentage"},
        {{ok_vars, ok_params, ok_function, "TOLERANCE 2", "DATA", "1,2"}, 4, "TOLERANCE must lie between 0 and 1"},
        {{ok_vars, ok_params, ok_function, "ITERATIONS 2.5", "DATA", "1,2"}, 4, "whole number"},
        {{ok_vars, ok_params, ok_function, "CONSTRAIN 5,1", "DATA", "1,2"}, 4, "low bound below the high bound"},
        {{ok_vars, ok_params, ok_function, "PLOT GRID SMOOTH", "DATA", "1,2"}, 4, "\"SMOOTH\" is not a word of PLOT"},
        {{ok_vars, ok_params, ok_function, "SWEEP K = 1 TO 2 BY 0", "DATA", "1,2"}, 4, "step must be non-zero"},
        {{ok_vars, ok_params, ok_function, "SWEEP A = 1,2", "DATA", "1,2"}, 4, "only a constant can be swept"},
        {{ok_vars, ok_params, "FUNCTION Y = A*Y+B", "DATA", "1,2"}, 3, "may not appear on the right-hand side"},
        {{ok_vars, ok_params, ok_function, "DATA", "1,2,3"}, 5, "more than the 2 fields"},
        // In a delimited section a line with too few fields is an error, as one with too many.
        {{ok_vars, ok_params, ok_function, "DATA", "1,2", "3,4", "5"}, 7, "the line holds 1 field; VARIABLES names 2"},
        {{ok_vars, ok_params, ok_function, "DATA", "1,2", "3          4"},
         6,
         "field 1: \"3          4\" is not a number"},
        {{ok_vars, ok_params, ok_function, "DATA", "1\t2", "3 4"}, 6, "field 1: \"3 4\" is not a number"},
        {{ok_vars, "PARAMETERS ", ok_function, "DATA", "1,2"}, 2, "names no parameters"},
        {{ok_vars, ok_params, "FUNCTION A*X+B", "DATA", "1,2"}, 3, "FUNCTION needs the form"},
        {{ok_vars, ok_params, "PARAMETERS C", ok_function, "DATA", "1,2"}, 3, "PARAMETERS was already given on line 2"},
    };
    for (const Case& c : cases) {
        CommandFile f = ParseCommandFile(Crlf(c.lines));
        ASSERT_TRUE(f.HasFatal()) << c.message_part;
        bool found = false;
        for (const auto& d : f.diagnostics)
            if (d.fatal && d.line == c.line && d.message.find(c.message_part) != std::string::npos) found = true;
        if (std::string(c.message_part) == "\"1.00\" ... ") {
            found = false;
            for (const auto& d : f.diagnostics)
                if (d.fatal && d.line == c.line && d.message.find("not a number") != std::string::npos) found = true;
        }
        EXPECT_TRUE(found) << "expected on line " << c.line << ": " << c.message_part << "\n  got line "
                           << f.diagnostics[0].line << ": " << f.diagnostics[0].message;
    }
}

// The program reads its file in blocks: every way a line can end, a keyword line longer than a
// block, errors, blank lines and the DOS end-of-file mark give what the text in memory gives.
TEST(CommandFile, AFileReadInBlocksGivesWhatTheTextGives) {
    std::string text = "TITLE " + std::string(5000000, 'x') +
                       "\r\nVARIABLES X,Y\nPARAMETERS A,B\r\nFUNCTION Y = A*X+B\r\nDATA\r\n";
    for (int i = 0; i < 200000; ++i) {
        if (i % 1000 == 7) text += "\r\n";
        if (i % 50000 == 3) text += "1,zz\r\n";
        text += std::to_string(i) + "," + (i % 997 == 0 ? "" : std::to_string(i * 0.1)) + (i % 2 ? "\r\n" : "\n");
    }
    text += "5,6";  // no line end
    for (const std::string& content : {text, text + "\n\x1a" + "7,8\n"}) {
        char path[] = "/tmp/curvax_command_XXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        close(fd);
        std::FILE* file = std::fopen(path, "rb");
        ASSERT_NE(file, nullptr);
        bool read_error = true;
        CommandFile a = ParseCommandFile(file, &read_error);
        std::fclose(file);
        unlink(path);
        CommandFile b = ParseCommandFile(content);
        EXPECT_FALSE(read_error);
        EXPECT_EQ(a.title, b.title);
        EXPECT_EQ(a.title.size(), 5000000u);
        ASSERT_EQ(a.data.NumCases(), 200001u);
        ASSERT_EQ(b.data.NumCases(), a.data.NumCases());
        for (std::size_t i = 0; i < a.data.NumCases(); ++i) {
            ASSERT_EQ(a.data.LineNumber(i), b.data.LineNumber(i)) << i;
            for (std::size_t v = 0; v < 2; ++v) {
                double x = a.data.columns[v][i], y = b.data.columns[v][i];
                ASSERT_TRUE(x == y || (std::isnan(x) && std::isnan(y))) << i;
                ASSERT_EQ(a.data.lows[v][i], b.data.lows[v][i]) << i;
            }
        }
        EXPECT_EQ(a.data.columns[0][a.data.NumCases() - 1], 5);
        ASSERT_EQ(a.diagnostics.size(), 4u);
        EXPECT_EQ(a.diagnostics[0].line, b.diagnostics[0].line);
        EXPECT_EQ(a.diagnostics[0].line, 5 + 3 + 1);  // DATA on line 5, the bad line after three cases
        EXPECT_EQ(a.diagnostics[3].message, b.diagnostics[3].message);
    }
}

// A fault in the keyword lines is reported without reading the data, however long they are.
TEST(CommandFile, AnErrorInTheKeywordLinesLeavesTheDataUnread) {
    CommandFile f = ParseCommandFile("VARIABLES X,Y\nPARAMETERS A\nFUNCTION Y = A*W\nDATA\n1,2\n\n3,x\n4,5\n");
    ASSERT_TRUE(f.HasFatal());
    ASSERT_EQ(f.diagnostics.size(), 1u) << f.diagnostics[1].message;  // not the bad data line
    EXPECT_EQ(f.diagnostics[0].line, 3);
    EXPECT_EQ(f.data.NumCases(), 0u);
    EXPECT_EQ(f.data_lines_not_read, 3u);
}

// The rounding error of a value is kept in units of its last place: the decimal comes back to
// far more digits than a double holds, across the range of doubles.
TEST(Number, LowUnitsKeepTheDecimal) {
    for (const char* text : {"0.1", "123456.789", "1e-300", "3e-310", "9.87654321e300", "-2.5e-5", "0"}) {
        double v, low;
        ASSERT_EQ(ParseNumber(text, &v, &low), NumberStatus::Ok) << text;
        double back = LowFromUnits(v, LowUnits(v, low));
        EXPECT_LE(std::fabs(back - low), std::fabs(low) * 1e-7 + 1e-320) << text;
    }
}

TEST(CommandFile, MissingPiecesAreReportedForTheFile) {
    CommandFile f = ParseCommandFile("TITLE nothing else\n");
    std::vector<std::string> wanted = {"VARIABLES line is missing", "PARAMETERS line is missing",
                                       "FUNCTION line is missing", "DATA line is missing"};
    for (const auto& w : wanted) {
        bool found = false;
        for (const auto& d : f.diagnostics) found = found || d.message.find(w) != std::string::npos;
        EXPECT_TRUE(found) << w;
    }
}

// A line of a million faults (one name given over and over) is reported by its first faults and
// a count, each keeping only the part of the line that the listing shows.
TEST(CommandFile, ALineOfManyFaultsIsReportedByTheFirstAndACount) {
    std::string vars = "VARIABLES X,Y";
    for (int i = 0; i < 1000000; ++i) vars += ",X";
    CommandFile f = ParseCommandFile(Crlf({vars, "PARAMETERS A", "FUNCTION Y = A*X", "DATA", "1,2"}));
    ASSERT_TRUE(f.HasFatal());
    ASSERT_LE(f.diagnostics.size(), 201u);
    EXPECT_EQ(f.diagnostics.front().line, 1);
    EXPECT_NE(f.diagnostics.front().message.find("\"X\" is already the name of a variable"), std::string::npos);
    EXPECT_LE(f.diagnostics.front().line_text.size(), 71u);
    EXPECT_TRUE(f.diagnostics.back().fatal);
    EXPECT_NE(f.diagnostics.back().message.find("further errors and notes on the command lines are not shown"),
              std::string::npos)
        << f.diagnostics.back().message;
}

TEST(CommandFile, UnknownDirectiveIsANoteOnly) {
    CommandFile f = ParseCommandFile("! VERBOSE\nVARIABLES X,Y\nPARAMETERS A\nFUNCTION Y=A*X\nDATA\n1,2\n");
    EXPECT_FALSE(f.HasFatal());
    ASSERT_EQ(f.diagnostics.size(), 1u);
    EXPECT_EQ(f.diagnostics[0].line, 1);
    EXPECT_TRUE(f.echo);
}

// The front end writes commas only in the lines with a field wider than 11: a section that starts
// with one still reads the lines of fixed fields after it, and every digit of the wide ones.
TEST(CommandFile, TheFrontEndsWideLinesAmongFixedOnes) {
    CommandFile f = ParseCommandFile(
        Crlf({"VARIABLES X,Y", "PARAMETERS A,B", "FUNCTION Y = A*X+B", "DATA", "       1.50,.30785681556443090",
              "       2.50       .250", "                      ", "      -1.00,-.25000000000000000"}));
    ASSERT_FALSE(f.HasFatal()) << f.diagnostics[0].message;
    ASSERT_EQ(f.data.NumCases(), 4u);
    EXPECT_EQ(f.data.columns[1][0], 0.30785681556443090);
    EXPECT_EQ(f.data.columns[0][1], 2.5);
    EXPECT_EQ(f.data.columns[1][1], 0.25);
    EXPECT_TRUE(std::isnan(f.data.columns[0][2]) && std::isnan(f.data.columns[1][2]));
    EXPECT_EQ(f.data.columns[1][3], -0.25);
}

TEST(DataLine, FixedDelimitedAndBlankSeparated) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* line;
        std::vector<double> values;
    };
    // clang-format off
    const Case cases[] = {
        // 11-column fields as the front end writes them.
        {"       1.50         20       .250",          {1.5, 20, 0.25}},
        {"      -.250                 1.00",           {-0.25, nan, 1}},
        {" 1.2345E+10-1.2345E+10       3.00",          {1.2345e10, -1.2345e10, 3}},
        // A fraction with more decimals than fit runs over its field and pushes the rest.
        {".000001234000       2.00       3.00",        {0.000001234, 2, 3}},
        {"       2.501.000000000000       3.00",       {2.5, 1, 3}},
        // Trailing blank fields cut off by an editor are missing.
        {"       1.00",                                {1, nan, nan}},
        {"",                                           {nan, nan, nan}},
        // Delimited by commas or tabs; an empty field is missing.
        {"1,,3",                                       {1, nan, 3}},
        {"1\t2\t3",                                    {1, 2, 3}},
        {" 4.5E0 , -2 , +.5 ",                         {4.5, -2, 0.5}},
        {"1,2,3,",                                     {1, 2, 3}},
        // The front end's line with a field wider than 11: its fields as they stand, commas between.
        {"       1.50,          7,.30785681556443090",  {1.5, 7, 0.30785681556443090}},
        {"           ,          7,-.25000000000000000", {nan, 7, -0.25}},
        // Separated by blanks, when no 11-column reading fits.
        {"1.5 2.5 3.5",                                {1.5, 2.5, 3.5}},
        {"1234567890123 5 6",                          {1234567890123.0, 5, 6}},
        {"1D3 2 3",                                    {1000, 2, 3}},
    };
    // clang-format on
    for (const Case& c : cases) {
        double v[3], lo[3];
        DataLineResult r = ParseDataLine(c.line, 3, v, lo);
        ASSERT_TRUE(r.ok) << "\"" << c.line << "\": " << r.error;
        for (int k = 0; k < 3; ++k) {
            if (std::isnan(c.values[static_cast<std::size_t>(k)]))
                EXPECT_TRUE(std::isnan(v[k])) << c.line << " field " << k + 1;
            else
                EXPECT_DOUBLE_EQ(v[k], c.values[static_cast<std::size_t>(k)]) << c.line << " field " << k + 1;
        }
    }
}

TEST(DataLine, FaultsNameTheField) {
    struct Case {
        const char* line;
        const char* message_part;
    };
    const Case cases[] = {
        {"1,abc,3", "field 2: \"abc\" is not a number"},
        {"1,2", "the line holds 2 fields; VARIABLES names 3"},
        {"1 2", "holds 2 values"},
        {"1 2 nan", "\"nan\" is not a number (column 5)"},
        {"1,1e999,2", "out of range"},
        {"0x10,1,2", "\"0x10\" is not a number"},
    };
    for (const Case& c : cases) {
        double v[3], lo[3];
        DataLineResult r = ParseDataLine(c.line, 3, v, lo);
        ASSERT_FALSE(r.ok) << c.line;
        EXPECT_NE(r.error.find(c.message_part), std::string::npos) << c.line << ": " << r.error;
    }
}

// The quick reading of the front end's plain fixed fields gives what the general one gives, to
// the bit (values, signs of zero, rounding errors), and leaves every other form to it.
TEST(DataLine, PlainFixedFieldsReadAsTheGeneralWayReadsThem) {
    std::vector<std::string> fields = {"           ", "          0", "         -0", "      -0.00", "       .250",
                                       "      -.250", "          7", " 1234567890", "-1234567890", " .123456789",
                                       "-.123456789", "         1.", "        -9.", "  .00000001", " 9007199254",
                                       "  4.0000000", "  3.9999999", "  2.0000001", "  .50000001", "  .49999999",
                                       "   .0000001", "  1.1754944", "  .33333333",
                                       // eight characters after three blanks, read a word at a time
                                       "   1.5     ", "    -0.0000", "   -1234567", "   .1234567", "   12345678",
                                       "   1234.567", "    -.00001", "   7       "};
    // Near every power of two that a field can hold, where the rounding's place changes.
    for (int k = -30; k <= 30; ++k)
        for (int digits = 1; digits <= 9; ++digits) {
            const double near = std::ldexp(1.0, k) * std::pow(10.0, digits);
            if (near < 2 || near > 9e9) continue;
            for (long long m = static_cast<long long>(near) - 2; m <= static_cast<long long>(near) + 2; ++m) {
                std::string t = std::to_string(m);
                if (static_cast<int>(t.size()) <= digits)
                    t = std::string(static_cast<std::size_t>(digits) + 1 - t.size(), '0') + t;
                t.insert(t.size() - static_cast<std::size_t>(digits), ".");
                if (t.size() <= 10) fields.push_back(std::string(11 - t.size(), ' ') + t);
            }
        }
    std::mt19937_64 random(18);
    for (int i = 0; i < 200000; ++i) {
        std::string t;
        for (std::size_t c = 1 + random() % 9; c > 0; --c) t += static_cast<char>('0' + random() % 10);
        if (random() % 4) t.insert(random() % (t.size() + 1), ".");
        if (random() % 3 == 0) t = "-" + t;
        fields.push_back(std::string(11 - t.size(), ' ') + t);
    }
    const auto same = [](double a, double b) {
        return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
    };
    for (const std::string& field : fields) {
        const std::string line = field + "       1.50";
        double v[2], lo[2], v_ref[2], lo_ref[2];
        ASSERT_TRUE(ParsePlainFixedLine(line.data(), 2, v, lo)) << "\"" << line << "\"";
        ASSERT_TRUE(ParseDataLine(line, 2, v_ref, lo_ref).ok) << line;
        ASSERT_TRUE(same(v[0], v_ref[0]) && same(lo[0], lo_ref[0]))
            << "\"" << field << "\": " << v[0] << " " << lo[0] << " against " << v_ref[0] << " " << lo_ref[0];
    }
    // Not the plain form: the general reading decides (run-on fractions, exponents, faults).
    double v[2], lo[2];
    for (const char* line :
         {"       2.501.000000000000", " 1.2345E+10       3.00", "          -       1.00", "          .       1.00",
          "       1.-5       1.00", "      --1.5       1.00", "       1..5       1.00", "       1 .5       1.00",
          "       +1.5       1.00", "       1.5\t       1.00", "       1,50       1.00", "12345678901       1.00",
          "   -              1.00", "   1-2            1.00", "   1.2.3          1.00"})
        EXPECT_FALSE(ParsePlainFixedLine(line, 2, v, lo)) << line;
}

// The last place of a value and the rounding error in its units, built from the bits, against
// their definitions, for every kind of double.
TEST(Number, LastPlaceAndUnitsFromTheBits) {
    const auto last_place = [](double value) {
        int e = value == 0 || !std::isfinite(value) ? -1022 : std::max(std::ilogb(value), -1022);
        return std::ldexp(1.0, e - 52);
    };
    std::vector<double> values = {0.0,
                                  -0.0,
                                  1.0,
                                  -1.0,
                                  0.1,
                                  1e300,
                                  -1e-300,
                                  5e-324,
                                  2.2250738585072014e-308,
                                  4.4501477170144023e-308,
                                  1e-292,
                                  1e-293,
                                  std::numeric_limits<double>::infinity(),
                                  std::numeric_limits<double>::quiet_NaN(),
                                  std::numeric_limits<double>::max()};
    std::mt19937_64 random(7);
    for (int i = 0; i < 100000; ++i) values.push_back(std::bit_cast<double>(random()));
    for (double v : values) {
        ASSERT_EQ(LastPlace(v), last_place(v)) << v;
        const double low = 0.37 * last_place(v);
        ASSERT_EQ(LowUnits(v, low), static_cast<float>(low / last_place(v))) << v;
    }
}

// The DATA section as the reader takes it, against a reading line by line: every form of line,
// empty and faulty lines, a last line without its end, an end-of-file mark, and a line longer than
// a piece, with pieces so small and rounds so short that every kind of line crosses their ends.
class Windows : public DataSection {
public:
    explicit Windows(std::vector<std::string> texts) : texts_(std::move(texts)) {}
    const DataWindow* NextWindow() override {
        if (next_ >= texts_.size()) return nullptr;
        window_ = MemoryWindow(texts_[next_++]);
        return &window_;
    }

private:
    std::vector<std::string> texts_;
    std::size_t next_ = 0;
    MemoryWindow window_{{}};
};

TEST(DataReader, PiecesGiveWhatALineByLineReadingGives) {
    constexpr int nvars = 3;
    const std::vector<bool> keep = {true, false, true};
    std::string fixed, delimited;
    for (int i = 0; i < 300; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "%11.4f%11d%11.6f", (i - 150) * 0.37, i, 1.0 / (i + 1));
        fixed += line;
        fixed += i % 3 ? "\r\n" : "\n";
        if (i % 41 == 5) fixed += "\r\n";                                        // an empty line
        if (i % 53 == 7) fixed += "   2.50,          7,.30785681556443090\r\n";  // a wide line
        if (i % 61 == 9) fixed += "       1.00                       \r\n";      // missing values
        if (i % 67 == 11) fixed += "       1.00       x.00       3.00\r\n";      // a fault
        if (i % 71 == 13) fixed += "1.5 2.5 3.5\r\n";                            // blank-separated
        std::snprintf(line, sizeof line, "%g,%d,%s\n", i * 0.1, i, i % 7 ? "0.25" : "");
        delimited += line;
    }
    const std::string long_line = std::string(5000, ' ') + "1 2 3\r\n";
    const std::vector<std::string> texts = {fixed,
                                            fixed + "       1.00       2.00       3.00",
                                            "\r\n\n" + fixed + long_line + fixed,
                                            fixed + "\x1a" + fixed,
                                            delimited,
                                            delimited + "      1.00        2.00       3.00\n1,2\n",
                                            "",
                                            "\n\n\x1a"};

    for (const std::string& text : texts) {
        // Line by line.
        const std::string_view section = std::string_view(text).substr(0, text.find('\x1a'));
        std::vector<std::string_view> lines;
        for (std::size_t at = 0; at < section.size();) {
            std::size_t nl = section.find('\n', at);
            if (nl == std::string_view::npos) nl = section.size();
            std::string_view line = section.substr(at, nl - at);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            lines.push_back(line);
            at = nl + 1;
        }
        bool form_delimited = false;
        for (std::string_view line : lines)
            if (!line.empty()) {
                form_delimited = IsDelimitedLine(line);
                break;
            }
        std::vector<std::vector<double>> values(nvars);
        std::vector<std::vector<float>> lows(nvars);
        std::vector<int> case_lines;
        std::vector<int> error_lines;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].empty()) continue;
            double v[nvars], lo[nvars];
            if (!ParseDataLine(lines[i], nvars, v, lo, form_delimited).ok) {
                error_lines.push_back(static_cast<int>(i) + 10);
                continue;
            }
            for (std::size_t k = 0; k < keep.size(); ++k) {
                values[k].push_back(v[k]);
                if (keep[k]) lows[k].push_back(LowUnits(v[k], lo[k]));
            }
            case_lines.push_back(static_cast<int>(i) + 10);
        }

        // (piece bytes, pieces a round); a round of one piece is read without the threads.
        const std::pair<std::uint64_t, std::size_t> sizes[] = {{1, 1},    {7, 1},    {100, 1},
                                                               {100, 64}, {4096, 3}, {1 << 20, 64}};
        for (const auto& [piece, round] : sizes) {
            // The text in windows that end at line ends, as a file that is not regular gives it.
            std::vector<std::string> windows;
            for (std::size_t at = 0; at < text.size();) {
                std::size_t end = std::min(text.size(), at + 777);
                while (end < text.size() && text[end - 1] != '\n') ++end;
                windows.push_back(text.substr(at, end - at));
                at = end;
            }
            for (const auto& split : {std::vector<std::string>{text}, windows}) {
                SCOPED_TRACE("piece " + std::to_string(piece) + ", round " + std::to_string(round) + ", " +
                             std::to_string(split.size()) + " windows, text of " + std::to_string(text.size()));
                Windows source(split);
                DataTable data;
                DataReadRequest request;
                request.num_variables = nvars;
                request.keep_low = keep;
                request.first_line = 10;
                request.piece_bytes = piece;
                request.pieces_per_round = round;
                DataReadResult r = ReadDataSection(source, request, &data);
                ASSERT_EQ(data.NumCases(), case_lines.size());
                // To the bit (an empty column may have no memory at all).
                const auto same_bits = [](const void* a, const void* b, std::size_t bytes) {
                    return bytes == 0 || std::memcmp(a, b, bytes) == 0;
                };
                for (std::size_t k = 0; k < keep.size(); ++k) {
                    ASSERT_TRUE(same_bits(data.columns[k].data(), values[k].data(), values[k].size() * sizeof(double)));
                    ASSERT_EQ(data.lows[k].size(), lows[k].size());
                    ASSERT_TRUE(same_bits(data.lows[k].data(), lows[k].data(), lows[k].size() * sizeof(float)));
                }
                for (std::size_t i = 0; i < case_lines.size(); ++i) ASSERT_EQ(data.LineNumber(i), case_lines[i]) << i;
                ASSERT_EQ(r.error_count, static_cast<int>(error_lines.size()));
                ASSERT_EQ(r.errors.size(), std::min<std::size_t>(error_lines.size(), kMaxDataErrors));
                for (std::size_t i = 0; i < r.errors.size(); ++i) EXPECT_EQ(r.errors[i].line, error_lines[i]);
                EXPECT_FALSE(r.read_failed);
            }
        }
    }
}

TEST(Number, LowPartRecoversTheDecimal) {
    double hi, lo;
    ASSERT_EQ(ParseNumber("0.1", &hi, &lo), NumberStatus::Ok);
    EXPECT_EQ(hi, 0.1);
    // 0.1 - double(0.1) = -5.551115123125783e-18, known to the precision of long double
    EXPECT_NEAR(lo, -5.551115123125783e-18, 1e-20);  // to long double precision
    ASSERT_EQ(ParseNumber("2.5", &hi, &lo), NumberStatus::Ok);
    EXPECT_EQ(lo, 0.0);
    EXPECT_EQ(ParseNumber("1e-400", &hi), NumberStatus::Ok);
    EXPECT_EQ(hi, 0.0);
    EXPECT_EQ(ParseNumber("inf", &hi), NumberStatus::NotANumber);
    EXPECT_EQ(ParseNumber("-", &hi), NumberStatus::NotANumber);
}

}  // namespace
}  // namespace curvax::command
