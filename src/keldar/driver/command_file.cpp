#include "driver/command_file.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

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

// What this thread writes (the keyword lines, the lines of a small file) collects here and goes
// to the file in large writes: the run cycle's text file is unbuffered. 256 KB is far below the
// memory the program may use, and constant whatever the number of cases.
class LineSink {
public:
    explicit LineSink(machine::DosTextFile& file) : file_(file) {}
    ~LineSink() { Flush(); }
    void Put(std::string_view text) {
        if (used_ + text.size() > sizeof buffer_) Flush();
        if (text.size() > sizeof buffer_) {
            WriteWhole(text);
            return;
        }
        std::memcpy(buffer_ + used_, text.data(), text.size());
        used_ += text.size();
    }
    void Flush() {
        if (used_ > 0) WriteWhole(std::string_view(buffer_, used_));
        used_ = 0;
    }
    // The buffer, then text, written at once.
    void PutThrough(std::string_view text) {
        Flush();
        WriteWhole(text);
    }
    // The bytes written so far.
    std::size_t Written() const { return written_; }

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
            const std::size_t done = std::min(r.value, bytes.size());
            bytes.remove_prefix(done);
            written_ += done;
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
    std::size_t written_ = 0;
    std::size_t used_ = 0;
    char buffer_[256 * 1024];
};

int g_line_workers = -1;            // below 0: by the cores
std::size_t g_batch_bytes = 0;      // 0: kBatchBytes
constexpr int kMaxLineWorkers = 3;  // more would wait for the reading loop
constexpr std::size_t kBatchBytes = 256 * 1024;
// The writer thread's writes begin and end at multiples of this in the file (but for the first
// and the last): the system then keeps the file's cache in large pieces, which costs it far less
// per byte than the small ones that writes ending anywhere leave.
constexpr std::size_t kWriteAlignment = 64 * 1024;

int LineWorkers() {
    if (g_line_workers >= 0) return g_line_workers;
    // One core for this thread, one for the writer; on one or two cores everything is done here.
    const auto cores = static_cast<int>(std::thread::hardware_concurrency());
    return cores <= 2 ? 0 : std::min(cores - 2, kMaxLineWorkers);
}

// The data lines of a pass, made on several cores and written in the file's order. This thread
// (the reading loop's) gathers the values of the columns of each case to be written, as often as
// its weight says, into batches; workers make the lines of a batch, a writer thread writes the
// batches one after the other. Nothing is started until a first batch is full: a small file is
// made and written here. A failed write is put to the user here, as any other (the message; any
// key writes the rest again, Esc gives up): the writer thread stops at it, and from there on
// this thread writes the batches itself.
class DataLines {
public:
    DataLines(LineSink& sink, machine::DosFile& file, const DataColumns& cols)
        : sink_(sink),
          file_(file),
          columns_(static_cast<std::size_t>(cols.Count)),
          compact_(CompactNumbers(cols.Count)),
          maker_(compact_.data(), cols.Decimals, cols.Count, FormOpen),
          workers_(LineWorkers()),
          batch_cases_(BatchCases(maker_.LineLength())),
          batches_(static_cast<std::size_t>(workers_) + 3) {
        for (std::size_t c = 0; c < columns_; ++c) offsets_[c] = static_cast<std::size_t>(cols.Numbers[c] - 1) * 8;
        current_ = &batches_.front();
        current_->values.resize(batch_cases_ * columns_);  // the others' when they are first filled
    }
    ~DataLines() { Stop(); }
    DataLines(const DataLines&) = delete;
    DataLines& operator=(const DataLines&) = delete;

    // The lines of the cases of the block: each selected case as often as its weight says.
    void TakeBlock() {
        if (!CommandFileComplete) return;
        const int count = std::clamp<int>(Block.Count, 0, kCasesPerBlock);
        if (!SelectionActive && WeightVariable <= 0) {
            Batch& b = *current_;
            if (b.cases + static_cast<std::size_t>(count) <= batch_cases_) {
                // The usual case: the whole block into the batch at once.
                double* to = b.values.data() + b.cases * columns_;
                switch (columns_) {
                    case 1: Gather<1>(to, count); break;
                    case 2: Gather<2>(to, count); break;
                    case 3: Gather<3>(to, count); break;
                    case 4: Gather<4>(to, count); break;
                    default:
                        for (int j = 0; j < count; ++j, to += columns_)
                            for (std::size_t c = 0; c < columns_; ++c) PutValue(to + c, Row(j) + offsets_[c]);
                }
                b.cases += static_cast<std::size_t>(count);
                if (b.cases == batch_cases_) Full(b);
                return;
            }
            for (int j = 0; j < count && CommandFileComplete; ++j) Take(Row(j));
            return;
        }
        for (int j = 1; j <= count && CommandFileComplete; ++j) {
            if (!CaseSelected(j)) continue;
            const int weight = CaseWeight(j);
            for (int w = 0; w < weight && CommandFileComplete; ++w) Take(Row(j - 1));
        }
    }

