// dBASE import: descriptors, record blocks and field values, refusals of broken tables, and
// agreement with other readers on real tables and on tables other writers make at test time.
#include <cstdlib>
#include <optional>

#include "data/dbase.h"
#include "importers_test_util.h"

namespace keldar {
namespace {

using testing::CaseRow;
using testing::Padded;

struct Field {
    std::string name;
    char type;
    int width;
    int decimals = 0;
};

struct TableOptions {
    std::uint8_t version = 0x03;
    std::optional<std::uint16_t> record_length;  // default: what the fields need
    std::optional<std::uint32_t> record_count;   // default: the records given
    std::optional<std::uint16_t> header_length;  // default: the header's real length
    bool end_byte = true;                        // the 0D after the descriptors
    bool eof_byte = true;                        // the 1A after the records
};

void Put16(std::string& s, std::size_t at, std::uint32_t v) {
    s[at] = static_cast<char>(v & 0xFF);
    s[at + 1] = static_cast<char>(v >> 8 & 0xFF);
}

// A table as dBASE III lays it out; every record is the deletion flag and the fields' texts.
std::string MakeTable(const std::vector<Field>& fields, const std::vector<std::string>& records,
                      const TableOptions& o = {}) {
    std::string s(32, '\0');
    s[0] = static_cast<char>(o.version);
    s[1] = 95, s[2] = 7, s[3] = 26;
    int length = 1;
    for (const auto& f : fields) {
        std::string d(32, '\0');
        d.replace(0, std::min<std::size_t>(f.name.size(), 10), f.name.substr(0, 10));
        d[11] = f.type;
        d[16] = static_cast<char>(f.width);
        d[17] = static_cast<char>(f.decimals);
        s += d;
        length += f.width;
    }
    if (o.end_byte) s += '\x0D';
    const std::uint32_t count = o.record_count.value_or(static_cast<std::uint32_t>(records.size()));
    Put16(s, 4, count & 0xFFFF);
    Put16(s, 6, count >> 16);
    Put16(s, 8, o.header_length.value_or(static_cast<std::uint16_t>(s.size())));
    Put16(s, 10, o.record_length.value_or(static_cast<std::uint16_t>(length)));
    for (const auto& r : records) s += r;
    if (o.eof_byte) s += '\x1A';
    return s;
}

class DbaseImport : public testing::ImporterTest {
protected:
    void Open(const std::string& name, const std::string& bytes) {
        testing::WriteBytes(dir_ / name, bytes);
        OpenData(name);
        ReadDbaseDictionary();
    }
    std::vector<CaseRow> Cases(std::vector<int>* counts = nullptr) {
        return ReadAll([](std::uint8_t* buffer) { ReadDbaseRecords(buffer); }, counts);
    }
};

TEST_F(DbaseImport, DescriptorsGiveTheDictionary) {
    Open("T.DBF", MakeTable({{"NAME", 'C', 20},
                             {"AMOUNT", 'N', 8, 2},
                             {"OK", 'L', 1},
                             {"BORN", 'D', 8},
                             {"NOTE", 'M', 10},
                             {"RATE", 'F', 6, 3},
                             {"PIC", 'G', 4},
                             {"LONGNAME10", 'C', 3}},
                            {}, {.version = 0x8B}));
    const DataDictionary& d = Dictionary;
    ASSERT_TRUE(d.IsOpen);
    EXPECT_EQ(d.Kind, DataFileKind::DbaseMemoFile);
    EXPECT_EQ(d.VariableCount, 8);
    EXPECT_EQ(d.FieldCount, 8);
    EXPECT_EQ(d.CaseCount, 0);
    EXPECT_EQ(d.DataStart, 32 + 8 * 32 + 1);
    EXPECT_EQ(d.RecordLength, 1 + 20 + 8 + 1 + 8 + 10 + 6 + 4 + 3);
    // name, type as read, width, decimals, offset
    struct Row {
        const char* name;
        int type, width, decimals, offset;
    };
    const Row rows[] = {{"NAME", 1, 20, 0, 2}, {"AMOUNT", 5, 8, 2, 22},    {"OK", 2, 1, 0, 30},
                        {"BORN", 3, 8, 0, 31}, {"NOTE", 10, 10, 0, 39},    {"RATE", 5, 6, 3, 49},
                        {"PIC", 0, 4, 0, 55},  {"LONGNAME10", 1, 3, 0, 59}};
    for (int v = 1; v <= 8; ++v) {
        SCOPED_TRACE(v);
        const VariableInfo& info = *d.Variables[v];
        EXPECT_EQ(info.Name, rows[v - 1].name);
        EXPECT_EQ(info.Type, rows[v - 1].type);
        EXPECT_EQ(info.Width, rows[v - 1].width);
        EXPECT_EQ(info.Decimals, rows[v - 1].decimals);
        EXPECT_EQ(info.FieldOffset, rows[v - 1].offset);
        EXPECT_EQ(std::memcmp(&info.MissingValue, &SYSMIS, 8), 0);
    }
}

TEST_F(DbaseImport, FieldValues) {
    struct Row {
        DbaseField kind;
        const char* text;
        std::optional<double> number;  // else text (or missing when empty)
        const char* stored;
    };
    // clang-format off
    const Row rows[] = {
        {DbaseField::Numeric,   "  -12.50", -12.5,  nullptr},
        {DbaseField::Numeric,   "        ", {},     ""},       // blanks: missing
        {DbaseField::Numeric,   "********", {},     ""},       // overflow marks
        {DbaseField::Numeric,   "  1.5E+3", 1500,   nullptr},
        {DbaseField::Numeric,   "   1,5  ", {},     ""},
        {DbaseField::Logical,   "T",        1,      nullptr},
        {DbaseField::Logical,   "Y",        1,      nullptr},
        {DbaseField::Logical,   "t",        1,      nullptr},  // lower case is as valid
        {DbaseField::Logical,   "F",        0,      nullptr},
        {DbaseField::Logical,   "N",        0,      nullptr},
        {DbaseField::Logical,   "?",        0,      nullptr},
        {DbaseField::Logical,   " ",        0,      nullptr},
        {DbaseField::Date,      "19960703", {},     "19960703"},
        {DbaseField::Date,      "        ", {},     ""},
        {DbaseField::Character, "Alice Wonderland", {}, "Alice Wo"},
        {DbaseField::Character, "Bob",      {},     "Bob     "},
        {DbaseField::Character, "  x",      {},     "  x     "},
        {DbaseField::Character, "     ",    {},     ""},
        {DbaseField::Memo,      "        12", {},   ""},
    };
    // clang-format on
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        std::uint8_t slot[8] = {};
        DbaseFieldValue(r.kind, reinterpret_cast<const std::uint8_t*>(r.text), static_cast<int>(std::strlen(r.text)),
                        slot);
        CaseRow row;
        row.bytes.assign(slot, slot + 8);
        if (r.number) {
            EXPECT_EQ(row.Value(1), *r.number);
        } else if (std::string(r.stored).empty()) {
            EXPECT_TRUE(row.Missing(1));
        } else {
            EXPECT_EQ(row.Text(1), r.stored);
        }
    }
    std::uint8_t slot[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    DbaseFieldValue(DbaseField::None, reinterpret_cast<const std::uint8_t*>("abcd"), 4, slot);
    EXPECT_EQ(slot[0], 1);  // not described: the slot is left alone
}

TEST_F(DbaseImport, DeletedRecordsAndShortLastBlock) {
    std::vector<std::string> records;
    for (int i = 0; i < 19; ++i) {
        bool deleted = i == 1 || i == 4 || i == 6;  // three of the first eight
        char text[32];
        std::snprintf(text, sizeof text, "%c%-20s%8.2f", deleted ? '*' : ' ', ("name" + std::to_string(i)).c_str(),
                      i * 1.25);
        records.push_back(text);
    }
    Open("DEL.DBF", MakeTable({{"NAME", 'C', 20}, {"AMOUNT", 'N', 8, 2}}, records));
    ASSERT_TRUE(Dictionary.IsOpen);
    std::vector<int> counts;
    auto rows = Cases(&counts);
    EXPECT_EQ(counts, (std::vector<int>{5, 8, 3}));
    EXPECT_EQ(CasesRead, 19);
    ASSERT_EQ(rows.size(), 16u);
    EXPECT_EQ(rows[0].Text(1), Padded("name0"));
    EXPECT_EQ(rows[1].Text(1), Padded("name2"));
    EXPECT_EQ(rows[1].Value(2), 2.5);  // the field after a 20-wide one is found 20 further on
    EXPECT_EQ(rows[15].Value(2), 18 * 1.25);
    EXPECT_TRUE(rows[0].Zero(3));  // slots beyond the fields keep the cleared block's zeros
}

TEST_F(DbaseImport, BrokenTablesAreRefused) {
    std::vector<Field> many(506, Field{"F", 'N', 1});
    std::vector<Field> at_limit(505, Field{"F", 'N', 1});
    struct Row {
        const char* what;
        std::string bytes;
        bool accepted;
    };
    std::string cut = MakeTable({{"A", 'N', 5}, {"B", 'C', 5}}, {" 1234 abcd"}, {.end_byte = false, .eof_byte = false});
    cut.resize(32 + 32 + 20);  // ends inside the second descriptor
    const Row rows[] = {
        {"version 83 (memo file of another kind)", MakeTable({{"A", 'N', 5}}, {"     1"}, {.version = 0x83}), false},
        {"version 30", MakeTable({{"A", 'N', 5}}, {"     1"}, {.version = 0x30}), false},
        {"version 02", MakeTable({{"A", 'N', 5}}, {"     1"}, {.version = 0x02}), false},
        {"no end byte: the header length ends the list",
         MakeTable({{"A", 'N', 5}}, {}, {.end_byte = false, .eof_byte = false}), true},
        {"cut inside a descriptor", cut, false},
        {"506 fields", MakeTable(many, {}), false},
        {"505 fields", MakeTable(at_limit, {}), true},
        {"record over 4096 bytes", MakeTable({{"A", 'C', 250}}, {}, {.record_length = 4097}), false},
        {"record of 4096 bytes", MakeTable({{"A", 'C', 250}}, {}, {.record_length = 4096}), true},
        {"field past the record", MakeTable({{"A", 'N', 5}, {"B", 'N', 5}}, {}, {.record_length = 8}), false},
        {"record length 0", MakeTable({}, {}, {.record_length = 0}), false},
        {"header length at the end of a table without records", MakeTable({{"A", 'N', 5}}, {}, {.eof_byte = false}),
         true},
        {"shorter than a header", std::string("\x03\x5f\x07\x1a", 4), false},
        {"empty file", std::string(), false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        ClearDictionary();
        Open("BAD.DBF", r.bytes);
        EXPECT_EQ(Dictionary.IsOpen, r.accepted);
        if (!r.accepted) {
            EXPECT_EQ(Dictionary.VariableCount, 0);
            EXPECT_EQ(Dictionary.CaseCount, 0);
            EXPECT_EQ(Dictionary.Var(1).Name, "");
        }
    }
}

TEST_F(DbaseImport, TableCutShortHoldsOnlyItsWholeRecords) {
    std::string table = MakeTable({{"A", 'N', 5}}, {"    1", "    2", "    3", "    4"},
                                  {.record_count = 10, .eof_byte = false});
    table.resize(table.size() - 2);  // half of the fourth record
    Open("CUT.DBF", table);
    ASSERT_TRUE(Dictionary.IsOpen);
    EXPECT_EQ(Dictionary.CaseCount, 3);
    auto rows = Cases();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2].Value(1), 3);
}

// Compares our cases with the CSV that another reader (dbfread) made of the same table. The
// differences are the ones our format rules call for:
// - strings keep their first 8 characters, and 8 leading blanks make them missing;
// - dates are their 8 stored characters (YYYYMMDD), not a calendar date;
// - a logical field that is neither true nor false ("?" or blank) is 0, not empty;
// - memo texts are not read: always missing.
void ExpectAgreesWithCsv(const std::vector<CaseRow>& rows, const std::string& csv_path) {
    auto csv = testing::ParseCsv(testing::ReadBytes(csv_path));
    ASSERT_FALSE(csv.empty());
    ASSERT_EQ(rows.size() + 1, csv.size());
    ASSERT_EQ(csv[0].size(), static_cast<std::size_t>(Dictionary.FieldCount));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        for (int v = 1; v <= Dictionary.FieldCount; ++v) {
            SCOPED_TRACE("record " + std::to_string(i + 1) + " field " + Dictionary.Var(v).Name);
            const std::string& want = csv[i + 1][static_cast<std::size_t>(v - 1)];
            const CaseRow& got = rows[i];
            switch (DbaseFieldKind(v)) {
                case DbaseField::Numeric:
                    if (want.empty())
                        EXPECT_TRUE(got.Missing(v));
                    else
                        EXPECT_EQ(got.Value(v), std::strtod(want.c_str(), nullptr));
                    break;
                case DbaseField::Logical: EXPECT_EQ(got.Value(v), want == "True" ? 1.0 : 0.0); break;
                case DbaseField::Date:
                    if (want.empty())
                        EXPECT_TRUE(got.Missing(v));
                    else
                        EXPECT_EQ(got.Text(v), want.substr(0, 4) + want.substr(5, 2) + want.substr(8, 2));
                    break;
                case DbaseField::Character: {
                    std::string first = want.substr(0, 8);
                    bool ascii = std::all_of(first.begin(), first.end(), [](char c) { return c > 0; });
                    if (!ascii) break;  // the CSV is UTF-8, the table a PC code page
                    if (first.find_first_not_of(' ') == std::string::npos)
                        EXPECT_TRUE(got.Missing(v));
                    else
                        EXPECT_EQ(got.Text(v), Padded(first));
                    break;
                }
                case DbaseField::Memo: EXPECT_TRUE(got.Missing(v)); break;
                case DbaseField::None: break;
            }
        }
    }
}

