/*
 * Checks how the 42-entry settings table is filled, written to PROGRAM.DEF and read back. Each
 * test starts from the table that SetUp fills through InitialiseSettings and from an empty folder
 * mounted as drive Z:, so there is no defaults file until the test makes one. The tests change the
 * global FormFields, call SaveSettings or LoadSettings, and compare FormFieldCount,
 * DefaultsFileFound, the records and the raw file bytes. These byte counts assume records of 106
 * bytes.
 */
#include "test_support.h"

namespace keldar::testing {
namespace {

using Settings = FormsTest;

// Entries are addressed by their number from 1, so F(42) is the last one InitialiseSettings fills.
// The argument must lie within the table.
FormField& F(int n) { return FormFields[static_cast<std::size_t>(n)]; }

// The body makes no call to InitialiseSettings, because the SetUp of the fixture has already run
// it.
TEST_F(Settings, InitialiseSettingsFillsTheTable) {
    struct Row {
        int no;
        const char* label;
        FieldKind kind;
        int width;
        int help;
    };
    // clang-format off
    const Row rows[] = {
        { 1, "TITLE",                   FieldKind::Text,    70,  1},
        { 3, "PARAMETERS",              FieldKind::Text,    70,  1},
        { 4, "CONSTANT",                FieldKind::Text,    15,  2},
        { 5, "FUNCTION",                FieldKind::Text,    70,  3},
        { 7, "CONSTRAIN (low)",         FieldKind::Real,    10,  4},
        { 8, "(high)",                  FieldKind::Real,    10,  4},
        { 9, "COVARIANCE",              FieldKind::Toggle,  10,  5},
        {11, "",                        FieldKind::Text,    70,  6},
        {13, "TOLERANCE",               FieldKind::Integer, 10,  7},
        {14, "ITERATIONS",              FieldKind::Integer,  3,  8},
        {15, "CONFIDENCE",              FieldKind::Real,     6,  9},
        {17, "VALUES OUTPUT",           FieldKind::Text,    70, 11},
        {18, "PARAM. OUTPUT",           FieldKind::Text,    70, 12},
        {20, "VARIABLE SCATTERPLOT",    FieldKind::Toggle,  10, 13},
        {26, "Pause",                   FieldKind::Toggle,  10, 14},
        {28, "(High value)",            FieldKind::Real,     6, 15},
        {35, "NORMAL PROBABILITY PLOT", FieldKind::Toggle,  10, 18},
        {40, "Printer resolution",      FieldKind::Choice,  10, 20},
        {41, "Plot width",              FieldKind::Real,    10, 20},
        {42, "Program name",            FieldKind::Text,    70,  0},
    };
    // clang-format on
    EXPECT_EQ(FormFieldCount, 42);
    for (const Row& r : rows) {
        EXPECT_EQ(F(r.no).Label(), r.label) << r.no;
        EXPECT_EQ(F(r.no).Kind(), r.kind) << r.no;
        EXPECT_EQ(F(r.no).Width(), r.width) << r.no;
        EXPECT_EQ(F(r.no).HelpPage(), r.help) << r.no;
    }
    for (int caption : {2, 6, 16, 29, 34, 39}) EXPECT_EQ(F(caption).Kind(), FieldKind::Caption) << caption;
    EXPECT_EQ(F(setting::Parameters).TextValue(), "A,B1,B2,B3");
    EXPECT_EQ(F(setting::ProgramName).TextValue(), "\\CURVAX\\CURVAX.EXE");
    EXPECT_EQ(F(setting::Tolerance).IntValue(), 10);
    EXPECT_EQ(F(setting::Tolerance).IntMin(), 1);
    EXPECT_EQ(F(setting::Tolerance).IntMax(), 15);
    EXPECT_EQ(F(setting::Iterations).IntValue(), 50);
    EXPECT_EQ(F(setting::Iterations).IntMin(), 5);
    EXPECT_EQ(F(setting::Iterations).IntMax(), 200);
    EXPECT_EQ(F(setting::Confidence).RealValue(), 90);
    EXPECT_EQ(F(setting::Confidence).RealMin(), 55);
    EXPECT_EQ(F(setting::Confidence).RealMax(), 99.999);
    EXPECT_EQ(F(setting::ConstrainLow).RealValue(), SYSMIS);
    EXPECT_EQ(F(setting::ConstrainLow).RealMin(), SYSMIS);
    EXPECT_EQ(F(setting::ConstrainLow).RealMax(), SYSMIS);
    EXPECT_EQ(F(setting::PlotWidth).RealMin(), 2);
    EXPECT_EQ(F(setting::PlotWidth).RealMax(), 7.9);
    EXPECT_EQ(F(setting::PlotWidth).Decimals(), 2);
    EXPECT_EQ(F(setting::PlotWidth).RealValue(), SYSMIS);
    EXPECT_EQ(F(setting::PrinterResolution).Selected(), 1);
    EXPECT_EQ(F(setting::PrinterResolution).FirstItem(), 1);
    EXPECT_EQ(F(setting::PrinterResolution).LastItem(), 2);
    const int yes[] = {20, 21, 22, 26, 30, 31, 33, 35, 38};
    const int no[] = {9, 23, 24, 25, 32, 36, 37};
    for (int n : yes) EXPECT_EQ(F(n).State(), 1) << n;
    for (int n : no) EXPECT_EQ(F(n).State(), 0) << n;
    for (int n : yes) EXPECT_EQ(F(n).TogglePair(), 1) << n;
    // Entry 19 is not touched: still the cleared record.
    EXPECT_EQ(F(setting::Unused19).bytes, FormField{}.bytes);
}

TEST_F(Settings, SavedFileReadsBackIdenticalInEveryByte) {
    // Unused bytes of a record survive too: fill the tail of a toggle and a caption's label.
    for (std::size_t i = 40; i < FormField::kBytes; ++i) F(setting::Covariance).bytes[i] = static_cast<std::uint8_t>(i);
    F(setting::TitleGap).SetLabel("Model");
    F(setting::Function).SetTextValue(std::string(70, 'x'));  // fills the record to its last byte
    // The copy is taken after the edits, since the table is wiped further down and the loaded
    // records need something to be compared with.
    auto before = FormFields;
    SaveSettings();
    auto bytes = FileBytes(DefaultsFile());
    // 42 records of 106 bytes make 4452, which leaves no room for a header. ASSERT stops the test
    // here, because the look at byte 529 below needs a file of that length.
    ASSERT_EQ(bytes.size(), 4452u);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "PROGRAM.$$$"));
    EXPECT_EQ(bytes[5 * 106 - 1 + 0], 'x');  // last byte of record 5

