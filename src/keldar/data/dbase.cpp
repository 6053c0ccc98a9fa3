// dBASE import: header and field descriptors into the dictionary, records into case blocks.
#include "data/dbase.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "data/dictionary.h"
#include "data/import_common.h"
#include "data/readers.h"
#include "dialog/messages.h"
#include "machine/dos.h"

namespace keldar {

namespace {

constexpr std::uint8_t kEsc = 27;
constexpr std::uint8_t kDescriptorEnd = 0x0D;

// The kinds and widths as the descriptors give them; the dictionary's own copies are changed by
// the normalisation after the reader has run.
DbaseField g_kind[kMaxVariables + 1];
std::uint8_t g_width[kMaxVariables + 1];

std::uint16_t U16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t U32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

DbaseField KindOfLetter(std::uint8_t letter) {
    switch (letter) {
        case 'N':
        case 'F': return DbaseField::Numeric;
        case 'C': return DbaseField::Character;
        case 'L': return DbaseField::Logical;
        case 'D': return DbaseField::Date;
        case 'M': return DbaseField::Memo;
        default: return DbaseField::None;
    }
}

void Refuse(const char* message) { RefuseDataFile(message); }

// Reads exactly count bytes; a short read or an error leaves false (and no pending result).
bool ReadExactly(void* buffer, std::size_t count) {
    auto r = DataFile().Read(buffer, count);
    machine::TakeIOResult();
    return r.ok() && r.value == count;
}

// Fixed-width text, blanks around the number, trimmed and converted by the scanners. limit is the
// end of the bytes that may be read: with eight of them at hand the leading blanks of a long field
// are skipped eight at a time.
__attribute__((noinline)) void StoreNumericSlowly(const char* text, std::size_t n, const char* limit,
                                                  std::uint8_t* slot) {
    const char* first = text;
    const char* last = text + n;
    while (first < last && limit - first >= 8) {
        std::uint64_t bytes;
        std::memcpy(&bytes, first, 8);
        const std::uint64_t x = bytes ^ 0x2020202020202020ULL;  // a zero byte where a blank is
        const std::uint64_t others = (((x & 0x7F7F7F7F7F7F7F7FULL) + 0x7F7F7F7F7F7F7F7FULL) | x) &
                                     0x8080808080808080ULL;
        if (others) {
            first += __builtin_ctzll(others) / 8;
            break;
        }
        first += 8;
    }
    if (first > last) first = last;
    while (first < last && *first == ' ') ++first;
    while (last > first && last[-1] == ' ') --last;
    double value;
    std::size_t after_dot;
    if (ParseShortDecimal(first, last, value, after_dot) ||
        ParseDecimal(std::string_view(first, static_cast<std::size_t>(last - first)), value))
        StoreReal(slot, value);
    else
        StoreMissing(slot);
}

// The usual field of at most 16 characters is decided in one step; floor..limit are the bytes
// that may be read around it.
inline void StoreNumeric(const char* text, std::size_t n, const char* floor, const char* limit, std::uint8_t* slot) {
    double value;
    std::size_t after_dot;
    const int fast = limit - text >= 16 ? ParsePaddedDecimal(text, n, floor, value, after_dot) : -1;
    if (fast > 0)
        StoreReal(slot, value);
    else if (fast == 0)
        StoreMissing(slot);
    else
        StoreNumericSlowly(text, n, limit, slot);
}

}  // namespace

DbaseField DbaseFieldKind(int variable) {
    return variable >= 1 && variable <= kMaxVariables ? g_kind[variable] : DbaseField::None;
}

void ReadDbaseDictionary() {
    DataDictionary& d = Dictionary;
    const std::string path = d.FileDir + d.FileName;
    if (!ReopenDataFile(path)) return;
    std::uint8_t header[32];
    if (!ReadExactly(header, sizeof header) || (header[0] != 0x03 && header[0] != 0x8B)) {
        Refuse("Invalid format - Not a valid data file");
        return;
    }
    ResetDictionary();
    const std::uint32_t records = U32(header + 4);
    const std::uint16_t header_length = U16(header + 8);
    const std::uint16_t record_length = U16(header + 10);

    int count = 0;
    std::int32_t offset = 2;  // byte 1 of a record is the deletion flag
    // The descriptors lie between the table header and the first record: a list whose end byte
    // is missing, or is another byte (0A or 00 hexadecimal, as some writers leave), ends where the
    // header does, as other readers take it.
    const int room = header_length > 32 ? (header_length - 32) / 32 : 0;
    for (;;) {
        std::uint8_t descriptor[32];
        if (count == room && count > 0) break;
        if (!ReadExactly(descriptor, 1)) {
            // The list has no end byte: the table is cut short or not a table at all.
            Refuse("Invalid format - Not a valid data file");
            return;
        }
        if (descriptor[0] == kDescriptorEnd) break;
        if (count == kMaxVariables) {
            Refuse("Too many fields - At most 505");
            return;
        }
        if (!ReadExactly(descriptor + 1, 31)) {
            Refuse("Invalid format - Not a valid data file");
            return;
        }
        ++count;
        VariableInfo& v = d.Var(count);
        std::size_t name_length = 0;
        while (name_length < 10 && descriptor[name_length] != 0) ++name_length;
        v.Name.assign(reinterpret_cast<const char*>(descriptor), name_length);
        g_kind[count] = KindOfLetter(descriptor[11]);
        g_width[count] = descriptor[16];
        v.Type = static_cast<std::uint8_t>(g_kind[count]);
        v.Width = descriptor[16];
        v.Decimals = descriptor[17];
        v.MissingValue = SYSMIS;
        v.FieldOffset = offset;
        offset += descriptor[16];
    }
    if (record_length > kMaxDbaseRecordBytes) {
        Refuse("Records too long - At most 4096 bytes");
        return;
    }
    // offset - 1 is the record length the fields need, deletion flag included.
    if (record_length == 0 || offset - 1 > record_length) {
        Refuse("Invalid format - Not a valid data file");
        return;
    }
    std::int64_t size = 0;
    if (auto s = DataFile().Size(); s.ok()) size = s.value;
    machine::TakeIOResult();
    // The records start where the header says: not inside the descriptors just read, and not
    // beyond the end of the file (that would be a table of no records, or of the wrong bytes).
    if (header_length < 32 + 32 * count || header_length > size) {
        Refuse("Invalid format - Not a valid data file");
        return;
    }
    d.Kind = header[0] == 0x03 ? DataFileKind::DbaseFile : DataFileKind::DbaseMemoFile;
    d.VariableCount = static_cast<std::uint16_t>(count);
    d.FieldCount = static_cast<std::uint16_t>(count);
    d.DataStart = header_length;
    d.RecordLength = record_length;
    // A table cut short holds fewer records than its header counts; only whole records are cases.
    std::int64_t whole = size > header_length ? (size - header_length) / record_length : 0;
    d.CaseCount = static_cast<std::int32_t>(std::min<std::int64_t>({records, whole, INT32_MAX}));
    d.IsOpen = true;
}

void DbaseFieldValue(DbaseField kind, const std::uint8_t* field, int width, std::uint8_t* slot) {
    const char* text = reinterpret_cast<const char*>(field);
    const auto n = static_cast<std::size_t>(width < 0 ? 0 : width);
    switch (kind) {
        case DbaseField::Numeric: StoreNumeric(text, n, text, text + n, slot); break;
        case DbaseField::Logical: {
            // Lower-case answers are as valid as capitals in a logical field.
            char c = n > 0 ? text[0] : ' ';
            StoreReal(slot, c == 'T' || c == 'Y' || c == 't' || c == 'y' ? 1.0 : 0.0);
            break;
        }
        case DbaseField::Date:
            if (n == 0 || text[0] == ' ')
                StoreMissing(slot);
            else if (n >= 8)
                StoreTextLeft(slot, std::string_view(text, 8));
            else
                StoreTextRight(slot, std::string_view(text, n));
            break;
        case DbaseField::Character: {
            std::string_view s(text, std::min<std::size_t>(n, 8));
            if (s.find_first_not_of(' ') == std::string_view::npos)
                StoreMissing(slot);
            else
                StoreTextLeft(slot, s);
            break;
        }
        case DbaseField::Memo: StoreMissing(slot); break;
        case DbaseField::None: break;
    }
}

namespace {

struct FieldPlan {
    DbaseField kind;
    int width;
    std::size_t offset;
    std::size_t slot;  // byte offset in a row
    unsigned in;       // a field of at most 16 characters: its characters as a mask of 16 bits
};

// The fields the records give, worked out once for a pass.
struct RecordPlan {
    FieldPlan fields[kMaxVariables];
    int planned = 0;
    std::size_t record_length = 0;
    std::size_t row_bytes = 0;     // the cases' slots: every one filled, those no field fills zero
    bool fields_fill_row = false;  // every slot has its field (no row needs clearing first)
};

void MakePlan(RecordPlan& plan) {
    DataDictionary& d = Dictionary;
    plan.planned = 0;
    plan.record_length = static_cast<std::size_t>(d.RecordLength);
    const int fields = std::min<int>(d.FieldCount, kMaxVariables);
    plan.row_bytes = static_cast<std::size_t>(std::max<int>(d.VariableCount, fields)) * 8;
    for (int v = 1; v <= fields; ++v) {
        const VariableInfo& info = d.Var(v);
        const int width = std::min<int>(info.Width, g_width[v]);
        const std::size_t offset = static_cast<std::size_t>(info.FieldOffset - 1);
        const std::size_t slot = static_cast<std::size_t>(v - 1) * 8;
        if (g_kind[v] == DbaseField::None || info.FieldOffset < 2 ||
            offset + static_cast<std::size_t>(std::max(width, 0)) > plan.record_length)
            continue;
        const unsigned in = width > 0 && width <= 16 ? (1u << width) - 1 : 0;
        plan.fields[plan.planned++] = {g_kind[v], width, offset, slot, in};
    }
    plan.fields_fill_row = static_cast<std::size_t>(plan.planned) * 8 == plan.row_bytes;
}

// The cases of count records at records into rows of plan.row_bytes (a deleted record's row is
// left as it is); floor..limit are the bytes that may be read around the records.
// The usual number of a numeric field as dBASE writers leave it, right-aligned in its n <= 16
// characters ("   -489.1885"): blanks, an optional "-", at most 8 digits, an optional point and at
// most 8 digits, up to the field's end. 1 with its value, 0 for a field of blanks, -1 for anything
// else (ParsePaddedDecimal and the scanners decide it). It is ParsePaddedDecimal for the fields
// that end in a digit or the point, with what the field's plan knows (in: its n characters as a
// mask) worked out once and no bounds to check: 16 bytes at text and 8 before it are readable in
// a batch's buffer (kPad). Nothing it accepts converts differently.
__attribute__((always_inline)) inline int ParseFieldNumber(const char* text, unsigned n, unsigned in, double& value) {
#if defined(__SSE2__)
    static constexpr double kExactPowers[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text));
    const auto mask = [&](__m128i m) { return static_cast<unsigned>(_mm_movemask_epi8(m)) & in; };
    const unsigned body = in & ~mask(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')));
    if (body == 0) return 0;
    const unsigned first = body & (0u - body);
    if (body + first != in + 1) return -1;  // blanks inside or after the number
    const unsigned digit = mask(_mm_cmplt_epi8(_mm_sub_epi8(v, _mm_set1_epi8('0' - 128)), _mm_set1_epi8(-128 + 10)));
    const unsigned dot = mask(_mm_cmpeq_epi8(v, _mm_set1_epi8('.')));
    const unsigned sign = mask(_mm_cmpeq_epi8(v, _mm_set1_epi8('-'))) & first;
    if ((digit | dot | sign) != body || (dot & (dot - 1)) != 0 || digit == 0) return -1;
    const auto s = static_cast<unsigned>(__builtin_ctz(body)) + (sign != 0 ? 1 : 0);
    const unsigned p = static_cast<unsigned>(__builtin_ctz(dot | 1u << n));
    const unsigned whole = p - s;
    const unsigned decimals = n - p - (dot != 0 ? 1 : 0);
    if (whole > 8 || decimals > 8) return -1;
    const std::uint64_t mantissa = EightAndEightDigits(text + p, text + n, whole, decimals);
    if (mantissa > (std::uint64_t{1} << 53)) return -1;
    // A field's numbers mostly have the same decimals: the division (the dearest step) only
    // for those that have some.
    double x = static_cast<double>(mantissa);
    if (decimals != 0) x /= kExactPowers[decimals];
    value = sign != 0 ? -x : x;
    return 1;
#else
    (void)text, (void)n, (void)in, (void)value;
    return -1;
#endif
}

void ConvertRecords(const RecordPlan& plan, const std::uint8_t* records, std::size_t count, const char* floor,
                    const char* limit, std::uint8_t* rows, std::uint8_t* deleted) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* record = records + i * plan.record_length;
        deleted[i] = record[0] == '*';
        if (deleted[i]) continue;
        std::uint8_t* row = rows + i * plan.row_bytes;
        if (!plan.fields_fill_row) std::memset(row, 0, plan.row_bytes);
        for (int k = 0; k < plan.planned; ++k) {
            const FieldPlan& f = plan.fields[k];
            if (f.kind == DbaseField::Numeric) {
                const char* text = reinterpret_cast<const char*>(record + f.offset);
                double value;
                const int quick = f.width <= 16 ? ParseFieldNumber(text, static_cast<unsigned>(f.width), f.in, value)
                                                : -1;
                if (quick > 0)
                    StoreReal(row + f.slot, value);
                else if (quick == 0)
                    StoreMissing(row + f.slot);
                else
                    StoreNumeric(text, static_cast<std::size_t>(f.width), floor, limit, row + f.slot);
            } else
                DbaseFieldValue(f.kind, record + f.offset, f.width, row + f.slot);
        }
    }
}

