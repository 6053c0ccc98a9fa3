/*
 * Turns a command file into a CommandFile: checked settings, data and a list of diagnostics. Both
 * ParseCommandFile functions wrap their input in a LineSource and run a Parser over it once. The
 * parser takes the keyword lines up to DATA, putting some aside, and then resolves constants,
 * parameters, sweeps, bounds and the function in that order, because later ones look up names that
 * earlier ones declared. Only then does it hand the same source to the data reader, or merely
 * count the data lines when a fatal fault was found.
 */
#include "command/command_file.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <unordered_map>

#include "command/data_line.h"
#include "command/data_reader.h"
#include "command/number.h"
#include "expr/expression.h"
#include "expr/parser.h"
#include "system/files.h"

namespace curvax::command {

bool CommandFile::HasFatal() const {
    for (const Diagnostic& d : diagnostics)
        if (d.fatal) return true;
    return false;
}

namespace {

using expr::UpperCase;

// Errors and notes on the command lines: a line of millions of faults (a name given over and
// over) is reported by its first ones and a count.
constexpr std::size_t kMaxCommandDiagnostics = 200;
// Of the offending line, a diagnostic keeps what the listing shows (70 characters, and one more
// to tell that it goes on): a line of megabytes is not copied for each of its faults.
constexpr std::size_t kKeptLineChars = 71;

std::string KeptText(std::string_view text) { return std::string(text.substr(0, kKeptLineChars)); }
// Bounds the values of one SWEEP line; the next limit bounds the product over the nested lines.
// Two lines of 40 values pass the first limit but ask for 1600 fits, which the second refuses.
constexpr std::size_t kMaxSweepValues = 1000;
constexpr std::size_t kMaxSweepRuns = 1000;

struct Line {
    int number;
    std::string_view text;
};

// Splits at top-level commas (not inside parentheses or brackets).
std::vector<std::string_view> SplitTopLevel(std::string_view s) {
    // The parts are views into s, which ColumnOf relies on. There is at least one: an empty s
    // gives one empty part, and "1,,2" gives three with an empty middle. "A=MAX(1,2),B=3" splits
    // into "A=MAX(1,2)" and "B=3".
    std::vector<std::string_view> parts;
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '(' || c == '[') ++depth;
        // A stray closing bracket leaves the depth at 0. At -1 the commas after it would no longer
        // count as top-level, and the rest of the line would become one part.
        if ((c == ')' || c == ']') && depth > 0) --depth;
        if (c == ',' && depth == 0) {
            parts.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    parts.push_back(s.substr(start));
    return parts;
}

bool IsValidName(std::string_view name) {
    if (name.empty() || !expr::IsNameStart(name[0])) return false;
    for (char c : name)
        if (!expr::IsNameChar(c)) return false;
    return name.back() != '.';
}

std::string Quote(std::string_view s) { return "\"" + std::string(s) + "\""; }

// The lines of the file before the data, one at a time (a line's text stays valid until the next
// call), and then the DATA section, window by window. A DOS end-of-file mark ends the file; CR LF
// and LF both end a line.
class LineSource : public DataSection {
public:
    virtual bool Next(std::string_view* line) = 0;
    // A part of the file could not be read.
    virtual void NoteReadFailure() {}

protected:
    static std::string_view Strip(std::string_view text) {
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        return text;
    }
};

class StringSource : public LineSource {
public:
    explicit StringSource(std::string_view content) : content_(content) {
        std::size_t eof = content_.find('\x1a');
        if (eof != std::string_view::npos) content_ = content_.substr(0, eof);
    }
    bool Next(std::string_view* line) override {
        if (pos_ >= content_.size()) return false;
        std::size_t end = content_.find('\n', pos_);
        if (end == std::string_view::npos) end = content_.size();
        *line = Strip(content_.substr(pos_, end - pos_));
        // Without a final line feed, end is the size and pos_ becomes size + 1. That is why the
        // tests here and in NextWindow use >=: substr throws when it starts beyond the end.
        pos_ = end + 1;
        return true;
    }
    // The rest of the text is one window.
    const DataWindow* NextWindow() override {
        if (pos_ >= content_.size()) return nullptr;
        window_ = MemoryWindow(content_.substr(pos_));
        pos_ = content_.size();
        return &window_;
    }

private:
    std::string_view content_;
    std::size_t pos_ = 0;
    MemoryWindow window_{{}};
};

// The rest of a file that can be read anywhere (a regular file), from `offset` on: its pieces are
// read by the threads that parse them, each its own.
class FileWindow : public DataWindow {
public:
    FileWindow(std::FILE* file, std::uint64_t offset, std::uint64_t size) : file_(file), offset_(offset), size_(size) {}
    std::uint64_t size() const override { return size_; }
    // Both positions count from the start of the window, and the second is exclusive: with offset_
    // 500, Bytes(100, 300) reads 200 bytes at file position 600. The view is as long as what
    // ReadAt returns, so it can be shorter than asked. The bytes go into the caller's buffer,
    // which lets several threads share one window.
    std::string_view Bytes(std::uint64_t from, std::uint64_t to, ReadBuffer& buffer) const override {
        const std::size_t n = static_cast<std::size_t>(to - from);
        char* room = buffer.Get(n);
        return std::string_view(room, system::ReadAt(file_, offset_ + from, room, n));
    }

private:
    std::FILE* file_;
    std::uint64_t offset_, size_;
};

// A file read in blocks: only the block being read is in memory.
class FileSource : public LineSource {
public:
    explicit FileSource(std::FILE* file) : file_(file), buffer_(kFirstBlock) {
        // ftell gives -1 for a stream without a position, such as a pipe. The offset then counts
        // from 0, and only the regular-file branch of NextWindow uses it.
        const long at = std::ftell(file);
        offset_ = at > 0 ? static_cast<std::uint64_t>(at) : 0;
    }
    bool failed() const { return failed_; }
    void NoteReadFailure() override { failed_ = true; }