TEST_F(DbaseImport, RealTablesAgreeWithAnotherReader) {
    struct Row {
        const char* name;
        int fields, cases, live;
    };
    const Row rows[] = {
        {"dbase_03", 31, 14, 14},  // two fields named Point_ID: both kept, in file order
        {"dbase_8b", 6, 10, 10},   // version 8B with every field kind
        {"people", 2, 3, 2},       // a deleted record
        {"CoHI_GCS12", 8, 4, 4},   // lower-case names, language byte set
        {"polygon", 0, 1, 1},      // no fields at all, no end-of-file byte
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string path = testing::FixturePath(std::string("dbf/") + r.name + ".dbf");
        ASSERT_TRUE(std::filesystem::exists(path)) << "fixture not found: " << path;
        ClearDictionary();
        OpenData(path);
        ReadDbaseDictionary();
        ASSERT_TRUE(Dictionary.IsOpen);
        EXPECT_EQ(Dictionary.FieldCount, r.fields);
        EXPECT_EQ(Dictionary.CaseCount, r.cases);
        auto cases = Cases();
        EXPECT_EQ(static_cast<int>(cases.size()), r.live);
        if (r.fields > 0)
            ExpectAgreesWithCsv(cases, testing::FixturePath(std::string("dbf/") + r.name + ".thirdparty.csv"));
    }
    EXPECT_EQ(Dictionary.FieldCount, 0);
}