int g_threads = 0;  // 0: one worker a core (up to kMaxWorkers)
constexpr int kMaxWorkers = 16;
constexpr std::size_t kPad = 16;  // readable bytes around a batch's records
constexpr std::size_t kPiecesPerBatch = 4;
constexpr std::size_t kReleaseStep = 4;  // batches handed on between two wake-ups of waiting workers

// The records of a pass read ahead and converted while the blocks are handed on. The table is
// read exactly as one read at a time would read it: pieces of as many records as the 32768-byte
// file buffer holds, never past the last case.
//
// On one thread (a small table, one core, or read faults injected for a test) the reading thread
// reads and converts each batch of pieces itself when the cases reach it; a read that fails is
// reported there, at the very case the reading stops at.
//
// On several, the workers take the batches in the table's order from a counter, each reads its
// batch (ReadAt, side by side) into a slot of a ring and converts it there; the reading thread
// takes the slots in order as their cases are needed and gives each back once its cases are
// handed on. Nothing is locked: a slot's own counter says which batch it holds converted, and
// the count of batches handed on says which slots are free again (the workers are woken only
// every few batches, and only when one waits). A batch whose read failed is read again by the
// reading thread when its cases are reached, a piece at a time, so that its message comes, and
// is answered, at the case it comes at otherwise.
class RecordPipeline {
public:
    ~RecordPipeline() { StopWorkers(); }