    // The search starts again at pos_ after a Fill, because Fill moves the unfinished line to the
    // front. The view returned points into buffer_, so the next call may overwrite it; Parser::Run
    // copies the text at once.
    bool Next(std::string_view* line) override {
        while (true) {
            const char* begin = buffer_.data() + pos_;
            const void* nl = std::memchr(begin, '\n', end_ - pos_);
            if (nl) {
                std::size_t len = static_cast<std::size_t>(static_cast<const char*>(nl) - begin);
                *line = Strip(std::string_view(begin, len));
                pos_ += len + 1;
                return true;
            }
            if (ended_) return Rest(line);
            Fill();
        }
    }

    // A regular file hands over the rest of itself as one window that the threads read in pieces;
    // any other (a pipe) comes in windows of the block, each to its last line end.
    const DataWindow* NextWindow() override {
        // The question whether the file is regular is asked on the first call only. If the keyword
        // lines already brought the reading to its end or to the end-of-file mark, it is skipped
        // and the rest of the buffer goes out below.
        if (!ended_ && !window_taken_) {
            window_taken_ = true;
            // The file position of the first byte not yet handed out, not of the last byte read:
            // if the block began at 0 and the DATA line ends at byte 400, this is 400, however
            // much is buffered.
            const std::uint64_t at = offset_ + pos_;
            std::uint64_t size = 0;
            if (system::SizeIfReadableAnywhere(file_, &size)) {
                file_window_ = std::make_unique<FileWindow>(file_, at, size > at ? size - at : 0);
                // The buffered bytes are given up, since the file window covers them again. With
                // ended_ set and pos_ at end_, the next call finds nothing and returns null.
                ended_ = true;
                pos_ = end_;
                return file_window_->size() > 0 ? file_window_.get() : nullptr;
            }
            if (buffer_.size() < kWindowBlock) buffer_.resize(kWindowBlock);
        }
        while (true) {
            const char* begin = buffer_.data() + pos_;
            std::size_t n = end_ - pos_;
            // While more input may come, the window stops after a line feed, so that no data line
            // is split between two windows. If the block has none, Fill adds more and the search
            // runs again. At the end of the input the rest goes out even without a line feed.
            if (!ended_) {
                while (n > 0 && begin[n - 1] != '\n') --n;  // to the last line end in the block
                if (n == 0) {
                    Fill();
                    continue;
                }
            }
            if (n == 0) return nullptr;
            memory_window_ = MemoryWindow(std::string_view(begin, n));
            pos_ += n;
            return &memory_window_;
        }
    }

private:
    // The keyword lines take a small block (a long line makes it larger); the data of a file that
    // is not regular come in larger ones.
    static constexpr std::size_t kFirstBlock = 1 << 16, kWindowBlock = 1 << 22;

    bool Rest(std::string_view* line) {
        if (pos_ >= end_) return false;
        *line = Strip(std::string_view(buffer_.data() + pos_, end_ - pos_));
        pos_ = end_;
        return true;
    }
    // Moves what is left to the front and reads more behind it (a larger buffer for a line that
    // fills it).
    void Fill() {
        // The two ranges can overlap, hence memmove. offset_ grows by as much as the bytes move
        // down, so offset_ + pos_ remains the file position of the next unread byte.
        std::memmove(buffer_.data(), buffer_.data() + pos_, end_ - pos_);
        offset_ += pos_;
        end_ -= pos_;
        pos_ = 0;
        // A buffer that is still full after the move holds one unfinished line. Doubling it also
        // makes room behind end_, so fread is not asked for 0 bytes and a result of 0 means the
        // end of the input or an error.
        if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
        std::size_t got = std::fread(buffer_.data() + end_, 1, buffer_.size() - end_, file_);
        if (got == 0) {
            ended_ = true;
            failed_ = std::ferror(file_) != 0;
            return;
        }
        const void* mark = std::memchr(buffer_.data() + end_, '\x1a', got);
        if (mark) {
            got = static_cast<std::size_t>(static_cast<const char*>(mark) - (buffer_.data() + end_));
            ended_ = true;
        }
        end_ += got;
    }

    std::FILE* file_;
    std::vector<char> buffer_;
    std::uint64_t offset_ = 0;  // where in the file the block begins
    std::size_t pos_ = 0, end_ = 0;
    bool ended_ = false, failed_ = false, window_taken_ = false;
    std::unique_ptr<FileWindow> file_window_;
    MemoryWindow memory_window_{{}};
};

// Serves for one Run, which moves the result out. Reading and resolving are kept apart so that the
// order of the keyword lines matters little: PARAMETERS may use a constant whose CONSTANT line
// stands below it.
class Parser {
public:
    explicit Parser(LineSource& source) : source_(source) {}

