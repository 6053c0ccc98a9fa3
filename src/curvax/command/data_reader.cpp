#include "command/data_reader.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "command/data_line.h"
#include "command/number.h"
#include "solve/thread_pool.h"
#include "system/memory.h"

namespace curvax::command {

namespace {

// CountDataLines reads the section in pieces of this size, one after the other.
constexpr std::uint64_t kPieceBytes = 256 << 10;
// How far past its end a piece first reads to find where its last line ends.
constexpr std::uint64_t kLineEndLookahead = 4096;
// Of an offending line, what the listing shows (70 characters, and one more to tell that it goes
// on): a line of megabytes is not copied for its message.
constexpr std::size_t kKeptLineChars = 71;

std::string_view StripCr(std::string_view text) {
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    return text;
}

const char* FindByte(const char* p, std::size_t n, char c) { return static_cast<const char*>(std::memchr(p, c, n)); }

// The lines of a piece [from, to) of a window: those that begin in it, each to its end (the last
// one may run on past `to`), cut at a DOS end-of-file mark.
struct PieceLines {
    std::string_view text;
    bool section_ends = false;  // at an end-of-file mark, or where the file could not be read
    bool failed = false;        // the file could not be read
};

PieceLines LinesOfPiece(const DataWindow& window, std::uint64_t from, std::uint64_t to, ReadBuffer& buffer) {
    const std::uint64_t size = window.size();
    // A line begins at the window's start or after a line end: the first line of a piece that does
    // not start the window follows the first '\n' from the byte before the piece on.
    const std::uint64_t first = from > 0 ? from - 1 : 0;
    std::uint64_t lookahead = kLineEndLookahead;
    while (true) {
        const std::uint64_t want = std::min(size, to + lookahead);
        const std::string_view bytes = window.Bytes(first, want, buffer);
        if (bytes.size() < want - first) return {{}, true, true};
        std::size_t start = 0;
        if (from > 0) {
            const char* nl = FindByte(bytes.data(), static_cast<std::size_t>(to - 1 - first), '\n');
            if (!nl) return {};  // the piece lies inside a line that began before it
            start = static_cast<std::size_t>(nl - bytes.data()) + 1;
        }
        // The last line that begins before `to` ends at the first '\n' from the byte before `to`.
        const std::size_t last = static_cast<std::size_t>(to - 1 - first);
        const char* nl = FindByte(bytes.data() + last, bytes.size() - last, '\n');
        std::size_t stop;
        if (nl)
            stop = static_cast<std::size_t>(nl - bytes.data()) + 1;
        else if (want == size)
            stop = bytes.size();
        else {
            lookahead *= 4;  // a long line: read on
            continue;
        }
        PieceLines lines;
        lines.text = bytes.substr(start, stop - start);
        if (const char* mark = FindByte(lines.text.data(), lines.text.size(), '\x1a')) {
            lines.text = lines.text.substr(0, static_cast<std::size_t>(mark - lines.text.data()));
            lines.section_ends = true;
        }
        return lines;
    }
}

// One piece of a round. The first pass finds its lines and counts them, so that the cases of
// every piece have their places in the columns before any is parsed: the second pass writes them
// there, with no copy in between. A line that holds no case (an empty or a faulty one) leaves a
// gap that the join closes.
struct Piece {
    ReadBuffer buffer;  // the piece's bytes when they are not in memory
    PieceLines lines;
    int line_count = 0;     // the lines that begin in the piece
    std::size_t first = 0;  // where its cases go in the columns
    std::size_t cases = 0;
    std::vector<std::pair<std::size_t, int>> jumps;  // (case, its line in the piece from 0) where not the last + 1
    std::vector<Diagnostic> errors;                  // the first faulty lines, numbered in the piece from 0
    int error_count = 0;
    std::size_t missing = 0;  // cases with a missing value in a kept variable
};

// Memory for the bytes of a round's pieces, in huge pages: a few faults, and given back at once
// (given back piece by piece, each would stop every thread of the process).
class Room {
public:
    Room() = default;
    Room(const Room&) = delete;
    Room& operator=(const Room&) = delete;
    ~Room() { Release(); }
    char* data() const { return data_; }
    void Map(std::size_t bytes) {
        Release();
        bytes_ = std::max(bytes, system::kHugePageBytes);
        data_ = static_cast<char*>(system::MapHugePages(&bytes_));
        if (!data_) throw std::bad_alloc();
    }

private:
    void Release() {
        if (data_) system::UnmapPages(data_, bytes_);
        data_ = nullptr;
    }
    char* data_ = nullptr;
    std::size_t bytes_ = 0;
};

int CountLines(std::string_view text) {
    int lines = static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    return lines + (!text.empty() && text.back() != '\n');  // the last line may end the section without a line end
}

class Reader {
public:
    Reader(const DataReadRequest& request, DataTable* data)
        : nvars_(static_cast<std::size_t>(request.num_variables)),
          first_line_(request.first_line),
          piece_bytes_(std::max<std::uint64_t>(1, request.piece_bytes)),
          pieces_per_round_(std::max<std::size_t>(1, request.pieces_per_round)),
          data_(*data) {
        for (std::size_t v = 0; v < nvars_ && v < request.keep_low.size(); ++v)
            if (request.keep_low[v]) kept_.push_back(v);
        data_.columns.resize(nvars_);
        data_.lows.resize(nvars_);
    }

