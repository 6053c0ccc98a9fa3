#include "driver/command_file.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <iomanip>
#include <limits>
#include <vector>

#include "common/format.h"
#include "data/selection.h"
#include "data/sysfile_writer.h"
#include "dialog/dialog_state.h"
#include "driver/tests/driver_fixture.h"
#include "forms/settings.h"
#include "machine/keyboard.h"

namespace keldar {
namespace {

using testing::DriverTest;

const char* PathName(FieldPath path) {
    switch (path) {
        case FieldPath::Scalar: return "the scalar path";
        case FieldPath::Sse2: return "the SSE2 path";
        case FieldPath::Avx2: return "the AVX2 path";
    }
    return "?";
}

// The ways of making fields that this machine runs: the scalar path always, SSE2 wherever it is
// built (every x86-64 machine), AVX2 where the processor has it.
std::vector<FieldPath> TestedPaths() {
    std::vector<FieldPath> paths;
    for (FieldPath path : {FieldPath::Scalar, FieldPath::Sse2, FieldPath::Avx2})
        if (FieldPathRuns(path)) paths.push_back(path);
    return paths;
}

void SetText(int n, const char* text) {
    FormFields[n].SetKind(FieldKind::Text);
    FormFields[n].SetTextValue(text);
}
void SetToggle(int n, int state) {
    FormFields[n].SetKind(FieldKind::Toggle);
    FormFields[n].SetTogglePair(1);
    FormFields[n].SetState(static_cast<std::uint8_t>(state));
}
void SetReal(int n, double v) {
    FormFields[n].SetKind(FieldKind::Real);
    FormFields[n].SetRealValue(v);
}
void SetInt(int n, int v) {
    FormFields[n].SetKind(FieldKind::Integer);
    FormFields[n].SetIntValue(static_cast<std::int16_t>(v));
}

// The values of the settings table as a fresh start has them.
void DefaultSettings() {
    SetText(setting::Title, "");
    SetText(setting::Parameters, "A,B1,B2,B3");
    SetText(setting::Constant, "");
    SetText(setting::Function, "");
    SetReal(setting::ConstrainLow, SYSMIS);
    SetReal(setting::ConstrainHigh, SYSMIS);
    SetToggle(setting::Covariance, 0);
    SetText(setting::Sweep1, "");
    SetText(setting::Sweep2, "");
    SetText(setting::Sweep3, "");
    SetInt(setting::Tolerance, 10);
    SetInt(setting::Iterations, 50);
    SetReal(setting::Confidence, 90);
    SetText(setting::ValuesOutput, "");
    SetText(setting::ParamsOutput, "");
    for (int n : {setting::VariablePlot, setting::VariablePlotGrid, setting::VariablePlotResidual,
                  setting::VariablePlotPause, setting::ResidualPlot, setting::ResidualPlotGrid,
                  setting::ResidualPlotPause, setting::NormalPlot, setting::NormalPlotPause})
        SetToggle(n, 1);
    for (int n : {setting::VariablePlotIteration, setting::VariablePlotValues, setting::VariablePlotPrint,
                  setting::ResidualPlotPrint, setting::NormalPlotGrid, setting::NormalPlotPrint})
        SetToggle(n, 0);
    SetReal(setting::DomainLow, SYSMIS);
    SetReal(setting::DomainHigh, SYSMIS);
    FormFields[setting::PrinterResolution].SetKind(FieldKind::Choice);
    FormFields[setting::PrinterResolution].SetSelected(1);
    SetReal(setting::PlotWidth, SYSMIS);
    SetText(setting::ProgramName, "\\CURVAX\\CURVAX.EXE");
    FormFieldCount = setting::Count;
}

void EverythingOn() {
    DefaultSettings();
    SetText(setting::Title, "Decay of a tracer");
    SetText(setting::Parameters, "A=10,K=.5");
    SetText(setting::Constant, "C=1");
    SetText(setting::Function, "A*EXP(-K*T)+C*DOSE");
    SetReal(setting::ConstrainLow, 0);
    SetReal(setting::ConstrainHigh, 100);
    SetToggle(setting::Covariance, 1);
    SetText(setting::Sweep1, "C = 1 TO 3");
    SetText(setting::Sweep2, "D = 1, 2");
    SetText(setting::Sweep3, "E = 0 TO 1 BY .5");
    SetInt(setting::Tolerance, 8);
    SetInt(setting::Iterations, 200);
    SetReal(setting::Confidence, 95);
    SetText(setting::ValuesOutput, "VALUES.CSV");
    SetText(setting::ParamsOutput, "PARAMS.CSV");
    for (int n : {setting::VariablePlot, setting::VariablePlotGrid, setting::VariablePlotResidual,
                  setting::VariablePlotIteration, setting::VariablePlotValues, setting::VariablePlotPrint,
                  setting::ResidualPlot, setting::ResidualPlotGrid, setting::ResidualPlotPrint, setting::NormalPlot,
                  setting::NormalPlotGrid, setting::NormalPlotPrint})
        SetToggle(n, 1);
    for (int n : {setting::VariablePlotPause, setting::ResidualPlotPause, setting::NormalPlotPause}) SetToggle(n, 0);
    SetReal(setting::DomainLow, 0);
    SetReal(setting::DomainHigh, 10);
    FormFields[setting::PrinterResolution].SetSelected(2);
    SetReal(setting::PlotWidth, 7.9);
}

class CommandFileTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        AllocateVariables();
        ResetDictionary();
        const char* names[] = {"", "T", "N", "DOSE"};
        for (int i = 1; i <= 3; ++i) {
            Dictionary.Var(i).Name = names[i];
            Dictionary.Var(i).Type = 5;
            Dictionary.Var(i).Width = 8;
        }
        Dictionary.VariableCount = 3;
        Dictionary.CaseCount = 0;
    }
    std::string Write() {
        machine::DosTextFile f;
        EXPECT_EQ(f.Rewrite(kCommandFileName), machine::DosError::None);
        WriteCommandFile(f);
        f.Close();
        EndCaseReading();
        return ReadFile(kCommandFileName);
    }
    static std::string Golden(const char* name) {
        std::ifstream in(std::string(KELDAR_SOURCE_DIR) + "/src/keldar/driver/tests/golden/" + name, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
};

TEST_F(CommandFileTest, DefaultSettingsGiveTheExpectedLines) {
    DefaultSettings();
    IndependentList.Count = 1;
    IndependentList.Numbers[0] = 1;
    DependentList.Count = 1;
    DependentList.Numbers[0] = 2;
    CurrentDependent = 1;
    EXPECT_EQ(Write(), Golden("defaults.vrx"));
}

TEST_F(CommandFileTest, EverySettingOnGivesEveryLine) {
    EverythingOn();
    IndependentList.Count = 2;
    IndependentList.Numbers[0] = 1;
    IndependentList.Numbers[1] = 3;
    DependentList.Count = 2;
    DependentList.Numbers[0] = 3;
    DependentList.Numbers[1] = 2;
    CurrentDependent = 2;
    EXPECT_EQ(Write(), Golden("all_on.vrx"));
}

TEST_F(CommandFileTest, LinesThatDependOnTheirSettings) {
    DefaultSettings();
    DependentList.Count = 1;
    DependentList.Numbers[0] = 2;
    CurrentDependent = 1;
    SetText(setting::Function, "A+B*X");
    SetText(setting::Sweep2, "K = 1 TO 2");  // only the second SWEEP field
    SetReal(setting::ConstrainLow, -5);      // a low bound alone
    SetToggle(setting::VariablePlot, 0);     // no scatterplot: no DOMAIN either
    SetReal(setting::DomainLow, 1);
    SetReal(setting::DomainHigh, 2);
    std::string text = Write();
    EXPECT_NE(text.find("\r\nTITLE N = A+B*X\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\nVARIABLES N\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\nFUNCTION N = A+B*X\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\nSWEEP K = 1 TO 2\r\nTOLERANCE"), std::string::npos);
    EXPECT_EQ(text.find("SWEEP", text.find("SWEEP") + 1), std::string::npos);
    EXPECT_EQ(text.find("CONSTRAIN"), std::string::npos);
    EXPECT_EQ(text.find("\r\nPLOT "), std::string::npos);
    EXPECT_EQ(text.find("DOMAIN"), std::string::npos);
    EXPECT_NE(text.find("\r\nRPLOT GRID \r\n"), std::string::npos);
    EXPECT_EQ(text.rfind("DATA\r\n"), text.size() - 6);
}

// The data lines of a block filled by hand: T with 2 decimals, N with 0, DOSE with 3.
TEST_F(CommandFileTest, DataLinesFollowTheVariablesLine) {
    std::vector<std::uint8_t> values(kCaseBlockBytes, 0);
    Block.Values = values.data();
    Dictionary.Var(1).Decimals = 2;
    Dictionary.Var(2).Decimals = 0;
    Dictionary.Var(3).Decimals = 3;
    auto put = [](int j, int v, double x) { std::memcpy(CaseValueBytes(j, v), &x, 8); };
    put(1, 1, 1.5), put(1, 2, 20), put(1, 3, 0.25);
    put(2, 1, SYSMIS), put(2, 2, 7), put(2, 3, -0.25);
    put(3, 1, 0.000001234), put(3, 2, 12345678901.0), put(3, 3, 1);
    // Not a number, and infinities: missing values, as in the second line.
    put(4, 1, std::numeric_limits<double>::quiet_NaN()), put(4, 2, std::numeric_limits<double>::infinity());
    put(4, 3, -std::numeric_limits<double>::infinity());
    // A fraction with more decimals than the field holds keeps them all; the line is delimited.
    put(5, 1, 1.5), put(5, 2, 7), put(5, 3, 0.30785681556443090);
    Block.Count = 5;
    IndependentList.Count = 2;
    IndependentList.Numbers[0] = 1;
    IndependentList.Numbers[1] = 2;
    auto lines_for = [&](int decimals) {
        Dictionary.Var(3).Decimals = static_cast<std::uint8_t>(decimals);
        DataColumns cols = ColumnsFor(3);
        machine::DosTextFile f;
        EXPECT_EQ(f.Rewrite("LINES.TXT"), machine::DosError::None);
        WriteBlockLines(f, cols);
        f.Close();
        return ReadFile("LINES.TXT");
    };
    EXPECT_EQ(lines_for(3), "       1.50         20       .250\r\n"
                            "                     7      -.250\r\n"
                            "        .00, 12345678901,      1.000\r\n" +
                                std::string(33, ' ') + "\r\n" + "       1.50          7       .308\r\n");
    // With 17 decimals the third field is wider than 11 wherever it holds a number: those lines
    // keep every digit, with commas between the fields; the line of blanks still fits.
    const std::string wide_first = "       1.50,         20,.25000000000000000\r\n";
    const std::string wide_last = "       1.50,          7,.30785681556443090\r\n";
    EXPECT_EQ(lines_for(17), wide_first +
                                 "           ,          7,-.25000000000000000\r\n"
                                 "        .00, 12345678901,1.00000000000000000\r\n" +
                                 std::string(33, ' ') + "\r\n" + wide_last);
    // Weighted cases take the line-by-line path: the same texts (weights 1, 0, 0, 0, 1).
    WeightVariable = 1;
    EXPECT_EQ(lines_for(17), wide_first + wide_last);
    WeightVariable = 0;
    Block.Values = nullptr;
}

// Weights from a weight variable: a case is written as many whole times as its weight says.
TEST_F(CommandFileTest, WeightedCasesAreRepeated) {
    std::vector<std::uint8_t> values(kCaseBlockBytes, 0);
    Block.Values = values.data();
    const double weights[] = {3, 0, 2.9, -1, SYSMIS, 1};
    for (int j = 1; j <= 6; ++j) {
        double n = j, w = weights[j - 1];
        std::memcpy(CaseValueBytes(j, 2), &n, 8);
        std::memcpy(CaseValueBytes(j, 3), &w, 8);
    }
    Block.Count = 6;
    WeightVariable = 3;
    DataColumns cols = ColumnsFor(2);
    machine::DosTextFile f;
    ASSERT_EQ(f.Rewrite("LINES.TXT"), machine::DosError::None);
    WriteBlockLines(f, cols);
    f.Close();
    WeightVariable = 0;
    Block.Values = nullptr;
    const std::string one = "          1\r\n", three = "          3\r\n", six = "          6\r\n";
    EXPECT_EQ(ReadFile("LINES.TXT"), one + one + one + three + three + six);
}

// Whole blocks through the line writer, which makes two cases at a time and lets a field's
// store run over into the next: every line must still be the general routine's fields.
TEST_F(CommandFileTest, BlockLinesAgreeWithTheGeneralRoutine) {
    std::vector<std::uint8_t> values(kCaseBlockBytes, 0);
    Block.Values = values.data();
    IndependentList.Count = 2;
    IndependentList.Numbers[0] = 1;
    IndependentList.Numbers[1] = 2;
    std::uint64_t seed = 4242;
    auto next = [&] {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return seed >> 11;
    };
    const double odd[] = {SYSMIS, 987654321.0, -0.0, 0.0, 0.125, -0.005, 12345678901.0, 99999999.5, 1e-9};
    std::string expected, expected_fixed;
    for (int block = 0; block < 300; ++block) {
        for (int v = 1; v <= 3; ++v)
            Dictionary.Var(v).Decimals = static_cast<std::uint8_t>(static_cast<int>(next() % 12) - 1);  // -1 as 255
        Block.Count = static_cast<std::int16_t>(block % 5 == 0 ? 1 + next() % kCasesPerBlock : kCasesPerBlock);
        DataColumns cols = ColumnsFor(3);
        expected.clear();
        expected_fixed.clear();
        bool any_wide = false;
        for (int j = 1; j <= Block.Count; ++j) {
            // The fields side by side, or with commas between them where one is wider than 11.
            std::string fixed, delimited;
            bool wide = false;
            for (int c = 0; c < cols.Count; ++c) {
                double x;
                if (next() % 6 == 0)
                    x = odd[next() % std::size(odd)];
                else
                    x = (next() % 2 ? -1.0 : 1.0) * static_cast<double>(next() % 100000000) *
                        std::pow(10.0, static_cast<int>(next() % 10) - 9);
                std::memcpy(CaseValueBytes(j, cols.Numbers[c]), &x, 8);
                char field[kDataFieldWidth];
                PutDataFieldGeneral(field, x, cols.Decimals[c]);
                fixed.append(field, kDataFieldWidth);
                const std::string text = DataFieldText(x, cols.Decimals[c]);
                wide = wide || text.size() > static_cast<std::size_t>(kDataFieldWidth);
                delimited += (c > 0 ? "," : "") + text;
            }
            expected += (wide ? delimited : fixed) + "\r\n";
            expected_fixed += fixed + "\r\n";
            any_wide = any_wide || wide;
        }
        machine::DosTextFile f;
        ASSERT_EQ(f.Rewrite("LINES.TXT"), machine::DosError::None);
        WriteBlockLines(f, cols);
        f.Close();
        ASSERT_EQ(ReadFile("LINES.TXT"), expected) << "block " << block;
        // Each way of making the lines, called directly, gives the same fixed fields and tells
        // when a field was wider (the writer then makes those lines again from the whole texts).
        for (FieldPath path : TestedPaths()) {
            const DataLineMaker maker(cols.Numbers, cols.Decimals, cols.Count, FormOpen, path);
            std::string lines(static_cast<std::size_t>(Block.Count) * maker.LineLength() + 16, '?');
            WideDataField = false;
            maker.PutLines(lines.data(), Block.Values, static_cast<std::size_t>(Block.Count));
            lines.resize(lines.size() - 16);
            ASSERT_EQ(lines, expected_fixed) << "block " << block << " along " << PathName(path);
            ASSERT_EQ(WideDataField, any_wide) << "block " << block << " along " << PathName(path);
        }
    }
    Block.Values = nullptr;
}

// A data file of many cases, whose lines are made on several threads in batches and written in
// order: T (2 decimals), N (0), DOSE (3) and a weight W. The expected lines are made here from the
// fields' whole texts, case by case.
class CommandFileOfManyCases : public CommandFileTest {
protected:
    static constexpr int kCases = 12000;
    void SetUp() override {
        CommandFileTest::SetUp();
        std::vector<SystemFileVariable> vars(4);
        vars[0] = {"T", false, 8, 2};
        vars[1] = {"N", false, 8, 0};
        vars[2] = {"DOSE", false, 8, 3};
        vars[3] = {"W", false, 8, 0};
        SystemFileWriter writer;
        ASSERT_TRUE(writer.Create("CASES.TBN", vars)) << writer.Error();
        std::uint64_t seed = 77;
        auto next = [&] {
            seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
            return seed >> 11;
        };
        // Now and then a blank, or a value wider than its field (its line is then delimited).
        const double odd[] = {SYSMIS, 12345678901.0, -0.0, 99999999.5, 0.0005};
        const double weights[] = {1, 1, 1, 0, 2, 3, 2.9, -1, SYSMIS};
        for (int i = 0; i < kCases; ++i) {
            std::vector<SystemFileWriter::Value> v(4);
            for (int c = 0; c < 3; ++c)
                v[static_cast<std::size_t>(c)].number = next() % 50 == 0
                                                            ? odd[next() % std::size(odd)]
                                                            : (next() % 2 ? -1.0 : 1.0) *
                                                                  static_cast<double>(next() % 10000000) / 1000.0;
            v[3].number = weights[next() % std::size(weights)];
            ASSERT_TRUE(writer.AddCase(v)) << writer.Error();
            cases_.push_back({v[0].number, v[1].number, v[2].number, v[3].number});
        }
        ASSERT_TRUE(writer.Finish()) << writer.Error();
        ResetDictionary();
        Dictionary.FileName = "CASES.TBN";
        OpenDataFile();
        ASSERT_TRUE(Dictionary.IsOpen);
        DefaultSettings();
        SetText(setting::Function, "A+B*T+C*DOSE");
        IndependentList.Count = 2;
        IndependentList.Numbers[0] = 1;
        IndependentList.Numbers[1] = 3;
        DependentList.Count = 1;
        DependentList.Numbers[0] = 2;
        CurrentDependent = 1;
    }
    void TearDown() override {
        SetDataLineParallelism(-1, 0);
        machine::ClearFaults();
        WeightVariable = 0;
        CloseDataFile();
        CommandFileTest::TearDown();
    }
    // The data lines of the cases in the VARIABLES line's order (T, DOSE, N), each as often as
    // its weight says when weighted by W.
    std::string ExpectedLines(bool weighted) const {
        std::string lines;
        for (const auto& c : cases_) {
            const int weight = !weighted ? 1 : c[3] == SYSMIS || c[3] < 1 ? 0 : static_cast<int>(c[3]);
            const std::string fields[] = {DataFieldText(c[0], 2), DataFieldText(c[2], 3), DataFieldText(c[1], 0)};
            std::string line;
            const bool wide = std::any_of(std::begin(fields), std::end(fields), [](const std::string& f) {
                return f.size() > static_cast<std::size_t>(kDataFieldWidth);
            });
            for (const std::string& f : fields) line += (wide && !line.empty() ? "," : "") + f;
            for (int w = 0; w < weight; ++w) lines += line + "\r\n";
        }
        return lines;
    }
    static std::string DataPart(const std::string& file) {
        const std::size_t at = file.find("\r\nDATA\r\n");
        return at == std::string::npos ? "?" : file.substr(at + 8);
    }
    std::vector<std::array<double, 4>> cases_;
};

// However many threads make the lines and however small the batches, the file is the one the
// cases give, weighted or not: every line once, in the cases' order.
TEST_F(CommandFileOfManyCases, LinesMadeOnSeveralThreadsAreWrittenInOrder) {
    struct Case {
        int workers;
        std::size_t batch_bytes;
    } cases[] = {{0, 0}, {0, 1000}, {1, 0}, {3, 0}, {3, 1000}, {2, 1}};
    for (bool weighted : {false, true}) {
        WeightVariable = static_cast<std::int16_t>(weighted ? 4 : 0);
        const std::string expected = ExpectedLines(weighted);
        for (const Case& c : cases) {
            SetDataLineParallelism(c.workers, c.batch_bytes);
            const std::string file = Write();
            EXPECT_TRUE(CommandFileComplete);
            EXPECT_EQ(CasesRead, kCases);
            ASSERT_TRUE(DataPart(file) == expected)
                << c.workers << " workers, batches of " << c.batch_bytes << " bytes, weighted " << weighted;
        }
    }
}

// A write that fails on the writer thread is put to the user as any other: any key writes the rest
// again (nothing lost, nothing twice), Esc gives up and leaves the file marked incomplete. Small
// batches are gathered for one aligned write; a large one is written mostly in place.
TEST_F(CommandFileOfManyCases, AFailedWriteOfTheWriterThreadIsRetriedOrGivenUp) {
    SetDataLineParallelism(0, 0);
    const std::string whole = Write();
    for (std::size_t batch_bytes : {2000, 0})
        for (const char* key : {"x", "<Esc>"}) {
            SCOPED_TRACE(std::string(key) + " with batches of " + std::to_string(batch_bytes) + " bytes");
            SetDataLineParallelism(2, batch_bytes);
            machine::InjectDiskFull(kCommandFileName, 100000);  // past the keyword lines and a first batch
            // The key comes as the message waits (the progress display takes any key before).
            int boxes = 0, error = 0;
            WaitObserver = [&] {
                if (++boxes > 1) return;
                error = LastIOError;
                if (std::string(key) == "x") machine::ClearFaults();  // room again
                machine::StuffKeys(key);
            };
            const std::string file = Write();
            WaitObserver = nullptr;
            machine::ClearFaults();
            EXPECT_EQ(boxes, 1);
            EXPECT_EQ(error, machine::ToInt(machine::DosError::DiskFull));
            if (std::string(key) == "x") {
                EXPECT_TRUE(CommandFileComplete);
                EXPECT_TRUE(file == whole) << "lost or doubled by the retry";
            } else {
                EXPECT_FALSE(CommandFileComplete);
                EXPECT_TRUE(UserAbort);
                EXPECT_EQ(file.size(), 100000u);
                EXPECT_EQ(file, whole.substr(0, file.size()));
            }
            CommandFileComplete = true;
            UserAbort = false;
        }
}

// Scalar and SSE2 are built and tested on every x86-64 machine; AVX2 is built there too and
// tested where the processor has it (the machines this is built on have had it).
TEST(DataField, EveryPathThisMachineRunsIsTested) {
    const std::vector<FieldPath> paths = TestedPaths();
    EXPECT_EQ(paths.front(), FieldPath::Scalar);
#if defined(__x86_64__)
    EXPECT_TRUE(FieldPathRuns(FieldPath::Sse2));
    EXPECT_EQ(FieldPathRuns(FieldPath::Avx2), __builtin_cpu_supports("avx2") != 0);
#endif
    EXPECT_EQ(QuickestFieldPath(), paths.back());
}

TEST(DataField, FieldsAreElevenColumnsAndNeverRunTogether) {
    struct Case {
        double value;
        int decimals;
        std::string expected;
    } cases[] = {
        {1.5, 2, "       1.50"},
        {20, 0, "         20"},
        {0.25, 3, "       .250"},
        {-0.25, 3, "      -.250"},
        // A value above 1 too long for the field keeps every digit: RealText would drop the
        // last decimals (1234567.89) or, where the integer part is too long, shorten it to
        // 1.2345E+10, five digits of the datum.
        {1234567.891, 3, " 1234567.891"},
        {-123456.7891, 4, " -123456.7891"},
        {18.488225992769, 12, " 18.488225992769"},
        {683.38, 17, " 683.37999999999999500"},  // its 18 digits, the same double read back
        {12345678901.0, 2, " 12345678901.00"},
        {-12345678901.0, 2, " -12345678901.00"},
        {12345678901.0, 0, " 12345678901"},
        {-1234567890.5, 2, " -1234567890.50"},
        {1e40, 0, " 10000000000000000300000000000000000000000"},  // its 18 digits
        {1, 2, "       1.00"},
        {-1, 2, "      -1.00"},
        {987654321, 0, std::string(11, ' ')},
        {SYSMIS, 3, std::string(11, ' ')},
        // Not numbers: missing values.
        {std::numeric_limits<double>::quiet_NaN(), 2, std::string(11, ' ')},
        {std::numeric_limits<double>::infinity(), 0, std::string(11, ' ')},
        {-std::numeric_limits<double>::infinity(), 5, std::string(11, ' ')},
        // Wider than the field: every character that RealText gives.
        {0.000001234, 12, ".000001234000"},
        {-0.000001234, 12, "-.000001234000"},
        {1, 12, "1.000000000000"},
        {0.30785681556443090, 17, ".30785681556443090"},
    };
    for (const auto& c : cases) {
        std::string out;
        AppendDataField(out, c.value, c.decimals);
        EXPECT_EQ(out, c.expected) << c.value << " with " << c.decimals;
    }
    // The three fields of the worked example, 33 characters together.
    std::string line;
    AppendDataField(line, 1.5, 2);
    AppendDataField(line, 20, 0);
    AppendDataField(line, 0.25, 3);
    EXPECT_EQ(line, "       1.50         20       .250");
}

// The quick path for ordinary values must give exactly what the general formatting gives.
TEST(DataField, QuickPathAgreesWithTheFormatting) {
    std::uint64_t seed = 12345;
    auto next = [&] {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return seed >> 11;
    };
    for (int i = 0; i < 200000; ++i) {
        int scale = static_cast<int>(next() % 24) - 12;
        double v = static_cast<double>(next()) / static_cast<double>(1ULL << 53) * std::pow(10.0, scale);
        if (next() % 2) v = -v;
        if (next() % 8 == 0) v = std::round(v * 1000) / 1000;  // values stored with few decimals
        int d = static_cast<int>(next() % 13);
        std::string out;
        AppendDataField(out, v, d);
        std::string expected = DataFieldText(v, d);
        if (expected.size() > 11) continue;  // the widened case, covered above
        ASSERT_EQ(out, expected) << v << " with " << d;
    }
}

// The column formats of the data lines (one value, or two cases at once) against the general
// routine, over values chosen to hit every rule of the fixed form: all magnitudes and decimals
// (with the field's limits), halves and their neighbours, the leading zero outside the form,
// signs that stay or go, the blank values and texts that do not fit.
TEST(DataField, ColumnFormatsAgreeWithTheGeneralRoutine) {
    std::uint64_t seed = 987654321;
    auto next = [&] {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return seed >> 11;
    };
    auto uniform = [&] { return static_cast<double>(next()) / static_cast<double>(1ULL << 53); };
    std::vector<double> values = {0.0,
                                  -0.0,
                                  0.25,
                                  -0.25,
                                  0.5,
                                  0.995,
                                  0.9999999999,
                                  1,
                                  -1,
                                  1e-300,
                                  -1e-300,
                                  -0.004,
                                  987654321.0,
                                  std::nextafter(987654321.0, 0.0),
                                  SYSMIS,
                                  9999999999.4,
                                  9999999999.5,
                                  -999999999.4,
                                  999999999.5,
                                  99999999.995,
                                  12345678901.0,
                                  1e15,
                                  4503599627370496.0,
                                  std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity(),
                                  std::numeric_limits<double>::quiet_NaN(),
                                  std::numeric_limits<double>::max(),
                                  std::numeric_limits<double>::denorm_min()};
    for (int i = 0; i < 1000; ++i) {
        const double sign = next() % 2 ? -1.0 : 1.0;
        const int d = static_cast<int>(next() % 10);
        // Anything from 1e-12 to 1e12.
        values.push_back(sign * uniform() * std::pow(10.0, static_cast<int>(next() % 25) - 12));
        // Values held with few decimals, as data files have them.
        values.push_back(sign * std::round(uniform() * std::pow(10.0, static_cast<int>(next() % 11))) /
                         std::pow(10.0, d));
        // Halves at some decimals, a few units in the last place either way, and either side of
        // the distance from a half below which the general routine decides.
        const double half = (std::floor(uniform() * std::pow(10.0, static_cast<int>(next() % 10))) + 0.5) /
                            std::pow(10.0, d);
        double up = half, down = half;
        for (int k = 0; k < 3; ++k) up = std::nextafter(up, 1e300), down = std::nextafter(down, -1e300);
        values.insert(values.end(), {sign * half, sign * up, sign * down});
        for (double off : {0.9e-5, 1.1e-5})
            values.push_back(sign * (half * std::pow(10.0, d) + off) / std::pow(10.0, d));
    }
    const bool form_open = FormOpen;
    for (FieldPath path : TestedPaths())
        for (bool open : {false, true}) {
            FormOpen = open;
            for (int d = -1; d <= 12; ++d) {
                const int column = 1;
                const DataLineMaker format(&column, &d, 1, open, path);
                // Beyond 0..9 decimals every value takes the general routine: a few values show it.
                const std::size_t count = d >= 0 && d <= 9 ? values.size() : 300;
                std::vector<std::string> expected(count);
                for (std::size_t i = 0; i < count; ++i) {
                    char field[kDataFieldWidth];
                    PutDataFieldGeneral(field, values[i], d);
                    expected[i].assign(field, kDataFieldWidth);
                }
                for (std::size_t i = 0; i < count; ++i) {
                    const std::size_t partner = (i * 7919 + 1) % count;
                    const double v = values[i], w = values[partner];
                    const std::string& expected_v = expected[i];
                    const std::string& expected_w = expected[partner];
                    char one[kDataFieldWidth], a[kDataFieldWidth], b[kDataFieldWidth], plain[kDataFieldWidth];
                    char wide[2][16];
                    format.PutField(0, one, v);
                    format.PutTwoFields(0, a, v, b, w);
                    format.PutTwoWideFields(0, wide[0], v, wide[1], w);
                    PutDataField(plain, v, d);
                    // Compared as bytes first: a few million string assertions would dominate the run.
                    const auto same = [](const char* got, const std::string& want) {
                        return std::memcmp(got, want.data(), kDataFieldWidth) == 0;
                    };
                    if (same(one, expected_v) && same(a, expected_v) && same(b, expected_w) &&
                        same(plain, expected_v) && same(wide[0], expected_v) && same(wide[1], expected_w))
                        continue;
                    const auto where = [&] {
                        return ::testing::Message() << std::setprecision(17) << v << " with " << d
                                                    << (open ? " (form open)" : "") << " along " << PathName(path);
                    };
                    ASSERT_EQ(std::string(one, kDataFieldWidth), expected_v) << where();
                    ASSERT_EQ(std::string(a, kDataFieldWidth), expected_v) << where() << ", beside " << w;
                    ASSERT_EQ(std::string(b, kDataFieldWidth), expected_w) << where() << ", after " << w;
                    ASSERT_EQ(std::string(plain, kDataFieldWidth), expected_v) << where();
                    ASSERT_EQ(std::string(wide[0], kDataFieldWidth), expected_v) << where() << ", beside " << w;
                    ASSERT_EQ(std::string(wide[1], kDataFieldWidth), expected_w) << where() << ", after " << w;
                }
            }
        }
    FormOpen = form_open;
    // The general routine itself, on the cases of the worked example and the field's limits.
    const struct {
        double value;
        int decimals;
        bool open;
        const char* field;
    } cases[] = {
        {0.25, 3, false, "       .250"},         {0.25, 3, true, "      0.250"},
        {-0.25, 2, false, "       -.25"},        {-0.0, 2, false, "        .00"},
        {-0.004, 2, false, "       -.00"},       {0.5, 0, false, "          1"},
        {987654321.0, 2, false, "           "},  {SYSMIS, 0, true, "           "},
        {123456789.5, 0, false, "  123456790"},  {0.123456789, 9, false, " .123456789"},
        {-999999999.0, 0, false, " -999999999"},
    };
    for (FieldPath path : TestedPaths())
        for (const auto& c : cases) {
            FormOpen = c.open;
            char field[kDataFieldWidth];
            const int column = 1;
            DataLineMaker(&column, &c.decimals, 1, c.open, path).PutField(0, field, c.value);
            EXPECT_EQ(std::string(field, kDataFieldWidth), c.field)
                << c.value << " with " << c.decimals << " along " << PathName(path);
        }
    FormOpen = form_open;
}

}  // namespace
}  // namespace keldar