    // The keyword lines, checked, and then the data (not read when the keyword lines have
    // errors: they are reported at once, however long the data).
    CommandFile Run() {
        std::string_view text;
        while (source_.Next(&text)) {
            // The source may reuse its memory for the next line, while lines put aside are needed
            // until Resolve has ended, so the text is copied before a view of it is taken.
            texts_.emplace_back(text);
            Line line{++number_, texts_.back()};
            f_.command_lines.emplace_back(line.number, texts_.back());
            if (Command(line)) break;
        }
        Resolve();
        // Comes after Resolve so that its faults are counted too. The summary is fatal if a fault
        // left out was: with 200 notes listed and one error left out, HasFatal still answers true.
        if (unlisted_)
            f_.diagnostics.push_back(
                {0, std::to_string(unlisted_) + " further errors and notes on the command lines are not shown",
                 unlisted_fatal_, "", 0});
        if (f_.has_data) {
            if (f_.HasFatal())
                SkipData();
            else
                ReadData();
        }
        return std::move(f_);
    }

private:
    void Error(const Line& line, std::string message, int column = 0) {
        Add({line.number, std::move(message), true, KeptText(line.text), column});
    }
    void Note(const Line& line, std::string message) {
        Add({line.number, std::move(message), false, KeptText(line.text), 0});
    }
    void Add(Diagnostic d) {
        if (command_diagnostics_ < kMaxCommandDiagnostics) {
            ++command_diagnostics_;
            f_.diagnostics.push_back(std::move(d));
        } else {
            ++unlisted_;
            unlisted_fatal_ = unlisted_fatal_ || d.fatal;
        }
    }
    void FileError(std::string message) { f_.diagnostics.push_back({0, std::move(message), true, "", 0}); }

    // Column (1-based) of `part`, a view into line.text.
    static int ColumnOf(const Line& line, std::string_view part) {
        // Works only for a part cut from this line.text; for a copy, the difference of the two
        // addresses means nothing. A part that begins 5 characters into the line gives 5 + 1 = 6.
        return static_cast<int>(part.data() - line.text.data()) + 1;
    }