TEST_F(DbaseImport, VersionByte83IsRefusedUnlikeOtherReaders) {
    // Other readers open dbase_83.dbf (dBASE III with memo, version 83 hexadecimal); only the
    // version bytes 3 and 8B are tables this program reads.
    const std::string path = testing::FixturePath("dbf/dbase_83.dbf");
    ASSERT_TRUE(std::filesystem::exists(path)) << "fixture not found: " << path;
    OpenData(path);
    ReadDbaseDictionary();
    EXPECT_FALSE(Dictionary.IsOpen);
    EXPECT_EQ(Dictionary.VariableCount, 0);
}

bool Have(const char* program) {
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

TEST_F(DbaseImport, TableWrittenByShapelib) {
    ASSERT_TRUE(Have("dbfcreate") && Have("dbfadd")) << "shapelib's tools are missing: ./run deps installs them";
    ASSERT_EQ(std::system("dbfcreate SHP.DBF -s NAME 12 -n VAL 10 3 -n CNT 5 0 && "
                          "dbfadd SHP.DBF 'Alice Smith' -12.5 3 && "
                          "dbfadd SHP.DBF '' '' '' && "
                          "dbfadd SHP.DBF 'Bo' 123456.125 -7"),
              0);
    OpenData("SHP.DBF");
    ReadDbaseDictionary();
    ASSERT_TRUE(Dictionary.IsOpen);
    ASSERT_EQ(Dictionary.VariableCount, 3);
    EXPECT_EQ(Dictionary.Var(2).Name, "VAL");
    EXPECT_EQ(Dictionary.Var(2).Decimals, 3);
    auto rows = Cases();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].Text(1), "Alice Sm");
    EXPECT_EQ(rows[0].Value(2), -12.5);
    EXPECT_EQ(rows[0].Value(3), 3);
    // shapelib writes its empty (NULL) values as blanks and asterisks; dbfdump shows (NULL).
    EXPECT_TRUE(rows[1].Missing(1));
    EXPECT_TRUE(rows[1].Missing(2));
    EXPECT_TRUE(rows[1].Missing(3));
    EXPECT_EQ(rows[2].Value(2), 123456.125);
    EXPECT_EQ(rows[2].Value(3), -7);
}