    // A new pass (or a new buffer) from the data file's position, after `obtained` records.
    void Restart(const RecordPlan& plan, std::int32_t obtained, int workers) {
        StopWorkers();
        plan_ = plan;
        obtained_ = obtained;
        per_piece_ = std::max<std::size_t>(kFileBufferBytes / plan.record_length, 1);
        const std::size_t records = static_cast<std::size_t>(std::max(Dictionary.CaseCount - obtained, 0));
        const std::size_t pieces = (records + per_piece_ - 1) / per_piece_;
        // Small tables are converted here: threads would cost more than they save.
        workers_ = pieces > 8 && !machine::ReadFaultsInjected() ? workers : 0;
        batch_ = workers_ > 0 ? kPiecesPerBatch * per_piece_ : per_piece_;
        const std::size_t depth = workers_ > 0 ? static_cast<std::size_t>(workers_) + 2 * kReleaseStep : 1;
        if (slots_.size() != depth || raw_bytes_ != batch_ * plan.record_length || row_bytes_ != plan.row_bytes) {
            slots_.clear();
            raw_bytes_ = batch_ * plan.record_length;
            row_bytes_ = plan.row_bytes;
            for (std::size_t i = 0; i < depth; ++i) {
                auto s = std::make_unique<Slot>();
                s->raw.resize(raw_bytes_ + 2 * kPad);
                s->rows.resize(batch_ * std::max<std::size_t>(row_bytes_, 1));
                s->deleted.resize(batch_);
                slots_.push_back(std::move(s));
            }
        }
        head_ = 0;
        current_ = nullptr;
        ended_ = false;
        table_ended_ = false;
        failed_ = false;
        failure_ = machine::DosError::None;
        auto position = DataFile().Position();
        machine::TakeIOResult();
        base_offset_ = position.ok() ? position.value : Dictionary.DataStart;
        batches_ = (records + batch_ - 1) / batch_;
        records_ = records;
        for (auto& s : slots_) s->ready.store(0, std::memory_order_relaxed);
        next_batch_.store(0, std::memory_order_relaxed);
        handed_on_.store(0, std::memory_order_relaxed);
        quit_.store(false, std::memory_order_relaxed);
        if (workers_ > 0)
            for (int w = 0; w < workers_; ++w) threads_.emplace_back([this] { Work(); });
    }

