// The data access over system files: opening by marker and by name, the dictionary reader, both
// block readers, the refusals of damaged files, reading with retry and the memory a pass holds.
// Files are made by the writer at test time; the real files come from tests/data.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "common/globals.h"
#include "data/dictionary.h"
#include "data/readers.h"
#include "dialog/messages.h"
#include "machine/dos.h"
#include "machine/heap.h"
#include "machine/keyboard.h"
#include "machine/video.h"
#include "test_files.h"
#include "tests/keldar_test.h"

namespace keldar {
namespace {

using testing::Case;
using testing::Num;
using testing::Numeric;
using testing::OpenData;
using testing::ReadAllCases;
using testing::ScratchDir;
using testing::Str;
using testing::Text;
using testing::WriteSystemFile;

// A string slot carries eight raw characters in the bytes of a double, so they are copied out
// rather than converted. The explicit length 8 keeps trailing blanks and zero bytes, and no
// terminator is needed.
std::string SlotText(double slot) {
    char text[8];
    std::memcpy(text, &slot, 8);
    return std::string(text, 8);
}

// Compares bytes instead of values: == would call 0.0 and -0.0 equal and a NaN unequal to itself.
// It serves for SYSMIS and for slots whose bytes need not form an ordinary number.
bool SameBits(double a, double b) { return std::memcmp(&a, &b, 8) == 0; }

// Faults and waiting keys live outside the fixture object, so they are cleared both before and
// after a test. Otherwise an injected read error or an unread key could reach the next one.
class SystemFileTest : public testing::KeldarTest {
protected:
    void SetUp() override {
        KeldarTest::SetUp();
        machine::ClearFaults();
        machine::TakeIOResult();
        machine::FlushKeyboard();
    }
    void TearDown() override {
        // The file is closed here because dir_ is destroyed only after TearDown has run.
        CloseDataFile();
        machine::ClearFaults();
        machine::FlushKeyboard();
    }
    // googletest builds a new fixture object for each test, so different tests can use the same
    // file name without meeting each other's files.
    ScratchDir dir_;
};

TEST_F(SystemFileTest, SysmisHasItsBitPattern) {
    std::uint64_t bits;
    std::memcpy(&bits, &SYSMIS, 8);
    EXPECT_EQ(bits, 0xFFED8C8A02261EF5ULL);
    EXPECT_DOUBLE_EQ(SYSMIS, -1.66e308);
}

// The codes of the compressed data area decode to their values, as written and as read.
TEST_F(SystemFileTest, CompressionCodesDecodeToTheirValues) {
    struct Code {
        double value;
        int code;
    };
    // A whole number from -103 to 150 is stored as value + 105, which gives the codes 2 to 255: 0
    // becomes 105 and 1 becomes 106. Code 0 stands for SYSMIS and code 1 announces a literal. So
    // -104 and 151, just outside the range, and 4.77, which is not whole, all take code 1.
    const Code codes[] = {{SYSMIS, 0}, {4.77, 1}, {-103, 2}, {0, 105}, {150, 255}, {-104, 1}, {151, 1}, {1, 106}};
    std::vector<Case> cases;
    for (const Code& c : codes) cases.push_back({Num(c.value)});
    WriteSystemFile(dir_.File("CODES.SYS"), {Numeric("X")}, cases, {.compressed = true});

    const auto bytes = testing::ReadBytes(dir_.File("CODES.SYS"));
    // The data area follows the 432 bytes of header and one 32-byte record for the single variable
    // slot.
    const std::size_t data = 432 + 32;
    // The eight one-variable cases fill exactly one group of eight codes, so the codes lie side by
    // side. The three literals come only after them.
    for (std::size_t i = 0; i < std::size(codes); ++i) EXPECT_EQ(bytes.at(data + i), codes[i].code) << i;

    OpenData(dir_, "CODES.SYS");
    ASSERT_EQ(Dictionary.Kind, DataFileKind::CompressedSystemFile);
    const auto pass = ReadAllCases();
    ASSERT_EQ(pass.cases.size(), std::size(codes));
    for (std::size_t i = 0; i < std::size(codes); ++i)
        EXPECT_TRUE(SameBits(pass.cases[i][0], codes[i].value)) << i << ": " << pass.cases[i][0];
}

// The n-th code 1 of a group takes the n-th literal behind the codes; the next group follows them.
TEST_F(SystemFileTest, LiteralsFollowTheirGroupInCodeOrder) {
    // The first eight values hold three literals (2.5, 3.25 and 4.125), so their group takes 8 + 3
    // * 8 = 32 bytes. The other eight hold only 6.5, placed first so that the second group opens
    // with code 1.
    const double values[] = {1, 2.5, 2, 3.25, 3, 4.125, 4, 5, 6.5, 7, 8, 9, 10, 11, 12, 13};
    std::vector<Case> cases;
    for (double v : values) cases.push_back({Num(v)});
    WriteSystemFile(dir_.File("LIT.SYS"), {Numeric("X")}, cases, {.compressed = true});
    const auto bytes = testing::ReadBytes(dir_.File("LIT.SYS"));
    const std::size_t group = 432 + 32;
    double second_literal;
    // Eight code bytes and the first literal, 2.5, come before it: 8 + 8 = 16.
    std::memcpy(&second_literal, &bytes[group + 16], 8);
    EXPECT_EQ(second_literal, 3.25);
    EXPECT_EQ(bytes[group + 32], 1);  // the second group starts 32 bytes on: 6.5, then 7
    EXPECT_EQ(bytes[group + 33], 7 + 105);

    OpenData(dir_, "LIT.SYS");
    const auto pass = ReadAllCases();
    ASSERT_EQ(pass.cases.size(), std::size(values));
    for (std::size_t i = 0; i < std::size(values); ++i) EXPECT_EQ(pass.cases[i][0], values[i]) << i;
}

// How the cases fall into blocks, compressed or not, including cases discarded at the end.
TEST_F(SystemFileTest, CasesStreamInBlocksOfEight) {
    struct Shape {
        int variables, cases;
        bool compressed;
        // The expected Block.Count after each read. A file without cases still gives one block,
        // with a count of 0.
        std::vector<int> blocks;
        std::size_t data_bytes;  // 0: not checked
    };
    // Compressed data comes in groups of eight codes, so the last group can hold codes beyond the
    // last case. With 3 variables and 10 cases, 30 codes need 4 groups, and the 2 spare ones must
    // not turn up as an eleventh case. With 505 variables, the most the reader accepts, one case
    // spans many groups.
    const Shape shapes[] = {
        {3, 10, true, {8, 2}, 4 * 8},  // 30 codes in 4 groups; 2 codes begin a discarded case
        {3, 10, false, {8, 2}, 3 * 10 * 8},
        {1, 1, true, {1}, 8},  // 7 codes after the first begin discarded cases
        {1, 1, false, {1}, 8},
        {2, 0, true, {0}, 0},
        {2, 0, false, {0}, 0},
        {2, 4, true, {4}, 8},  // the last case ends at a group boundary
        {5, 16, true, {8, 8}, 0},
        {8, 20, false, {8, 8, 4}, 0},  // the widest case copied value by value, and the next
        {9, 20, false, {8, 8, 4}, 0},
        {375, 20, false, {8, 8, 4}, 0},  // the buffer holds 10 cases: blocks straddle its refills
        {505, 9, false, {8, 1}, 0},
        {505, 9, true, {8, 1}, 0},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(std::to_string(shape.variables) + "x" + std::to_string(shape.cases) +
                     (shape.compressed ? " compressed" : ""));
        std::vector<SystemFileVariable> vars;
        for (int v = 1; v <= shape.variables; ++v) vars.push_back(Numeric(std::to_string(v).insert(0, 1, 'V')));
        const auto cases = testing::CountingCases(shape.variables, shape.cases);
        WriteSystemFile(dir_.File("S.SYS"), vars, cases, {.compressed = shape.compressed});
        if (shape.data_bytes) {
            // One 32-byte record for each variable holds here because the variables are all
            // numeric and take one slot each.
            EXPECT_EQ(testing::ReadBytes(dir_.File("S.SYS")).size(), 432 + 32 * shape.variables + shape.data_bytes);
        }

        OpenData(dir_, "S.SYS");
        ASSERT_TRUE(Dictionary.IsOpen);
        EXPECT_EQ(Dictionary.VariableCount, shape.variables);
        EXPECT_EQ(Dictionary.CaseCount, shape.cases);
        const auto pass = ReadAllCases();
        EXPECT_EQ(pass.block_counts, shape.blocks);
        EXPECT_FALSE(pass.aborted);
        // The count covers the cases handed on and not those begun by the filling codes of the
        // last group.
        EXPECT_EQ(CasesRead, shape.cases);
        ASSERT_EQ(pass.cases.size(), cases.size());
        for (std::size_t i = 0; i < cases.size(); ++i)
            for (int v = 0; v < shape.variables; ++v)
                ASSERT_EQ(pass.cases[i][v], cases[i][v].number) << "case " << i + 1 << " var " << v + 1;
        // S.SYS is written again for the next shape, so it must not stay open.
        CloseDataFile();
    }
}

// Rows beyond Count and slots beyond VariableCount read as zero bytes, as after a full clear.
TEST_F(SystemFileTest, RowsBeyondCountAreCleared) {
    // Eleven cases give a full block and then one of three. Rows 4 to 8 of the second block held
    // cases 4 to 8 just before, so values left behind would show up here.
    WriteSystemFile(dir_.File("R.SYS"), {Numeric("A"), Numeric("B")}, testing::CountingCases(2, 11),
                    {.compressed = true});
    OpenData(dir_, "R.SYS");
    BeginCaseReading();
    ReadNextCaseBlock();
    ASSERT_EQ(Block.Count, 8);
    ReadNextCaseBlock();
    ASSERT_EQ(Block.Count, 3);
    for (int j = 4; j <= 8; ++j)
        for (int v = 1; v <= 3; ++v) EXPECT_EQ(CaseValue(j, v), 0.0) << j << "," << v;
    // Row 1 is in use, but slot 3 lies beyond the file's two variables and must be zero as well.
    EXPECT_EQ(CaseValue(1, 3), 0.0);
    EndCaseReading();
}

TEST_F(SystemFileTest, DictionaryTakesNamesFormatsAndMissingValues) {
    // The blank inside the name is there to be dropped: the dictionary is expected to give ABCD.
    SystemFileVariable blanks = Numeric("AB CD", 2, 99);
    std::vector<SystemFileVariable> vars = {blanks, Text("LONGSTR", 20), Numeric("N", 0)};
    WriteSystemFile(dir_.File("D.SYS"), vars,
                    {{Num(1.25), Str("abcdefghijklmnopqrst"), Num(7)}, {Num(SYSMIS), Str("xy"), Num(8)}});
    OpenData(dir_, "D.SYS");
    ASSERT_TRUE(Dictionary.IsOpen);
    EXPECT_EQ(Dictionary.Kind, DataFileKind::SystemFile);
    // Slots hold 8 bytes, so width 20 needs 8 + 8 + 4, that is three slots. Together with the two
    // numeric variables this makes five, while FieldCount counts the three variables as declared.
    ASSERT_EQ(Dictionary.VariableCount, 5);  // the string of width 20 takes three slots
    EXPECT_EQ(Dictionary.FieldCount, 3);
    EXPECT_EQ(Dictionary.Var(1).Name, "ABCD");
    EXPECT_EQ(Dictionary.Var(1).Decimals, 2);
    EXPECT_EQ(Dictionary.Var(1).Type, 5);
    EXPECT_EQ(Dictionary.Var(1).MissingValue, 99);
    EXPECT_EQ(Dictionary.Var(2).Name, "LONGSTR");
    EXPECT_EQ(Dictionary.Var(2).Type, 1);
    EXPECT_EQ(Dictionary.Var(2).Width, 8);  // only the first 8 characters are kept
    // The continuation slots of a long string keep their numbers but have no name and width 0.
    // This is why N is variable 5 and not 3.
    EXPECT_EQ(Dictionary.Var(3).Width, 0);
    EXPECT_EQ(Dictionary.Var(3).Name, "");
    EXPECT_EQ(Dictionary.Var(5).Name, "N");
    // A variable declared without a user-missing value gets SYSMIS in that field, so the field
    // holds a number in either case.
    EXPECT_TRUE(SameBits(Dictionary.Var(5).MissingValue, SYSMIS));
    const auto pass = ReadAllCases();
    ASSERT_EQ(pass.cases.size(), 2u);
    EXPECT_EQ(pass.cases[0][0], 1.25);
    EXPECT_EQ(SlotText(pass.cases[0][1]), "abcdefgh");
    // Short strings are filled up with blanks to the slot width, not with zero bytes.
    EXPECT_EQ(SlotText(pass.cases[1][1]), "xy      ");
    // The cases of a pass are indexed from 0 and dictionary variables from 1, so index 4 is
    // variable 5, N.
    EXPECT_EQ(pass.cases[0][4], 7);
    EXPECT_TRUE(SameBits(pass.cases[1][0], SYSMIS));
}

TEST_F(SystemFileTest, NativeFileFlaggedCompressedIsReadUncompressed) {
    const auto cases = testing::CountingCases(3, 10);
    // The header claims compression while the data area holds plain 8-byte values, which sets the
    // flag against the real layout.
    WriteSystemFile(dir_.File("DATA.TBN"), {Numeric("A"), Numeric("B"), Numeric("C")}, cases,
                    {.compressed = false, .compression_flag = 1});
    // The same bytes lie under both names, so only the extension can account for the different
    // kinds. Under .SYS the flag decides; under .TBN the name overrules it.
    std::filesystem::copy_file(dir_.File("DATA.TBN"), dir_.File("DATA.SYS"));
    OpenData(dir_, "DATA.SYS");
    EXPECT_EQ(Dictionary.Kind, DataFileKind::CompressedSystemFile);
    // Only the kind is checked under the .SYS name. No pass is made, as the data area is not
    // really compressed.
    CloseDataFile();

    OpenData(dir_, "DATA.TBN");
    ASSERT_TRUE(Dictionary.IsOpen);
    EXPECT_EQ(Dictionary.Kind, DataFileKind::NativeSystemFile);
    const auto pass = ReadAllCases();
    ASSERT_EQ(pass.cases.size(), 10u);
    EXPECT_EQ(pass.cases[9][0], 10);
    EXPECT_EQ(pass.cases[9][2], cases[9][2].number);
}

// A really compressed file under the host's name is still read as uncompressed: its data area
// gives as many whole cases of raw 8-byte values as it holds.
TEST_F(SystemFileTest, NativeFileThatIsCompressedIsReadAsUncompressedData) {
    WriteSystemFile(dir_.File("PACKED.TBN"), {Numeric("A"), Numeric("B"), Numeric("C")}, testing::CountingCases(3, 10),
                    {.compressed = true});
    const auto bytes = testing::ReadBytes(dir_.File("PACKED.TBN"));
    OpenData(dir_, "PACKED.TBN");
    ASSERT_TRUE(Dictionary.IsOpen) << DataFileMessage;
    EXPECT_EQ(Dictionary.Kind, DataFileKind::NativeSystemFile);
    const std::size_t start = static_cast<std::size_t>(Dictionary.DataStart);
    // Three slots make a raw case of 24 bytes. The 30 small values pack into four groups, 32
    // bytes, so one whole case comes out and the 8 bytes left over are dropped.
    const std::size_t whole = (bytes.size() - start) / 24;
    const auto pass = ReadAllCases();
    EXPECT_FALSE(pass.aborted);
    ASSERT_EQ(pass.cases.size(), whole);
    ASSERT_GE(whole, 1u);
    // The first slot is expected to be the first eight code bytes taken unchanged as a double,
    // hence the comparison by bits.
    double first;
    std::memcpy(&first, bytes.data() + start, 8);
    EXPECT_TRUE(SameBits(pass.cases[0][0], first));
}

TEST_F(SystemFileTest, MarkerDecidesBeforeTheName) {
    // The contents are a system file although the extension is not that of one; the file must open
    // by its contents.
    WriteSystemFile(dir_.File("DATA.DBF"), {Numeric("A")}, {{Num(3)}});
    OpenData(dir_, "DATA.DBF");
    EXPECT_TRUE(Dictionary.IsOpen);
    EXPECT_EQ(Dictionary.Kind, DataFileKind::SystemFile);
    CloseDataFile();

    // These files carry no marker, and neither these two extensions nor a missing one makes them
    // acceptable.
    for (const char* name : {"DATA.XLS", "DATA.SAV", "DATA"}) {
        SCOPED_TRACE(name);
        testing::WriteBytes(dir_.File(name), std::vector<std::uint8_t>(1000, 'x'));
        OpenData(dir_, name);
        EXPECT_FALSE(Dictionary.IsOpen);
        EXPECT_EQ(Dictionary.VariableCount, 0);
        EXPECT_EQ(DataFileMessage, "Invalid format - Not a valid data file");
    }
}

TEST_F(SystemFileTest, MissingFileLeavesTheDictionaryEmpty) {
    OpenData(dir_, "ABSENT.TBN");
    // 2 is the DOS code for a file that was not found.
    EXPECT_EQ(LastIOError, 2);
    EXPECT_FALSE(Dictionary.IsOpen);
    EXPECT_EQ(Dictionary.VariableCount, 0);
    // A pass may be started even after a failed open: it gives a single empty block and ends.
    const auto pass = ReadAllCases();
    EXPECT_EQ(pass.block_counts, std::vector<int>{0});
}

// Damaged headers are refused with a message and an empty dictionary; nothing is read.
TEST_F(SystemFileTest, DamagedFilesAreRefused) {
    // Header numbers are stored with the low byte first. The offsets patched below are 32 for the
    // start of the data, 338 for the compression flag and 340 for the number of slots.
    auto put16 = [](std::vector<std::uint8_t>& b, std::size_t at, unsigned v) {
        b[at] = static_cast<std::uint8_t>(v & 0xFF);
        b[at + 1] = static_cast<std::uint8_t>(v >> 8);
    };
    // Writes the low word first, so the four bytes together are little-endian too.
    auto put32 = [&](std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
        put16(b, at, v & 0xFFFF);
        put16(b, at + 2, v >> 16);
    };
    WriteSystemFile(dir_.File("GOOD.SYS"), {Numeric("A"), Numeric("B")}, testing::CountingCases(2, 20));
    const auto good = testing::ReadBytes(dir_.File("GOOD.SYS"));  // 432 + 64 + 320 bytes
    struct Damage {
        const char* what;
        std::function<void(std::vector<std::uint8_t>&)> apply;
        // The whole message is compared, so a file refused for another reason than the intended
        // one fails the test.
        const char* message;
    };
    const Damage damages[] = {
        {"506 slots",
         [&](auto& b) {
             // 506 records end at 432 + 506 * 32 = 16624. The file is stretched to 40000 bytes so
             // that they are all present and only their number, one above the limit of 505, can be
             // the reason for refusal.
             put16(b, 340, 506);
             b.resize(40000, 0);
         },
         "Invalid format - More than 505 variables in the data file"},
        {"65535 slots", [&](auto& b) { put16(b, 340, 65535); },
         "Invalid format - More than 505 variables in the data file"},
        {"compressed, no slots",
         [&](auto& b) {
             // Both fields are needed: the message expected here is about compressed data without
             // a single slot.
             put16(b, 340, 0);
             b[338] = 1;
         },
         "Invalid format - Compressed data file without variables"},
        {"header cut", [](auto& b) { b.resize(320); }, "Invalid format - Header of the data file is incomplete"},
        {"records cut", [](auto& b) { b.resize(432 + 63); },
         "Invalid format - Variable records of the data file are incomplete"},
        {"data start past the end", [&](auto& b) { put32(b, 32, 100000); },
         "Invalid format - Data file holds fewer cases than its header says"},
        {"negative data start", [&](auto& b) { put32(b, 32, 0xFFFFFF00u); },
         "Invalid format - Data file holds fewer cases than its header says"},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        // Each damage starts from a fresh copy, so the damages do not add up.
        auto bytes = good;
        d.apply(bytes);
        testing::WriteBytes(dir_.File("BAD.SYS"), bytes);
        OpenData(dir_, "BAD.SYS");
        EXPECT_EQ(DataFileMessage, d.message);
        EXPECT_FALSE(Dictionary.IsOpen);
        EXPECT_EQ(Dictionary.VariableCount, 0);
        EXPECT_EQ(Dictionary.CaseCount, 0);
        // A refused file must leave nothing to read, so a pass over it is tried as well.
        const auto pass = ReadAllCases();
        EXPECT_TRUE(pass.cases.empty());
    }
}

// A header that promises more cases than the data area holds: the whole cases there are the
// file's cases, plain or compressed, and no message is shown.
TEST_F(SystemFileTest, MoreCasesPromisedThanHeldGivesTheWholeCases) {
    auto put16 = [](std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
        b[at] = static_cast<std::uint8_t>(v & 0xFF);
        b[at + 1] = static_cast<std::uint8_t>(v >> 8);
    };
    for (bool compressed : {false, true}) {
        SCOPED_TRACE(compressed);
        WriteSystemFile(dir_.File("SHORT.SYS"), {Numeric("A"), Numeric("B")}, testing::CountingCases(2, 20),
                        {.compressed = compressed});
        auto bytes = testing::ReadBytes(dir_.File("SHORT.SYS"));
        // The header holds the number of cases twice, as a 16-bit word at 342 and as a 32-bit word
        // at 348. Both are raised from 20 to 30 so that they agree.
        put16(bytes, 342, 30);
        bytes[348] = 30, bytes[349] = bytes[350] = bytes[351] = 0;
        // A case takes two 8-byte slots. Cutting 8 bytes leaves 19 whole cases and half of the
        // twentieth, which must be dropped.
        if (!compressed) bytes.resize(bytes.size() - 8);  // and the last case cut in half
        testing::WriteBytes(dir_.File("SHORT.SYS"), bytes);
        // Cleared before the file is opened, so the later check covers both the opening and the
        // pass.
        DataFileMessage.clear();
        OpenData(dir_, "SHORT.SYS");
        ASSERT_TRUE(Dictionary.IsOpen) << DataFileMessage;
        const auto pass = ReadAllCases();
        EXPECT_FALSE(pass.aborted);
        EXPECT_EQ(DataFileMessage, "");
        // The 40 codes of 20 cases fill five groups exactly, so the compressed file has no filling
        // codes that could be taken for further cases.
        ASSERT_EQ(pass.cases.size(), compressed ? 20u : 19u);
        for (std::size_t i = 0; i < pass.cases.size(); ++i) EXPECT_EQ(pass.cases[i][0], static_cast<double>(i) + 1.0);
        // After the pass the dictionary gives the number of cases found, not the 30 promised by
        // the header.
        EXPECT_EQ(Dictionary.CaseCount, static_cast<std::int32_t>(pass.cases.size()));
        // A second pass gives the same.
        EXPECT_EQ(ReadAllCases().cases, pass.cases);
        CloseDataFile();
    }
}

// A compressed data area that ends early (its literals missing) hands on only whole cases.
TEST_F(SystemFileTest, DataEndingEarlyGivesTheWholeCases) {
    std::vector<Case> cases;
    // The first value is never whole and needs a literal, while the second fits in a code. Four
    // cases therefore make one group of 8 codes and 4 literals.
    for (int i = 0; i < 40; ++i) cases.push_back({Num(i + 0.5), Num(i)});
    WriteSystemFile(dir_.File("CUT.SYS"), {Numeric("A"), Numeric("B")}, cases, {.compressed = true});
    auto bytes = testing::ReadBytes(dir_.File("CUT.SYS"));
    // Groups of 8 codes and 4 literals, 40 bytes each; keep 2 groups and half of the third.
    bytes.resize(432 + 64 + 2 * 40 + 20);
    testing::WriteBytes(dir_.File("CUT.SYS"), bytes);
    OpenData(dir_, "CUT.SYS");
    ASSERT_TRUE(Dictionary.IsOpen);
    DataFileMessage.clear();
    const auto pass = ReadAllCases();
    EXPECT_FALSE(pass.aborted);
    EXPECT_EQ(DataFileMessage, "");
    // The third group keeps its 8 codes, the literal 8.5 and 4 bytes of the next literal. Case 9
    // has all it needs in 8.5 and the code for 8; case 10 lacks its literal and is dropped.
    ASSERT_EQ(pass.cases.size(), 9u);  // 8 whole cases, then case 9 of the third group
    for (std::size_t i = 0; i < pass.cases.size(); ++i) EXPECT_EQ(pass.cases[i][0], static_cast<double>(i) + 0.5);
}

TEST_F(SystemFileTest, ReadErrorGivenUpWithEscStopsThePass) {
    WriteSystemFile(dir_.File("ERR.SYS"), {Numeric("A")}, testing::CountingCases(1, 30));
    OpenData(dir_, "ERR.SYS");
    // The error is set after the file is open, so the header is read undisturbed. The offset is
    // that of the second case: 432 + 32 is the start of the data and each case takes 8 bytes.
    machine::InjectReadError("ERR.SYS", 432 + 32 + 8, 1);
    const auto pass = ReadAllCases();  // no key waiting: the message box is closed with Esc
    // 100 is the run-time code for a disk read error.
    EXPECT_EQ(LastIOError, 100);
    EXPECT_TRUE(pass.aborted);
    // The first case lies before the failing offset, yet it is not handed on either: a block that
    // could not be completed gives no cases.
    EXPECT_TRUE(pass.cases.empty());
}

TEST_F(SystemFileTest, ReadErrorRetriedWithAnyOtherKey) {
    for (bool compressed : {false, true}) {
        SCOPED_TRACE(compressed);
        WriteSystemFile(dir_.File("ERR.SYS"), {Numeric("A")}, testing::CountingCases(1, 30),
                        {.compressed = compressed});
        OpenData(dir_, "ERR.SYS");
        machine::InjectReadError("ERR.SYS", 0, 2);
        // Two keys wait for the two failures, and neither is Esc. With no key waiting the message
        // box would be closed with Esc and the pass would stop.
        machine::StuffKeys("xy");
        const auto pass = ReadAllCases();
        EXPECT_FALSE(pass.aborted);
        ASSERT_EQ(pass.cases.size(), 30u);
        EXPECT_EQ(pass.cases[29][0], 30);
        CloseDataFile();
    }
}

TEST_F(SystemFileTest, EscDuringReadingStopsAfterTheBlock) {
    WriteSystemFile(dir_.File("ESC.SYS"), {Numeric("A")}, testing::CountingCases(1, 100));
    OpenData(dir_, "ESC.SYS");
    BeginCaseReading();
    UserAbort = false;
    // The key waits before the first read. That block must still arrive whole, with its 8 cases,
    // and only then is the abort reported through UserAbort.
    machine::StuffKeys("<Esc>");
    ReadNextCaseBlock();
    EXPECT_EQ(Block.Count, 8);
    EXPECT_TRUE(UserAbort);
    EndCaseReading();
}

// The count at the top right, as the next frame shows it (the frame hook runs just before a frame
// is drawn), is the cases read so far after every block; a key typed ahead is read after the block
// it waits behind, wherever the pass is; a status text written over the count stays.
TEST_F(SystemFileTest, EveryFrameShowsTheCasesReadSoFar) {
    // Text-mode video memory holds a character byte and an attribute byte for each cell. Columns
    // 73 to 80 of the top row therefore start at byte (73 - 1) * 2, and the step is 2.
    const auto cells = [] {
        std::string text;
        for (int i = 0; i < 8; ++i) text += static_cast<char>(machine::VideoMemory()[(73 - 1 + i) * 2]);
        return text;
    };
    // The count stands right-aligned in its eight cells, so 408 is expected behind five blanks.
    const auto count_text = [](std::int32_t count) {
        std::string digits = std::to_string(count);
        return std::string(8 - digits.size(), ' ') + digits;
    };
    // 1003 is 125 blocks of 8 and a last one of 3, so the count is also checked after a block that
    // is not full.
    WriteSystemFile(dir_.File("COUNT.SYS"), {Numeric("A")}, testing::CountingCases(1, 1003));
    OpenData(dir_, "COUNT.SYS");
    for (const char* key : {"x", "<F3>", "<Esc>"}) {
        SCOPED_TRACE(key);
        BeginCaseReading();
        UserAbort = false;
        do {
            ReadNextCaseBlock();
            // Runs the hook by hand, so the check does not have to wait for a frame to be drawn.
            machine::RunFrameHook();
            ASSERT_EQ(cells(), count_text(CasesRead));
            EXPECT_EQ(machine::VideoMemory()[(73 - 1) * 2 + 1], EditAttr);
            // Typed after block 50, the key has to be gone after block 51, at 408 cases.
            if (CasesRead == 400) machine::StuffKeys(key);
            if (CasesRead == 408) {
                EXPECT_FALSE(machine::KeyPressed());  // taken by the count's check
            }
        } while (CasesRead < Dictionary.CaseCount && !UserAbort);
        // Only Esc ends the pass, and it does so at the end of the block in which it was read. The
        // other keys are taken and the pass runs to the last case.
        EXPECT_EQ(CasesRead, std::string(key) == "<Esc>" ? 408 : 1003);
        EndCaseReading();
    }
    BeginCaseReading();
    UserAbort = false;
    ReadNextCaseBlock();
    ReadNextCaseBlock();
    // The status text uses the same eight cells as the count. Neither the next frame nor the end
    // of the pass may put the count back over it.
    ShowStatus("WAIT", EditAttr);
    machine::RunFrameHook();
    EXPECT_EQ(cells(), "    WAIT");
    EndCaseReading();
    EXPECT_EQ(cells(), "    WAIT");
}

// A pass holds one FileBuffer and one CaseBlock, whatever the number of cases; more than 65535
// cases keep their count in the header's 32-bit word.
TEST_F(SystemFileTest, TenMillionCasesInFlatMemory) {
    constexpr std::int32_t kCases = 10'000'000;
    {
        // The writer lives in a block of its own, so it is gone before the heap is measured and
        // the file is opened.
        SystemFileWriter writer;
        ASSERT_TRUE(writer.Create(dir_.File("BIG.SYS"), {Numeric("N")}, {.compressed = true}));
        for (std::int32_t i = 0; i < kCases; ++i) {
            // The values run from -50 to 149 and are all whole, so each fits in a code and no
            // literals are written. The file needs only one byte for a case.
            double v = i % 200 - 50;
            ASSERT_TRUE(writer.AddCaseSlots(reinterpret_cast<const std::uint8_t*>(&v)));
        }
        ASSERT_TRUE(writer.Finish()) << writer.Error();
    }
    const std::size_t before_open = machine::MemAvail();
    OpenData(dir_, "BIG.SYS");
    ASSERT_TRUE(Dictionary.IsOpen);
    EXPECT_EQ(Dictionary.CaseCount, kCases);
    const std::size_t before = machine::MemAvail();
    // The bound depends on the number of variable records and not on the number of cases.
    EXPECT_LE(before_open - before, 507 * sizeof(VariableInfo) + 64);  // the variable records only

    BeginCaseReading();
    UserAbort = false;
    // Measured once the pass has begun. The two checks below hold the difference to the file
    // buffer and the case block, with at most 16 bytes more.
    const std::size_t reading = machine::MemAvail();
    EXPECT_GE(before - reading, kFileBufferBytes + kCaseBlockBytes);
    EXPECT_LE(before - reading, kFileBufferBytes + kCaseBlockBytes + 16);
    double sum = 0;
    std::int64_t blocks = 0;
    do {
        ReadNextCaseBlock();
        for (int j = 1; j <= Block.Count; ++j) sum += CaseValue(j, 1);
        ++blocks;
        // Every 800,000 cases the free heap must be just what it was at the start of the pass,
        // which shows that reading blocks takes no further memory.
        if (blocks % 100000 == 0) {
            ASSERT_EQ(machine::MemAvail(), reading);
        }
    } while (CasesRead < Dictionary.CaseCount && !UserAbort);
    EXPECT_EQ(CasesRead, kCases);
    EXPECT_EQ(blocks, kCases / 8);
    // The values repeat every 200 cases. One round gives 19900 - 50 * 200 = 9900, and 50,000
    // rounds give 495,000,000. All partial sums are whole and small enough for a double to hold
    // exactly, so the comparison needs no tolerance.
    EXPECT_EQ(sum, 10'000'000.0 / 200 * (199 * 200 / 2 - 50 * 200));
    EndCaseReading();
    EXPECT_EQ(machine::MemAvail(), before);
}

// Without the heap for both buffers the pass reads nothing and stops at once.
TEST_F(SystemFileTest, PassWithoutHeapStopsAtOnce) {
    WriteSystemFile(dir_.File("H.SYS"), {Numeric("A")}, testing::CountingCases(1, 20));
    OpenData(dir_, "H.SYS");
    ASSERT_TRUE(Dictionary.IsOpen);
    // The size is kept beside each pointer because FreeMem wants it back.
    std::vector<std::pair<void*, std::size_t>> taken;
    // Fills the heap until no free piece can hold a CaseBlock. File-buffer-sized pieces are taken
    // while two of them would fit, then pieces of 1024 bytes, so the loop is short and still stops
    // close to the limit.
    while (machine::MaxAvail() >= kCaseBlockBytes) {
        const std::size_t size = machine::MaxAvail() >= 2 * kFileBufferBytes ? kFileBufferBytes : 1024;
        taken.emplace_back(machine::TryGetMem(size), size);
    }
    const std::size_t before = machine::MemAvail();
    BeginCaseReading();
    EXPECT_EQ(DataFileMessage, "Not enough memory to read the data file");
    // Reset after BeginCaseReading, so the abort seen below must come from ReadNextCaseBlock.
    UserAbort = false;
    ReadNextCaseBlock();
    EXPECT_EQ(Block.Count, 0);
    EXPECT_TRUE(UserAbort);
    EndCaseReading();
    // Ending a pass that never got its buffers must leave the heap as it was: nothing is kept and
    // nothing is given back twice.
    EXPECT_EQ(machine::MemAvail(), before);
    for (auto& [block, size] : taken) machine::FreeMem(block, size);
    // Once the heap is free again, the file that is still open can be read in full without opening
    // it anew.
    const auto pass = ReadAllCases();
    EXPECT_EQ(pass.cases.size(), 20u);
}

// A second pass starts again from the first case.
TEST_F(SystemFileTest, RewindRestartsFromTheFirstCase) {
    for (bool compressed : {false, true}) {
        // 5000 cases of two values are 80,000 bytes uncompressed, more than one filling of the
        // file buffer. The second pass therefore has to read from the start of the data again;
        // resetting a position in the buffer would not do.
        WriteSystemFile(dir_.File("W.SYS"), {Numeric("A"), Numeric("B")}, testing::CountingCases(2, 5000),
                        {.compressed = compressed});
        OpenData(dir_, "W.SYS");
        const auto first = ReadAllCases();
        const auto second = ReadAllCases();
        EXPECT_EQ(first.cases.size(), 5000u);
        EXPECT_EQ(first.cases, second.cases);
        CloseDataFile();
    }
}

// Files written elsewhere: the values that pspp reads from them.
class RealFilesTest : public SystemFileTest,
                      public ::testing::WithParamInterface<std::pair<const char*, DataFileKind>> {};

// The first CSV line names the columns. Each name is matched to a variable number, and then the
// rows are compared cell by cell with the cases of one pass. String columns have no place here,
// since a cell that is not blank is read as a number.
TEST_P(RealFilesTest, ReadLikeTheThirdPartyReader) {
    const std::string folder = std::string(KELDAR_TEST_DATA_DIR) + "/fixtures/spsspc";
    const std::string name = GetParam().first;
    std::ifstream csv(folder + "/" + name + ".thirdparty.csv");
    ASSERT_TRUE(std::filesystem::exists(folder + "/" + name + ".sys") && csv) << "no fixture " << folder << "/" << name;
    std::string upper = name;
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The data access opens DOS names; the folder resolves without regard to letter case.
    testing::OpenDataAt(folder, upper + ".SYS");
    ASSERT_TRUE(Dictionary.IsOpen) << DataFileMessage;
    EXPECT_EQ(Dictionary.Kind, GetParam().second);

    std::string line;
    std::getline(csv, line);
    std::vector<int> slots;
    std::stringstream header(line);
    for (std::string column; std::getline(header, column, ',');) {
        int found = 0;
        // Runs downwards so that the lowest matching number is the one left in found, should a
        // name occur twice.
        for (int v = Dictionary.VariableCount; v >= 1; --v)
            if (Dictionary.Var(v).Name == column) found = v;
        // Variable numbers start at 1, so 0 means not found. It must not get into slots, where it
        // would later lead to index -1.
        ASSERT_NE(found, 0) << column;
        slots.push_back(found);
    }
    const auto pass = ReadAllCases();
    std::size_t row = 0;
    while (std::getline(csv, line)) {
        // getline removes only the line feed, so a carriage return from a DOS line end would
        // otherwise stick to the last cell.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        ASSERT_LT(row, pass.cases.size());
        std::stringstream cells(line);
        std::size_t col = 0;
        for (std::string cell; std::getline(cells, cell, ','); ++col) {
            const double ours = pass.cases[row][slots.at(col) - 1];
            // A blank cell stands for a system-missing value, which must match SYSMIS bit for bit.
            if (cell.find_first_not_of(' ') == std::string::npos) {
                EXPECT_TRUE(SameBits(ours, SYSMIS)) << "row " << row + 1 << " col " << col + 1;
            } else {
                // The tolerance is relative, as the CSV holds decimal text. For a cell of 0 it
                // shrinks to 0, and the value must match exactly.
                EXPECT_NEAR(ours, std::stod(cell), 1e-9 * std::fabs(std::stod(cell)))
                    << "row " << row + 1 << " col " << col + 1;
            }
        }
        ++row;
    }
    // The loop only makes sure that the CSV has no more rows than the pass has cases; this catches
    // cases left over.
    EXPECT_EQ(row, pass.cases.size());
    EXPECT_EQ(CasesRead, Dictionary.CaseCount);
}

// The two fixtures cover both block readers, one with compressed data and one with plain.
INSTANTIATE_TEST_SUITE_P(Fixtures, RealFilesTest,
                         ::testing::Values(std::pair{"test1", DataFileKind::CompressedSystemFile},
                                           std::pair{"test2", DataFileKind::SystemFile}));

}  // namespace
}  // namespace keldar