// Writers and tools that end the descriptor list with 0A or 00 hexadecimal, or with nothing at
// all: the list is read up to the header length, as shapelib and the other readers take it. The
// tables are shapelib's, with the end byte changed or taken out (the header length with it).
TEST_F(DbaseImport, DescriptorListEndedOtherwiseIsReadUpToTheHeaderLength) {
    ASSERT_TRUE(Have("dbfcreate") && Have("dbfadd")) << "shapelib (in ./run's DEPS) is missing";
    ASSERT_EQ(std::system("dbfcreate end.dbf -s NAME 6 -n VAL 8 2 && dbfadd end.dbf Ann 1.25 && "
                          "dbfadd end.dbf Bo -3.5"),
              0);
    const std::string made = testing::ReadBytes(dir_ / "end.dbf");
    ASSERT_GT(made.size(), 97u);
    ASSERT_EQ(made[96], '\x0D');
    for (int ending : {0x0A, 0x00, -1}) {
        SCOPED_TRACE(ending);
        auto bytes = made;
        if (ending >= 0) {
            bytes[96] = static_cast<char>(ending);
        } else {
            bytes.erase(96, 1);
            bytes[8] = 96, bytes[9] = 0;
        }
        testing::WriteBytes(dir_ / "end.dbf", bytes);
        ClearDictionary();
        OpenData("END.DBF");
        ReadDbaseDictionary();
        ASSERT_TRUE(Dictionary.IsOpen) << DataFileMessage;
        ASSERT_EQ(Dictionary.VariableCount, 2);
        EXPECT_EQ(Dictionary.Var(1).Name, "NAME");
        EXPECT_EQ(Dictionary.Var(2).Name, "VAL");
        auto rows = Cases();
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0].Text(1), "Ann     ");
        EXPECT_EQ(rows[0].Value(2), 1.25);
        EXPECT_EQ(rows[1].Value(2), -3.5);
    }
}