    // One keyword line; returns true at DATA.
    bool Command(const Line& line) {
        // Settings that stand alone are checked and stored at once. Values that may name
        // constants, as on PARAMETERS, SWEEP, CONSTRAIN and DOMAIN lines, are put aside until
        // Resolve knows the constants.
        std::string_view text = line.text;
        std::string_view trimmed = TrimBlanks(text);
        if (trimmed.empty()) return false;
        if (trimmed[0] == '!') {
            std::string word = UpperCase(TrimBlanks(trimmed.substr(1)));
            if (word == "NOECHO" || word == "KELDAR")
                f_.echo = false;
            else
                Note(line, "the directive " + Quote(trimmed) + " is not known and is ignored");
            return false;
        }
        std::size_t k = 0;
        while (k < trimmed.size() && trimmed[k] != ' ' && trimmed[k] != '\t') ++k;
        std::string keyword = UpperCase(trimmed.substr(0, k));
        std::string_view rest = TrimBlanks(trimmed.substr(k));

        // Repeating a keyword that uses this gives a note, and the later line wins. 0 means not
        // seen yet, which works because line numbers start at 1. For VARIABLES, PARAMETERS and
        // FUNCTION a second line is an error and the first one stays.
        auto once = [&](int& seen_line, const char* name) {
            if (seen_line) {
                Note(line, std::string(name) + " was already given on line " + std::to_string(seen_line) +
                               "; this line replaces it");
            }
            seen_line = line.number;
        };

        if (keyword == "TITLE") {
            once(title_line_, "TITLE");
            f_.title = std::string(rest);
        } else if (keyword == "VARIABLES") {
            if (variables_line_) {
                Error(line, "VARIABLES was already given on line " + std::to_string(variables_line_));
                return false;
            }
            variables_line_ = line.number;
            variables_at_ = line;
            // Variable names are declared during reading, before Resolve declares constants and
            // parameters. A clash is therefore reported at the constant or parameter, even if its
            // line stands above VARIABLES.
            Variables(line, rest);
        } else if (keyword == "PARAMETERS") {
            if (f_.parameters_line) {
                Error(line, "PARAMETERS was already given on line " + std::to_string(f_.parameters_line));
                return false;
            }
            f_.parameters_line = line.number;
            parameters_at_ = line;
            parameters_text_ = rest;
        } else if (keyword == "CONSTANT" || keyword == "CONSTANTS") {
            constant_lines_.push_back({line, rest});
        } else if (keyword == "FUNCTION") {
            if (f_.function_line) {
                Error(line, "FUNCTION was already given on line " + std::to_string(f_.function_line));
                return false;
            }
            f_.function_line = line.number;
            function_at_ = line;
            Function(line, rest);
        } else if (keyword == "CONSTRAIN") {
            once(constrain_line_, "CONSTRAIN");
            pending_constrain_ = {line, rest};
        } else if (keyword == "COVARIANCE") {
            if (!rest.empty()) Error(line, "COVARIANCE takes no value", ColumnOf(line, rest));
            f_.covariance = true;
        } else if (keyword == "SWEEP") {
            sweep_lines_.push_back({line, rest});
        } else if (keyword == "TOLERANCE") {
            once(tolerance_line_, "TOLERANCE");
            double v;
            if (!Number(line, rest, "TOLERANCE", &v)) return false;
            // The range test is negated so that NaN, which fails both comparisons, would be
            // refused as well. The ends 0 and 1 are refused too.
            if (!(v > 0 && v < 1))
                Error(line, "TOLERANCE must lie between 0 and 1, for example 1E-10", ColumnOf(line, rest));
            else
                f_.tolerance = v;
        } else if (keyword == "ITERATIONS") {
            once(iterations_line_, "ITERATIONS");
            double v;
            if (!Number(line, rest, "ITERATIONS", &v)) return false;
            // Checked on the double before the cast, because casting a value that int cannot hold
            // is undefined. 12.5 and 0 are refused, 100000 passes.
            if (v != std::floor(v) || v < 1 || v > 100000)
                Error(line, "ITERATIONS must be a whole number from 1 to 100000", ColumnOf(line, rest));
            else
                f_.iterations = static_cast<int>(v);
        } else if (keyword == "CONFIDENCE") {
            once(confidence_line_, "CONFIDENCE");
            double v;
            if (!Number(line, rest, "CONFIDENCE", &v)) return false;
            // The value is a percentage, so 0.95 is refused rather than taken as 95 percent.
            if (!(v >= 1 && v < 100))
                Error(line, "CONFIDENCE is a percentage from 1 to below 100, for example 95", ColumnOf(line, rest));
            else
                f_.confidence = v;
        } else if (keyword == "OUTPUT" || keyword == "POUTPUT") {
            std::string& target = keyword == "OUTPUT" ? f_.output_file : f_.poutput_file;
            if (rest.empty())
                Error(line, keyword + " needs a file name");
            else
                target = std::string(rest);
        } else if (keyword == "PLOT") {
            PlotWords(line, rest, "PLOT", true, &f_.plot);
        } else if (keyword == "RPLOT") {
            PlotWords(line, rest, "RPLOT", false, &f_.rplot);
        } else if (keyword == "NPLOT") {
            PlotWords(line, rest, "NPLOT", false, &f_.nplot);
        } else if (keyword == "DOMAIN") {
            once(domain_line_, "DOMAIN");
            pending_domain_ = {line, rest};
        } else if (keyword == "PRESOLUTION") {
            double v;
            if (!Number(line, rest, "PRESOLUTION", &v)) return false;
            if (v != std::floor(v) || v < 50 || v > 1200)
                Error(line, "PRESOLUTION is in dots per inch, a whole number from 50 to 1200 (150 or 300)",
                      ColumnOf(line, rest));
            else
                f_.presolution = static_cast<int>(v);
        } else if (keyword == "WIDTH") {
            double v;
            if (!Number(line, rest, "WIDTH", &v)) return false;
            if (!(v >= 0.5 && v <= 40))
                Error(line, "WIDTH is the plot width in inches, from 0.5 to 40", ColumnOf(line, rest));
            else
                f_.width = v;
        } else if (keyword == "DATA") {
            if (!rest.empty())
                Error(line, "DATA takes no value; the cases follow on the next lines", ColumnOf(line, rest));
            // Set even after the error above, so that DATA is not also reported as missing, and
            // the lines that follow are counted as data instead of being parsed as keywords.
            f_.has_data = true;
            f_.data_line = line.number;
            return true;
        } else {
            Error(line, "unknown keyword " + Quote(trimmed.substr(0, k)), ColumnOf(line, trimmed));
        }
        return false;
    }

    bool Number(const Line& line, std::string_view text, const char* what, double* value) {
        if (text.empty()) {
            Error(line, std::string(what) + " needs a value");
            return false;
        }
        NumberStatus s = ParseNumber(text, value);
        if (s != NumberStatus::Ok) {
            Error(line, std::string(what) + ": " + Quote(text) + " is not a number", ColumnOf(line, text));
            return false;
        }
        return true;
    }

    void Variables(const Line& line, std::string_view rest) {
        if (rest.empty()) {
            Error(line, "VARIABLES names no variables");
            return;
        }
        // A faulty name is left out while the others are still declared, so one run can show
        // several faults: "X,,Y" reports the empty name and declares X and Y.
        for (std::string_view part : SplitTopLevel(rest)) {
            std::string_view name = TrimBlanks(part);
            if (!IsValidName(name)) {
                Error(line, name.empty() ? "an empty variable name" : Quote(name) + " is not a valid variable name",
                      ColumnOf(line, part));
                continue;
            }
            if (Declare(line, name, "variable")) f_.variables.emplace_back(name);
        }
    }

    // Records a name; false (with an error) when it is already taken.
    bool Declare(const Line& line, std::string_view name, const char* kind) {
        // Variables, parameters and constants share one table in upper case, so k1 and K1 clash.
        // try_emplace leaves an existing entry as it is, and its kind goes into the message.
        auto [at, added] = names_.try_emplace(UpperCase(name), kind);
        if (!added) {
            Error(line, Quote(name) + " is already the name of a " + at->second, ColumnOf(line, name));
            return false;
        }
        return true;
    }