    // The next records, at most max of them: their rows (row_bytes apart) and deletion flags.
    // 0 when there are none: the table ended, or a read failed and the user gave up (UserAbort).
    std::size_t Next(std::size_t max, const std::uint8_t*& rows, const std::uint8_t*& deleted) {
        for (;;) {
            if (current_ && position_ < current_->count) {
                const std::size_t n = std::min(max, current_->count - position_);
                rows = current_->rows.data() + position_ * row_bytes_;
                deleted = current_->deleted.data() + position_;
                position_ += n;
                return n;
            }
            if (current_) {
                // A batch that holds fewer records than asked for was cut by the table's end.
                if (current_->count < current_->planned) table_ended_ = true;
                current_ = nullptr;
                ++head_;
                if (workers_ > 0) {
                    handed_on_.store(static_cast<std::uint32_t>(head_), std::memory_order_release);
                    if (head_ % kReleaseStep == 0) handed_on_.notify_all();
                }
            }
            if (table_ended_) return 0;
            Slot* s = workers_ > 0 ? Converted() : ReadHereInOrder();
            if (!s) return 0;
            current_ = s;
            position_ = 0;
        }
    }

    void StopWorkers() {
        if (threads_.empty()) return;
        quit_.store(true, std::memory_order_release);
        handed_on_.fetch_add(1, std::memory_order_release);  // a change, so that every wait ends
        handed_on_.notify_all();
        for (auto& t : threads_) t.join();
        threads_.clear();
    }

private:
    struct Slot {
        std::vector<std::uint8_t> raw;   // kPad, the batch's records, kPad
        std::vector<std::uint8_t> rows;  // their cases
        std::vector<std::uint8_t> deleted;
        std::size_t count = 0;    // records in the batch
        std::size_t planned = 0;  // records asked for
        std::int64_t offset = 0;  // where the batch begins in the file
        bool read_failed = false;
        std::atomic<std::uint32_t> ready{0};  // 1 + the number of the batch converted in it
    };

