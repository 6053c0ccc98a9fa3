// tabulon import FILE.csv OUT [--compressed] [--missing NAME=VALUE]...
//
// Makes a data file that KELDAR reads from a CSV file whose first line names the columns: the
// host's own file when OUT ends in ".TBN", otherwise an SPSS/PC+ system file, plain or with
// --compressed. A column whose non-blank cells are all numbers becomes a numeric variable (blank
// cells are system-missing), any other a string as wide as its longest cell. The CSV is read
// twice, once to learn the columns and once to write the cases, so it is never held in memory.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "commands.h"
#include "data/dictionary.h"
#include "data/import_common.h"
#include "data/sysfile_writer.h"
#include "foreign.h"
#include "machine/dos.h"

namespace tabulon {

namespace {

constexpr char kUsage[] =
    "usage: tabulon import FILE OUT [--compressed] [--missing NAME=VALUE]...\n"
    "  Writes OUT from a CSV file whose first line holds the variable names (1 to 8 characters),\n"
    "  or from an SPSS .sav, .zsav or .por, Stata .dta, or SAS .sas7bdat or .xpt file.\n"
    "  OUT ending in .TBN is the host's own data file (always uncompressed); any other name\n"
    "  is an SPSS/PC+ system file, compressed with --compressed.\n"
    "  --missing NAME=VALUE  the user-missing value of the numeric variable NAME\n";

// Exit status 2 is for a command line that cannot be carried out as given and repeats the usage;
// Failure below gives 1 for files that cannot be read, converted or written.
int UsageError(const std::string& message) {
    std::fprintf(stderr, "tabulon import: %s\n%s", message.c_str(), kUsage);
    return 2;
}

int Failure(const std::string& message) {
    std::fprintf(stderr, "tabulon import: %s\n", message.c_str());
    return 1;
}

std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// An empty text counts as blank too, as does one of spaces and tabs.
bool IsBlank(const std::string& text) { return text.find_first_not_of(" \t") == std::string::npos; }

// Takes off spaces and tabs alone; line ends inside a quoted cell stay.
std::string Trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// A cell is a number when all of it (blanks around it aside) converts to a finite real.
bool ParseNumber(const std::string& cell, double& value) {
    const std::string text = Trimmed(cell);
    if (text.empty()) return false;
    char* end = nullptr;
    // Takes whatever strtod takes, exponents included. "12 kg" fails because the end is not
    // reached, "nan" and "1e999" because the result is not finite. The value may have been changed
    // even when false is returned, so callers must not use it then.
    value = std::strtod(text.c_str(), &end);
    return end && *end == '\0' && std::isfinite(value);
}

// The decimals a number cell shows in fixed notation: the characters after its "."; with an
// exponent, the mantissa's decimals moved by it (1.2e-05 needs 6, 1.5E2 none), so that the digits
// of a small value are kept and not rounded away.
int DecimalsOf(const std::string& cell) {
    const std::string text = Trimmed(cell);
    const auto e = text.find_first_of("eE");
    const auto dot = text.find('.');
    // For 1.2e-05 the "e" is at 3 and the dot at 1, which gives 1 decimal, and 1 - (-5) is 6. For
    // 1.5E2 it is 1 - 2, raised to 0.
    const long fraction = dot == std::string::npos
                              ? 0
                              : static_cast<long>((e == std::string::npos ? text.size() : e) - dot - 1);
    if (e == std::string::npos) return static_cast<int>(fraction);
    const long exponent = std::strtol(text.c_str() + e + 1, nullptr, 10);
    // The inner limit keeps the subtraction from overflowing when the exponent is absurdly long;
    // the outer one holds the result between 0 and 255.
    return static_cast<int>(std::clamp(fraction - std::clamp(exponent, -1000L, 1000L), 0L, 255L));
}

// RFC 4180 records: commas, double quotes around fields that hold commas, quotes or line ends.
class CsvReader {
public:
    bool Open(const std::string& path) {
        if (file_.Open(path, machine::OpenMode::Read) != machine::DosError::None) return false;
        begin_ = end_ = 0;
        line_ = 0;
        first_ = true;
        return true;
    }
    // Reads the next record; false at the end of the file or on error (error() is then set).
    bool Next(std::vector<std::string>& fields) {
        fields.clear();
        int c = Get();
        while (c == '\r' || c == '\n') {  // blank lines between records
            // Only the LF is counted, so a CR LF pair is one line.
            if (c == '\n') ++line_;
            c = Get();
        }
        if (c < 0) return false;
        ++line_;
        record_line_ = line_;
        std::string field;
        bool quoted = false;
        for (;; c = Get()) {
            if (quoted) {
                if (c < 0) {
                    error_ = "line " + std::to_string(record_line_) + ": a quoted field is not closed";
                    return false;
                }
                if (c == '"') {
                    // Two quotes inside a quoted field stand for one; a single quote closes it.
                    // Peek refills the buffer when needed, so a pair split between two reads is
                    // still seen as a pair.
                    if (Peek() == '"') {
                        field += '"';
                        Get();
                    } else {
                        quoted = false;
                    }
                } else {
                    // Line ends and commas inside quotes belong to the field; the line is still
                    // counted.
                    if (c == '\n') ++line_;
                    field += static_cast<char>(c);
                }
                continue;
            }
            // A quote opens a quoted field only when nothing but blanks stands before it, and
            // those blanks are dropped. In 5" pipe the quote is an ordinary character.
            if (c == '"' && IsBlank(field)) {
                field.clear();
                quoted = true;
            } else if (c == ',') {
                fields.push_back(field);
                field.clear();
            } else if (c < 0 || c == '\n' || c == '\r') {
                if (c == '\r' && Peek() == '\n') Get();
                fields.push_back(field);
                return true;
            } else {
                field += static_cast<char>(c);
            }
        }
    }
    int RecordLine() const { return record_line_; }
    const std::string& error() const { return error_; }

private:
    // Bytes are returned as 0 to 255, so that a character beyond ASCII is not mistaken for the -1
    // that marks the end.
    int Peek() {
        if (begin_ == end_ && !Fill()) return -1;
        return static_cast<unsigned char>(buffer_[begin_]);
    }
    int Get() {
        int c = Peek();
        if (c >= 0) ++begin_;
        return c;
    }
    // Called when the buffer is used up, so overwriting it loses nothing. False means the end of
    // the file or a failed read, and error_ is set for the latter.
    bool Fill() {
        auto r = file_.Read(buffer_, sizeof buffer_);
        if (!r.ok()) {
            error_ = "cannot read the CSV file (DOS error " + std::to_string(machine::ToInt(r.error)) + ")";
            machine::TakeIOResult();
            return false;
        }
        begin_ = 0;
        end_ = r.value;
        if (first_ && end_ >= 3 && std::memcmp(buffer_, "\xEF\xBB\xBF", 3) == 0) begin_ = 3;  // UTF-8 mark
        first_ = false;
        return end_ > begin_;
    }

