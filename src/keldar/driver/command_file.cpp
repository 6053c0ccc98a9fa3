#include "driver/command_file.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "data/dictionary.h"
#include "data/selection.h"
#include "driver/format.h"
#include "driver/globals.h"
#include "forms/form_field.h"
#include "forms/messages.h"

namespace keldar {

std::int16_t CurrentDependent = 0;
bool CommandFileComplete = true;

namespace {

const FormField& F(int n) { return FormFields[n]; }
bool Empty(int n) { return F(n).TextValue().empty(); }
bool Yes(int n) { return F(n).State() == 1; }
bool HasReal(int n) { return RealDiffers(F(n).RealValue(), SYSMIS); }

constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7,
                             1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
// The fixed form of the number formatting for one data field, for the values where a double's
// product with the power of ten decides the rounding beyond doubt (far from a half). Writes the
// field right-aligned into field[0..10] as RealText would, and returns false when the general
// routine must decide (ties, large or odd values, texts wider than the field). Millions of values
// pass through here, so it works in place without allocating or dividing by variables.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

constexpr std::uint64_t kIntPow10[] = {1ULL,         10ULL,         100ULL,         1000ULL,
                                       10000ULL,     100000ULL,     1000000ULL,     10000000ULL,
                                       100000000ULL, 1000000000ULL, 10000000000ULL, 100000000000ULL};

// The number of decimal digits of v (at least 1).
inline int DigitCount(std::uint64_t v) {
    const int bits = 64 - __builtin_clzll(v | 1);
    const int guess = (bits * 1233) >> 12;  // about log10(2^bits)
    return guess + (v >= kIntPow10[guess] ? 1 : 0);
}

// The 8 ASCII digits of x < 1e8 with leading zeros, the first digit in the lowest byte: four
// lanes at a time, so that the whole text is made in a register.
inline std::uint64_t EightDigits(std::uint32_t x) {
    const std::uint64_t merged = (x / 10000) | (static_cast<std::uint64_t>(x % 10000) << 32);
    const std::uint64_t top = ((merged * 10486) >> 20) & ((0x7FULL << 32) | 0x7FULL);  // lane / 100
    const std::uint64_t hundreds = ((merged - 100 * top) << 16) + top;                 // 4 lanes < 100
    std::uint64_t tens = ((hundreds * 103) >> 10) & 0x000F000F000F000FULL;             // lane / 10
    tens += (hundreds - 10 * tens) << 8;
    return tens + 0x3030303030303030ULL;
}

using Text128 = unsigned __int128;
// Masks of the first n bytes and the unit of byte n, from tables: variable 128-bit shifts branch.
struct ByteMasks {
    Text128 low[17];
    Text128 unit[16];
    constexpr ByteMasks() : low(), unit() {
        for (int n = 0; n < 16; ++n) {
            unit[n] = Text128{1} << (8 * n);
            low[n] = unit[n] - 1;
        }
        low[16] = ~Text128{0};
    }
};
constexpr ByteMasks kByteMasks;
inline Text128 LowBytes(int n) { return kByteMasks.low[n]; }
inline Text128 ByteUnit(int n) { return kByteMasks.unit[n]; }

bool FastField(double x, int d, char* field) {
    if (d < 0 || d > kDataFieldWidth - 2 || !std::isfinite(x) || (x == 0 && std::signbit(x))) return false;
    const bool negative = x < 0;
    const double ax = negative ? -x : x;
    const double t = ax * kPow10[d];
    if (!(t < 1e10)) return false;  // ten digits or more never fit beside the blank
    const auto q = static_cast<std::uint64_t>(t);
    const double frac = t - static_cast<double>(q);
    // The product is off by at most one rounding (10^d is exact), well inside this margin.
    const double margin = t * 4.5e-16 + 1e-12;
    if (std::fabs(frac - 0.5) <= margin) return false;
    const std::uint64_t r = q + (frac > 0.5 ? 1 : 0);
    if (r >= kIntPow10[10]) return false;

    const int nd = DigitCount(r);
    // Outside the form a fraction loses its leading zero: 0.25 is written .250.
    const bool drop_zero = nd <= d && d > 0 && !FormOpen && ax < 1;
    const int int_digits = drop_zero ? 0 : (nd > d ? nd - d : 1);
    const int length = (negative ? 1 : 0) + int_digits + (d > 0 ? d + 1 : 0);
    if (length > kDataFieldWidth - 1) return false;  // the general routine shortens or widens

    // The ten digits of r with leading zeros, byte i holding character i.
    const auto top2 = static_cast<unsigned>(r / 100000000);
    Text128 text = static_cast<Text128>(static_cast<unsigned char>(kDigitPairs[2 * top2])) |
                   static_cast<Text128>(static_cast<unsigned char>(kDigitPairs[2 * top2 + 1])) << 8 |
                   static_cast<Text128>(EightDigits(static_cast<std::uint32_t>(r % 100000000))) << 16;
    if (d > 0) {
        // The point goes in before the decimals; the eleven characters fill the field.
        const int at = 10 - d;
        text = (text & LowBytes(at)) | ((text & ~LowBytes(at)) << 8) | (ByteUnit(at) * '.');
    } else {
        text = (text << 8) | Text128{' '};
    }
    // Blanks over the leading zeros, and the sign right before the number.
    const int first = kDataFieldWidth - length;
    const Text128 blanks = (static_cast<Text128>(0x2020202020202020ULL) << 64) | 0x2020202020202020ULL;
    text = (text & ~LowBytes(first)) | (blanks & LowBytes(first));
    if (negative) text = (text & ~(ByteUnit(first) * 0xFF)) | (ByteUnit(first) * '-');
    const auto head = static_cast<std::uint64_t>(text);
    const auto tail = static_cast<std::uint32_t>(text >> 56);
    std::memcpy(field, &head, 8);
    std::memcpy(field + 7, &tail, 4);
    return true;
}

// A value whose fixed text is wider than its field (a small fraction with many decimals): the
// short scientific form in 10 columns behind a blank, so the fields after it stay in place.
void AppendNarrowScientific(std::string& out, double x) {
    char buf[40];
    int n = 0;
    for (int p = 4; p >= 0; --p) {
        n = std::snprintf(buf, sizeof buf, "%.*E", p, x);
        if (n <= kDataFieldWidth - 1) break;
    }
    if (n > kDataFieldWidth - 1) n = kDataFieldWidth - 1;  // not reached for a finite value
    out.append(static_cast<std::size_t>(kDataFieldWidth - n), ' ');
    out.append(buf, static_cast<std::size_t>(n));
}

// The keyword lines, each with its line end, as one text.
std::string KeywordLines(const std::string& dep) {
    std::string text;
    auto line = [&text](const std::string& l) {
        text += l;
        text += "\r\n";
    };
    line(CurrentDependent == 1 ? "! NOECHO" : "! KELDAR");
    if (!Empty(1))
        line("TITLE " + F(1).TextValue());
    else
        line("TITLE " + dep + " = " + F(5).TextValue());

    std::string vars = "VARIABLES ";
    for (int i = 0; i < IndependentList.Count; ++i) {
        vars += Dictionary.Var(IndependentList.Numbers[i]).Name;
        vars += ',';
    }
    vars += dep;
    line(vars);

    line("PARAMETERS " + F(3).TextValue());
    if (!Empty(4)) line("CONSTANT " + F(4).TextValue());
    line("FUNCTION " + dep + " = " + F(5).TextValue());
    if (HasReal(7) && HasReal(8))
        line("CONSTRAIN " + RealText(F(7).RealValue(), 10, 3) + "," + RealText(F(8).RealValue(), 10, 3));
    if (Yes(9)) line("COVARIANCE");
    for (int n : {10, 11, 12})
        if (!Empty(n)) line("SWEEP " + F(n).TextValue());
    line("TOLERANCE 1E-" + IntText(F(13).IntValue(), 1));
    line("ITERATIONS " + IntText(F(14).IntValue(), 4));
    if (HasReal(15)) line("CONFIDENCE " + RealText(F(15).RealValue(), 6, 3));
    if (!Empty(17)) line("OUTPUT " + F(17).TextValue());
    if (!Empty(18)) line("POUTPUT " + F(18).TextValue());
    if (Yes(20)) {
        std::string plot = "PLOT ";
        if (Yes(21)) plot += "GRID ";
        if (Yes(22)) plot += "RESIDUAL ";
        if (Yes(23)) plot += "ITERATION ";
        if (Yes(24)) plot += "VALUES ";
        if (Yes(25)) plot += "PRINT ";
        if (!Yes(26)) plot += "NOPAUSE";
        line(plot);
        if (HasReal(27) && HasReal(28))
            line("DOMAIN " + RealText(F(27).RealValue(), 10, 3) + "," + RealText(F(28).RealValue(), 10, 3));
    }
    if (Yes(30)) {
        std::string plot = "RPLOT ";
        if (Yes(31)) plot += "GRID ";
        if (Yes(32)) plot += "PRINT ";
        if (!Yes(33)) plot += "NOPAUSE";
        line(plot);
    }
    if (Yes(35)) {
        std::string plot = "NPLOT ";
        if (Yes(36)) plot += "GRID ";
        if (Yes(37)) plot += "PRINT ";
        if (!Yes(38)) plot += "NOPAUSE";
        line(plot);
    }
    line(F(40).Selected() == 1 ? "PRESOLUTION 150" : "PRESOLUTION 300");
    if (HasReal(41)) line("WIDTH " + RealText(F(41).RealValue(), 6, 2));
    line("DATA");
    return text;
}

}  // namespace

void PutDataField(char* field, double value, int decimals) {
    if (value == SYSMIS || value == 987654321.0) {  // RealText's two blank values, compared exactly
        std::memset(field, ' ', kDataFieldWidth);
        return;
    }
    if (FastField(value, decimals, field)) return;
    std::string s = RealText(value, kDataFieldWidth, decimals);
    if (s.size() > static_cast<std::size_t>(kDataFieldWidth)) {
        s.clear();
        AppendNarrowScientific(s, value);
    }
    // RealText pads to the width; a shorter text cannot come back, but a field stays 11 wide.
    std::memset(field, ' ', kDataFieldWidth);
    std::memcpy(field + kDataFieldWidth - std::min<std::size_t>(s.size(), kDataFieldWidth), s.data(),
                std::min<std::size_t>(s.size(), kDataFieldWidth));
}

void AppendDataField(std::string& out, double value, int decimals) {
    char field[kDataFieldWidth];
    PutDataField(field, value, decimals);
    out.append(field, kDataFieldWidth);
}

DataColumns ColumnsFor(int dependent_number) {
    DataColumns cols;
    for (int i = 0; i < IndependentList.Count; ++i) {
        cols.Numbers[cols.Count] = IndependentList.Numbers[i];
        cols.Decimals[cols.Count++] = Dictionary.Var(IndependentList.Numbers[i]).Decimals;
    }
    cols.Numbers[cols.Count] = dependent_number;
    cols.Decimals[cols.Count++] = Dictionary.Var(dependent_number).Decimals;
    return cols;
}

namespace {

// The data lines collect here and go to the file in large writes: with an unbuffered text file
// (as the run cycle uses) the cost per line is the formatting alone. 256 KB is far below the
// memory the program may use, and constant whatever the number of cases.
class LineSink {
public:
    explicit LineSink(machine::DosTextFile& file) : file_(file) {}
    ~LineSink() { Flush(); }
    char* Reserve(std::size_t n) {
        if (used_ + n > sizeof buffer_) Flush();
        return buffer_ + used_;
    }
    void Commit(std::size_t n) { used_ += n; }
    void Put(std::string_view text) {
        if (text.size() > sizeof buffer_) {
            Flush();
            WriteWhole(text);
            return;
        }
        std::memcpy(Reserve(text.size()), text.data(), text.size());
        Commit(text.size());
    }
    void Flush() {
        if (used_ > 0) WriteWhole(std::string_view(buffer_, used_));
        used_ = 0;
    }

private:
    // A failed write is not passed over, or the regression would run on a cut file as if it were
    // whole: the user is told (CheckIOError, e.g. "Disk full - Press <ESC>"); any key writes the
    // rest again, Esc gives up, and the file is then marked incomplete and reading stops.
    void WriteWhole(std::string_view bytes) {
        if (!CommandFileComplete) return;
        file_.Flush();
        machine::DosFile& f = file_.File();
        while (!bytes.empty()) {
            auto r = f.Write(bytes.data(), bytes.size());
            bytes.remove_prefix(std::min(r.value, bytes.size()));
            if (r.ok()) continue;
            CheckIOError();
            if (LastIOError != 0 && MessageKey == 27) {
                CommandFileComplete = false;
                UserAbort = true;
                return;
            }
        }
    }