    // Wiping the table makes sure that the records compared below came from the file and not from
    // memory.
    for (auto& f : FormFields) f = FormField{};
    LoadSettings();
    EXPECT_TRUE(DefaultsFileFound);
    EXPECT_EQ(FormFieldCount, 42);
    for (int i = 1; i <= 42; ++i) EXPECT_EQ(FormFields[i].bytes, before[i].bytes) << i;
    SaveSettings();
    EXPECT_EQ(FileBytes(DefaultsFile()), bytes);
}

TEST_F(Settings, ShortFileIsCompletedByInitialiseSettings) {
    // Ten records whose unlisted members (a Caption's label, Decimals) are set.
    F(setting::TitleGap).SetLabel("Model");
    F(setting::ConstrainLow).SetDecimals(3);
    F(setting::ConstrainLow).SetRealValue(-5);
    // SaveSettings writes as many records as FormFieldCount says: 10 * 106 = 1060 bytes.
    FormFieldCount = 10;
    SaveSettings();
    ASSERT_EQ(FileBytes(DefaultsFile()).size(), 1060u);

    for (auto& f : FormFields) f = FormField{};
    F(setting::Unused19).SetLabel("stale");  // entries beyond the file keep what they held
    LoadSettings();
    ASSERT_EQ(FormFieldCount, 10);
    InitialiseSettings();  // what the run cycle does for fewer than 42 records
    EXPECT_EQ(FormFieldCount, 42);
    EXPECT_EQ(F(setting::TitleGap).Label(), "Model");
    // The file supplied this entry with 3 decimals and the value -5. InitialiseSettings leaves the
    // decimals alone but puts the value back to SYSMIS.
    EXPECT_EQ(F(setting::ConstrainLow).Decimals(), 3);
    EXPECT_EQ(F(setting::ConstrainLow).RealValue(), SYSMIS);
    EXPECT_EQ(F(setting::Confidence).Decimals(), 0);
    EXPECT_EQ(F(setting::Unused19).Label(), "stale");
    SaveSettings();
    EXPECT_EQ(FileBytes(DefaultsFile()).size(), 4452u);
}

