// Text data import: one pass over the text file, writing every value as soon as its line is
// split, so the file may be far larger than memory. Column types are fixed by the first case.
#include "data/text_import.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/format.h"
#include "common/globals.h"
#include "data/dictionary.h"
#include "data/import_common.h"
#include "data/readers.h"
#include "dialog/messages.h"
#include "machine/dos.h"
#include "machine/heap.h"

namespace keldar {

namespace {

enum CharClass : std::uint8_t { kPlain, kBlank, kSeparator, kQuote };

constexpr std::array<std::uint8_t, 256> MakeClasses() {
    std::array<std::uint8_t, 256> t{};
    t[' '] = kBlank;
    t[','] = kSeparator;
    t['\t'] = kSeparator;
    t['"'] = kQuote;
    return t;
}
constexpr std::array<std::uint8_t, 256> kClass = MakeClasses();

constexpr std::uint8_t kEsc = 27;
constexpr std::size_t kReadBufferBytes = 32768;
constexpr std::size_t kWriteBufferBytes = 32768;
// The progress count is shown every so many cases (and at the end): each display polls the
// keyboard, which would cost more than splitting the line itself.
constexpr std::int32_t kProgressEvery = 128;
constexpr std::int32_t kFreeMemoryEvery = 8192;

// The first blank, comma, tab or double quote in [p, end), or end: sixteen characters at a time
// where the processor allows, since most characters of a data line are none of these.
inline const char* FindSeparator(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i blank = _mm_set1_epi8(' '), comma = _mm_set1_epi8(','), tab = _mm_set1_epi8('\t'),
                  quote = _mm_set1_epi8('"');
    for (; end - p >= 16; p += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, blank), _mm_cmpeq_epi8(v, comma)),
                                   _mm_or_si128(_mm_cmpeq_epi8(v, tab), _mm_cmpeq_epi8(v, quote)));
        if (int mask = _mm_movemask_epi8(hit)) return p + __builtin_ctz(static_cast<unsigned>(mask));
    }
#endif
    while (p < end && kClass[static_cast<std::uint8_t>(*p)] == kPlain) ++p;
    return p;
}

// The characters that end a run of a plain line: blank, comma, tab, double quote, the line ends CR
// and LF, and the end-of-file mark.
constexpr std::array<bool, 256> MakeStops() {
    std::array<bool, 256> t{};
    for (unsigned char c : {' ', ',', '\t', '"', '\r', '\n', '\x1A'}) t[c] = true;
    return t;
}
constexpr std::array<bool, 256> kStop = MakeStops();

// The first of them in [p, end), or end. Each is at most ',': a compare with the smaller of a
// character and ',' finds them sixteen at a time, and the few other characters up there (a "+",
// control characters) are passed over after a look.
inline const char* FindSeparatorOrLineEnd(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i top = _mm_set1_epi8(',');
    for (; end - p >= 16; p += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(v, top), v)));
        for (; mask; mask &= mask - 1) {
            const char* q = p + __builtin_ctz(mask);
            if (kStop[static_cast<std::uint8_t>(*q)]) return q;
        }
    }
#endif
    while (p < end && !kStop[static_cast<std::uint8_t>(*p)]) ++p;
    return p;
}

}  // namespace

void LineSplitter::Begin() {
    column_ = 1;
    started_ = false;
    holds_data_ = true;
    seen_text_ = false;
    after_blank_ = true;
    length_[0] = 0;
}

void LineSplitter::EndColumn() {
    ++column_;
    if (column_ <= kMaxTextColumns) length_[column_ - 1] = 0;
}

void LineSplitter::Feed(const char* text, std::size_t length) {
    if (length == 0) return;
    if (!started_) {
        started_ = true;
        holds_data_ = text[0] != '*';
    }
    if (!holds_data_) return;
    const char* p = text;
    const char* const end = text + length;
    while (p < end && column_ <= kMaxTextColumns) {
        auto c = static_cast<std::uint8_t>(*p);
        switch (kClass[c]) {
            case kPlain: {
                // A whole run of ordinary characters at once, in capitals, cut at 40.
                const char* run = p;
                p = FindSeparator(p, end);
                std::uint8_t& n = length_[column_ - 1];
                const std::size_t room = static_cast<std::size_t>(kMaxTokenChars - n);
                const std::size_t take = std::min(static_cast<std::size_t>(p - run), room);
                char* out = text_[column_ - 1] + n;
                for (std::size_t i = 0; i < take; ++i) {
                    auto ch = static_cast<unsigned char>(run[i]);
                    out[i] = static_cast<char>(ch ^ ((static_cast<unsigned>(ch - 'a') < 26u) << 5));
                }
                n = static_cast<std::uint8_t>(n + take);
                after_blank_ = false;
                seen_text_ = true;
                continue;
            }
            case kBlank:
                if (!after_blank_) EndColumn();
                after_blank_ = true;
                break;
            case kSeparator:
                EndColumn();
                after_blank_ = false;
                seen_text_ = true;
                break;
            case kQuote: seen_text_ = true; break;
        }
        ++p;
    }
}