TEST_F(DbaseImport, TableWrittenByPythonDbf) {
    ASSERT_EQ(std::system("/usr/bin/python3 -c 'import dbf' >/dev/null 2>&1"), 0)
        << "python3-dbf is missing: ./run deps installs it";
    // The writer makes the table, then reads it back with its own reader into a CSV of the live
    // records in dbfread's notation, which ExpectAgreesWithCsv knows.
    testing::WriteBytes(dir_ / "make.py", R"(
import csv, datetime, dbf
t = dbf.Table('PY.DBF', 'name C(20); age N(5,0); ok L; born D; f F(12,4); small N(7,2); code C(4)', dbf_type='db3')
t.open(dbf.READ_WRITE)
rows = [('Alice Wonderland', 31, True, datetime.date(1990, 1, 2), 3.25, -0.5, 'a1'),
        ('Bob', None, False, None, None, None, ''),
        ('Carol', 7, None, datetime.date(2001, 12, 31), -1000.0, 12.34, 'zz'),
        ('Dan', -4, True, datetime.date(1970, 1, 1), 0.0001, 9999.99, 'x')]
for i in range(40):
    rows.append(('n%d' % i, i, i % 2 == 0, datetime.date(2000, 1, 1 + i % 28), i / 8, -i * 1.25, str(i)))
for r in rows:
    t.append(r)
dbf.delete(t[1])
dbf.delete(t[10])
t.close()
t.open()
with open('PY.csv', 'w', newline='') as out:
    w = csv.writer(out)
    w.writerow([f for f in t.field_names])
    for r in t:
        if dbf.is_deleted(r):
            continue
        cells = []
        for i in range(len(t.field_names)):
            v = r[i]
            if v is None: cells.append('')
            elif isinstance(v, bool): cells.append(str(v))
            elif isinstance(v, datetime.date): cells.append(v.isoformat())
            elif isinstance(v, str): cells.append(v.rstrip())
            else: cells.append(repr(float(v)))
        w.writerow(cells)
t.close()
)");
    ASSERT_EQ(std::system("/usr/bin/python3 make.py"), 0);
    OpenData("PY.DBF");
    ReadDbaseDictionary();
    ASSERT_TRUE(Dictionary.IsOpen);
    EXPECT_EQ(Dictionary.CaseCount, 44);
    auto rows = Cases();
    EXPECT_EQ(rows.size(), 42u);
    ExpectAgreesWithCsv(rows, (dir_ / "PY.csv").string());
}

}  // namespace
}  // namespace keldar

