// Text data import: one pass over the text file, writing every value as soon as its line is
// split, so the file may be far larger than memory. Column types are fixed by the first case.
#include "data/text_import.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "data/dictionary.h"
#include "data/import_common.h"
#include "data/readers.h"
#include "driver/format.h"
#include "driver/globals.h"
#include "forms/messages.h"
#include "machine/dos.h"
#include "machine/heap.h"
#include "output/page_header.h"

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
            case kQuote:
                seen_text_ = true;
                break;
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
// Lines end in CR LF, LF or CR; a Ctrl-Z ends the file, as for every DOS text file.
class TextSource {
public:
    TextSource(machine::DosFile& file, std::uint8_t* buffer, std::size_t size)
        : file_(file), buffer_(buffer), size_(size) {}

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

private:
    bool Fill() {
        if (pos_ < end_) return true;
        if (at_end_) return false;
        for (;;) {
            auto r = file_.Read(buffer_, size_);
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

    machine::DosFile& file_;
    std::uint8_t* buffer_;
    std::size_t size_;
    std::size_t pos_ = 0, end_ = 0;
    bool skip_lf_ = false;  // a CR ended the last line: an LF right after it belongs to it
    bool at_end_ = false;
    bool failed_ = false;
    bool first_fill_ = true;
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
        std::size_t done = 0;
        while (done < fill_) {
            auto r = file_.Write(buffer_ + done, fill_ - done);
            done += r.value;
            if (r.ok() && r.value > 0) continue;
            if (r.ok()) machine::SetIOResult(machine::DosError::DiskFull);
            CheckIOError();
            if (MessageKey == kEsc) return false;
        }
        fill_ = 0;
        return true;
    }

private:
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

void ReadTextDictionary() {
    DataDictionary& d = Dictionary;
    ShowFreeMemory();
    d.Kind = DataFileKind::TextImportFile;
    machine::TakeIOResult();  // a result left by someone else is no failure of the import

    machine::DosFile text;
    machine::DosFile cases;
    const std::string text_path = d.FileDir + d.FileName;
    if (!WithRetry([&] { return text.Open(text_path, machine::OpenMode::Read); })) return;
    if (!WithRetry([&] { return cases.Create(kTextImportFileName); })) {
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
    std::uint8_t decimals[kMaxTextColumns];
    for (int k = 1; k <= columns; ++k) {
        VariableInfo& v = d.Var(k);
        v.Name = std::string(splitter->Token(k).substr(0, 8));
        v.Type = 5;
        v.Width = 8;
        v.Decimals = 1;
        v.MissingValue = SYSMIS;
        type[k - 1] = 5;
        decimals[k - 1] = 1;
    }

    std::int32_t case_count = 0;
    // One value of the current case into its slot. Tokens of a plain line lie in the read buffer,
    // all of whose bytes may be read, and are not yet in capitals.
    const char* const read_floor = reinterpret_cast<const char*>(in.bytes);
    const char* const read_limit = read_floor + kReadBufferBytes;
    auto put_value = [&](int k, std::string_view token, bool in_buffer, std::uint8_t* value) __attribute__((always_inline)) {
        double number;
        std::size_t after_dot;
        if ((in_buffer && !token.empty() && read_limit - token.data() >= 16 &&
             ParsePaddedDecimal<true>(token.data(), token.size(), read_floor, number, after_dot) > 0) ||
            ParseShortDecimal(token.data(), token.data() + token.size(), number, after_dot)) {
            // The usual number, converted in place without a call into the general scanner.
            if (after_dot > decimals[k - 1]) decimals[k - 1] = static_cast<std::uint8_t>(after_dot);
            StoreReal(value, number);
        } else if (token.empty() || token == ".") {
            if (case_count == 1) type[k - 1] = 1;
            StoreMissing(value);
        } else if (ParseDecimal(token, number, after_dot)) {  // takes "e" as "E": no capitals needed
            if (after_dot > decimals[k - 1]) decimals[k - 1] = static_cast<std::uint8_t>(after_dot);
            StoreReal(value, number);
        } else {
            if (case_count == 1) type[k - 1] = 1;
            if (type[k - 1] != 1) {
                StoreMissing(value);
            } else {
                StoreTextLeft(value, token);
                if (in_buffer)  // as written, not yet in capitals
                    for (int i = 0; i < 8; ++i)
                        if (value[i] >= 'a' && value[i] <= 'z') value[i] = static_cast<std::uint8_t>(value[i] - 32);
            }
        }
    };
    const std::size_t case_bytes = static_cast<std::size_t>(columns) * 8;
    auto plain = std::make_unique<TextSource::PlainLine>();
    for (;;) {
        const bool is_plain = source.SplitPlainLine(*plain);
        if (!is_plain && !source.NextLine(*splitter)) break;
        if (!(is_plain ? plain->holds_data : splitter->HoldsData())) continue;
        ++case_count;
        if (case_count % kProgressEvery == 0) ShowCaseCount(case_count);
        if (case_count % kFreeMemoryEvery == 0) ShowFreeMemory();
        // The case's values go straight into the write buffer.
        std::uint8_t* row = writer.Reserve(case_bytes);
        if (!row) {
            abandon();
            return;
        }
        // Blanks always end a column, so a token never holds one: nothing to trim. Tokens
        // beyond the header's columns are ignored, missing ones are empty.
        if (is_plain) {
            const int n = std::min(plain->count, columns);
            for (int k = 1; k <= n; ++k)
                put_value(k, std::string_view(plain->text[k - 1], plain->length[k - 1]), true, row + 8 * (k - 1));
            for (int k = n + 1; k <= columns; ++k) put_value(k, {}, true, row + 8 * (k - 1));
        } else {
            for (int k = 1; k <= columns; ++k) put_value(k, splitter->Token(k), false, row + 8 * (k - 1));
        }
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
        d.Var(k).Decimals = decimals[k - 1];
    }
    d.CaseCount = case_count;
    d.DataStart = 0;
    d.FieldCount = d.VariableCount;
    d.IsOpen = true;
    DataFile().Close();
    machine::TakeIOResult();
    d.SourceFileName = d.FileName;
    d.FileName = kTextImportFileName;
    if (!WithRetry([&] { return DataFile().Open(kTextImportFileName, machine::OpenMode::Read); }))
        d.IsOpen = false;
}

}  // namespace keldar