bool SplitTextLine(std::string_view line, LineSplitter& splitter) {
    splitter.Begin();
    splitter.Feed(line.data(), line.size());
    return splitter.HoldsData();
}

namespace {

// The text file read in large pieces from the heap; hands out its lines to a LineSplitter.
// Lines end in CR LF, LF or CR; a Ctrl-Z ends the file, as for every DOS text file. A source
// may also be a piece of text in memory that ends at a line end (or at the file's end): the
// parallel conversion splits its pieces with the same code.
class TextSource {
public:
    TextSource(machine::DosFile& file, std::uint8_t* buffer, std::size_t size)
        : file_(&file), buffer_(buffer), size_(size) {}
    TextSource(const std::uint8_t* text, std::size_t length)
        : buffer_(const_cast<std::uint8_t*>(text)), size_(length), end_(length), at_end_(true) {}

    // Feeds the next line to splitter; false when the file has no more lines (or reading failed
    // and the user gave up, see Failed).
    bool NextLine(LineSplitter& splitter) {
        splitter.Begin();
        bool any = false;
        for (;;) {
            if (pos_ == end_ && !Fill()) return any;
            if (skip_lf_) {
                skip_lf_ = false;
                if (buffer_[pos_] == '\n') {
                    ++pos_;
                    continue;
                }
            }
            any = true;
            const char* start = reinterpret_cast<const char*>(buffer_ + pos_);
            std::size_t avail = end_ - pos_;
            std::size_t n = avail;
            if (const void* lf = std::memchr(start, '\n', n)) n = static_cast<const char*>(lf) - start;
            if (const void* cr = std::memchr(start, '\r', n)) n = static_cast<const char*>(cr) - start;
            bool eof_mark = false;
            if (const void* z = std::memchr(start, 0x1A, n)) {
                n = static_cast<const char*>(z) - start;
                eof_mark = true;
            }
            splitter.Feed(start, n);
            pos_ += n;
            if (eof_mark) {
                at_end_ = true;
                pending_.clear();
                pos_ = end_;
                return true;
            }
            if (n < avail) {  // a line end
                if (buffer_[pos_] == '\r') skip_lf_ = true;
                ++pos_;
                return true;
            }
        }
    }
    bool Failed() const { return failed_; }

    // The next line split in place, without copying, when it lies whole in the buffer and is
    // of the plain kind (no double quote, not a comment, at most 200 columns); tokens are as
    // written, not in capitals. false leaves the line to NextLine.
    struct PlainLine {
        int count = 0;
        bool holds_data = false;
        const char* text[kMaxTextColumns];
        std::uint8_t length[kMaxTextColumns];
    };
    bool SplitPlainLine(PlainLine& line) {
        if (skip_lf_ && pos_ < end_) {
            skip_lf_ = false;
            if (buffer_[pos_] == '\n') ++pos_;
        }
        if (pos_ >= end_ || skip_lf_) return false;
        const char* p = reinterpret_cast<const char*>(buffer_ + pos_);
        const char* const end = reinterpret_cast<const char*>(buffer_ + end_);
        if (*p == '*') return false;
        int column = 0;
        bool after_blank = true, seen_text = false;
        line.length[0] = 0;
        for (;;) {
            const char* q = FindSeparatorOrLineEnd(p, end);
            if (q > p) {
                // Without quotes a column is one run of ordinary characters.
                line.text[column] = p;
                line.length[column] = static_cast<std::uint8_t>(std::min<std::ptrdiff_t>(q - p, kMaxTokenChars));
                after_blank = false;
                seen_text = true;
            }
            if (q == end) return false;  // the line goes on beyond the buffer
            const char c = *q;
            p = q + 1;
            if (c == ' ') {
                if (after_blank) continue;
                after_blank = true;
            } else if (c == ',' || c == '\t') {
                after_blank = false;
                seen_text = true;
            } else if (c == '"') {
                return false;
            } else {
                // The line's end.
                line.count = column + 1;
                line.holds_data = seen_text;
                if (c == 0x1A) {
                    at_end_ = true;
                    pending_.clear();
                    pos_ = end_;
                } else if (c == '\r' && p == end) {
                    skip_lf_ = true;
                    pos_ = end_;
                } else {
                    if (c == '\r' && *p == '\n') ++p;
                    pos_ = static_cast<std::size_t>(reinterpret_cast<const std::uint8_t*>(p) - buffer_);
                }
                return true;
            }
            if (++column == kMaxTextColumns) return false;  // the rest is skipped: NextLine does it
            line.length[column] = 0;
        }
    }