    // Every case taken is in the file (or the user gave up a failed write).
    void Finish() {
        Batch& last = *current_;
        if (!started_) {
            // All here: through the sink, with the keyword lines if they are still there.
            if (last.cases > 0 && CommandFileComplete) {
                MakeLines(last);
                sink_.Put(std::string_view(last.text.data(), last.text.size()));
            }
            last.cases = 0;
            return;
        }
        if (last.cases > 0 && CommandFileComplete) Submit(last);
        bool all_written;
        {
            std::unique_lock lock(mutex_);
            written_cv_.wait(lock, [&] { return written_ == next_ || write_failed_; });
            all_written = written_ == next_;
        }
        if (!all_written && CommandFileComplete) WriteFromHere(next_);
        Stop();
        // What the writer thread held back for its next aligned write.
        sink_.PutThrough(std::string_view(carry_.data(), carry_.size()));
        carry_.clear();
    }

private:
    enum class State : std::uint8_t { Free, Queued, Made };
    struct Batch {
        std::vector<double> values;  // the columns' values of each case, side by side
        std::size_t cases = 0;
        std::vector<char> text;  // the lines made of them
        std::size_t sequence = 0;
        State state = State::Free;
    };

    // Whole blocks of cases in each batch, as many as make about the batch's bytes of lines.
    static std::size_t BatchCases(std::size_t line_length) {
        const std::size_t cases = (g_batch_bytes ? g_batch_bytes : kBatchBytes) / line_length;
        return std::max<std::size_t>(1, cases / kCasesPerBlock) * kCasesPerBlock;
    }

    static std::vector<int> CompactNumbers(int count) {
        std::vector<int> numbers(static_cast<std::size_t>(count));
        for (int c = 0; c < count; ++c) numbers[static_cast<std::size_t>(c)] = c + 1;
        return numbers;
    }
    static const std::uint8_t* Row(int j) { return Block.Values + static_cast<std::size_t>(j) * kCaseRowBytes; }

    template <std::size_t kColumns>
    void Gather(double* to, int count) const {
        std::size_t at[kColumns];
        std::copy_n(offsets_, kColumns, at);
        for (int j = 0; j < count; ++j, to += kColumns)
            for (std::size_t c = 0; c < kColumns; ++c) PutValue(to + c, Row(j) + at[c]);
    }

    // A value into a batch, past the cache where the processor can and workers make the lines:
    // they run on other cores, and an ordinary store would first fetch the line back from
    // theirs. Submit fences these stores before a worker may see the batch.
    void PutValue(double* to, const std::uint8_t* from) const {
#if defined(__x86_64__)
        if (workers_ > 0) {
            long long v;
            std::memcpy(&v, from, 8);
            _mm_stream_si64(reinterpret_cast<long long*>(to), v);
            return;
        }
#endif
        std::memcpy(to, from, 8);
    }

    void Take(const std::uint8_t* row) {
        Batch& b = *current_;
        double* to = b.values.data() + b.cases * columns_;
        for (std::size_t c = 0; c < columns_; ++c) PutValue(to + c, row + offsets_[c]);
        if (++b.cases == batch_cases_) Full(b);
    }

    void Full(Batch& b) {
        if (workers_ == 0) {
            MakeLines(b);
            sink_.PutThrough(std::string_view(b.text.data(), b.text.size()));
            b.cases = 0;
            return;
        }
        if (!started_ && !Start()) {
            b.cases = 0;
            return;
        }
        Submit(b);
        // The next batch's place must have been written.
        Batch& next = batches_[next_ % batches_.size()];
        current_ = &next;
        bool free;
        {
            std::unique_lock lock(mutex_);
            written_cv_.wait(lock, [&] { return next.state == State::Free || write_failed_; });
            free = next.state == State::Free;
        }
        if (!free) WriteFromHere(next_ - batches_.size() + 1);
        if (next.values.empty()) next.values.resize(batch_cases_ * columns_);
    }