    Slot& SlotOf(std::size_t batch) { return *slots_[batch % slots_.size()]; }

    // The batch at the head, converted by a worker; nullptr at the end of the records, or when
    // a failed read is given up.
    Slot* Converted() {
        if (head_ >= batches_) return nullptr;
        Slot& s = SlotOf(head_);
        const auto want = static_cast<std::uint32_t>(head_ + 1);
        for (int spin = 0;; ++spin) {
            const std::uint32_t now = s.ready.load(std::memory_order_acquire);
            if (now == want) break;
            // While the head batch is still being converted, this thread takes on the next batch
            // no worker has begun (the head itself when none has, as on a machine whose cores are
            // busy with other work), as long as its slot is free.
            std::size_t next = next_batch_.load(std::memory_order_relaxed);
            if (next < batches_ && next < head_ + slots_.size() &&
                next_batch_.compare_exchange_weak(next, next + 1, std::memory_order_relaxed)) {
                Process(next);
                spin = 0;
                continue;
            }
            // The worker is usually about to finish: a short spin saves the sleep and the wake.
            if (spin < 2000)
                Relax();
            else
                s.ready.wait(now, std::memory_order_acquire);
        }
        if (s.read_failed && !ReadAgainHere(s)) return nullptr;
        return &s;
    }