    // Where the next line begins (an LF that belongs to the line before may lead it).
    std::size_t Position() const { return pos_; }
    // The bytes read but not yet split; TakeRest hands them over and leaves the source empty.
    std::size_t RestLength() const { return end_ - pos_; }
    const std::uint8_t* Rest() const { return buffer_ + pos_; }
    void DropRest() { pos_ = end_; }
    bool AtEnd() const { return at_end_ && pos_ == end_ && pending_.empty(); }
    bool SkipsLineFeed() const { return skip_lf_; }
    // Text read ahead by someone else: handed out before the rest of the file.
    void GiveBack(const std::uint8_t* text, std::size_t length) {
        pending_.assign(text, text + length);
        pending_pos_ = 0;
        pos_ = end_ = 0;
        skip_lf_ = false;
    }

private:
    bool Fill() {
        if (pos_ < end_) return true;
        if (pending_pos_ < pending_.size()) {
            const std::size_t n = std::min(size_, pending_.size() - pending_pos_);
            std::memcpy(buffer_, pending_.data() + pending_pos_, n);
            pending_pos_ += n;
            if (pending_pos_ == pending_.size()) pending_.clear(), pending_pos_ = 0;
            pos_ = 0;
            end_ = n;
            return true;
        }
        if (at_end_ || !file_) return false;
        for (;;) {
            auto r = file_->Read(buffer_, size_);
            if (r.ok()) {
                pos_ = 0;
                end_ = r.value;
                if (end_ == 0) at_end_ = true;
                // A UTF-8 byte order mark before the first line belongs to no name.
                if (first_fill_ && end_ >= 3 && std::memcmp(buffer_, "\xEF\xBB\xBF", 3) == 0) pos_ = 3;
                first_fill_ = false;
                if (end_ > 0 && pos_ == end_) continue;
                if (skip_lf_ && end_ > 0 && buffer_[0] == '\n') {
                    skip_lf_ = false;
                    pos_ = 1;
                    if (pos_ == end_) continue;
                }
                return end_ > 0;
            }
            CheckIOError();
            if (MessageKey == kEsc) {
                failed_ = at_end_ = true;
                pos_ = end_ = 0;
                return false;
            }
        }
    }

    machine::DosFile* file_ = nullptr;
    std::uint8_t* buffer_;
    std::size_t size_;
    std::size_t pos_ = 0, end_ = 0;
    bool skip_lf_ = false;  // a CR ended the last line: an LF right after it belongs to it
    bool at_end_ = false;
    bool failed_ = false;
    bool first_fill_ = true;
    std::vector<std::uint8_t> pending_;
    std::size_t pending_pos_ = 0;
};

// "TABULON.TMP" written through a heap buffer. A write that fails (a full disk) is reported and
// repeated with what is left until it succeeds; Esc at the message gives the conversion up.
class CaseFileWriter {
public:
    CaseFileWriter(machine::DosFile& file, std::uint8_t* buffer, std::size_t size)
        : file_(file), buffer_(buffer), size_(size) {}

    // Room for n bytes (at most the buffer's size) written next, or nullptr when the write that
    // makes it was given up; Commit(n) then takes them.
    std::uint8_t* Reserve(std::size_t n) {
        if (fill_ + n > size_ && !Flush()) return nullptr;
        return buffer_ + fill_;
    }
    void Commit(std::size_t n) { fill_ += n; }
    bool Flush() {
        if (!WriteAll(buffer_, fill_)) return false;
        fill_ = 0;
        return true;
    }
    // What the buffer holds, then n bytes from elsewhere; false when the user gave up.
    bool Write(const std::uint8_t* bytes, std::size_t n) { return Flush() && WriteAll(bytes, n); }

private:
    bool WriteAll(const std::uint8_t* bytes, std::size_t n) {
        std::size_t done = 0;
        while (done < n) {
            auto r = file_.Write(bytes + done, n - done);
            done += r.value;
            if (r.ok() && r.value > 0) continue;
            if (r.ok()) machine::SetIOResult(machine::DosError::DiskFull);
            CheckIOError();
            if (MessageKey == kEsc) return false;
        }
        return true;
    }

    machine::DosFile& file_;
    std::uint8_t* buffer_;
    std::size_t size_;
    std::size_t fill_ = 0;
};

// Opens or creates with the usual retry: the message names the error, Esc gives up.
template <typename Operation>
bool WithRetry(Operation operation) {
    for (;;) {
        if (operation() == machine::DosError::None) return true;
        CheckIOError();
        if (MessageKey == kEsc) return false;
    }
}

void ShowCaseCount(std::int32_t count) { ShowStatus(IntText(count, 4), EditAttr); }

// The values of a case from its split line. The column types are those of the first case; the
// decimals shown are the most any value of a column has.
struct CaseConverter {
    int columns = 0;
    std::uint8_t* type = nullptr;  // set while the first case is converted, read-only after it
    bool first_case = false;
    std::uint8_t decimals[kMaxTextColumns] = {};
    // Tokens of a plain line lie in a buffer all of whose bytes from floor to limit may be read.
    const char* floor = nullptr;
    const char* limit = nullptr;