    void Function(const Line& line, std::string_view rest) {
        std::size_t eq = rest.find('=');
        if (eq == std::string_view::npos) {
            Error(line, "FUNCTION needs the form: dependent variable = expression", ColumnOf(line, rest));
            return;
        }
        std::string_view dep = TrimBlanks(rest.substr(0, eq));
        std::string_view rhs = rest.substr(eq + 1);
        std::size_t lead = 0;
        while (lead < rhs.size() && (rhs[lead] == ' ' || rhs[lead] == '\t')) ++lead;
        rhs = TrimBlanks(rhs);
        if (dep.empty()) {
            Error(line, "FUNCTION names no dependent variable before \"=\"", ColumnOf(line, rest));
            return;
        }
        f_.dependent = std::string(dep);
        f_.function_text = std::string(rhs);
        // function_text is a copy and has lost its place in the line, so the column is kept for
        // later messages. With nothing after the equals sign it is the column just behind that
        // sign: in "FUNCTION Y=" the rest starts at 10 and eq is 1, which gives 10 + 1 + 1 = 12.
        f_.function_column = rhs.empty() ? ColumnOf(line, rest) + static_cast<int>(eq) + 1 : ColumnOf(line, rhs);
    }

    void PlotWords(const Line& line, std::string_view rest, const char* what, bool full, PlotRequest* plot) {
        // Fills a new request and replaces the old one at the end, so the words of a second PLOT
        // line do not add to those of the first. An unknown word is an error, but the words after
        // it are still checked.
        PlotRequest p;
        p.requested = true;
        std::size_t i = 0;
        while (i < rest.size()) {
            while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t' || rest[i] == ',')) ++i;
            if (i >= rest.size()) break;
            std::size_t start = i;
            while (i < rest.size() && rest[i] != ' ' && rest[i] != '\t' && rest[i] != ',') ++i;
            std::string_view word = rest.substr(start, i - start);
            std::string w = UpperCase(word);
            if (w == "GRID")
                p.grid = true;
            else if (w == "PRINT")
                p.print = true;
            else if (w == "NOPAUSE")
                p.nopause = true;
            else if (full && w == "RESIDUAL")
                p.residual = true;
            else if (full && w == "ITERATION")
                p.iteration = true;
            else if (full && w == "VALUES")
                p.values = true;
            else
                Error(line,
                      Quote(word) + " is not a word of " + what +
                          (full ? " (GRID, RESIDUAL, ITERATION, VALUES, PRINT, NOPAUSE)" : " (GRID, PRINT, NOPAUSE)"),
                      ColumnOf(line, word));
        }
        *plot = p;
    }

    void SkipData() {
        bool failed = false;
        f_.data_lines_not_read = CountDataLines(source_, &failed);
        if (failed) source_.NoteReadFailure();
    }

    // The DATA lines, read on every core (see data_reader.h).
    void ReadData() {
        DataReadRequest request;
        request.num_variables = static_cast<int>(f_.variables.size());
        request.keep_low = f_.used_variables;
        request.keep_low.resize(f_.variables.size(), false);
        request.first_line = number_ + 1;
        DataReadResult r = ReadDataSection(source_, request, &f_.data);
        for (Diagnostic& d : r.errors) f_.diagnostics.push_back(std::move(d));
        if (r.error_count > kMaxDataErrors)
            FileError(std::to_string(r.error_count - kMaxDataErrors) +
                      " further DATA lines have errors that are not shown");
        if (r.read_failed) source_.NoteReadFailure();
    }

    // The symbol table as the function sees it.
    expr::Symbol Lookup(std::string_view name) const {
        // Names are compared in upper case. A variable or parameter comes back as its place in the
        // list, a constant as its value. The order of the searches does not matter, because
        // Declare lets a name into one list only. For an unknown name the result is a default
        // Symbol.
        std::string upper = UpperCase(name);
        for (std::size_t k = 0; k < f_.variables.size(); ++k)
            if (UpperCase(f_.variables[k]) == upper) return {expr::Symbol::Kind::Variable, static_cast<int>(k), 0};
        for (std::size_t k = 0; k < f_.parameters.size(); ++k)
            if (UpperCase(f_.parameters[k].name) == upper)
                return {expr::Symbol::Kind::Parameter, static_cast<int>(k), 0};
        for (const ConstantDecl& c : f_.constants)
            if (UpperCase(c.name) == upper) return {expr::Symbol::Kind::Constant, 0, c.value};
        return {};
    }

    // A value written as an expression of numbers and constants.
    bool ConstantValue(const Line& line, std::string_view text, const std::string& what, double* value) {
        std::string_view t = TrimBlanks(text);
        if (t.empty()) {
            Error(line, what + " needs a value", ColumnOf(line, text));
            return false;
        }
        // The pool lives for this one value. Lookup sees only what has been declared so far, so a
        // constant may use the ones before it but not itself or a later one.
        expr::ExpressionPool pool;
        auto r = expr::ParseExpression(t, pool, [this](std::string_view n) { return Lookup(n); });
        if (!r.ok) {
            // Both columns count from 1, so one is taken off: a value that starts at column 14
            // with an error at its third character is reported at 14 + 3 - 1 = 16.
            Error(line, what + ": " + r.error, ColumnOf(line, t) + r.error_column - 1);
            return false;
        }
        // Parsing alone is not enough: Lookup also finds variables and parameters, and an
        // expression that depends on one has no fixed value.
        if (!pool.IsConstant(r.root, value)) {
            Error(line, what + ": " + Quote(t) + " is not a finite number (only numbers and constants may be used)",
                  ColumnOf(line, t));
            return false;
        }
        return true;
    }