    machine::DosTextFile& file_;
    std::size_t used_ = 0;
    char buffer_[256 * 1024];
};

// Data lines repeat their values (dose levels, time points, codes): the texts of values met in a
// column are kept, direct-mapped by the value's bits, so that a value is formatted once in a while
// rather than on every line. The texts are PutDataField's own, made within the same pass (nothing
// that decides them changes during it), so the lines are the same byte for byte.
class FieldCache {
public:
    void Put(int column, char* field, double value, int decimals) {
        if (column >= kCachedColumns) {
            PutDataField(field, value, decimals);
            return;
        }
        Column& stats = columns_[column];
        if (stats.resting > 0) {
            // A column of ever new values (a measured response) goes straight to the formatting
            // for a while: looking it up would cost more than it saves.
            --stats.resting;
            PutDataField(field, value, decimals);
            return;
        }
        if (++stats.looked_up == kTrial) {
            if (stats.hits < kTrial / 4) stats.resting = kRest;
            stats.looked_up = stats.hits = 0;
        }
        std::unique_ptr<Entry[]>& table = tables_[column];
        if (!table) table = std::make_unique<Entry[]>(kSlots);  // zeroed: no entry is in use
        std::uint64_t bits;
        std::memcpy(&bits, &value, 8);
        Entry& e = table[(bits * 0x9E3779B97F4A7C15ULL) >> (64 - kSlotBits)];
        if (e.bits == bits && e.decimals == decimals + 1) {
            ++stats.hits;
            std::memcpy(field, e.text, kDataFieldWidth);
            return;
        }
        PutDataField(field, value, decimals);
        e.bits = bits;
        e.decimals = decimals + 1;
        std::memcpy(e.text, field, kDataFieldWidth);
    }

private:
    static constexpr int kCachedColumns = 16;
    static constexpr int kSlotBits = 12;
    static constexpr std::size_t kSlots = std::size_t{1} << kSlotBits;  // 96 KB a column
    struct Entry {
        std::uint64_t bits;
        std::int32_t decimals;  // + 1; 0: not in use
        char text[kDataFieldWidth];
    };
    static constexpr int kTrial = 4096;    // lookups between two looks at the hits
    static constexpr int kRest = 1 << 16;  // values formatted directly after a poor trial
    struct Column {
        int looked_up = 0;
        int hits = 0;
        int resting = 0;
    };
    std::unique_ptr<Entry[]> tables_[kCachedColumns];
    Column columns_[kCachedColumns];
};

void WriteBlockLines(LineSink& sink, const DataColumns& cols, FieldCache* cache) {
    const std::size_t length = static_cast<std::size_t>(cols.Count) * kDataFieldWidth + 2;
    for (int j = 1; j <= Block.Count; ++j) {
        if (!CaseSelected(j)) continue;
        const int weight = CaseWeight(j);
        if (weight <= 0) continue;
        const std::uint8_t* row = Block.Values + static_cast<std::size_t>(j - 1) * kCaseRowBytes;
        char* const line = sink.Reserve(length);
        char* p = line;
        for (int c = 0; c < cols.Count; ++c, p += kDataFieldWidth) {
            double value;
            std::memcpy(&value, row + static_cast<std::size_t>(cols.Numbers[c] - 1) * 8, 8);
            if (cache)
                cache->Put(c, p, value, cols.Decimals[c]);
            else
                PutDataField(p, value, cols.Decimals[c]);
        }
        p[0] = '\r';
        p[1] = '\n';
        sink.Commit(length);
        // A weighted case repeats the line just made, from a copy: the sink's buffer moves on.
        if (weight > 1) {
            static thread_local std::string copy;
            copy.assign(line, length);
            for (int w = 1; w < weight; ++w) sink.Put(copy);
        }
    }
}

}  // namespace

void WriteBlockLines(machine::DosTextFile& file, const DataColumns& cols) {
    auto sink = std::make_unique<LineSink>(file);
    WriteBlockLines(*sink, cols, nullptr);
}

void WriteCommandFile(machine::DosTextFile& file) {
    const int dep_number = DependentList.Numbers[CurrentDependent - 1];
    const DataColumns cols = ColumnsFor(dep_number);
    CommandFileComplete = true;
    auto sink = std::make_unique<LineSink>(file);
    sink->Put(KeywordLines(Dictionary.Var(dep_number).Name));

    BeginCaseReading();
    UserAbort = !CommandFileComplete;
    auto cache = std::make_unique<FieldCache>();
    do {
        ReadNextCaseBlock();
        WriteBlockLines(*sink, cols, cache.get());
    } while (CasesRead < Dictionary.CaseCount && !UserAbort);
    sink.reset();
    machine::TakeIOResult();
}

}  // namespace keldar
