#include "driver/command_file.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/format.h"
#include "common/globals.h"
#include "data/dictionary.h"
#include "data/selection.h"
#include "dialog/messages.h"
#include "forms/forms_state.h"
#include "forms/settings.h"

namespace keldar {

namespace {

const FormField& F(int n) { return FormFields[n]; }
bool Empty(int n) { return F(n).TextValue().empty(); }
bool Yes(int n) { return F(n).State() == 1; }
bool HasReal(int n) { return RealDiffers(F(n).RealValue(), SYSMIS); }

// The keyword lines, each with its line end, as one text.
std::string KeywordLines(const std::string& dep) {
    std::string text;
    auto line = [&text](const std::string& l) {
        text += l;
        text += "\r\n";
    };
    line(CurrentDependent == 1 ? "! NOECHO" : "! KELDAR");
    if (!Empty(setting::Title))
        line("TITLE " + F(setting::Title).TextValue());
    else
        line("TITLE " + dep + " = " + F(setting::Function).TextValue());

    std::string vars = "VARIABLES ";
    for (int i = 0; i < IndependentList.Count; ++i) {
        vars += Dictionary.Var(IndependentList.Numbers[i]).Name;
        vars += ',';
    }
    vars += dep;
    line(vars);

    line("PARAMETERS " + F(setting::Parameters).TextValue());
    if (!Empty(setting::Constant)) line("CONSTANT " + F(setting::Constant).TextValue());
    line("FUNCTION " + dep + " = " + F(setting::Function).TextValue());
    if (HasReal(setting::ConstrainLow) && HasReal(setting::ConstrainHigh))
        line("CONSTRAIN " + RealText(F(setting::ConstrainLow).RealValue(), 10, 3) + "," +
             RealText(F(setting::ConstrainHigh).RealValue(), 10, 3));
    if (Yes(setting::Covariance)) line("COVARIANCE");
    for (int n : {setting::Sweep1, setting::Sweep2, setting::Sweep3})
        if (!Empty(n)) line("SWEEP " + F(n).TextValue());
    line("TOLERANCE 1E-" + IntText(F(setting::Tolerance).IntValue(), 1));
    line("ITERATIONS " + IntText(F(setting::Iterations).IntValue(), 4));
    if (HasReal(setting::Confidence)) line("CONFIDENCE " + RealText(F(setting::Confidence).RealValue(), 6, 3));
    if (!Empty(setting::ValuesOutput)) line("OUTPUT " + F(setting::ValuesOutput).TextValue());
    if (!Empty(setting::ParamsOutput)) line("POUTPUT " + F(setting::ParamsOutput).TextValue());
    if (Yes(setting::VariablePlot)) {
        std::string plot = "PLOT ";
        if (Yes(setting::VariablePlotGrid)) plot += "GRID ";
        if (Yes(setting::VariablePlotResidual)) plot += "RESIDUAL ";
        if (Yes(setting::VariablePlotIteration)) plot += "ITERATION ";
        if (Yes(setting::VariablePlotValues)) plot += "VALUES ";
        if (Yes(setting::VariablePlotPrint)) plot += "PRINT ";
        if (!Yes(setting::VariablePlotPause)) plot += "NOPAUSE";
        line(plot);
        if (HasReal(setting::DomainLow) && HasReal(setting::DomainHigh))
            line("DOMAIN " + RealText(F(setting::DomainLow).RealValue(), 10, 3) + "," +
                 RealText(F(setting::DomainHigh).RealValue(), 10, 3));
    }
    if (Yes(setting::ResidualPlot)) {
        std::string plot = "RPLOT ";
        if (Yes(setting::ResidualPlotGrid)) plot += "GRID ";
        if (Yes(setting::ResidualPlotPrint)) plot += "PRINT ";
        if (!Yes(setting::ResidualPlotPause)) plot += "NOPAUSE";
        line(plot);
    }
    if (Yes(setting::NormalPlot)) {
        std::string plot = "NPLOT ";
        if (Yes(setting::NormalPlotGrid)) plot += "GRID ";
        if (Yes(setting::NormalPlotPrint)) plot += "PRINT ";
        if (!Yes(setting::NormalPlotPause)) plot += "NOPAUSE";
        line(plot);
    }
    line(F(setting::PrinterResolution).Selected() == 1 ? "PRESOLUTION 150" : "PRESOLUTION 300");
    if (HasReal(setting::PlotWidth)) line("WIDTH " + RealText(F(setting::PlotWidth).RealValue(), 6, 2));
    line("DATA");
    return text;
}

}  // namespace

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

// Without a selection or a weight (the usual case) every case of the block is one line, so the
// whole block is made in one stretch of the buffer.
static_assert(kCasesPerBlock * ((VariableList::kMaxEntries + 1) * kDataFieldWidth + 2) <= 256 * 1024);

void WriteBlockLines(LineSink& sink, const DataLineMaker& maker) {
    const std::size_t length = maker.LineLength();
    if (!SelectionActive && WeightVariable <= 0 && Block.Count <= kCasesPerBlock) {
        const auto count = static_cast<std::size_t>(std::max<int>(Block.Count, 0));
        // 16 bytes over: a field may be stored with 16-byte writes wherever later writes cover
        // the 5 after it.
        WideDataField = false;
        maker.PutLines(sink.Reserve(count * length + 16), Block.Values, count);
        if (!WideDataField) {
            sink.Commit(count * length);
            return;
        }
        // A field wider than its column: the block again, line by line, from the whole texts.
        for (std::size_t j = 0; j < count; ++j) sink.Put(maker.LineText(Block.Values + j * kCaseRowBytes));
        return;
    }
    for (int j = 1; j <= Block.Count; ++j) {
        if (!CaseSelected(j)) continue;
        const int weight = CaseWeight(j);
        if (weight <= 0) continue;
        const std::uint8_t* const row = Block.Values + static_cast<std::size_t>(j - 1) * kCaseRowBytes;
        char* const line = sink.Reserve(length);
        WideDataField = false;
        maker.PutLine(line, row);
        // A weighted case repeats the line just made, from a copy: the sink's buffer moves on.
        static thread_local std::string copy;
        if (WideDataField) {
            copy = maker.LineText(row);
            sink.Put(copy);
        } else {
            sink.Commit(length);
            if (weight > 1) copy.assign(line, length);
        }
        for (int w = 1; w < weight; ++w) sink.Put(copy);
    }
}

}  // namespace

void WriteBlockLines(machine::DosTextFile& file, const DataColumns& cols) {
    auto sink = std::make_unique<LineSink>(file);
    WriteBlockLines(*sink, DataLineMaker(cols.Numbers, cols.Decimals, cols.Count, FormOpen));
}

void WriteCommandFile(machine::DosTextFile& file) {
    const int dep_number = DependentList.Numbers[CurrentDependent - 1];
    const DataColumns cols = ColumnsFor(dep_number);
    CommandFileComplete = true;
    auto sink = std::make_unique<LineSink>(file);
    sink->Put(KeywordLines(Dictionary.Var(dep_number).Name));

    BeginCaseReading();
    UserAbort = !CommandFileComplete;
    const DataLineMaker maker(cols.Numbers, cols.Decimals, cols.Count, FormOpen);
    do {
        ReadNextCaseBlock();
        WriteBlockLines(*sink, maker);
    } while (CasesRead < Dictionary.CaseCount && !UserAbort);
    sink.reset();
    machine::TakeIOResult();
}

}  // namespace keldar