    __attribute__((always_inline)) void Put(int k, std::string_view token, bool in_buffer, std::uint8_t* value) {
        double number;
        std::size_t after_dot;
        if ((in_buffer && !token.empty() && limit - token.data() >= 16 &&
             ParsePaddedDecimal<true>(token.data(), token.size(), floor, number, after_dot) > 0) ||
            ParseShortDecimal(token.data(), token.data() + token.size(), number, after_dot)) {
            // The usual number, converted in place without a call into the general scanner.
            if (after_dot > decimals[k - 1]) decimals[k - 1] = static_cast<std::uint8_t>(after_dot);
            StoreReal(value, number);
        } else if (token.empty() || token == ".") {
            if (first_case) type[k - 1] = 1;
            StoreMissing(value);
        } else if (ParseDecimal(token, number, after_dot)) {  // takes "e" as "E": no capitals needed
            if (after_dot > decimals[k - 1]) decimals[k - 1] = static_cast<std::uint8_t>(after_dot);
            StoreReal(value, number);
        } else {
            if (first_case) type[k - 1] = 1;
            if (type[k - 1] != 1) {
                StoreMissing(value);
            } else {
                StoreTextLeft(value, token);
                if (in_buffer)  // as written, not yet in capitals
                    for (int i = 0; i < 8; ++i)
                        if (value[i] >= 'a' && value[i] <= 'z') value[i] = static_cast<std::uint8_t>(value[i] - 32);
            }
        }
    }

    // Blanks always end a column, so a token never holds one: nothing to trim. Tokens beyond
    // the header's columns are ignored, missing ones are empty.
    void PutPlain(const TextSource::PlainLine& plain, std::uint8_t* row) {
        const int n = std::min(plain.count, columns);
        for (int k = 1; k <= n; ++k)
            Put(k, std::string_view(plain.text[k - 1], plain.length[k - 1]), true, row + 8 * (k - 1));
        for (int k = n + 1; k <= columns; ++k) Put(k, {}, true, row + 8 * (k - 1));
    }
    void PutSplit(const LineSplitter& splitter, std::uint8_t* row) {
        for (int k = 1; k <= columns; ++k) Put(k, splitter.Token(k), false, row + 8 * (k - 1));
    }
};

int g_threads = 0;              // 0: one worker a core
std::size_t g_piece_bytes = 0;  // 0: kPieceBytes
constexpr std::size_t kPieceBytes = 131072;
// Room for the cases of a piece: four times its bytes (pages that narrow cases never touch stay
// unused); the lines beyond that room are converted in a second round.
constexpr std::size_t kPieceOutFactor = 4;
constexpr std::size_t kPad = 16;  // readable bytes before and after a piece's text
constexpr int kMaxWorkers = 16;

// The scratch of one conversion: its splitters.
struct Splitters {
    LineSplitter general;
    TextSource::PlainLine plain;
};

// Converts the lines of a piece of text that ends at a line end or at the file's end, as many
// cases as out has room for. Gives the cases made and where the lines not converted begin
// (length when all were).
std::size_t ConvertPiece(CaseConverter& converter, Splitters& scratch, const std::uint8_t* text, std::size_t length,
                         std::uint8_t* out, std::size_t room, std::size_t& stop) {
    TextSource source(text, length);
    const std::size_t case_bytes = static_cast<std::size_t>(converter.columns) * 8;
    const std::size_t max_cases = case_bytes ? room / case_bytes : SIZE_MAX;
    std::size_t cases = 0;
    for (;;) {
        if (cases == max_cases) {
            stop = source.Position();
            return cases;
        }
        const bool is_plain = source.SplitPlainLine(scratch.plain);
        if (!is_plain && !source.NextLine(scratch.general)) break;
        if (!(is_plain ? scratch.plain.holds_data : scratch.general.HoldsData())) continue;
        std::uint8_t* row = out + cases * case_bytes;
        if (is_plain)
            converter.PutPlain(scratch.plain, row);
        else
            converter.PutSplit(scratch.general, row);
        ++cases;
    }
    stop = length;
    return cases;
}

// The rest of the text file after the first case, cut into pieces at line ends that the cores
// convert side by side; the cases are written in the file's order, and the case file is the very
// same as one conversion from start to end makes. The pieces live outside the machine's heap, a
// fixed number of them whatever the file's size.
//
// This thread reads the pieces and shows the progress, the workers convert them, and a writer
// thread writes their cases in order. A write that fails stops the writer thread; this thread
// then tells the user, as every failed write does, and writes the rest itself.
class ParallelConversion {
public:
    enum class Outcome { Done, GivenUp, LineTooLong };