    DataReadResult Run(DataSection& section) {
        bool go_on = true;
        while (go_on) {
            const DataWindow* window = section.NextWindow();
            if (!window) break;
            if (!form_known_) FindForm(*window);
            go_on = ReadWindow(*window);
        }
        data_.NoteMissing(missing_);
        return std::move(result_);
    }

private:
    // The first line that is not empty sets the form of the whole section (see ParseDataLine).
    void FindForm(const DataWindow& window) {
        ReadBuffer buffer;
        const std::uint64_t size = window.size();
        std::uint64_t pos = 0, chunk = 1 << 16;
        while (pos < size) {
            const std::uint64_t want = std::min(size, pos + chunk);
            const std::string_view bytes = window.Bytes(pos, want, buffer);
            if (bytes.size() < want - pos) return;  // the pieces report the failed read
            std::size_t i = 0;
            while (i < bytes.size()) {
                const char* nl = FindByte(bytes.data() + i, bytes.size() - i, '\n');
                if (!nl && want < size) break;  // the line runs on past the bytes read
                std::size_t end = nl ? static_cast<std::size_t>(nl - bytes.data()) : bytes.size();
                std::string_view line = bytes.substr(i, end - i);
                const char* mark = FindByte(line.data(), line.size(), '\x1a');
                if (mark) line = line.substr(0, static_cast<std::size_t>(mark - line.data()));
                line = StripCr(line);
                if (!line.empty()) {
                    delimited_ = IsDelimitedLine(line);
                    form_known_ = true;
                    return;
                }
                if (mark || !nl) return;  // the section ends before a line that is not empty
                i = end + 1;
            }
            if (i == 0)
                chunk *= 2;
            else
                pos += i;
        }
    }

