// dBASE tables, read in place: the dictionary from the table header and its field descriptors,
// the cases eight records at a time straight from the table. Version bytes 3 and 8B hexadecimal
// only; at most 505 fields, records of at most 4096 bytes (eight must fit the file buffer), and
// every field inside its record. A table that breaks one of these is refused as a whole.
#pragma once

#include <cstdint>

namespace keldar {

constexpr int kMaxDbaseRecordBytes = 4096;

// Field kinds as read from the descriptors, before the dictionary presents logical and memo
// fields as numeric and string variables; the record reader keeps reading them as what they are.
enum class DbaseField : std::uint8_t { None = 0, Character = 1, Logical = 2, Date = 3, Numeric = 5, Memo = 10 };

DbaseField DbaseFieldKind(int variable);

// The value of one field into an 8-byte slot. width is the number of characters to look at (the
// dictionary's width, at most the field's own).
void DbaseFieldValue(DbaseField kind, const std::uint8_t* field, int width, std::uint8_t* slot);

// The record block reader working in the given buffer of 32768 bytes (ReadDbaseBlock passes the
// file buffer of the case reading).
void ReadDbaseRecords(std::uint8_t* buffer);

// How the records are converted (tests and benchmarks): threads 1 on the reading thread alone,
// 0 (the default) on every core, up to 16 workers.
void SetDbaseParallelism(int threads);

}  // namespace keldar
