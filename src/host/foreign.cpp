// SPSS, Stata and SAS files into the host's system file, one case at a time through ReadStat:
// the memory used does not grow with the number of cases.
#include "foreign.h"

#include <readstat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "data/dictionary.h"
#include "data/sysfile_writer.h"
#include "machine/dos.h"
#include "machine/system.h"

namespace tabulon {

// Shown in help and in the error for an unknown extension; it has to be kept in step with
// FormatOf.
const char kForeignFormats[] = "SPSS .sav, .zsav and .por, Stata .dta, SAS .sas7bdat and .xpt";

namespace {

// None marks a name that FormatOf does not know; ConvertForeignFile turns it away before a parser
// is made.
enum class Format { None, Sav, Por, Dta, Sas7bdat, Xport };

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}
std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Goes by the extension alone and never opens the file. A name that is nothing but the extension,
// such as ".sav", gives None, since something must stand before it.
Format FormatOf(const std::string& path) {
    const std::string name = Lower(path);
    auto ends = [&](const char* ext) {
        const std::size_t n = std::strlen(ext);
        return name.size() > n && name.compare(name.size() - n, n, ext) == 0;
    };
    if (ends(".sav") || ends(".zsav")) return Format::Sav;
    if (ends(".por")) return Format::Por;
    if (ends(".dta")) return Format::Dta;
    if (ends(".sas7bdat")) return Format::Sas7bdat;
    if (ends(".xpt")) return Format::Xport;
    return Format::None;
}

// The system file's name for a variable: capitals, letters, digits and "_" (other characters
// become "_"), a letter first ("V" put in front otherwise), at most 8 characters; a name already
// given gets the shortest number at its end that makes it unique (AGE, AGE2, AGE3, ...).
std::string ShortName(const std::string& original, std::set<std::string>& taken) {
    // Up to 16 characters are gathered although 8 are used. INCOME_2020 gives INCOME_2;
    // INCOME_2021 then finds that name taken, tries 2 at the end, which is INCOME_2 again, and
    // settles on INCOME_3.
    std::string base;
    for (unsigned char c : original) {
        if (std::isalnum(c) && c < 128)
            base += static_cast<char>(std::toupper(c));
        else if (c < 128 || base.empty() || base.back() != '_')
            base += '_';
        // the bytes of one character beyond ASCII give one "_"
        if (base.size() >= 16) break;
    }
    if (base.empty() || !std::isalpha(static_cast<unsigned char>(base[0]))) base = "V" + base;
    std::string name = base.substr(0, 8);
    for (int k = 2; taken.count(name); ++k) {
        const std::string digits = std::to_string(k);
        // The number replaces the end of the name instead of lengthening it, so the result stays
        // within 8 characters however many digits k has.
        name = base.substr(0, 8 - digits.size()) + digits;
    }
    taken.insert(name);
    return name;
}

// Tells date and time formats by pieces of their names, in either case: DATETIME20. matches
// through DATE. A format that starts with "%" is judged by the Stata rule alone, so %9.0g is no
// date and never reaches the list.
bool IsDateFormat(const std::string& format) {
    const std::string f = Upper(format);
    if (f.empty()) return false;
    if (f[0] == '%') return f.size() > 1 && (f[1] == 'T' || f.find("%-T") == 0);  // Stata %td, %tc, ...
    static const char* kinds[] = {"DATE", "TIME", "DT",   "YMD",  "MDY",  "DMY",   "MONTH", "WKDAY", "JDATE",  "QYR",
                                  "MOYR", "WKYR", "YEAR", "HHMM", "MMSS", "DTIME", "QTR",   "YYQ",   "JULIAN", "WEEK"};
    for (const char* kind : kinds)
        if (f.find(kind) != std::string::npos) return true;
    return false;
}

// What OnValue needs to put a value in its place in the row, together with what Track learns about
// the numbers. The print formats are made from longest and decimals after the last case.
struct Column {
    int index = 0;  // ReadStat's index of the variable
    bool is_string = false;
    int width = 8;           // the system file's width
    std::size_t offset = 0;  // the first byte of its slots in a case
    // Numbers: the most characters and decimals the shortest exact text of a value needed.
    int longest = 1;
    int decimals = 0;
};

// Notes the characters and decimals the value needs to be shown exactly (in fixed notation), so
// that the print format written lets every digit through.
void Track(Column& col, double number) {
    // Whole numbers below 1e15 are counted by division, which spares the text conversion for the
    // common case. For -120 the count starts at 2 for the sign and first digit and ends at 4.
    const bool whole = number == std::trunc(number);
    if ((whole || col.decimals >= 16) && std::fabs(number) < 1e15) {
        // A whole number, or a column already at the most decimals: only the digits before the
        // point are left to count.
        int n = number < 0 ? 2 : 1;
        for (double a = std::fabs(number); a >= 10; a /= 10) ++n;
        // The point and 16 decimals, the most a print format is given here.
        if (!whole) n += 17;
        col.longest = std::max(col.longest, std::min(n, 40));
        return;
    }
    char text[400];
    // Without a precision to_chars gives the shortest text that reads back as the same double:
    // 3.25 gives a length of 4 and 2 decimals.
    const auto r = std::to_chars(text, text + sizeof text, number, std::chars_format::fixed);
    // Text that does not fit the buffer takes the largest width and decimals the formats allow.
    if (r.ec != std::errc()) {
        col.longest = 40;
        col.decimals = 16;
        return;
    }
    const auto length = static_cast<int>(r.ptr - text);
    const char* dot = static_cast<const char*>(std::memchr(text, '.', static_cast<std::size_t>(length)));
    const int decimals = dot ? static_cast<int>(r.ptr - dot - 1) : 0;
    col.longest = std::max(col.longest, std::min(length, 40));
    col.decimals = std::max(col.decimals, std::min(decimals, 16));
}

// The state of one conversion, handed to the ReadStat callbacks as their ctx pointer. OnVariable
// fills the layout, OnValue the row, and ConvertForeignFile finishes the file. A callback that
// must stop puts the reason in failure and returns the abort code.
struct Context {
    Format format = Format::None;
    std::string in_path, out_dos, temp_dos;
    bool compressed = false;
    // Belongs to the caller of ConvertForeignFile; names are added while the variables pass, the
    // rest after success.
    ForeignConversion* result = nullptr;
    std::set<std::string> taken;
    std::vector<keldar::SystemFileVariable> variables;
    std::vector<Column> columns;
    std::vector<int> column_of;  // ReadStat's index -> column, -1 when left out
    // Values of 8 bytes in a case: one for a number, one for every 8 bytes begun of a string.
    int slots = 0;
    bool labels = false;
    std::vector<std::string> left_out;
    std::vector<std::string> cut;
    std::vector<std::string> dates;
    keldar::SystemFileWriter writer;
    bool created = false;
    // The case being gathered, slots * 8 bytes. It is sized by CreateWriter, so nothing may be
    // written to it before that.
    std::vector<std::uint8_t> row;
    // The case now in row, or -1 before the first value has come.
    long current_obs = -1;
    std::string failure;
    // progress on a terminal
    bool show_progress = false;
    int shown_percent = -1;
    // The header's count of cases. A negative value means it is not known, and the check for a
    // file cut short is then skipped.
    long row_count = -1;
};

// Opens the temporary file at the first value, because the list of variables is complete only
// then. Later calls return at once. ConvertForeignFile calls it again after parsing, so that a
// file with variables but no cases still gives a system file.
bool CreateWriter(Context& c) {
    if (c.created) return true;
    if (c.variables.empty()) {
        c.failure = "none of its variables can be held in a system file";
        return false;
    }
    if (!c.writer.Create(c.temp_dos, c.variables, {.compressed = c.compressed})) {
        c.failure = c.writer.Error();
        machine::EraseFile(c.temp_dos);
        machine::TakeIOResult();
        return false;
    }
    c.created = true;
    c.row.assign(static_cast<std::size_t>(c.slots) * 8, 0);
    return true;
}

// Sets the row to missing before the values of a case arrive: blanks over the full slots of a
// string, SYSMIS for a number. OnValue can then simply return for a value it does not store.
void ClearRow(Context& c) {
    for (const Column& col : c.columns) {
        // The width is rounded up to whole slots: a string of 10 bytes has 16 bytes to blank.
        if (col.is_string)
            std::memset(c.row.data() + col.offset, ' ', static_cast<std::size_t>((col.width + 7) / 8 * 8));
        else
            std::memcpy(c.row.data() + col.offset, &keldar::SYSMIS, 8);
    }
}

// Writes the case gathered so far. It is called when a value of the next case arrives, and once
// more after parsing for the last case, which no later value would push out. With no case begun it
// does nothing.
bool EmitRow(Context& c) {
    if (c.current_obs < 0) return true;
    if (!c.writer.AddCaseSlots(c.row.data())) {
        c.failure = c.writer.Error();
        return false;
    }
    return true;
}

int OnMetadata(readstat_metadata_t* metadata, void* ctx) {
    auto& c = *static_cast<Context*>(ctx);
    c.row_count = readstat_get_row_count(metadata);
    const int count = readstat_get_var_count(metadata);
    // Sized ahead where the count is known; OnVariable lengthens it when an index lies beyond.
    if (count > 0) c.column_of.assign(static_cast<std::size_t>(count), -1);
    return READSTAT_HANDLER_OK;
}

// Plans one variable: its slots, its short name and its place in the row. The offset is the sum of
// the slots before it, so variables, columns and the bytes of the row stay in the same order,
// which the writer and SetNumberFormats rely on.
int OnVariable(int index, readstat_variable_t* variable, const char* value_labels, void* ctx) {
    auto& c = *static_cast<Context*>(ctx);
    const char* raw_name = readstat_variable_get_name(variable);
    const std::string original = raw_name ? raw_name : "";
    const char* label = readstat_variable_get_label(variable);
    if ((value_labels && *value_labels) || (label && *label)) c.labels = true;
    const bool is_string = readstat_variable_get_type_class(variable) == READSTAT_TYPE_CLASS_STRING;
    int width = 8, decimals = 0;  // numbers: settled by the values
    if (is_string) {
        std::size_t storage = readstat_variable_get_storage_width(variable);
        // A string with no stored width gets one slot.
        if (storage == 0) storage = 8;
        if (storage > 255) {
            c.cut.push_back(original);
            storage = 255;
        }
        width = static_cast<int>(storage);
    } else {
        const char* format = readstat_variable_get_format(variable);
        const std::string f = format ? format : "";
        if (IsDateFormat(f)) c.dates.push_back(original + " (" + f + ")");
        // The print format of the file may show fewer digits than the values hold: the width
        // and decimals are those of the values, found as they pass (see Track).
        width = 1;
        decimals = 0;
    }
    const int slots = is_string ? (width + 7) / 8 : 1;
    // Tested before a name or slots are taken, so a variable left out costs nothing and a narrower
    // one after it may still fit. A string of 255 bytes needs 32 slots, (255 + 7) / 8.
    if (c.slots + slots > keldar::kMaxVariables || static_cast<int>(c.variables.size()) >= keldar::kMaxVariables) {
        c.left_out.push_back(original);
        // Skipping tells ReadStat to pass over the variable's values; its entry in column_of stays
        // -1 as well.
        return READSTAT_HANDLER_SKIP_VARIABLE;
    }
    keldar::SystemFileVariable v;
    v.name = ShortName(original, c.taken);
    v.is_string = is_string;
    v.width = width;
    v.decimals = is_string ? 0 : decimals;
    Column col;
    col.index = index;
    col.is_string = is_string;
    col.width = width;
    col.offset = static_cast<std::size_t>(c.slots) * 8;
    c.slots += slots;
    if (index >= static_cast<int>(c.column_of.size())) c.column_of.resize(static_cast<std::size_t>(index) + 1, -1);
    c.column_of[static_cast<std::size_t>(index)] = static_cast<int>(c.columns.size());
    c.columns.push_back(col);
    c.variables.push_back(v);
    c.result->names.push_back({original, v.name});
    return READSTAT_HANDLER_OK;
}

// Receives one value at a time. A new obs_index means that the case before is complete, so the row
// is written out and cleared before this value goes in. Values that are missing, not finite or of
// the wrong class leave the row as ClearRow set it.
int OnValue(int obs_index, readstat_variable_t* variable, readstat_value_t value, void* ctx) {
    auto& c = *static_cast<Context*>(ctx);
    if (!CreateWriter(c)) return READSTAT_HANDLER_ABORT;
    if (obs_index != c.current_obs) {
        if (!EmitRow(c)) return READSTAT_HANDLER_ABORT;
        c.current_obs = obs_index;
        ClearRow(c);
    }
    const int index = readstat_variable_get_index(variable);
    // Also covers an index that no variable was announced for.
    if (index < 0 || index >= static_cast<int>(c.column_of.size()) || c.column_of[static_cast<std::size_t>(index)] < 0)
        return READSTAT_HANDLER_OK;
    Column& col = c.columns[static_cast<std::size_t>(c.column_of[static_cast<std::size_t>(index)])];
    std::uint8_t* slot = c.row.data() + col.offset;
    if (col.is_string) {
        if (readstat_value_type_class(value) != READSTAT_TYPE_CLASS_STRING) return READSTAT_HANDLER_OK;
        const char* text = readstat_string_value(value);
        if (text)
            std::memcpy(slot, text, std::min<std::size_t>(std::strlen(text), static_cast<std::size_t>(col.width)));
        return READSTAT_HANDLER_OK;
    }
    // System-missing, SPSS user-missing values and ranges, Stata's .a to .z and SAS's special
    // missing values: all are missing here.
    if (readstat_value_is_missing(value, variable)) return READSTAT_HANDLER_OK;
    const double number = readstat_double_value(value);
    if (std::isfinite(number)) {
        // The row is an array of bytes, so the number is copied into it, not assigned through a
        // cast pointer.
        std::memcpy(slot, &number, 8);
        // Tracked for stored numbers alone, so missing values do not widen the print format.
        Track(col, number);
    }
    return READSTAT_HANDLER_OK;
}

// Prints only when the whole percent changes: 0.425 and 0.428 both show 42. The carriage return
// rewrites the same line, and without a line end the flush is what makes it appear.
int OnProgress(double progress, void* ctx) {
    auto& c = *static_cast<Context*>(ctx);
    if (!c.show_progress) return READSTAT_HANDLER_OK;
    const int percent = static_cast<int>(progress * 100);
    if (percent != c.shown_percent) {
        c.shown_percent = percent;
        std::fprintf(stderr, "\rtabulon: converting %s: %3d%%", c.in_path.c_str(), percent);
        std::fflush(stderr);
    }
    return READSTAT_HANDLER_OK;
}

// The reader's own detail is a trace of its parser, of no use to the person: the status it ends
// with says what is wrong.
void OnError(const char*, void*) {}

// SPSS writes encrypted files with a plain marker before the encrypted dictionary.
bool LooksEncrypted(const std::string& path) {
    // Looks at the first 64 bytes. A file that cannot be opened gives an empty text and so false,
    // which leaves the message to the parser.
    std::ifstream in(path, std::ios::binary);
    char head[64] = {};
    in.read(head, sizeof head);
    return std::string(head, static_cast<std::size_t>(in.gcount())).find("ENCRYPTED") != std::string::npos;
}

}  // namespace