namespace keldar {
namespace {

// Through the data access: the dictionary presents logical fields as numbers of width 1 and memo
// fields as strings of width 8, and the record reader still reads them as what they are.
TEST_F(DbaseImport, ThroughTheDataAccess) {
    std::vector<std::string> records;
    for (int i = 0; i < 12; ++i) {
        char text[64];
        std::snprintf(text, sizeof text, "%c%-20s%c%10d%8.3f", i == 3 ? '*' : ' ',
                      ("customer " + std::to_string(i)).c_str(), i % 2 ? 'T' : 'F', i, i / 4.0);
        records.push_back(text);
    }
    testing::WriteBytes(dir_ / "DATA.DBF",
                        MakeTable({{"NAME", 'C', 20}, {"PAID", 'L', 1}, {"NOTE", 'M', 10}, {"VALUE", 'N', 8, 3}},
                                  records, {.version = 0x8B}));
    Dictionary.FileName = "DATA.DBF";
    OpenDataFile();
    ASSERT_TRUE(Dictionary.IsOpen);
    EXPECT_EQ(Dictionary.Kind, DataFileKind::DbaseMemoFile);
    EXPECT_EQ(Dictionary.Var(1).Width, 8);
    EXPECT_EQ(Dictionary.Var(2).Type, 5);
    EXPECT_EQ(Dictionary.Var(3).Type, 1);
    BeginCaseReading();
    std::vector<int> counts;
    std::vector<double> paid, value;
    std::vector<std::string> names;
    std::vector<bool> note_missing;
    do {
        ReadNextCaseBlock();
        counts.push_back(Block.Count);
        for (int j = 1; j <= Block.Count; ++j) {
            names.emplace_back(reinterpret_cast<const char*>(CaseValueBytes(j, 1)), 8);
            paid.push_back(CaseValue(j, 2));
            note_missing.push_back(std::memcmp(CaseValueBytes(j, 3), &SYSMIS, 8) == 0);
            value.push_back(CaseValue(j, 4));
        }
    } while (CasesRead < Dictionary.CaseCount && !UserAbort);
    EndCaseReading();
    EXPECT_EQ(counts, (std::vector<int>{7, 4}));
    ASSERT_EQ(names.size(), 11u);
    EXPECT_EQ(names[0], "customer");
    EXPECT_EQ(paid, (std::vector<double>{0, 1, 0, 0, 1, 0, 1, 0, 1, 0, 1}));
    EXPECT_EQ(std::count(note_missing.begin(), note_missing.end(), true), 11);
    EXPECT_EQ(value[10], 11 / 4.0);
}

TEST_F(DbaseImport, ManyBlocksFromFewReadsKeepEveryValueAndClearTheRest) {
    // More records than one read of the file buffer holds (so that reads end inside a block),
    // numbers with up to 19 blanks before or after them, blank and deleted records, a field kind
    // that is not read: every case as DbaseFieldValue gives it, unfilled slots and rows zero.
    // A second, narrow number field as most tables have it: right-aligned short numbers, with
    // odd ones among them that the quick path must leave to the scanners.
    const char* const odd[] = {"+5", "1 2", "1e3", "-", ".", "--1", "12345678901", "-.5", "7.", "\t9"};
    std::vector<std::string> records, amounts, shorts;
    for (int i = 0; i < 2000; ++i) {
        std::string s = i % 11 == 0
                            ? odd[i / 11 % 10]
                            : std::to_string(i * 37 % 20001 - 10000) + "." + std::to_string(1000 + i % 9000).substr(1);
        if (i % 19 == 0) s.clear();
        s.insert(0, 12 - std::min<std::size_t>(s.size(), 12), ' ');
        shorts.push_back(s.substr(0, 12));
        std::string number = i % 17 == 0
                                 ? ""
                                 : std::to_string(i * 7 % 1000 - 500) + (i % 3 ? "." + std::to_string(i % 100) : "");
        const std::size_t lead = i % 7 == 0 ? 0 : static_cast<std::size_t>(i) % (21 - number.size());
        std::string amount = std::string(lead, ' ') + number;
        amount.resize(20, ' ');
        amounts.push_back(amount);
        records.push_back((i % 13 == 5 ? "*" : " ") +
                          ("N" + std::to_string(i)).append(9 - std::to_string(i).size(), ' ') + "PICT" + amount +
                          shorts.back());
    }
    testing::WriteBytes(
        dir_ / "MANY.DBF",
        MakeTable({{"NAME", 'C', 10}, {"PIC", 'G', 4}, {"AMOUNT", 'N', 20, 2}, {"SHORT", 'N', 12, 3}}, records));
    Dictionary.FileName = "MANY.DBF";
    OpenDataFile();
    ASSERT_TRUE(Dictionary.IsOpen);
    BeginCaseReading();
    // Values left in the block by something else before the pass must not show through.
    std::memset(Block.Values, 0x55, kCaseBlockBytes);
    int record = 0;
    do {
        ReadNextCaseBlock();
        for (int j = 1; j <= kCasesPerBlock; ++j) {
            SCOPED_TRACE(record);
            if (j > Block.Count) {
                for (int v = 1; v <= 4; ++v) EXPECT_EQ(CaseValue(j, v), 0.0);
                continue;
            }
            while (records[static_cast<std::size_t>(record)][0] == '*') ++record;
            std::uint8_t expected[8];
            DbaseFieldValue(DbaseField::Numeric,
                            reinterpret_cast<const std::uint8_t*>(amounts[static_cast<std::size_t>(record)].data()), 20,
                            expected);
            EXPECT_EQ(std::memcmp(CaseValueBytes(j, 3), expected, 8), 0) << amounts[static_cast<std::size_t>(record)];
            DbaseFieldValue(DbaseField::Numeric,
                            reinterpret_cast<const std::uint8_t*>(shorts[static_cast<std::size_t>(record)].data()), 12,
                            expected);
            EXPECT_EQ(std::memcmp(CaseValueBytes(j, 4), expected, 8), 0) << shorts[static_cast<std::size_t>(record)];
            EXPECT_EQ(CaseValue(j, 2), 0.0);  // the field of a kind not read
            ++record;
        }
    } while (CasesRead < Dictionary.CaseCount && !UserAbort);
    EndCaseReading();
    EXPECT_EQ(CasesRead, 2000);
    EXPECT_EQ(record, 2000);
    double v;
    std::uint8_t slot[8];
    DbaseFieldValue(DbaseField::Numeric, reinterpret_cast<const std::uint8_t*>("       -12.5        "), 20, slot);
    std::memcpy(&v, slot, 8);
    EXPECT_EQ(v, -12.5);
}

// Numbers of every width up to 16, right-aligned as dBASE writers leave them and otherwise, read
// from the records (the quick way for the usual ones) exactly as the field scanner reads each.
TEST_F(DbaseImport, RecordNumbersAgreeWithTheFieldScannerAtEveryWidth) {
    const char* const texts[] = {"0",
                                 "-0",
                                 "7",
                                 "-7",
                                 "12.5",
                                 "-12.50",
                                 ".5",
                                 "-.5",
                                 "5.",
                                 "0.",
                                 "12345678",
                                 "-12345678",
                                 "123456789",
                                 "1.2345678",
                                 "1.23456789",
                                 "12345678.9",
                                 "-9999.9999",
                                 "99999999.99999999",
                                 "90071992.54740993",
                                 "1 2",
                                 "+5",
                                 "1e3",
                                 "--1",
                                 "-",
                                 ".",
                                 "1.2.3",
                                 "5-",
                                 "",
                                 "3 ",
                                 " 4  ",
                                 "\t9"};
    std::vector<Field> fields;
    for (int width = 1; width <= 16; ++width) fields.push_back({"W" + std::to_string(width), 'N', width, 2});
    std::vector<std::string> records, cells;
    for (const char* text : texts) {
        std::string record = " ";
        for (int width = 1; width <= 16; ++width) {
            std::string cell = text;
            if (cell.size() > static_cast<std::size_t>(width)) cell = cell.substr(0, static_cast<std::size_t>(width));
            cell.insert(0, static_cast<std::size_t>(width) - cell.size(), ' ');
            record += cell;
            cells.push_back(cell);
        }
        records.push_back(record);
    }
    Open("WIDTHS.DBF", MakeTable(fields, records));
    const std::vector<CaseRow> rows = Cases();
    ASSERT_EQ(rows.size(), records.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
        for (int width = 1; width <= 16; ++width) {
            const std::string& cell = cells[r * 16 + static_cast<std::size_t>(width) - 1];
            std::uint8_t expected[8];
            DbaseFieldValue(DbaseField::Numeric, reinterpret_cast<const std::uint8_t*>(cell.data()), width, expected);
            EXPECT_EQ(std::memcmp(rows[r].bytes.data() + (width - 1) * 8, expected, 8), 0) << "[" << cell << "]";
        }
    }
}

TEST_F(DbaseImport, RefusalsSayWhy) {
    std::vector<Field> many(506, Field{"F", 'N', 1});
    const std::pair<std::string, const char*> rows[] = {
        {MakeTable({{"A", 'N', 5}}, {}, {.version = 0x30}), "Invalid format - Not a valid data file"},
        {MakeTable({{"A", 'N', 5}, {"B", 'C', 5}}, {}, {.end_byte = false, .eof_byte = false}).substr(0, 84),
         "Invalid format - Not a valid data file"},
        {MakeTable(many, {}), "Too many fields - At most 505"},
        {MakeTable({{"A", 'C', 250}}, {}, {.record_length = 5000}), "Records too long - At most 4096 bytes"},
        {MakeTable({{"A", 'N', 5}}, {}, {.record_length = 3}), "Invalid format - Not a valid data file"},
        // A header length that ends inside the descriptors, or lies beyond the end of the file:
        // the records would be read from the wrong bytes, or there would be none.
        {MakeTable({{"A", 'N', 5}}, {"    1"}, {.header_length = 10}), "Invalid format - Not a valid data file"},
        {MakeTable({{"A", 'N', 5}}, {"    1"}, {.header_length = 32}), "Invalid format - Not a valid data file"},
        {MakeTable({{"A", 'N', 5}}, {"    1"}, {.header_length = 4000}), "Invalid format - Not a valid data file"},
    };
    for (const auto& [bytes, message] : rows) {
        SCOPED_TRACE(message);
        DataFileMessage.clear();
        Open("BAD.DBF", bytes);
        EXPECT_EQ(DataFileMessage, message);
        EXPECT_FALSE(Dictionary.IsOpen);
    }
}

}  // namespace
}  // namespace keldar