    machine::DosFile file_;
    char buffer_[65536];
    std::size_t begin_ = 0, end_ = 0;
    int line_ = 0, record_line_ = 0;
    bool first_ = true;
    std::string error_;
};

// What is learnt about a CSV column. It counts as numeric until a cell proves otherwise; longest
// is in characters and, with decimals, gives the variable its width.
struct Column {
    std::string name;
    bool numeric = true;
    std::size_t longest = 0;
    int decimals = 0;
};

// The usual CSV file in one pass: no double quotes, every cell of the cases a number or empty,
// every line as many fields as the header, names that are fine. The cases go straight into the
// system file (a temporary one beside OUT, renamed at the end) and the header learns the widths
// and decimals at the end. Anything else is left to the general two-pass import, which also
// gives the messages: FastImport then returns kFallBack and has left nothing behind.
constexpr int kFallBack = -1;

// The first comma, double quote, CR or LF in [p, end), or end.
inline const char* FindCellEnd(const char* p, const char* end) {
#if defined(__SSE2__)
    // Compares 16 bytes at once with the four characters. Bit i of the mask stands for byte i, so
    // the lowest set bit is the first hit: with bits 2 and 9 set the answer is p + 2. Fewer than
    // 16 bytes are left to the plain loop, so nothing at or after end is read.
    const __m128i comma = _mm_set1_epi8(','), quote = _mm_set1_epi8('"'), cr = _mm_set1_epi8('\r'),
                  lf = _mm_set1_epi8('\n');
    for (; end - p >= 16; p += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, comma), _mm_cmpeq_epi8(v, quote)),
                                         _mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)));
        if (const int mask = _mm_movemask_epi8(hit)) return p + __builtin_ctz(static_cast<unsigned>(mask));
    }