TEST_F(Settings, OnlyWholeRecordsAreLoadedAndAtMostSixty) {
    struct Case {
        std::size_t bytes;
        int count;
    };
    // An incomplete record at the end is dropped: 10 * 106 + 53 bytes hold ten records and a half
    // and count as 10, and 42 * 106 + 105 is one byte short of a 43rd. Seventy whole records are
    // cut to 60.
    const Case cases[] = {{0, 0}, {50, 0}, {10 * 106 + 53, 10}, {42 * 106 + 105, 42}, {60 * 106, 60}, {70 * 106, 60}};
    for (const Case& c : cases) {
        std::vector<std::uint8_t> bytes(c.bytes);
        // Each byte holds the number of its record, counted from 1, so the first byte of the last
        // loaded record must equal the count. The largest number used, 70, fits in a byte.
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i / 106 + 1);
        WriteBytes(DefaultsFile(), bytes);
        // No case expects this value, so a load that leaves the count alone fails, even for the
        // empty file.
        FormFieldCount = 99;
        LoadSettings();
        EXPECT_TRUE(DefaultsFileFound) << c.bytes;
        EXPECT_EQ(FormFieldCount, c.count) << c.bytes;
        if (c.count > 0) {
            EXPECT_EQ(F(c.count).bytes[0], c.count) << c.bytes;
        }
    }
    EXPECT_EQ(machine::PeekIOResult(), machine::DosError::None);
}

TEST_F(Settings, MissingFileClearsDefaultsFileFound) {
    LoadSettings();
    EXPECT_FALSE(DefaultsFileFound);
    EXPECT_EQ(machine::PeekIOResult(), machine::DosError::None);
}

TEST_F(Settings, FailedSaveKeepsTheOldFile) {
    SaveSettings();
    auto old = FileBytes(DefaultsFile());
    F(setting::Title).SetTextValue("changed");
    // The disk fills up half way through the new file.
    machine::InjectDiskFull("PROGRAM.$$$", 2000);
    // The new file needs 4452 bytes and the fault strikes at 2000, while the data is still going
    // to PROGRAM.$$$. The old PROGRAM.DEF must therefore stay as it was, and the partial file must
    // be gone.
    SaveSettings();
    machine::ClearFaults();
    EXPECT_EQ(FileBytes(DefaultsFile()), old);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "PROGRAM.$$$"));
    EXPECT_EQ(machine::PeekIOResult(), machine::DosError::None);  // not reported
    // With the fault cleared the same save goes through, which shows that the failed attempt left
    // nothing behind that blocks the next one.
    SaveSettings();
    EXPECT_NE(FileBytes(DefaultsFile()), old);
}

TEST_F(Settings, DefaultsFileNameIsCutAtTheFirstPoint) {
    EXPECT_EQ(ProgramSiblingName("DEF"), "Z:\\PROGRAM.DEF");
    EXPECT_EQ(ProgramSiblingName("HLP"), "Z:\\PROGRAM.HLP");
}

}  // namespace
}  // namespace keldar::testing