    ParallelConversion(machine::DosFile& file, machine::DosFile& cases, CaseFileWriter& writer,
                       CaseConverter& converter, int workers, std::size_t piece_bytes)
        : file_(file),
          cases_(cases),
          writer_(writer),
          converter_(converter),
          base_(converter),
          workers_(workers),
          piece_bytes_(piece_bytes) {
        std::memset(base_.decimals, 0, sizeof base_.decimals);
        case_bytes_ = static_cast<std::size_t>(converter.columns) * 8;
        out_bytes_ = std::max(piece_bytes * kPieceOutFactor, case_bytes_);
        slots_.resize(static_cast<std::size_t>(workers) + 2);
        for (Slot& s : slots_) {
            s.in.resize(piece_bytes + 2 * kPad);
            s.out.reset(new std::uint8_t[out_bytes_]);  // not cleared: untouched pages cost nothing
        }
        // One a worker, one for the writer thread and one for this thread.
        scratch_.resize(static_cast<std::size_t>(workers) + 2);
        for (auto& s : scratch_) s = std::make_unique<Splitters>();
    }
    ~ParallelConversion() {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        work_ready_.notify_all();
        converted_cv_.notify_all();
        for (auto& t : threads_) t.join();
        if (writer_thread_.joinable()) writer_thread_.join();
    }

    // Converts from the bytes the source has read ahead on. case_count counts the cases written.
    // LineTooLong: a line longer than a piece is left, with everything after it, to the source.
    Outcome Run(TextSource& source, std::int32_t& case_count) {
        carry_.assign(source.Rest(), source.Rest() + source.RestLength());
        source.DropRest();
        eof_ = source.AtEnd();
        std::size_t next_fill = 0, next_write = 0, in_flight = 0;
        Outcome outcome = Outcome::Done;
        for (;;) {
            // Every free slot gets the next piece.
            while (in_flight < slots_.size() && !Finished() && outcome == Outcome::Done) {
                Slot& s = slots_[next_fill % slots_.size()];
                s.piece = next_fill;
                const int got = FillPiece(s);
                if (got < 0) {
                    outcome = Outcome::GivenUp;
                    break;
                }
                if (got == 0) {
                    outcome = Outcome::LineTooLong;
                    break;
                }
                if (next_fill == 0 && Finished()) {
                    // All of it in one piece: no reason to wake the cores.
                    Convert(s, *scratch_.back());
                    s.converted = true;
                } else {
                    if (!started_ && !Start()) {
                        outcome = Outcome::GivenUp;
                        break;
                    }
                    Submit(next_fill % slots_.size());
                }
                ++next_fill;
                ++in_flight;
            }
            if (in_flight == 0) break;
            Slot& s = slots_[next_write % slots_.size()];
            if (writer_running_) {
                WaitWritten(s);
                if (s.write_failed) {
                    writer_thread_.join();
                    writer_running_ = false;
                    if (outcome != Outcome::GivenUp && !FinishFailedWrite(s)) outcome = Outcome::GivenUp;
                }
            } else {
                WaitConverted(s);
                if (outcome != Outcome::GivenUp && !WriteHere(s)) outcome = Outcome::GivenUp;
            }
            if (outcome != Outcome::GivenUp) {
                for (int k = 0; k < converter_.columns; ++k)
                    converter_.decimals[k] = std::max(converter_.decimals[k], s.decimals[k]);
                Count(case_count, s.total_cases);
            }
            {
                std::lock_guard lock(mutex_);
                s.converted = s.written = s.write_failed = false;
            }
            ++next_write;
            --in_flight;
        }
        if (outcome == Outcome::LineTooLong) source.GiveBack(carry_.data(), carry_.size());
        return outcome;
    }

private:
    struct Slot {
        std::vector<std::uint8_t> in;  // kPad, the piece's text, kPad
        std::size_t length = 0;
        std::size_t piece = 0;  // its number in the file's order
        std::unique_ptr<std::uint8_t[]> out;
        std::size_t cases = 0;        // in out, from the last round of conversion
        std::size_t stop = 0;         // where the lines of the next round begin
        std::size_t total_cases = 0;  // over every round
        std::uint8_t decimals[kMaxTextColumns] = {};
        bool converted = false;
        bool written = false;
        // The writer thread's failed write: how much of out it wrote, and whether the file
        // took nothing without an error.
        bool write_failed = false;
        std::size_t failed_done = 0;
        bool failed_without_error = false;
    };

    std::uint8_t* Text(Slot& s) { return s.in.data() + kPad; }