#endif
    while (p < end && *p != ',' && *p != '"' && *p != '\r' && *p != '\n') ++p;
    return p;
}

// Reads the header through a small buffer with next_line, then hands the unread rest to the block
// loop, where threads convert the numbers and this thread writes the cases in file order. The
// counts are set only when 0 is returned; on kFallBack the caller runs the general import from the
// start.
int FastImport(const std::string& in_path, const std::string& out_path, bool native, bool compressed,
               const std::map<std::string, double>& missing, std::size_t& column_count, std::int64_t& case_count) {
    machine::DosFile in;
    if (in.Open(in_path, machine::OpenMode::Read) != machine::DosError::None) {
        machine::TakeIOResult();
        return kFallBack;
    }
    constexpr std::size_t kChunk = 1 << 20;
    // The extra bytes leave room for the line end added to a last line that has none.
    std::vector<char> buffer(kChunk + 16);
    std::size_t begin = 0, end = 0;
    bool at_end = false, failed = false;
    // More of the file behind what is left of the buffer; false at its end.
    auto refill = [&]() {
        if (at_end) return false;
        // The unread bytes move to the front to make room. Pointers and cells taken from the
        // buffer before no longer hold, so next_line starts its line again after a refill.
        std::memmove(buffer.data(), buffer.data() + begin, end - begin);
        end -= begin;
        begin = 0;
        auto r = in.Read(buffer.data() + end, kChunk - end);
        if (!r.ok()) {
            machine::TakeIOResult();
            // A failed read also stops the reading, but failed keeps it apart from a true end of
            // file, for the check before the output is finished.
            failed = at_end = true;
            return false;
        }
        if (r.value == 0) at_end = true;
        end += r.value;
        return r.value > 0;
    };
    // The cells of the next line that holds anything, trimmed; false at the end of the file or
    // for a line the general import must see (a double quote, a line longer than the buffer).
    std::vector<std::string_view> cells;
    // The UTF-8 mark is looked for at the very start of the file and nowhere else.
    bool first = true;
    bool plain = true;
    auto next_line = [&]() {
        cells.clear();
        for (;;) {
            while (begin < end && (buffer[begin] == '\n' || buffer[begin] == '\r')) ++begin;
            if (begin == end && !refill()) return false;
            if (first && end - begin >= 3 && std::memcmp(buffer.data() + begin, "\xEF\xBB\xBF", 3) == 0) begin += 3;
            first = false;
            if (begin < end && buffer[begin] != '\n' && buffer[begin] != '\r') break;
        }
        for (;;) {
            const char* start = buffer.data() + begin;
            const char* const stop = buffer.data() + end;
            const char* p = start;
            std::size_t line_cells = 0;
            bool whole = false;
            while (true) {
                const char* q = FindCellEnd(p, stop);
                if (q == stop) break;  // the line goes on beyond the buffer
                if (*q == '"') {
                    plain = false;
                    return false;
                }
                std::string_view cell(p, static_cast<std::size_t>(q - p));
                while (!cell.empty() && (cell.front() == ' ' || cell.front() == '\t')) cell.remove_prefix(1);
                while (!cell.empty() && (cell.back() == ' ' || cell.back() == '\t')) cell.remove_suffix(1);
                // A line begun again after a refill writes over the cells of the attempt before;
                // the resize below drops those that are left over.
                if (line_cells < cells.size())
                    cells[line_cells] = cell;
                else
                    cells.push_back(cell);
                ++line_cells;
                p = q + 1;
                if (*q != ',') {
                    whole = true;
                    break;
                }
            }
            if (whole) {
                cells.resize(line_cells);
                begin = static_cast<std::size_t>(p - buffer.data());
                return true;
            }
            if (at_end && end > begin) {
                // The last line has no line end.
                buffer[end] = '\n';
                ++end;
                at_end = true;
                continue;
            }
            // The line fills the whole buffer and still has no end, so a refill could add nothing.
            if (begin == 0 && end >= kChunk) {
                plain = false;
                return false;
            }
            const bool more = refill();
            if (!more && !at_end) return false;
            if (!more && end == begin) return false;
            if (!more) {
                buffer[end++] = '\n';
            }
        }
    };

    if (!next_line()) return kFallBack;
    std::vector<Column> columns;
    for (std::string_view cell : cells) {
        Column c;
        c.name = std::string(cell);
        // Names that break a rule are not reported here. The general import meets them again and
        // gives the message.
        if (c.name.empty() || c.name.size() > 8) return kFallBack;
        for (const Column& other : columns)
            if (other.name == c.name) return kFallBack;
        columns.push_back(c);
    }
    for (const auto& m : missing) {
        bool found = false;
        for (const Column& c : columns) found = found || c.name == m.first;
        // A --missing name that is no column is left to the general import in the same way.
        if (!found) return kFallBack;
    }
    std::vector<keldar::SystemFileVariable> variables;
    for (const Column& c : columns) {
        keldar::SystemFileVariable v;
        v.name = c.name;
        if (auto m = missing.find(c.name); m != missing.end()) v.missing = m->second;
        variables.push_back(v);
    }
    // Written beside OUT under another name, so that an existing OUT stays as it is until the new
    // file is complete.
    const std::string temp = out_path + ".$$$";
    keldar::SystemFileWriter writer;
    if (!writer.Create(temp, variables, {.compressed = compressed})) {
        machine::EraseFile(temp);
        machine::TakeIOResult();
        return kFallBack;
    }
    // The one way out once the temporary file exists: finish the writer, erase the file, drop the
    // I/O result and let the general import start over. Cases already written are lost with it,
    // which is why a bad cell late in the file costs no more than time.
    auto give_up = [&]() {
        writer.Finish();
        machine::EraseFile(temp);
        machine::TakeIOResult();
        return kFallBack;
    };
    const std::size_t n = columns.size();
    std::vector<std::size_t> longest(n, 0);
    std::vector<int> decimals(n, 0);

    // The cases: the file in blocks cut after their last line end, each block's lines cut into
    // as many pieces as there are cores and converted at once, the pieces' cases written in order.
    constexpr std::size_t kBlock = 8u << 20;
    constexpr std::size_t kSlack = 16;  // a 16-byte load at a cell near the end stays inside
    std::vector<char> block(kBlock + kSlack);
    // The bytes read along with the header but not used by it. They are the start of the cases and
    // go in front of the first block.
    std::vector<char> carry(buffer.begin() + static_cast<std::ptrdiff_t>(begin),
                            buffer.begin() + static_cast<std::ptrdiff_t>(end));
    // One thread's share of a block. begin and end point into block, so they hold only until the
    // next block is read; values has n numbers per case, one case after the other. The vectors
    // keep their memory from block to block.
    struct Piece {
        const char* begin = nullptr;
        const char* end = nullptr;
        std::vector<double> values;
        std::vector<std::size_t> longest;
        std::vector<int> decimals;
        bool bad = false;
    };
    // hardware_concurrency may return 0 when it cannot tell, which the lower bound turns into 1; a
    // machine with 64 cores uses 16.
    const unsigned cores = std::clamp(std::thread::hardware_concurrency(), 1u, 16u);
    std::vector<Piece> pieces(cores);
    // Runs on several threads at once. It reads the block and n and writes to its own piece alone,
    // so it needs no lock; it must not touch the writer or the shared longest and decimals.
    // Trouble is reported through bad.
    auto convert = [&](Piece& p) {
        p.values.clear();
        p.longest.assign(n, 0);
        p.decimals.assign(n, 0);
        p.bad = false;
        const char* const floor = block.data();
        // The limit includes the slack after the block's data, so a 16-byte load may start at a
        // cell close to the end of the text.
        const char* const limit = block.data() + block.size();
        const char* q = p.begin;
        while (q < p.end) {
            if (*q == '\n' || *q == '\r') {
                ++q;
                continue;
            }
            const std::size_t row_start = p.values.size();
            // Room for a whole case is made before its cells are counted. A line with the wrong
            // number of cells marks the piece bad, so a half-filled case is never written.
            p.values.resize(row_start + n);
            std::size_t k = 0;
            for (;;) {
                const char* e = FindCellEnd(q, p.end);
                if (e == p.end || *e == '"' || k == n) {
                    p.bad = true;  // a quote or too many cells: the general import decides
                    return;
                }
                std::string_view cell(q, static_cast<std::size_t>(e - q));
                while (!cell.empty() && (cell.front() == ' ' || cell.front() == '\t')) cell.remove_prefix(1);
                while (!cell.empty() && (cell.back() == ' ' || cell.back() == '\t')) cell.remove_suffix(1);
                // An empty cell stays system-missing and counts towards neither width nor
                // decimals.
                double value = keldar::SYSMIS;
                if (!cell.empty()) {
                    std::size_t after_dot = 0;
                    // Most cells are short numbers, decided 16 bytes at a time.
                    if ((cell.data() + 16 <= limit &&
                         keldar::ParsePaddedDecimal<true>(cell.data(), cell.size(), floor, value, after_dot) > 0) ||
                        keldar::ParseShortDecimal(cell.data(), cell.data() + cell.size(), value, after_dot)) {
                        if (static_cast<int>(after_dot) > p.decimals[k]) p.decimals[k] = static_cast<int>(after_dot);
                    } else if (!ParseNumber(std::string(cell), value)) {
                        p.bad = true;  // a text: the column is a string
                        return;
                    } else {
                        // Reached by numbers that both short parsers refuse but strtod accepts;
                        // the decimals are then counted from the text.
                        p.decimals[k] = std::max(p.decimals[k], DecimalsOf(std::string(cell)));
                    }
                    // The cell is trimmed by now, so blanks around a number do not widen the
                    // column.
                    if (cell.size() > p.longest[k]) p.longest[k] = cell.size();
                }
                p.values[row_start + k++] = value;
                q = e + 1;
                if (*e != ',') break;
            }
            if (k != n) {
                p.bad = true;
                return;
            }
        }
    };
    auto is_end = [](char c) { return c == '\n' || c == '\r'; };
    for (;;) {
        std::size_t length = carry.size();
        std::memcpy(block.data(), carry.data(), length);
        if (!at_end) {
            auto r = in.Read(block.data() + length, kBlock - length);
            if (!r.ok()) {
                machine::TakeIOResult();
                return give_up();
            }
            if (r.value == 0) at_end = true;
            length += r.value;
        }
        // Nothing carried over and nothing read: a file with a header alone ends here with no
        // cases.
        if (length == 0) break;
        if (at_end && !is_end(block[length - 1])) block[length++] = '\n';  // the last line's end
        std::size_t cut = length;
        while (cut > 0 && !is_end(block[cut - 1])) --cut;
        if (cut == 0) return give_up();  // a line longer than a block
        // Copied out before the next round, which writes over the block from its start.
        carry.assign(block.begin() + static_cast<std::ptrdiff_t>(cut),
                     block.begin() + static_cast<std::ptrdiff_t>(length));
        // Pieces end at line ends.
        const unsigned count = cut < (256u << 10) ? 1u : cores;
        std::size_t from = 0;
        for (unsigned t = 0; t < count; ++t) {
            // With a cut of 1,000,000 and 4 pieces the ends are first set at 250,000, 500,000 and
            // 750,000, then moved on to the next line end. A very long line can push one end past
            // the next; max then makes the following piece empty, and convert has nothing to do
            // for it.
            std::size_t to = t + 1 == count ? cut : std::max(from, cut / count * (t + 1));
            while (to < cut && !is_end(block[to - 1])) ++to;
            pieces[t].begin = block.data() + from;
            pieces[t].end = block.data() + to;
            from = to;
        }
        std::vector<std::thread> workers;
        for (unsigned t = 1; t < count; ++t) workers.emplace_back(convert, std::ref(pieces[t]));
        // This thread converts the first piece itself, so count pieces need count - 1 more
        // threads.
        convert(pieces[0]);
        // All are joined before a result is looked at or give_up can return, since the threads use
        // local variables of this function.
        for (auto& w : workers) w.join();
        for (unsigned t = 0; t < count; ++t) {
            const Piece& p = pieces[t];
            if (p.bad) return give_up();
            for (std::size_t i = 0; i < n; ++i) {
                longest[i] = std::max(longest[i], p.longest[i]);
                decimals[i] = std::max(decimals[i], p.decimals[i]);
            }
            // The pieces are taken in order, which keeps the cases in the order of the file. As
            // every variable is numeric and fills one slot, n doubles in a row are just the bytes
            // AddCaseSlots takes for a case.
            for (std::size_t at = 0; at < p.values.size(); at += n)
                if (!writer.AddCaseSlots(reinterpret_cast<const std::uint8_t*>(p.values.data() + at))) return give_up();
        }
        if (at_end && carry.empty()) break;
    }
    if (failed || !plain) return give_up();
    in.Close();
    machine::TakeIOResult();
    std::vector<std::pair<int, int>> formats;
    for (std::size_t i = 0; i < n; ++i) {
        const int d = std::min(decimals[i], 16);
        // The width is at least the decimals plus 2: a column whose longest cell is .25 has 3
        // characters and 2 decimals and gets width 4, enough for 0.25.
        formats.emplace_back(static_cast<int>(std::clamp<std::size_t>(longest[i], static_cast<std::size_t>(d) + 2, 40)),
                             d);
    }
    if (!writer.SetNumberFormats(formats) || !writer.Finish()) return give_up();
    // The old OUT is removed only now that the new file is finished, to free its name. It may not
    // exist, so the result is dropped.
    machine::EraseFile(out_path);
    machine::TakeIOResult();
    if (machine::RenameFile(temp, out_path) != machine::DosError::None) {
        machine::TakeIOResult();
        machine::EraseFile(temp);
        machine::TakeIOResult();
        return kFallBack;
    }
    (void)native;
    column_count = n;
    case_count = writer.CaseCount();
    return 0;
}

