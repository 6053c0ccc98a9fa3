// The DATA section read on every core. The section comes in windows, stretches of it that no line
// runs past; each window is cut into pieces of a few hundred kilobytes that the threads read and
// parse at once (a piece takes the lines that begin in it), and the pieces are joined in order,
// so that the cases, their line numbers and the messages come out as a reading line by line gives
// them. Only a window's pieces in flight are held besides the columns: the section is a stream.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "command/command_file.h"

namespace curvax::command {

// Room for the bytes of a piece read from a file: its part of one block that the pieces of a round
// share (one allocation, given back at once), or, when they need more, memory of its own.
class ReadBuffer {
public:
    void SetRoom(char* room, std::size_t size) { room_ = room, room_size_ = size; }
    char* Get(std::size_t n) {
        if (n <= room_size_) return room_;
        if (own_.size() < n) own_.resize(n);
        return own_.data();
    }

private:
    char* room_ = nullptr;
    std::size_t room_size_ = 0;
    std::vector<char> own_;
};

// A stretch of the DATA section that ends where a line ends, or where the section ends.
class DataWindow {
public:
    virtual ~DataWindow() = default;
    virtual std::uint64_t size() const = 0;
    // The bytes [from, to) of the window (to <= size()), read into `buffer` where they are not in
    // memory. Called from several threads at once. Fewer bytes than asked when the file could not
    // be read.
    virtual std::string_view Bytes(std::uint64_t from, std::uint64_t to, ReadBuffer& buffer) const = 0;
};

// A window that is all in memory.
class MemoryWindow : public DataWindow {
public:
    explicit MemoryWindow(std::string_view text) : text_(text) {}
    std::uint64_t size() const override { return text_.size(); }
    std::string_view Bytes(std::uint64_t from, std::uint64_t to, ReadBuffer&) const override {
        return text_.substr(from, to - from);
    }

private:
    std::string_view text_;
};

// The windows of the section in order.
class DataSection {
public:
    virtual ~DataSection() = default;
    // The next window (valid until the next call); null after the last.
    virtual const DataWindow* NextWindow() = 0;
};

// Of the faulty lines, the first are reported one by one, the others by their number.
inline constexpr int kMaxDataErrors = 20;

struct DataReadRequest {
    int num_variables = 0;
    std::vector<bool> keep_low;  // per variable: keep its rounding errors (the model reads it)
    int first_line = 1;          // the number of the section's first line
    // A piece is small enough that the threads finish a round at nearly the same time, and large
    // enough that taking one costs nothing; a round's pieces are what is held besides the columns.
    // (Tests make them tiny, to put every kind of line across their ends.)
    std::uint64_t piece_bytes = 256 << 10;
    std::size_t pieces_per_round = 64;
};

struct DataReadResult {
    std::vector<Diagnostic> errors;  // the first faulty lines, in order
    int error_count = 0;             // every faulty line
    bool read_failed = false;        // a part of the file could not be read
};

// The cases of the section into `data` (its columns and rounding errors, one copy).
DataReadResult ReadDataSection(DataSection& section, const DataReadRequest& request, DataTable* data);

// The lines of the section that are not empty, for the listing when the data are passed over.
std::size_t CountDataLines(DataSection& section, bool* read_failed);

}  // namespace curvax::command