bool IsForeignDataFile(const std::string& path) { return FormatOf(path) != Format::None; }

// Parses into a temporary file beside the output and renames it when everything has succeeded. The
// callbacks do the work during the parse call; afterwards come the last case, the count check, the
// print formats and the closing of the file, in that order. An earlier file at out_dos is kept
// until the new one is finished.
bool ConvertForeignFile(const std::string& in_path, const std::string& out_dos, bool compressed,
                        ForeignConversion& result, std::string& error) {
    result = ForeignConversion{};
    Context c;
    c.format = FormatOf(in_path);
    c.in_path = in_path;
    c.out_dos = out_dos;
    c.temp_dos = out_dos + ".$$$";
    c.compressed = compressed;
    c.result = &result;
    c.show_progress = machine::StandardErrorIsTerminal();
    if (c.format == Format::None) {
        error = in_path + ": not a file of the kinds " + std::string(kForeignFormats);
        return false;
    }
    if (LooksEncrypted(in_path)) {
        error = in_path + ": the file is encrypted; save it without a password in the program that made it";
        return false;
    }
    readstat_parser_t* parser = readstat_parser_init();
    readstat_set_metadata_handler(parser, OnMetadata);
    readstat_set_variable_handler(parser, OnVariable);
    readstat_set_value_handler(parser, OnValue);
    readstat_set_error_handler(parser, OnError);
    readstat_set_progress_handler(parser, OnProgress);
    readstat_error_t status = READSTAT_OK;
    switch (c.format) {
        case Format::Sav: status = readstat_parse_sav(parser, in_path.c_str(), &c); break;
        case Format::Por: status = readstat_parse_por(parser, in_path.c_str(), &c); break;
        case Format::Dta: status = readstat_parse_dta(parser, in_path.c_str(), &c); break;
        case Format::Sas7bdat: status = readstat_parse_sas7bdat(parser, in_path.c_str(), &c); break;
        case Format::Xport: status = readstat_parse_xport(parser, in_path.c_str(), &c); break;
        case Format::None: break;
    }
    readstat_parser_free(parser);
    // Ends the progress line, if one was printed, so that later messages start on their own line.
    if (c.show_progress && c.shown_percent >= 0) std::fputs("\n", stderr);
    // Both are tested, since a callback's failure and the parser's status are kept apart.
    bool ok = status == READSTAT_OK && c.failure.empty();
    // Creates the file if no value did so, then writes the case still waiting in the row.
    if (ok) ok = CreateWriter(c) && EmitRow(c);
    // A file cut short can end inside its last case without an error from the reader: the
    // header's count of cases tells.
    if (ok && c.row_count >= 0 && c.writer.CaseCount() != c.row_count) {
        c.failure = "it holds " + std::to_string(c.writer.CaseCount()) + " cases of the " +
                    std::to_string(c.row_count) + " its header announces (cut short?)";
        ok = false;
    }
    if (ok) {
        // One width and decimals pair per column, strings included, in column order. The lower
        // bound leaves room for a digit and the point before the decimals; as decimals stop at 16
        // it is at most 18, below the upper bound of 40.
        std::vector<std::pair<int, int>> formats;
        for (const Column& col : c.columns)
            formats.emplace_back(std::clamp(col.longest, col.decimals + 2, 40), col.decimals);
        ok = c.writer.SetNumberFormats(formats);
        if (!ok) c.failure = c.writer.Error();
    }
    if (ok && !c.writer.Finish()) {
        c.failure = c.writer.Error();
        ok = false;
    }
    if (ok) {
        // The old file goes first to free the name. That there may be none is no failure, so the
        // result is dropped.
        machine::EraseFile(out_dos);
        machine::TakeIOResult();
        if (machine::RenameFile(c.temp_dos, out_dos) != machine::DosError::None) {
            c.failure = "cannot write " + out_dos;
            ok = false;
        }
        machine::TakeIOResult();
    }
    if (!ok) {
        if (c.created) c.writer.Finish();
        machine::EraseFile(c.temp_dos);
        machine::TakeIOResult();
        // A reason noted by a callback comes first, because the status would then say no more than
        // that the parsing was aborted.
        std::string why = c.failure;
        if (why.empty()) {
            why = readstat_error_message(status);
            // Fits the library's sentence into this one: "Invalid file." would become "cannot be
            // read: invalid file".
            if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
            while (!why.empty() && why.back() == '.') why.pop_back();
            why = "cannot be read: " + why;
        }
        error = in_path + ": " + why;
        return false;
    }
    result.cases = c.writer.CaseCount();
    result.slots = c.slots;
    if (c.labels) result.notes.push_back("variable and value labels are not carried over");
    // An entry is the name, a blank and the format in brackets; the note is put in at the blank.
    // "BIRTH (DATE9.)" gives "BIRTH is a date or time (DATE9.): it stays ...".
    for (const auto& d : c.dates)
        result.notes.push_back(d.substr(0, d.find(' ')) + " is a date or time" + d.substr(d.find(' ')) +
                               ": it stays the number the file holds (the format's own day or second count)");
    for (const auto& s : c.cut) result.notes.push_back(s + ": a string of more than 255 characters, cut to 255");
    if (!c.left_out.empty()) {
        std::string all;
        for (const auto& s : c.left_out) all += (all.empty() ? "" : ", ") + s;
        result.notes.push_back("left out, as a case holds at most " + std::to_string(keldar::kMaxVariables) +
                               " values: " + all);
    }
    return true;
}

// Lists the names that changed by more than their case: age to AGE is passed over,
// household_income to HOUSEHOL is shown. The heading is printed with the first such name, so it is
// absent when there is none.
void PrintConversionNotes(const std::string& in_path, const ForeignConversion& result) {
    bool header = false;
    for (const auto& n : result.names) {
        if (Upper(n.original) == n.short_name) continue;
        if (!header)
            std::fprintf(stderr, "tabulon: the variables of %s are named in the system file:\n", in_path.c_str());
        header = true;
        std::fprintf(stderr, "  %-30s %s\n", n.original.c_str(), n.short_name.c_str());
    }
    for (const auto& note : result.notes) std::fprintf(stderr, "tabulon: note: %s\n", note.c_str());
}

}  // namespace tabulon