    // The carried bytes and as many more of the file as fit, cut after the last line end; what
    // follows it is carried to the next piece. 1: a piece, 0: no line end in a full piece, -1:
    // reading failed and the user gave up.
    int FillPiece(Slot& s) {
        s.total_cases = 0;
        std::memset(s.decimals, 0, sizeof s.decimals);
        std::uint8_t* text = Text(s);
        std::size_t n = std::min(carry_.size(), piece_bytes_);
        if (n != 0) std::memcpy(text, carry_.data(), n);  // an empty carry may have no storage
        carry_.erase(carry_.begin(), carry_.begin() + static_cast<std::ptrdiff_t>(n));
        // What the first conversion read ahead may hold the Ctrl-Z that ends the file.
        if (const void* z = std::memchr(text, 0x1A, n)) {
            n = static_cast<std::size_t>(static_cast<const std::uint8_t*>(z) - text);
            carry_.clear();
            eof_ = true;
        }
        while (carry_.empty() && n < piece_bytes_ && !eof_) {
            auto r = file_.Read(text + n, piece_bytes_ - n);
            if (!r.ok()) {
                CheckIOError();
                if (MessageKey == kEsc) return -1;
                continue;
            }
            if (r.value == 0) {
                eof_ = true;
                break;
            }
            // A Ctrl-Z ends the file: nothing after it is read.
            if (const void* z = std::memchr(text + n, 0x1A, r.value)) {
                n = static_cast<std::size_t>(static_cast<const std::uint8_t*>(z) - text);
                eof_ = true;
                break;
            }
            n += r.value;
        }
        std::size_t cut = n;
        if (!Finished()) {
            while (cut > 0 && text[cut - 1] != '\n' && text[cut - 1] != '\r') --cut;
            if (cut == 0) {
                carry_.insert(carry_.begin(), text, text + n);
                return 0;
            }
            carry_.insert(carry_.begin(), text + cut, text + n);
        }
        s.length = cut;
        return 1;
    }

    // Every byte of the file is in a piece.
    bool Finished() const { return eof_ && carry_.empty(); }

    // One round: the lines from the start of the piece's text, as many as out has room for.
    void Convert(Slot& s, Splitters& scratch) {
        CaseConverter c = base_;
        c.floor = reinterpret_cast<const char*>(s.in.data());
        c.limit = c.floor + s.in.size();
        s.cases = ConvertPiece(c, scratch, Text(s), s.length, s.out.get(), out_bytes_, s.stop);
        s.total_cases += s.cases;
        for (int k = 0; k < c.columns; ++k) s.decimals[k] = std::max(s.decimals[k], c.decimals[k]);
    }

    // Cases much wider than their lines leave lines for another round.
    bool NextRound(Slot& s, Splitters& scratch) {
        if (s.stop >= s.length) return false;
        std::uint8_t* text = Text(s);
        std::memmove(text, text + s.stop, s.length - s.stop);
        s.length -= s.stop;
        Convert(s, scratch);
        return true;
    }

    // The first case, still in the writer's buffer, goes out before the threads start.
    bool Start() {
        started_ = true;
        if (!writer_.Flush()) return false;
        for (int w = 0; w < workers_; ++w)
            threads_.emplace_back([this, w] { Work(*scratch_[static_cast<std::size_t>(w)]); });
        writer_running_ = true;
        writer_thread_ = std::thread([this] { WriteInOrder(*scratch_[static_cast<std::size_t>(workers_)]); });
        return true;
    }

    // Only a sleeping worker is woken: most pieces find a worker busy with the one before.
    void Submit(std::size_t index) {
        bool wake;
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(index);
            wake = idle_ > 0;
        }
        if (wake) work_ready_.notify_one();
    }

    void Work(Splitters& scratch) {
        for (;;) {
            std::size_t index;
            {
                std::unique_lock lock(mutex_);
                ++idle_;
                work_ready_.wait(lock, [&] { return quit_ || !queue_.empty(); });
                --idle_;
                if (queue_.empty()) return;
                index = queue_.front();
                queue_.pop_front();
            }
            Slot& s = slots_[index];
            Convert(s, scratch);
            bool wake;
            {
                std::lock_guard lock(mutex_);
                s.converted = true;
                wake = converted_waiter_ == &s;
            }
            if (wake) converted_cv_.notify_all();
        }
    }

    void WaitConverted(Slot& s) {
        std::unique_lock lock(mutex_);
        converted_waiter_ = &s;
        converted_cv_.wait(lock, [&] { return s.converted; });
        converted_waiter_ = nullptr;
    }

    void WaitWritten(Slot& s) {
        std::unique_lock lock(mutex_);
        written_waiter_ = &s;
        written_cv_.wait(lock, [&] { return s.written || s.write_failed; });
        written_waiter_ = nullptr;
        s.converted = s.written = false;
    }