namespace keldar {
namespace {

// The records converted on several cores give the very same blocks, case counts and end as on
// one thread: a table of many pieces with deleted records, odd and blank numbers, text, logical
// and date fields, whole and cut short, and a read that fails in the middle (its message comes
// at the same case, and the pass stops there or goes on as the answer says).
TEST_F(DbaseImport, SameCasesOnEveryCore) {
    const char* const odd[] = {"+5", "1 2", "1e3", "-", ".", "--1", "12345678901", "-.5", "7.", ""};
    std::vector<std::string> records;
    for (int i = 0; i < 30000; ++i) {
        char amount[16];
        std::snprintf(
            amount, sizeof amount, "%12s",
            i % 23 == 0 ? odd[i / 23 % 10] : std::to_string((i * 7919 % 200001 - 100000) / 100.0).substr(0, 9).c_str());
        records.push_back(std::string(i % 17 == 3 ? "*" : " ") +
                          ("N" + std::to_string(i)).append(9 - std::to_string(i).size(), ' ') + amount +
                          (i % 2 ? "T" : "n") + "20240131");
    }
    const std::string table = MakeTable({{"NAME", 'C', 10}, {"AMOUNT", 'N', 12, 2}, {"OK", 'L', 1}, {"WHEN", 'D', 8}},
                                        records);
    struct Pass {
        std::vector<int> counts;
        std::vector<CaseRow> rows;
        std::int32_t cases_read = 0;
        bool abort = false;
    };
    auto read = [&](int threads, const std::string& bytes, std::int64_t fault_at) {
        SetDbaseParallelism(threads);
        machine::ClearFaults();
        if (fault_at >= 0) machine::InjectReadError("T.DBF", fault_at, 1);
        UserAbort = false;
        ClearDictionary();
        Open("T.DBF", bytes);
        EXPECT_TRUE(Dictionary.IsOpen);
        Pass p;
        p.rows = Cases(&p.counts);
        p.cases_read = CasesRead;
        p.abort = UserAbort;
        machine::ClearFaults();
        SetDbaseParallelism(0);
        return p;
    };
    const std::string cut = table.substr(0, table.size() - 1000);  // the header promises more
    for (const std::string* bytes : {&table, &cut}) {
        for (std::int64_t fault : {-1, 333333, 700000}) {
            SCOPED_TRACE(fault);
            const Pass one = read(1, *bytes, fault);
            for (int threads : {2, 5}) {
                const Pass many = read(threads, *bytes, fault);
                EXPECT_EQ(many.counts, one.counts);
                EXPECT_EQ(many.cases_read, one.cases_read);
                EXPECT_EQ(many.abort, one.abort);
                ASSERT_EQ(many.rows.size(), one.rows.size());
                for (std::size_t i = 0; i < one.rows.size(); ++i) ASSERT_EQ(many.rows[i].bytes, one.rows[i].bytes) << i;
            }
            if (fault < 0) {
                EXPECT_GT(one.rows.size(), 25000u);
            } else {
                // The message's answer (Esc in the stand-in dialog) stops the pass at the piece.
                EXPECT_TRUE(one.abort);
                EXPECT_LT(one.cases_read, fault / 32 + 1);
                EXPECT_GT(one.cases_read, fault / 32 - 1100);
            }
        }
    }
}

}  // namespace
}  // namespace keldar