void Summary(const std::string& out_path, std::size_t columns, int slots, std::int64_t cases, bool native,
             bool compressed) {
    // The note gives the low 16 bits of the count: of 70,000 cases the first 4,464 are named,
    // 70,000 - 65,536. The host's own files get no such note.
    if (!native && cases > 0xFFFF)
        std::fprintf(stderr,
                     "tabulon import: note: %lld cases; other readers of SPSS/PC+ files see only the first %lld "
                     "(KELDAR and .TBN files keep them all)\n",
                     static_cast<long long>(cases), static_cast<long long>(cases & 0xFFFF));
    std::printf("%s: %zu variables in %d value slots, %lld cases, %s\n", out_path.c_str(), columns, slots,
                static_cast<long long>(cases),
                native       ? "host data file"
                : compressed ? "compressed SPSS/PC+ system file"
                             : "SPSS/PC+ system file");
}

}  // namespace

// Tries three ways in turn: a statistics package's file by its extension, the fast import for
// plain numeric CSV files, and the general import in two passes. Returns 0 when OUT is written, 1
// when the work fails and 2 for a command line that does not fit.
int ImportCommand(int argc, char** argv) {
    std::vector<std::string> positional;
    bool compressed = false;
    std::map<std::string, double> missing;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--compressed") {
            compressed = true;
        } else if (arg == "--missing" || arg.rfind("--missing=", 0) == 0) {
            // The value is the next argument or what follows the 10 characters of "--missing=".
            // With no argument left the assignment is empty and the check below refuses it.
            std::string assignment = arg == "--missing" ? (i + 1 < argc ? argv[++i] : "") : arg.substr(10);
            const auto eq = assignment.find('=');
            double value = 0;
            if (eq == std::string::npos || eq == 0 || !ParseNumber(assignment.substr(eq + 1), value))
                return UsageError("--missing needs NAME=VALUE with a number, not '" + assignment + "'");
            // Given twice for the same name, the last value counts.
            missing[assignment.substr(0, eq)] = value;
        } else if (arg.rfind("--", 0) == 0) {
            // Only arguments with two dashes are taken for options here; others, apart from -h,
            // count as file names.
            return UsageError("unknown option " + arg);
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 2) return UsageError("give the CSV file and the file to write");
    const std::string& in_path = positional[0];
    const std::string& out_path = positional[1];
    // The length is tested first, because size() - 4 would wrap round for a shorter name. Small
    // letters count as well.
    const bool native = Upper(out_path).size() >= 4 && Upper(out_path).substr(out_path.size() - 4) == ".TBN";
    if (native && compressed)
        return UsageError("a .TBN file is always uncompressed; give OUT another extension for a compressed file");
    if (IsFolder(in_path)) return UsageError(in_path + " is a folder, not a CSV file");
    if (IsFolder(out_path)) return UsageError(out_path + " is a folder; name the file to write");

    if (IsForeignDataFile(in_path)) {
        // Refused before the conversion starts, so that the option is not silently ignored.
        if (!missing.empty())
            return UsageError("--missing is for CSV files; the missing values of " + in_path + " are its own");
        ForeignConversion conversion;
        std::string error;
        if (!ConvertForeignFile(in_path, out_path, compressed, conversion, error)) return Failure(error);
        PrintConversionNotes(in_path, conversion);
        Summary(out_path, conversion.names.size(), conversion.slots, conversion.cases, native, compressed);
        return 0;
    }
    {
        std::size_t fast_columns = 0;
        std::int64_t fast_cases = 0;
        if (FastImport(in_path, out_path, native, compressed, missing, fast_columns, fast_cases) == 0) {
            // The fast way takes numeric columns alone, so there are as many slots as columns.
            Summary(out_path, fast_columns, static_cast<int>(fast_columns), fast_cases, native, compressed);
            return 0;
        }
    }

    // First pass: the names, and what each column holds.
    CsvReader csv;
    if (!csv.Open(in_path)) return Failure("cannot open " + in_path);
    std::vector<std::string> fields;
    // False without an error means that no record was found, as in a file of blank lines.
    if (!csv.Next(fields)) return Failure(csv.error().empty() ? in_path + " is empty" : csv.error());
    std::vector<Column> columns;
    for (const std::string& field : fields) {
        Column column;
        column.name = Trimmed(field);
        if (column.name.empty() || column.name.size() > 8)
            return Failure("column " + std::to_string(columns.size() + 1) + ": the name '" + column.name +
                           "' must have 1 to 8 characters");
        for (const Column& other : columns)
            if (other.name == column.name) return Failure("the name " + column.name + " is used twice");
        columns.push_back(column);
    }
    // Can be checked only now that the header has given the names.
    for (const auto& [name, value] : missing) {
        bool found = false;
        for (const Column& c : columns) found = found || c.name == name;
        if (!found) return UsageError("--missing names " + name + ", which is no column");
    }
    std::int64_t cases = 0;
    while (csv.Next(fields)) {
        if (fields.size() != columns.size())
            return Failure("line " + std::to_string(csv.RecordLine()) + ": " + std::to_string(fields.size()) +
                           " fields, but the first line names " + std::to_string(columns.size()));
        for (std::size_t i = 0; i < fields.size(); ++i) {
            Column& column = columns[i];
            // Blank cells say nothing about the column. One with no other cells stays numeric, is
            // system-missing throughout and gets width 2 below.
            if (IsBlank(fields[i])) continue;
            double value;
            // One cell that is no number makes the column text for good; later cells are not
            // parsed any more.
            if (column.numeric && !ParseNumber(fields[i], value)) column.numeric = false;
            column.longest = std::max(column.longest, column.numeric ? Trimmed(fields[i]).size() : fields[i].size());
            if (column.numeric) column.decimals = std::max(column.decimals, DecimalsOf(fields[i]));
            if (!column.numeric && fields[i].size() > 255)
                return Failure("line " + std::to_string(csv.RecordLine()) + ": the text in column " + column.name +
                               " is longer than 255 characters");
        }
        ++cases;
    }
    // Next ends the loop in the same way for the end of the file and for an error, so the two are
    // told apart here.
    if (!csv.error().empty()) return Failure(csv.error());

    std::vector<keldar::SystemFileVariable> variables;
    for (Column& column : columns) {
        keldar::SystemFileVariable v;
        v.name = column.name;
        if (column.numeric) {
            v.decimals = std::min(column.decimals, 16);
            v.width = static_cast<int>(
                std::clamp<std::size_t>(column.longest, static_cast<std::size_t>(v.decimals) + 2, 40));
            auto m = missing.find(column.name);
            if (m != missing.end()) v.missing = m->second;
        } else {
            // Whether a column holds text is known only after the whole first pass, so this cannot
            // be refused with the other --missing checks.
            if (missing.count(column.name)) return UsageError("--missing: " + column.name + " holds text, not numbers");
            v.is_string = true;
            v.width = static_cast<int>(std::max<std::size_t>(column.longest, 1));
            v.decimals = 0;
        }
        variables.push_back(v);
    }

    // Second pass: the cases.
    keldar::SystemFileWriter writer;
    // Created after the first pass has accepted the whole CSV file, so a line it refuses leaves an
    // existing OUT untouched.
    if (!writer.Create(out_path, variables, {.compressed = compressed})) return Failure(writer.Error());
    CsvReader data;
    if (!data.Open(in_path)) return Failure("cannot open " + in_path + " again");
    // Passes over the header, which the first pass has already used.
    data.Next(fields);
    std::vector<keldar::SystemFileWriter::Value> values(columns.size());
    while (data.Next(fields)) {
        for (std::size_t i = 0; i < columns.size() && i < fields.size(); ++i) {
            if (columns[i].numeric) {
                // values is used again for every case, and ParseNumber leaves the number alone for
                // a blank cell. Without SYSMIS here a blank would repeat the number of the case
                // before.
                if (!ParseNumber(fields[i], values[i].number)) values[i].number = keldar::SYSMIS;
            } else {
                values[i].text = fields[i];
            }
        }
        if (!writer.AddCase(values)) return Failure(writer.Error());
    }
    // The same test as after the first pass: a read error in the second must not pass for the end
    // of the file.
    if (!data.error().empty()) return Failure(data.error());
    if (!writer.Finish()) return Failure(writer.Error());
    // The slots come from the writer, since a string may take more than one and the column count
    // would be too low.
    Summary(out_path, columns.size(), writer.SlotCount(), writer.CaseCount(), native, compressed);
    return 0;
}

}  // namespace tabulon