    static void Relax() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#else
        std::this_thread::yield();
#endif
    }

    // A batch whose read by a worker failed, read here a piece at a time as the reading on one
    // thread does it: a failing read is reported; Esc gives the reading up (false), any other
    // key tries again.
    bool ReadAgainHere(Slot& s) {
        s.read_failed = false;
        s.count = 0;
        if (DataFile().Seek(s.offset) != machine::DosError::None) machine::TakeIOResult();
        while (s.count < s.planned) {
            const std::size_t want = std::min(per_piece_, s.planned - s.count);
            auto r = DataFile().Read(s.raw.data() + kPad + s.count * plan_.record_length, want * plan_.record_length);
            if (r.ok()) {
                const std::size_t got = r.value / plan_.record_length;
                if (got == 0) break;
                s.count += got;
                continue;
            }
            CheckIOError();
            if (MessageKey == kEsc) {
                UserAbort = true;
                return false;
            }
        }
        Convert(s);
        return true;
    }

    // On one thread: the next batch read and converted here; nullptr at the end of the records,
    // or when a failed read is given up. After a failed read the message comes, then Esc gives
    // up and any other key reads again.
    Slot* ReadHereInOrder() {
        Slot& s = SlotOf(0);
        for (;;) {
            if (!failed_) {
                s.count = 0;
                for (std::size_t p = 0; p < kPiecesPerBatch && ReadPiece(s); ++p) {
                    if (s.count >= batch_) break;
                }
                if (s.count > 0) {
                    s.planned = s.count;
                    Convert(s);
                    return &s;
                }
            }
            if (!failed_) return nullptr;
            failed_ = false;
            machine::SetIOResult(failure_);
            CheckIOError();
            if (MessageKey == kEsc) {
                UserAbort = true;
                return nullptr;
            }
        }
    }

    // The next piece read after the batch's records; false when the batch is complete.
    bool ReadPiece(Slot& s) {
        if (ended_ || failed_ || obtained_ >= Dictionary.CaseCount || s.count >= batch_) return false;
        const std::size_t left = static_cast<std::size_t>(Dictionary.CaseCount - obtained_);
        const std::size_t want = std::min({per_piece_, left, batch_ - s.count});
        auto r = DataFile().Read(s.raw.data() + kPad + s.count * plan_.record_length, want * plan_.record_length);
        if (!r.ok()) {
            failed_ = true;
            failure_ = machine::TakeIOResult();
            if (failure_ == machine::DosError::None) failure_ = r.error;
            return false;
        }
        const std::size_t got = r.value / plan_.record_length;
        if (got == 0) {
            ended_ = true;
            return false;
        }
        s.count += got;
        obtained_ += static_cast<std::int32_t>(got);
        return true;
    }

    void Convert(Slot& s) {
        const char* floor = reinterpret_cast<const char*>(s.raw.data());
        ConvertRecords(plan_, s.raw.data() + kPad, s.count, floor, floor + s.raw.size(), s.rows.data(),
                       s.deleted.data());
    }

    // A worker: the next batch in the table's order, read and converted in its slot once the
    // slot's last batch has been handed on.
    void Work() {
        const std::size_t depth = slots_.size();
        for (;;) {
            const std::size_t batch = next_batch_.fetch_add(1, std::memory_order_relaxed);
            if (batch >= batches_) return;
            for (;;) {
                const std::uint32_t handed_on = handed_on_.load(std::memory_order_acquire);
                if (quit_.load(std::memory_order_acquire)) return;
                if (batch < handed_on + depth) break;
                handed_on_.wait(handed_on, std::memory_order_acquire);
            }
            Process(batch);
        }
    }

    // A batch read and converted in its slot, which is free.
    void Process(std::size_t batch) {
        Slot& s = SlotOf(batch);
        s.planned = std::min(batch_, records_ - batch * batch_);
        s.offset = base_offset_ + static_cast<std::int64_t>(batch * batch_ * plan_.record_length);
        s.count = 0;
        s.read_failed = false;
        auto r = DataFile().ReadAt(s.offset, s.raw.data() + kPad, s.planned * plan_.record_length);
        if (r.ok()) {
            s.count = r.value / plan_.record_length;
            Convert(s);
        } else {
            s.read_failed = true;
        }
        s.ready.store(static_cast<std::uint32_t>(batch + 1), std::memory_order_release);
        s.ready.notify_one();
    }

    RecordPlan plan_;
    std::int32_t obtained_ = 0;  // records read so far in the pass (on one thread)
    std::size_t per_piece_ = 1, batch_ = 1, raw_bytes_ = 0, row_bytes_ = 0;
    int workers_ = 0;
    std::vector<std::unique_ptr<Slot>> slots_;
    std::size_t head_ = 0;  // batches handed on, counted from the pass's start
    std::size_t batches_ = 0, records_ = 0;
    Slot* current_ = nullptr;
    std::size_t position_ = 0;
    bool ended_ = false;
    bool table_ended_ = false;
    bool failed_ = false;
    std::int64_t base_offset_ = 0;
    machine::DosError failure_ = machine::DosError::None;

    std::atomic<std::size_t> next_batch_{0};
    std::atomic<std::uint32_t> handed_on_{0};
    std::atomic<bool> quit_{false};
    std::vector<std::thread> threads_;
};