    void Resolve() {
        // Constants first, in file order, so that later values may use earlier constants.
        for (auto& [line, rest] : constant_lines_) {
            if (rest.empty()) {
                Error(line, "CONSTANT names no constants");
                continue;
            }
            for (std::string_view part : SplitTopLevel(rest)) {
                std::size_t eq = part.find('=');
                // Without an equals sign eq is npos and substr returns the whole part, so the name
                // is checked first and the missing value is reported after it.
                std::string_view name = TrimBlanks(part.substr(0, eq));
                if (!IsValidName(name)) {
                    Error(line,
                          name.empty() ? "a constant without a name" : Quote(name) + " is not a valid constant name",
                          ColumnOf(line, part));
                    continue;
                }
                if (eq == std::string_view::npos) {
                    Error(line, "the constant " + Quote(name) + " needs a value: " + std::string(name) + "=value",
                          ColumnOf(line, name));
                    continue;
                }
                double v;
                if (!ConstantValue(line, part.substr(eq + 1), "the constant " + std::string(name), &v)) continue;
                if (Declare(line, name, "constant")) f_.constants.push_back({std::string(name), v, line.number});
            }
        }
        // Start values may use constants from CONSTANT lines, but not one that only a SWEEP line
        // declares, since those are added in the next step.
        ResolveParameters();
        ResolveSweeps();
        if (constrain_line_) {
            // Worked out only now because either bound may be an expression with constants. Equal
            // bounds are refused as well, so lower < upper holds whenever has_constraint is set.
            auto [line, rest] = pending_constrain_;
            double lo, hi;
            if (TwoValues(line, rest, "CONSTRAIN", &lo, &hi)) {
                if (!(lo < hi))
                    Error(line, "CONSTRAIN needs the low bound below the high bound");
                else {
                    f_.has_constraint = true;
                    f_.lower = lo;
                    f_.upper = hi;
                }
            }
        }
        if (domain_line_) {
            auto [line, rest] = pending_domain_;
            double lo, hi;
            if (TwoValues(line, rest, "DOMAIN", &lo, &hi)) {
                if (!(lo < hi))
                    Error(line, "DOMAIN needs the low value below the high value");
                else {
                    f_.has_domain = true;
                    f_.domain_lo = lo;
                    f_.domain_hi = hi;
                }
            }
        }
        ResolveFunction();
        // A line that was given but is faulty counts as present here: it has its own message and
        // does not get this one too.
        if (!variables_line_) FileError("the VARIABLES line is missing");
        if (!f_.parameters_line) FileError("the PARAMETERS line is missing");
        if (!f_.function_line) FileError("the FUNCTION line is missing");
        if (!f_.has_data) FileError("the DATA line is missing");
    }

    bool TwoValues(const Line& line, std::string_view rest, const char* what, double* a, double* b) {
        auto parts = SplitTopLevel(rest);
        if (parts.size() != 2) {
            Error(line, std::string(what) + " needs two values separated by a comma: low,high");
            return false;
        }
        // Both values are worked out before the results are combined, so faults in both are
        // reported together. With ok placed first, a bad low value would hide a bad high one.
        bool ok = ConstantValue(line, parts[0], std::string(what) + " (low)", a);
        return ConstantValue(line, parts[1], std::string(what) + " (high)", b) && ok;
    }

    void ResolveParameters() {
        if (!f_.parameters_line) return;
        const Line& line = parameters_at_;
        if (parameters_text_.empty()) {
            Error(line, "PARAMETERS names no parameters");
            return;
        }
        for (std::string_view part : SplitTopLevel(parameters_text_)) {
            std::size_t eq = part.find('=');
            std::string_view name = TrimBlanks(part.substr(0, eq));
            if (!IsValidName(name)) {
                Error(line,
                      name.empty() ? "a parameter without a name" : Quote(name) + " is not a valid parameter name",
                      ColumnOf(line, name.empty() ? part : name));
                continue;
            }
            ParameterDecl p;
            p.name = std::string(name);
            if (eq != std::string_view::npos) {
                if (!ConstantValue(line, part.substr(eq + 1), "the start value of " + p.name, &p.start)) continue;
                p.has_start = true;
            }
            if (Declare(line, name, "parameter")) f_.parameters.push_back(p);
        }
    }