    // The window in rounds of pieces; false when the section ended in it (an end-of-file mark, a
    // failed read).
    bool ReadWindow(const DataWindow& window) {
        const std::uint64_t size = window.size();
        for (std::uint64_t at = 0; at < size;) {
            const std::size_t count = static_cast<std::size_t>(
                std::min<std::uint64_t>(pieces_per_round_, (size - at + piece_bytes_ - 1) / piece_bytes_));
            if (pieces_.size() < count) {
                // One block for the bytes of all the round's pieces, each its part (a piece's last
                // line may run on past its end), so that the memory comes and goes in one piece:
                // given back piece by piece, every part would stop all the threads.
                pieces_.resize(count);
                const std::size_t stride = static_cast<std::size_t>(piece_bytes_ + kLineEndLookahead) + 1;
                room_.Map(count * stride);
                for (std::size_t k = 0; k < count; ++k) pieces_[k].buffer.SetRoom(room_.data() + k * stride, stride);
            }
            // First pass: each piece's lines.
            RunTasks(count, [&](std::size_t k) {
                Piece& piece = pieces_[k];
                const std::uint64_t from = at + k * piece_bytes_;
                piece.lines = LinesOfPiece(window, from, std::min(size, from + piece_bytes_), piece.buffer);
                piece.line_count = CountLines(piece.lines.text);
            });
            // The places of their cases, up to the piece where the section ends.
            const std::size_t before = data_.NumInColumns();
            std::size_t used = 0, places = 0;
            bool go_on = true;
            while (used < count && go_on) {
                Piece& piece = pieces_[used++];
                piece.first = before + places;
                places += static_cast<std::size_t>(piece.line_count);
                go_on = !piece.lines.section_ends;
            }
            if (at == 0 && size > at + count * piece_bytes_) {
                // The window's cases as the lines of its first round let foresee them, with some to
                // spare: the columns need not move as they grow.
                const double per_byte = static_cast<double>(places) / static_cast<double>(count * piece_bytes_);
                const auto expected = before + static_cast<std::size_t>(per_byte * static_cast<double>(size) * 1.02);
                try {
                    for (std::size_t v = 0; v < nvars_; ++v) data_.columns[v].Reserve(expected);
                    for (std::size_t v : kept_) data_.lows[v].Reserve(expected);
                } catch (const std::bad_alloc&) {
                    // Foreseen too many (the first lines shorter than the rest): they grow as needed.
                }
            }
            for (std::size_t v = 0; v < nvars_; ++v) data_.columns[v].Extend(places);
            for (std::size_t v : kept_) data_.lows[v].Extend(places);
            // Second pass: the cases into their places.
            RunTasks(used, [&](std::size_t k) { ParsePiece(pieces_[k]); });
            Join(used);
            if (!go_on) return false;
            at += count * piece_bytes_;
        }
        return true;
    }

    template <class Task>
    static void RunTasks(std::size_t count, const Task& task) {
        // A small section is read without waking (or starting) the threads.
        if (count == 1)
            task(0);
        else
            solve::SharedThreadPool().Run(count, task);
    }

    void ParsePiece(Piece& piece) {
        piece.cases = 0;
        piece.jumps.clear();
        piece.errors.clear();
        piece.error_count = 0;
        piece.missing = 0;
        std::vector<double*> columns(nvars_);
        for (std::size_t v = 0; v < nvars_; ++v) columns[v] = data_.columns[v].data() + piece.first;
        std::vector<float*> lows(kept_.size());
        for (std::size_t j = 0; j < kept_.size(); ++j) lows[j] = data_.lows[kept_[j]].data() + piece.first;

        const int nvars = static_cast<int>(nvars_);
        // The front end writes every line of the form as 11 columns a variable.
        const std::size_t fixed_length = nvars_ * static_cast<std::size_t>(kFixedFieldWidth);
        std::vector<double> values(nvars_), value_lows(nvars_);
        const char* p = piece.lines.text.data();
        const char* const end = p + piece.lines.text.size();
        int last_line = -2;
        for (int line = 0; p < end; ++line) {
            const std::size_t left = static_cast<std::size_t>(end - p);
            // The quick way first: a line of the front end's plain fixed fields, its line end
            // (LF or CR LF) where the fields end.
            std::size_t line_end = fixed_length;
            if (left > line_end + 1 && p[line_end] == '\r') ++line_end;
            if (left > line_end && p[line_end] == '\n' &&
                ParsePlainFixedLine(p, nvars, values.data(), value_lows.data())) {
                p += line_end + 1;
            } else {
                const char* nl = FindByte(p, left, '\n');
                const std::string_view text = StripCr(
                    std::string_view(p, static_cast<std::size_t>((nl ? nl : end) - p)));
                p = nl ? nl + 1 : end;
                if (text.empty()) continue;
                DataLineResult r = ParseDataLine(text, nvars, values.data(), value_lows.data(), delimited_);
                if (!r.ok) {
                    if (++piece.error_count <= kMaxDataErrors)
                        piece.errors.push_back(
                            {line, "data: " + r.error, true, std::string(text.substr(0, kKeptLineChars)), 0});
                    continue;
                }
            }
            const std::size_t n = piece.cases++;
            for (std::size_t v = 0; v < nvars_; ++v) columns[v][n] = values[v];
            bool missing = false;
            for (std::size_t j = 0; j < kept_.size(); ++j) {
                const std::size_t v = kept_[j];
                lows[j][n] = LowUnits(values[v], value_lows[v]);
                missing = missing || std::isnan(values[v]);
            }
            piece.missing += missing;
            if (line != last_line + 1) piece.jumps.emplace_back(n, line);
            last_line = line;
        }
    }