    // The writer thread: each piece's cases once converted, in the file's order, until a write
    // fails or the conversion ends.
    void WriteInOrder(Splitters& scratch) {
        for (std::size_t next = 0;; ++next) {
            Slot& s = slots_[next % slots_.size()];
            {
                std::unique_lock lock(mutex_);
                converted_waiter_ = &s;
                // The slot's own piece, not the one before it that this thread wrote already.
                const auto ready = [&] { return s.converted && s.piece == next; };
                converted_cv_.wait(lock, [&] { return quit_ || ready(); });
                converted_waiter_ = nullptr;
                if (!ready()) return;
            }
            bool failed = false;
            for (;;) {
                const std::size_t n = s.cases * case_bytes_;
                auto r = n ? cases_.Write(s.out.get(), n) : machine::DosResult<std::size_t>::Ok(0);
                if (!r.ok() || r.value < n) {
                    failed = true;
                    s.failed_done = r.value;
                    s.failed_without_error = r.ok();
                    break;
                }
                if (!NextRound(s, scratch)) break;
            }
            bool wake;
            {
                std::lock_guard lock(mutex_);
                if (failed)
                    s.write_failed = true;
                else
                    s.written = true;
                wake = written_waiter_ == &s;
            }
            if (wake) written_cv_.notify_one();
            if (failed) return;
        }
    }

    // After the writer thread's failed write: the message and its retries as for any write, then
    // the rest of the piece.
    bool FinishFailedWrite(Slot& s) {
        if (s.failed_without_error) machine::SetIOResult(machine::DosError::DiskFull);
        CheckIOError();
        if (MessageKey == kEsc) return false;
        const std::size_t n = s.cases * case_bytes_;
        if (!writer_.Write(s.out.get() + s.failed_done, n - s.failed_done)) return false;
        while (NextRound(s, *scratch_.back()))
            if (!writer_.Write(s.out.get(), s.cases * case_bytes_)) return false;
        return true;
    }

    // A piece converted and written here, every round of it.
    bool WriteHere(Slot& s) {
        do {
            if (!writer_.Write(s.out.get(), s.cases * case_bytes_)) return false;
        } while (NextRound(s, *scratch_.back()));
        return true;
    }

    void Count(std::int32_t& case_count, std::size_t cases) {
        const std::int32_t before = case_count;
        case_count += static_cast<std::int32_t>(cases);
        if (case_count / kProgressEvery != before / kProgressEvery)
            ShowCaseCount(case_count / kProgressEvery * kProgressEvery);
        if (case_count / kFreeMemoryEvery != before / kFreeMemoryEvery) ShowFreeMemory();
    }

    machine::DosFile& file_;
    machine::DosFile& cases_;
    CaseFileWriter& writer_;
    CaseConverter& converter_;  // its decimals gather those of every piece written
    CaseConverter base_;        // what each piece's conversion starts from
    const int workers_;
    const std::size_t piece_bytes_;
    std::size_t case_bytes_ = 0;
    std::size_t out_bytes_ = 0;
    std::vector<Slot> slots_;
    std::vector<std::unique_ptr<Splitters>> scratch_;
    std::vector<std::uint8_t> carry_;
    bool eof_ = false;
    bool started_ = false;
    bool writer_running_ = false;

    std::mutex mutex_;
    std::condition_variable work_ready_, converted_cv_, written_cv_;
    std::deque<std::size_t> queue_;
    bool quit_ = false;
    int idle_ = 0;                            // workers waiting for a piece
    const Slot* converted_waiter_ = nullptr;  // the piece the writer (or this thread) waits for
    const Slot* written_waiter_ = nullptr;    // the piece this thread waits to see written
    std::vector<std::thread> threads_;
    std::thread writer_thread_;
};

int WorkerCount() {
    if (g_threads > 0) return std::min(g_threads, kMaxWorkers);
    const unsigned cores = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp(cores, 1u, static_cast<unsigned>(kMaxWorkers)));
}

}  // namespace

bool ReadTextVariableNames(const std::string& path, std::vector<std::string>& names) {
    names.clear();
    machine::DosFile text;
    if (text.Open(path, machine::OpenMode::Read) != machine::DosError::None) {
        machine::TakeIOResult();
        return false;
    }
    // Header lines are short: a small buffer, refilled as a long one goes on.
    std::vector<std::uint8_t> buffer(4096);
    TextSource source(text, buffer.data(), buffer.size());
    auto splitter = std::make_unique<LineSplitter>();
    bool found = false;
    while (!found && source.NextLine(*splitter)) found = splitter->HoldsData();
    text.Close();
    machine::TakeIOResult();
    if (!found) return false;
    for (int k = 1; k <= splitter->ColumnCount(); ++k) names.emplace_back(splitter->Token(k).substr(0, 8));
    return true;
}

void SetTextImportParallelism(int threads, std::size_t piece_bytes) {
    g_threads = threads;
    g_piece_bytes = piece_bytes;
}