    void ResolveSweeps() {
        // Lines beyond the third are dropped before they are evaluated or can declare a constant,
        // and only the fourth carries the message.
        if (sweep_lines_.size() > 3) {
            Error(sweep_lines_[3].first, "at most three SWEEP lines may nest");
            sweep_lines_.resize(3);
        }
        std::size_t runs = 1;
        for (auto& [line, rest] : sweep_lines_) {
            std::size_t eq = rest.find('=');
            std::string_view name = TrimBlanks(rest.substr(0, eq));
            if (eq == std::string_view::npos || !IsValidName(name)) {
                Error(line, "SWEEP needs the form: constant = first TO last [BY step], or constant = v1, v2, ...",
                      ColumnOf(line, rest.empty() ? line.text : rest));
                continue;
            }
            std::string_view values = rest.substr(eq + 1);
            SweepDecl sweep;
            sweep.constant = std::string(name);
            sweep.line = line.number;
            if (!SweepValues(line, values, &sweep.values)) continue;
            expr::Symbol s = Lookup(name);
            if (s.kind == expr::Symbol::Kind::Variable || s.kind == expr::Symbol::Kind::Parameter) {
                Error(line,
                      "SWEEP " + Quote(name) + ": only a constant can be swept, and this is a " +
                          (s.kind == expr::Symbol::Kind::Variable ? "variable" : "parameter"),
                      ColumnOf(line, name));
                continue;
            }
            bool duplicate = false;
            // Needed because the first SWEEP of an undeclared name makes it a constant, so the
            // test of its kind above would let a second SWEEP of that name through.
            for (const SweepDecl& other : f_.sweeps)
                if (UpperCase(other.constant) == UpperCase(name)) duplicate = true;
            if (duplicate) {
                Error(line, "the constant " + Quote(name) + " is swept twice", ColumnOf(line, name));
                continue;
            }
            // A name that only SWEEP gives is declared here with its first sweep value, so that
            // the function can be parsed with it. values is not empty, because SweepValues returns
            // true only after adding at least one.
            if (s.kind == expr::Symbol::Kind::None && Declare(line, name, "constant"))
                f_.constants.push_back({std::string(name), sweep.values.front(), line.number});
            runs *= sweep.values.size();
            if (runs > kMaxSweepRuns) {
                Error(line, "the SWEEP lines ask for more than " + std::to_string(kMaxSweepRuns) + " fits");
                continue;
            }
            f_.sweeps.push_back(std::move(sweep));
        }
    }

    bool SweepValues(const Line& line, std::string_view text, std::vector<double>* out) {
        // Range form: first TO last [BY step], the words apart from the numbers by blanks.
        std::vector<std::string_view> words;
        for (std::size_t i = 0; i < text.size();) {
            while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
            std::size_t start = i;
            while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
            if (i > start) words.push_back(text.substr(start, i - start));
        }
        // Positions of the first TO and the first BY, or -1 for none. "1 TO 5 BY 2" gives the
        // words 1, TO, 5, BY and 2, so to is 1 and by is 3.
        int to = -1, by = -1;
        for (std::size_t k = 0; k < words.size(); ++k) {
            std::string w = UpperCase(words[k]);
            if (w == "TO" && to < 0) to = static_cast<int>(k);
            if (w == "BY" && by < 0) by = static_cast<int>(k);
        }
        // Gives the text from one word up to, but not including, another, with the blanks between
        // them. An expression written with blanks stays whole, and as a view into the line it
        // keeps its columns for messages.
        auto join = [&](int from, int upto) -> std::string_view {
            if (from >= upto) return {};
            const char* b = words[static_cast<std::size_t>(from)].data();
            const char* e = words[static_cast<std::size_t>(upto - 1)].data() +
                            words[static_cast<std::size_t>(upto - 1)].size();
            return std::string_view(b, static_cast<std::size_t>(e - b));
        };
        if (to >= 0) {
            int n = static_cast<int>(words.size());
            if (by >= 0 && by < to) {
                Error(line, "SWEEP: BY must follow TO");
                return false;
            }
            double first, last, step;
            bool ok = ConstantValue(line, join(0, to), "SWEEP (first value)", &first);
            ok = ConstantValue(line, join(to + 1, by >= 0 ? by : n), "SWEEP (last value)", &last) && ok;
            // Without BY the step is 1 in the direction of the last value, so 5 TO 1 gives 5, 4,
            // 3, 2, 1.
            step = last >= first ? 1.0 : -1.0;
            if (by >= 0) ok = ConstantValue(line, join(by + 1, n), "SWEEP (step)", &step) && ok;
            if (!ok) return false;
            // A zero step would divide by zero below. The product is negative when the step leads
            // away from the last value: 1 TO 5 BY -1 gives 4 * -1 = -4. With equal ends it is 0,
            // and the sweep has one value.
            if (step == 0 || (last - first) * step < 0) {
                Error(line, "SWEEP: the step must be non-zero and lead from the first value to the last");
                return false;
            }
            // The small allowances make up for rounding in the division: for 0 TO 0.3 BY 0.1 the
            // quotient falls just below 3, and floor alone would give 2 and lose the last value.
            // With them the count is 3 + 1 = 4.
            double count = std::floor((last - first) / step * (1 + 1e-12) + 1e-9) + 1;
            // Tested on the double before the cast to int, and negated so that an infinite or NaN
            // count is refused too.
            if (!(count <= static_cast<double>(kMaxSweepValues))) {
                Error(line, "SWEEP asks for more than " + std::to_string(kMaxSweepValues) + " values");
                return false;
            }
            // Multiplies afresh for each value instead of adding the step repeatedly, so that
            // rounding errors do not pile up along the sweep.
            for (int k = 0; k < static_cast<int>(count); ++k) out->push_back(first + k * step);
            return true;
        }
        for (std::string_view part : SplitTopLevel(text)) {
            double v;
            if (!ConstantValue(line, part, "SWEEP value", &v)) return false;
            out->push_back(v);
        }
        if (out->size() > kMaxSweepValues) {
            Error(line, "SWEEP asks for more than " + std::to_string(kMaxSweepValues) + " values");
            return false;
        }
        return true;
    }