    // The round's pieces in order: their line numbers and messages, and the gaps that lines
    // without a case left closed.
    void Join(std::size_t used) {
        std::size_t at = pieces_[0].first;
        for (std::size_t k = 0; k < used; ++k) {
            Piece& piece = pieces_[k];
            if (piece.first != at && piece.cases > 0) {
                for (std::size_t v = 0; v < nvars_; ++v)
                    std::memmove(data_.columns[v].data() + at, data_.columns[v].data() + piece.first,
                                 piece.cases * sizeof(double));
                for (std::size_t v : kept_)
                    std::memmove(data_.lows[v].data() + at, data_.lows[v].data() + piece.first,
                                 piece.cases * sizeof(float));
            }
            for (const auto& [c, line] : piece.jumps) data_.NoteLine(at + c, first_line_ + lines_ + line);
            for (Diagnostic& d : piece.errors) {
                d.line += first_line_ + lines_;
                if (result_.error_count++ < kMaxDataErrors) result_.errors.push_back(std::move(d));
            }
            result_.error_count += piece.error_count - static_cast<int>(piece.errors.size());
            result_.read_failed = result_.read_failed || piece.lines.failed;
            lines_ += piece.line_count;
            missing_ += piece.missing;
            at += piece.cases;
        }
        for (std::size_t v = 0; v < nvars_; ++v) data_.columns[v].Truncate(at);
        for (std::size_t v : kept_) data_.lows[v].Truncate(at);
    }

    const std::size_t nvars_;
    const int first_line_;
    const std::uint64_t piece_bytes_;
    const std::size_t pieces_per_round_;
    DataTable& data_;
    std::vector<std::size_t> kept_;  // the variables whose rounding errors are kept
    bool form_known_ = false, delimited_ = false;
    int lines_ = 0;  // the lines of the section joined so far
    std::size_t missing_ = 0;
    std::vector<Piece> pieces_;
    Room room_;  // the pieces' bytes read from a file
    DataReadResult result_;
};

}  // namespace

DataReadResult ReadDataSection(DataSection& section, const DataReadRequest& request, DataTable* data) {
    if (request.num_variables <= 0) return {};
    return Reader(request, data).Run(section);
}

std::size_t CountDataLines(DataSection& section, bool* read_failed) {
    std::size_t count = 0;
    ReadBuffer buffer;
    while (const DataWindow* window = section.NextWindow()) {
        for (std::uint64_t from = 0; from < window->size(); from += kPieceBytes) {
            const PieceLines lines = LinesOfPiece(*window, from, std::min(window->size(), from + kPieceBytes), buffer);
            if (lines.failed && read_failed) *read_failed = true;
            for (std::size_t i = 0; i < lines.text.size();) {
                const char* nl = FindByte(lines.text.data() + i, lines.text.size() - i, '\n');
                const std::size_t end = nl ? static_cast<std::size_t>(nl - lines.text.data()) : lines.text.size();
                count += !StripCr(lines.text.substr(i, end - i)).empty();
                i = end + 1;
            }
            if (lines.section_ends) return count;
        }
    }
    return count;
}

}  // namespace curvax::command
