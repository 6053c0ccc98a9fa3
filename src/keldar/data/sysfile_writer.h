// Writes system files: the host's own ".TBN" files and SPSS/PC+ system files, plain or with the
// one-byte compression codes. The tabulon import command, the tests and the benchmarks make their
// files with it. Cases stream through a 1 MB buffer; the header is written again with the final
// case count by Finish, so the number of cases need not be known in advance.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "data/dictionary.h"
#include "machine/dos.h"

namespace keldar {

struct SystemFileVariable {
    std::string name;  // 1..8 characters, written as given and padded with blanks
    bool is_string = false;
    int width = 8;  // numbers 1..40, strings 1..255 (a string takes one slot per 8)
    int decimals = 0;
    double missing = SYSMIS;  // the user-missing value (numbers)
};

struct SystemFileOptions {
    bool compressed = false;
    // The compression flag byte as written; -1 writes 1 for compressed files and 0 otherwise.
    // Tests use it to make files whose flag disagrees with their data.
    int compression_flag = -1;
};

class SystemFileWriter {
public:
    SystemFileWriter() = default;
    ~SystemFileWriter();
    SystemFileWriter(const SystemFileWriter&) = delete;
    SystemFileWriter& operator=(const SystemFileWriter&) = delete;

    // Checks the variables and creates the file. On failure Error() says why.
    bool Create(std::string_view dos_path, const std::vector<SystemFileVariable>& variables,
                const SystemFileOptions& options = {});
    // The number of 8-byte value slots per case.
    int SlotCount() const { return slot_count_; }

    // One case, given slot by slot: SlotCount() values of 8 bytes.
    bool AddCaseSlots(const std::uint8_t* slots);
    // One case, given value by value: numbers (SYSMIS for missing) for numeric variables and
    // texts for strings (cut to the width, padded with blanks); one entry per variable.
    struct Value {
        double number = 0;
        std::string text;
    };
    bool AddCase(const std::vector<Value>& values);

    // The print widths and decimals of the numeric variables, learnt while the cases were
    // written, for the header that Finish writes; the kinds and names stay. False (with Error)
    // when one is out of range.
    bool SetNumberFormats(const std::vector<std::pair<int, int>>& width_and_decimals);

    // Writes what is buffered and the final header, and closes the file.
    bool Finish();
    std::int64_t CaseCount() const { return case_count_; }
    const std::string& Error() const { return error_; }

private:
    bool Fail(std::string message);
    bool Put(const void* bytes, std::size_t count);
    bool Flush();
    void EncodeSlot(const std::uint8_t* slot, bool is_string);
    std::vector<std::uint8_t> HeaderBytes() const;

    machine::DosFile file_;
    std::vector<SystemFileVariable> variables_;
    std::vector<bool> slot_is_string_;
    SystemFileOptions options_;
    int slot_count_ = 0;
    std::int64_t case_count_ = 0;
    std::int64_t data_bytes_ = 0;
    std::vector<std::uint8_t> out_;
    std::uint8_t group_[72] = {};
    int group_codes_ = 0;
    int group_literals_ = 0;
    bool open_ = false;
    std::string error_;
};

}  // namespace keldar
