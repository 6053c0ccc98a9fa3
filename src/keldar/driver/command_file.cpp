#include "driver/command_file.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "data/dictionary.h"
#include "driver/format.h"
#include "driver/globals.h"
#include "driver/pending.h"
#include "forms/form_field.h"

namespace keldar {

std::int16_t CurrentDependent = 0;

namespace {

const FormField& F(int n) { return FormFields[n]; }
bool Empty(int n) { return F(n).TextValue().empty(); }
bool Yes(int n) { return F(n).State() == 1; }
bool HasReal(int n) { return RealDiffers(F(n).RealValue(), SYSMIS); }

constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7,
                             1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
constexpr std::uint64_t kIntPow10[] = {1ULL,
                                       10ULL,
                                       100ULL,
                                       1000ULL,
                                       10000ULL,
                                       100000ULL,
                                       1000000ULL,
                                       10000000ULL,
                                       100000000ULL,
                                       1000000000ULL,
                                       10000000000ULL,
                                       100000000000ULL,
                                       1000000000000ULL,
                                       10000000000000ULL,
                                       100000000000000ULL,
                                       1000000000000000ULL};

// The fixed form of the number formatting, for the values where a double's product with the
// power of ten decides the rounding beyond doubt (far from a half). Writes the text as RealText
// would build it before padding and returns its length, or -1 when the general routine must
// decide. Millions of data values pass through here, so it avoids every allocation.
int FastFixed(double x, int d, char* out) {
    if (d < 0 || d > 15 || !std::isfinite(x) || (x == 0 && std::signbit(x))) return -1;
    const bool negative = x < 0;
    const double ax = negative ? -x : x;
    const double t = ax * kPow10[d];
    if (!(t < 1e14)) return -1;
    const double q = std::floor(t);
    const double frac = t - q;
    // The product is off by at most one rounding (10^d is exact), well inside this margin.
    const double margin = t * 4.5e-16 + 1e-12;
    if (std::fabs(frac - 0.5) <= margin) return -1;
    std::uint64_t r = static_cast<std::uint64_t>(q) + (frac > 0.5 ? 1 : 0);
    const std::uint64_t ip = r / kIntPow10[d];
    std::uint64_t fp = r % kIntPow10[d];

    char digits[24];
    int nd = 0;
    std::uint64_t v = ip;
    do {
        digits[nd++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);

    int n = 0;
    if (negative) out[n++] = '-';
    // Outside the form a fraction loses its leading zero: 0.25 is written .250.
    const bool drop_zero = !FormOpen && ax < 1 && ip == 0 && d > 0;
    if (!drop_zero)
        while (nd > 0) out[n++] = digits[--nd];
    if (d > 0) {
        out[n++] = '.';
        for (int i = d - 1; i >= 0; --i) {
            out[n + i] = static_cast<char>('0' + fp % 10);
            fp /= 10;
        }
        n += d;
    }
    return n;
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

void WriteKeywordLines(machine::DosTextFile& file, const std::string& dep) {
    file.WriteLine(CurrentDependent == 1 ? "! NOECHO" : "! KELDAR");
    if (!Empty(1))
        file.WriteLine("TITLE " + F(1).TextValue());
    else
        file.WriteLine("TITLE " + dep + " = " + F(5).TextValue());

    std::string vars = "VARIABLES ";
    for (int i = 0; i < IndependentList.Count; ++i) {
        vars += Dictionary.Var(IndependentList.Numbers[i]).Name;
        vars += ',';
    }
    vars += dep;
    file.WriteLine(vars);

    file.WriteLine("PARAMETERS " + F(3).TextValue());
    if (!Empty(4)) file.WriteLine("CONSTANT " + F(4).TextValue());
    file.WriteLine("FUNCTION " + dep + " = " + F(5).TextValue());
    if (HasReal(7) && HasReal(8))
        file.WriteLine("CONSTRAIN " + RealText(F(7).RealValue(), 10, 3) + "," + RealText(F(8).RealValue(), 10, 3));
    if (Yes(9)) file.WriteLine("COVARIANCE");
    for (int n : {10, 11, 12})
        if (!Empty(n)) file.WriteLine("SWEEP " + F(n).TextValue());
    file.WriteLine("TOLERANCE 1E-" + IntText(F(13).IntValue(), 1));
    file.WriteLine("ITERATIONS " + IntText(F(14).IntValue(), 4));
    if (HasReal(15)) file.WriteLine("CONFIDENCE " + RealText(F(15).RealValue(), 6, 3));
    if (!Empty(17)) file.WriteLine("OUTPUT " + F(17).TextValue());
    if (!Empty(18)) file.WriteLine("POUTPUT " + F(18).TextValue());
    if (Yes(20)) {
        std::string plot = "PLOT ";
        if (Yes(21)) plot += "GRID ";
        if (Yes(22)) plot += "RESIDUAL ";
        if (Yes(23)) plot += "ITERATION ";
        if (Yes(24)) plot += "VALUES ";
        if (Yes(25)) plot += "PRINT ";
        if (!Yes(26)) plot += "NOPAUSE";
        file.WriteLine(plot);
        if (HasReal(27) && HasReal(28))
            file.WriteLine("DOMAIN " + RealText(F(27).RealValue(), 10, 3) + "," + RealText(F(28).RealValue(), 10, 3));
    }
    if (Yes(30)) {
        std::string plot = "RPLOT ";
        if (Yes(31)) plot += "GRID ";
        if (Yes(32)) plot += "PRINT ";
        if (!Yes(33)) plot += "NOPAUSE";
        file.WriteLine(plot);
    }
    if (Yes(35)) {
        std::string plot = "NPLOT ";
        if (Yes(36)) plot += "GRID ";
        if (Yes(37)) plot += "PRINT ";
        if (!Yes(38)) plot += "NOPAUSE";
        file.WriteLine(plot);
    }
    file.WriteLine(F(40).Selected() == 1 ? "PRESOLUTION 150" : "PRESOLUTION 300");
    if (HasReal(41)) file.WriteLine("WIDTH " + RealText(F(41).RealValue(), 6, 2));
    file.WriteLine("DATA");
}

}  // namespace

void AppendDataField(std::string& out, double value, int decimals) {
    if (!RealDiffers(value, SYSMIS) || !RealDiffers(value, 987654321.0)) {
        out.append(kDataFieldWidth, ' ');
        return;
    }
    char buf[48];
    int n = FastFixed(value, decimals, buf);
    if (n >= 0 && n <= kDataFieldWidth - 1) {
        out.append(static_cast<std::size_t>(kDataFieldWidth - n), ' ');
        out.append(buf, static_cast<std::size_t>(n));
        return;
    }
    std::string s = RealText(value, kDataFieldWidth, decimals);
    if (s.size() > static_cast<std::size_t>(kDataFieldWidth))
        AppendNarrowScientific(out, value);
    else
        out += s;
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

void WriteBlockLines(machine::DosTextFile& file, const DataColumns& cols) {
    static thread_local std::string line;
    for (int j = 1; j <= Block.Count; ++j) {
        if (!CaseSelected(j)) continue;
        const int weight = CaseWeight(j);
        if (weight <= 0) continue;
        line.clear();
        for (int c = 0; c < cols.Count; ++c) AppendDataField(line, CaseValue(j, cols.Numbers[c]), cols.Decimals[c]);
        line += "\r\n";
        for (int w = 0; w < weight; ++w) file.Write(line);
    }
}

void WriteCommandFile(machine::DosTextFile& file) {
    const int dep_number = DependentList.Numbers[CurrentDependent - 1];
    WriteKeywordLines(file, Dictionary.Var(dep_number).Name);
    const DataColumns cols = ColumnsFor(dep_number);

    BeginCaseReading();
    UserAbort = false;
    do {
        ReadNextCaseBlock();
        WriteBlockLines(file, cols);
    } while (CasesRead < Dictionary.CaseCount && !UserAbort);
    machine::TakeIOResult();  // write errors on the command file are not reported
}

}  // namespace keldar