RecordPipeline& Pipeline() {
    static RecordPipeline pipeline;
    return pipeline;
}

// Reading state of one pass. A pass begins at case 0 (RewindData), which drops whatever an
// earlier pass left; so does a new buffer.
const std::uint8_t* records_buffer = nullptr;
RecordPlan g_plan;
int dbase_rows_dirty = kCasesPerBlock;  // rows of the block that may still hold values

int WorkerCount() {
    if (g_threads > 0) return std::min(g_threads, kMaxWorkers) == 1 ? 0 : std::min(g_threads, kMaxWorkers);
    const unsigned cores = std::thread::hardware_concurrency();
    return cores > 1 ? static_cast<int>(std::min(cores, static_cast<unsigned>(kMaxWorkers))) : 0;
}

}  // namespace

void SetDbaseParallelism(int threads) { g_threads = threads; }

void ReadDbaseRecords(std::uint8_t* buffer) {
    DataDictionary& d = Dictionary;
    Block.Count = 0;
    const auto record_length = static_cast<std::size_t>(d.RecordLength);
    if (buffer == nullptr || record_length == 0 || record_length > kMaxDbaseRecordBytes) {
        CasesRead = d.CaseCount;
        return;
    }
    // The plan is made once a pass (the dictionary does not change while it is read).
    if (CasesRead == 0 || buffer != records_buffer || record_length != g_plan.record_length) {
        records_buffer = buffer;
        MakePlan(g_plan);
        dbase_rows_dirty = kCasesPerBlock;
        Pipeline().Restart(g_plan, CasesRead, WorkerCount());
    }
    RecordPipeline& pipeline = Pipeline();
    const std::size_t row_bytes = g_plan.row_bytes;
    std::size_t want = static_cast<std::size_t>(std::min<std::int32_t>(kCasesPerBlock, d.CaseCount - CasesRead));
    while (want > 0) {
        const std::uint8_t* rows;
        const std::uint8_t* deleted;
        const std::size_t n = pipeline.Next(want, rows, deleted);
        if (n == 0) {
            // The table ended before its last record (or the read was given up): no more cases.
            if (!UserAbort) CasesRead = d.CaseCount;
            break;
        }
        CasesRead += static_cast<std::int32_t>(n);
        want -= n;
        for (std::size_t i = 0; i < n; ++i, rows += row_bytes) {
            if (deleted[i]) continue;
            std::memcpy(Block.Values + static_cast<std::size_t>(Block.Count) * kCaseRowBytes, rows, row_bytes);
            ++Block.Count;
        }
    }
    // Rows beyond Count hold no case: clears what earlier blocks left in them.
    const std::size_t used = static_cast<std::size_t>(d.VariableCount) * 8;
    for (int r = Block.Count; r < dbase_rows_dirty; ++r) std::memset(Block.Values + r * kCaseRowBytes, 0, used);
    dbase_rows_dirty = Block.Count;
    // The pass is over: the workers are not kept waiting for the next.
    if (CasesRead >= d.CaseCount) pipeline.StopWorkers();
    ShowCaseProgress();
}

void ReadDbaseBlock() { ReadDbaseRecords(FileBuffer()); }

}  // namespace keldar