void ReadTextDictionary() {
    DataDictionary& d = Dictionary;
    ShowFreeMemory();
    d.Kind = DataFileKind::TextImportFile;
    machine::TakeIOResult();  // a result left by someone else is no failure of the import

    machine::DosFile text;
    machine::DosFile cases;
    const std::string text_path = d.FileDir + d.FileName;
    if (!WithRetry([&] { return text.Open(text_path, machine::OpenMode::Read); })) return;
    if (!WithRetry([&] { return cases.Create(kTextImportFileName, machine::Creation::Private); })) {
        text.Close();
        machine::TakeIOResult();
        return;
    }
    ResetDictionary();

    // Nothing half made survives a conversion given up: the case file goes, the dictionary stays
    // empty and the data file stays on the text file.
    auto abandon = [&] {
        text.Close();
        cases.Close();
        machine::EraseFile(kTextImportFileName);
        machine::TakeIOResult();
        ResetDictionary();
    };

    HeapBuffer in(kReadBufferBytes);
    HeapBuffer out(kWriteBufferBytes);
    TextSource source(text, in.bytes, in.size);
    CaseFileWriter writer(cases, out.bytes, out.size);
    auto splitter = std::make_unique<LineSplitter>();

    // The header: the first line that holds data.
    bool have_header = false;
    while (source.NextLine(*splitter)) {
        if (splitter->HoldsData()) {
            have_header = true;
            break;
        }
    }
    if (!have_header) {
        bool failed = source.Failed();
        abandon();
        if (!failed) RefuseDataFile("No data in text file");
        return;
    }
    const int columns = splitter->ColumnCount();
    d.VariableCount = static_cast<std::uint16_t>(columns);
    std::uint8_t type[kMaxTextColumns];
    for (int k = 1; k <= columns; ++k) {
        VariableInfo& v = d.Var(k);
        v.Name = std::string(splitter->Token(k).substr(0, 8));
        v.Type = 5;
        v.Width = 8;
        v.Decimals = 1;
        v.MissingValue = SYSMIS;
        type[k - 1] = 5;
    }
    CaseConverter converter;
    converter.columns = columns;
    converter.type = type;
    for (int k = 0; k < columns; ++k) converter.decimals[k] = 1;
    converter.floor = reinterpret_cast<const char*>(in.bytes);
    converter.limit = converter.floor + kReadBufferBytes;

    std::int32_t case_count = 0;
    const std::size_t case_bytes = static_cast<std::size_t>(columns) * 8;
    const int workers = WorkerCount();
    bool parallel = workers > 1;
    auto plain = std::make_unique<TextSource::PlainLine>();
    for (;;) {
        if (case_count == 1 && parallel) {
            // The first case has fixed the column types: the rest goes to the cores.
            parallel = false;
            ParallelConversion conversion(text, cases, writer, converter, workers,
                                          g_piece_bytes ? g_piece_bytes : kPieceBytes);
            const auto outcome = conversion.Run(source, case_count);
            if (outcome == ParallelConversion::Outcome::GivenUp) {
                abandon();
                return;
            }
            if (outcome == ParallelConversion::Outcome::Done) break;
            // A line longer than a piece: this one and all after it are converted here.
        }
        const bool is_plain = source.SplitPlainLine(*plain);
        if (!is_plain && !source.NextLine(*splitter)) break;
        if (!(is_plain ? plain->holds_data : splitter->HoldsData())) continue;
        ++case_count;
        converter.first_case = case_count == 1;
        if (case_count % kProgressEvery == 0) ShowCaseCount(case_count);
        if (case_count % kFreeMemoryEvery == 0) ShowFreeMemory();
        // The case's values go straight into the write buffer.
        std::uint8_t* row = writer.Reserve(case_bytes);
        if (!row) {
            abandon();
            return;
        }
        if (is_plain)
            converter.PutPlain(*plain, row);
        else
            converter.PutSplit(*splitter, row);
        converter.first_case = false;
        writer.Commit(case_bytes);
    }
    if (source.Failed() || !writer.Flush()) {
        abandon();
        return;
    }
    ShowCaseCount(case_count);
    ShowFreeMemory();

    // Closing writes the last of the case file: its failure means the file is not whole.
    bool closed = true;
    for (machine::DosFile* f : {&text, &cases}) {
        machine::TakeIOResult();
        if (f->Close() != machine::DosError::None) {
            CheckIOError();
            closed = false;
        }
    }
    if (!closed) {
        abandon();
        return;
    }

    for (int k = 1; k <= columns; ++k) {
        d.Var(k).Type = type[k - 1];
        d.Var(k).Decimals = converter.decimals[k - 1];
    }
    d.CaseCount = case_count;
    d.DataStart = 0;
    d.FieldCount = d.VariableCount;
    d.IsOpen = true;
    DataFile().Close();
    machine::TakeIOResult();
    d.SourceFileName = d.FileName;
    d.FileName = kTextImportFileName;
    if (!WithRetry([&] { return DataFile().Open(kTextImportFileName, machine::OpenMode::Read); })) d.IsOpen = false;
}

}  // namespace keldar