    void ResolveFunction() {
        if (!f_.function_line || f_.dependent.empty()) return;
        const Line& line = function_at_;
        expr::Symbol dep = Lookup(f_.dependent);
        // With an empty variable list, the missing or faulty VARIABLES line gets an error of its
        // own, so a second message is not added here.
        if (dep.kind != expr::Symbol::Kind::Variable) {
            if (!f_.variables.empty())
                Error(line, "the dependent variable " + Quote(f_.dependent) + " is not named on the VARIABLES line",
                      ColumnOf(line, TrimBlanks(line.text)));
            return;
        }
        f_.dependent_column = dep.index;
        if (f_.function_text.empty()) {
            Error(line, "the function after \"=\" is empty", f_.function_column);
            return;
        }
        expr::ExpressionPool pool;
        bool uses_dependent = false;
        f_.used_variables.assign(f_.variables.size(), false);
        f_.used_variables[static_cast<std::size_t>(dep.index)] = true;
        // The parser calls this for the names it meets, so the parse also records which variables
        // occur and whether the dependent one is among them.
        auto r = expr::ParseExpression(f_.function_text, pool, [&](std::string_view n) {
            expr::Symbol s = Lookup(n);
            if (s.kind == expr::Symbol::Kind::Variable) {
                if (s.index == dep.index) uses_dependent = true;
                f_.used_variables[static_cast<std::size_t>(s.index)] = true;
            }
            return s;
        });
        if (!r.ok) {
            // Turns a column within the function text into one within the line: in "FUNCTION
            // Y=A*X+)" the text starts at column 12, so an error at its fifth character is
            // reported at 12 + 5 - 1 = 16.
            Error(line, "FUNCTION: " + r.error, f_.function_column + r.error_column - 1);
            return;
        }
        if (uses_dependent) {
            Error(line,
                  "FUNCTION: the dependent variable " + Quote(f_.dependent) + " may not appear on the right-hand side",
                  f_.function_column);
            return;
        }
        // Every parameter must occur in the function, or nothing could determine it.
        std::vector<bool> used(f_.parameters.size(), false);
        // Goes over the whole pool, with the nodes that the root no longer reaches. The result
        // only chooses the wording below; whether there is an error depends on in_root.
        for (std::size_t id = 0; id < pool.size(); ++id) {
            const expr::Node& n = pool[static_cast<expr::NodeId>(id)];
            if (n.op == expr::Op::Parameter) used[static_cast<std::size_t>(n.index)] = true;
        }
        // Nodes left over from folding may mention a parameter that the result does not use;
        // the dependence of the root is what counts.
        std::vector<bool> in_root(f_.parameters.size(), false);
        const std::vector<bool> reached = pool.ReachableFrom(r.root);
        for (std::size_t id = 0; id < reached.size(); ++id) {
            const expr::Node& n = pool[static_cast<expr::NodeId>(id)];
            if (reached[id] && n.op == expr::Op::Parameter) in_root[static_cast<std::size_t>(n.index)] = true;
        }
        // Each parameter that the root does not depend on gets its own error, placed at the
        // PARAMETERS line that declared it and not at FUNCTION.
        for (std::size_t k = 0; k < f_.parameters.size(); ++k) {
            if (!in_root[k])
                Error(parameters_at_,
                      "the parameter " + Quote(f_.parameters[k].name) +
                          (used[k] ? " drops out of the function, so the data cannot determine it"
                                   : " does not occur in the function, so the data cannot determine it"));
        }
    }

    LineSource& source_;
    std::deque<std::string> texts_;  // the keyword lines (a deque: their views stay valid)
    int number_ = 0;
    CommandFile f_;
    std::unordered_map<std::string, std::string> names_;  // upper-case name to kind
    std::size_t command_diagnostics_ = 0, unlisted_ = 0;
    bool unlisted_fatal_ = false;
    int title_line_ = 0, variables_line_ = 0, constrain_line_ = 0, tolerance_line_ = 0, iterations_line_ = 0,
        confidence_line_ = 0, domain_line_ = 0;
    Line variables_at_{}, parameters_at_{}, function_at_{};
    std::string_view parameters_text_;
    std::vector<std::pair<Line, std::string_view>> constant_lines_, sweep_lines_;
    std::pair<Line, std::string_view> pending_constrain_{}, pending_domain_{};
};

}  // namespace

CommandFile ParseCommandFile(std::string_view content) {
    StringSource source(content);
    return Parser(source).Run();
}

CommandFile ParseCommandFile(std::FILE* file, bool* read_error) {
    FileSource source(file);
    CommandFile f = Parser(source).Run();
    // To the parser a read error looks like an early end of the input, so without this a file cut
    // short could pass as complete. It is asked after Run because the data reader may report a
    // failure late.
    if (source.failed()) f.diagnostics.push_back({0, "the command file could not be read to its end", true, "", 0});
    if (read_error) *read_error = source.failed();
    return f;
}

}  // namespace curvax::command