    // The keyword lines go out first, then the threads start.
    bool Start() {
        started_ = true;
        sink_.Flush();
        if (!CommandFileComplete) return false;
        offset_ = sink_.Written();
        carry_.reserve(kWriteAlignment);
        for (int w = 0; w < workers_; ++w) threads_.emplace_back([this] { Work(); });
        writer_ = std::thread([this] { WriteInOrder(); });
        return true;
    }

    void Submit(Batch& b) {
#if defined(__x86_64__)
        _mm_sfence();  // the values' stores past the cache, before the batch is handed on
#endif
        {
            std::lock_guard lock(mutex_);
            b.sequence = next_++;
            b.state = State::Queued;
            queue_.push_back(&b);
        }
        work_cv_.notify_one();
    }

    void MakeLines(Batch& b) const {
        const std::size_t length = maker_.LineLength();
        const auto* rows = reinterpret_cast<const std::uint8_t*>(b.values.data());
        const std::size_t row_bytes = columns_ * 8;
        // 16 bytes over: a field may be stored with 16-byte writes wherever later writes cover
        // the 5 after it.
        b.text.resize(b.cases * length + 16);
        WideDataField = false;
        maker_.PutLines(b.text.data(), rows, b.cases, row_bytes);
        b.text.resize(b.cases * length);
        if (!WideDataField) return;
        // A field wider than its column: the lines again one by one, those with such a field
        // from the whole texts.
        std::vector<char> lines;
        lines.reserve(b.text.size());
        char line[(VariableList::kMaxEntries + 1) * kDataFieldWidth + 2];
        for (std::size_t j = 0; j < b.cases; ++j) {
            WideDataField = false;
            maker_.PutLine(line, rows + j * row_bytes);
            if (!WideDataField) {
                lines.insert(lines.end(), line, line + length);
                continue;
            }
            const std::string text = maker_.LineText(rows + j * row_bytes);
            lines.insert(lines.end(), text.begin(), text.end());
        }
        b.text = std::move(lines);
    }

    void Work() {
        for (;;) {
            Batch* b;
            {
                std::unique_lock lock(mutex_);
                work_cv_.wait(lock, [&] { return quit_ || !queue_.empty(); });
                if (queue_.empty()) return;
                b = queue_.front();
                queue_.pop_front();
            }
            MakeLines(*b);
            {
                std::lock_guard lock(mutex_);
                b->state = State::Made;
            }
            made_cv_.notify_all();
        }
    }

    // The writer thread: the batches in their order as their lines are made, until a write
    // fails or the pass ends.
    void WriteInOrder() {
        for (std::size_t sequence = 0;; ++sequence) {
            Batch& b = batches_[sequence % batches_.size()];
            {
                std::unique_lock lock(mutex_);
                const auto ready = [&] { return b.state == State::Made && b.sequence == sequence; };
                made_cv_.wait(lock, [&] { return quit_ || ready(); });
                if (!ready()) return;
            }
            const bool failed = !WriteAligned(b.text.data(), b.text.size());
            {
                std::lock_guard lock(mutex_);
                // After a failed write its bytes are in owed_.
                b.state = State::Free;
                b.cases = 0;
                written_ = sequence + 1;
                write_failed_ = failed;
            }
            written_cv_.notify_one();
            if (failed) return;
        }
    }

    // The bytes after those held back, written up to the last multiple of kWriteAlignment they
    // reach; the rest held back for the next. False when a write failed: then failed_error_ says
    // why, and owed_ holds every byte not written.
    bool WriteAligned(const char* bytes, std::size_t count) {
        const std::size_t held_end = offset_ + carry_.size();
        const std::size_t aligned_end = (held_end + count) / kWriteAlignment * kWriteAlignment;
        if (aligned_end <= held_end) {
            carry_.insert(carry_.end(), bytes, bytes + count);
            return true;
        }
        if (!carry_.empty()) {
            // The held bytes made up to their next multiple.
            const std::size_t head = (held_end + kWriteAlignment - 1) / kWriteAlignment * kWriteAlignment - held_end;
            carry_.insert(carry_.end(), bytes, bytes + head);
            if (!WriteQuietly(carry_.data(), carry_.size(), bytes + head, count - head)) return false;
            offset_ += carry_.size();
            carry_.clear();
            bytes += head;
            count -= head;
        }
        const std::size_t body = aligned_end - offset_;
        if (body > 0) {
            if (!WriteQuietly(bytes, body, bytes + body, count - body)) return false;
            offset_ += body;
            bytes += body;
            count -= body;
        }
        carry_.assign(bytes, bytes + count);
        return true;
    }

    // One write. Quietly: a failure is reported on the reading loop's thread, which would take a
    // pending result left here for one of its own reads. On a failure, what it did not write and
    // the rest after it go to owed_.
    bool WriteQuietly(const char* bytes, std::size_t count, const char* rest, std::size_t rest_count) {
        auto r = file_.WriteQuietly(bytes, count);
        if (r.ok() && r.value == count) return true;
        const std::size_t done = std::min(r.value, count);
        failed_error_ = r.ok() ? machine::DosError::DiskFull : r.error;
        owed_.assign(bytes + done, bytes + count);
        owed_.insert(owed_.end(), rest, rest + rest_count);
        carry_.clear();
        return false;
    }

    // After the writer thread's failed write: the failure's message, what that write left, then
    // the batches up to (not including) end written here in their order.
    void WriteFromHere(std::size_t end) {
        if (writer_.joinable()) writer_.join();
        if (failed_error_ != machine::DosError::None) {
            machine::SetIOResult(failed_error_);
            failed_error_ = machine::DosError::None;
            CheckIOError();
            if (LastIOError != 0 && MessageKey == 27) {
                CommandFileComplete = false;
                UserAbort = true;
                return;
            }
            sink_.PutThrough(std::string_view(owed_.data(), owed_.size()));
            owed_.clear();
        }
        for (; written_ < end && CommandFileComplete; ++written_) {
            Batch& b = batches_[written_ % batches_.size()];
            {
                std::unique_lock lock(mutex_);
                made_cv_.wait(lock, [&] { return b.state == State::Made; });
            }
            sink_.PutThrough(std::string_view(b.text.data(), b.text.size()));
            std::lock_guard lock(mutex_);
            b.state = State::Free;
            b.cases = 0;
        }
    }

    void Stop() {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        work_cv_.notify_all();
        made_cv_.notify_all();
        for (auto& t : threads_) t.join();
        threads_.clear();
        if (writer_.joinable()) writer_.join();
    }

    LineSink& sink_;
    machine::DosFile& file_;
    const std::size_t columns_;
    std::size_t offsets_[VariableList::kMaxEntries + 1] = {};
    const std::vector<int> compact_;  // the columns' numbers in a batch's rows: 1, 2, ...
    const DataLineMaker maker_;
    const int workers_;
    const std::size_t batch_cases_;
    std::vector<Batch> batches_;  // batch n in batches_[n % size]
    Batch* current_ = nullptr;    // the one being filled
    bool started_ = false;

    std::mutex mutex_;
    std::condition_variable work_cv_, made_cv_, written_cv_;
    std::deque<Batch*> queue_;
    std::size_t next_ = 0;     // the number of the batch being filled
    std::size_t written_ = 0;  // the batches before it are in the file
    bool write_failed_ = false;
    // The writer thread's own, read here once it has ended.
    std::size_t offset_ = 0;   // where in the file carry_ begins
    std::vector<char> carry_;  // the bytes held back for the next aligned write
    std::vector<char> owed_;   // after a failed write, every byte it did not write
    machine::DosError failed_error_ = machine::DosError::None;
    bool quit_ = false;
    std::vector<std::thread> threads_;
    std::thread writer_;
};

}  // namespace

void SetDataLineParallelism(int workers, std::size_t batch_bytes) {
    g_line_workers = workers;
    g_batch_bytes = batch_bytes;
}

void WriteBlockLines(machine::DosTextFile& file, const DataColumns& cols) {
    auto sink = std::make_unique<LineSink>(file);
    DataLines lines(*sink, file.File(), cols);
    lines.TakeBlock();
    lines.Finish();
}

void WriteCommandFile(machine::DosTextFile& file) {
    const int dep_number = DependentList.Numbers[CurrentDependent - 1];
    const DataColumns cols = ColumnsFor(dep_number);
    CommandFileComplete = true;
    auto sink = std::make_unique<LineSink>(file);
    sink->Put(KeywordLines(Dictionary.Var(dep_number).Name));

    BeginCaseReading();
    UserAbort = !CommandFileComplete;
    {
        DataLines lines(*sink, file.File(), cols);
        do {
            ReadNextCaseBlock();
            lines.TakeBlock();
        } while (CasesRead < Dictionary.CaseCount && !UserAbort);
        lines.Finish();
    }
    sink.reset();
    machine::TakeIOResult();
}

}  // namespace keldar
