// Layout written: a 256-byte directory (the offsets and lengths of the header, the variable
// records, the label record and the data), the 176-byte header at 256, one 32-byte record per
// value slot from 432, an empty label record and the data. A long string's second and later slots
// get blank records with the system-missing value, as other writers of the format do.
#include "data/sysfile_writer.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "machine/system.h"

namespace keldar {

namespace {

// HeaderBytes lays the file out from these sizes, so the data starts at 256 + 176 + 32 per slot.
// One number and a 20-byte string make four slots, which puts the first data byte at 560.
constexpr std::size_t kDirectoryBytes = 256;
constexpr std::size_t kHeaderBytes = 176;
constexpr std::size_t kRecordBytes = 32;
constexpr std::size_t kOutBufferBytes = 1 << 20;
constexpr char kProduct[] = "PCSPSS SYSTEM FILE.  IBM PC DOS, SPSS/PC+";

// Stores the low 16 bits, least significant byte first, and drops the higher ones. Put32 relies on
// that when it passes its whole value for the lower half.
void Put16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(std::uint8_t* p, std::uint32_t v) {
    Put16(p, v);
    Put16(p + 2, v >> 16);
}
void PutReal(std::uint8_t* p, double v) { std::memcpy(p, &v, 8); }

// The compression code of a number, or 1 when it must be written as a literal.
std::uint8_t CodeOf(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, 8);
    // The match is on the exact bit pattern and comes first, because this value would otherwise be
    // written as a literal.
    if (bits == 0xFFED8C8A02261EF5ULL) return 0;
    // Whole numbers from -103 to 150 become codes 2 to 255: 0 gives 105 and 151 needs a literal. A
    // lower bound of -104 would yield 1, the mark of a literal. Negative zero is kept out because
    // code 105 would lose its sign, and a NaN fails the comparisons.
    if (value >= -103 && value <= 150 && value == std::trunc(value) && !(value == 0 && std::signbit(value)))
        return static_cast<std::uint8_t>(static_cast<int>(value) + 105);
    return 1;
}

}  // namespace

SystemFileWriter::~SystemFileWriter() {
    // Closing does not flush out_ or rewrite the header. Unless Finish has run, the file keeps the
    // header from Create, with a case count of zero.
    if (open_) file_.Close();
}

// Returns false so that callers can report and leave in one statement. Clearing open_ makes a
// failure final: AddCaseSlots and Finish refuse at once until Create succeeds again.
bool SystemFileWriter::Fail(std::string message) {
    error_ = std::move(message);
    if (open_) file_.Close();
    open_ = false;
    machine::TakeIOResult();
    return false;
}

bool SystemFileWriter::Create(std::string_view dos_path, const std::vector<SystemFileVariable>& variables,
                              const SystemFileOptions& options) {
    // The writer keeps its own copy because Finish builds the header from it a second time.
    variables_ = variables;
    options_ = options;
    slot_is_string_.clear();
    for (const SystemFileVariable& v : variables_) {
        // The limit protects HeaderBytes, which copies the name into an 8-byte field directly
        // before the missing value.
        if (v.name.empty() || v.name.size() > 8)
            return Fail("variable name '" + v.name + "' must have 1 to 8 characters");
        if (v.is_string ? (v.width < 1 || v.width > 255) : (v.width < 1 || v.width > 40))
            return Fail("variable " + v.name + ": width " + std::to_string(v.width) + " is out of range");
        if (v.decimals < 0 || v.decimals > 16)
            return Fail("variable " + v.name + ": " + std::to_string(v.decimals) + " decimals are out of range");
        // Rounds up to whole slots: width 8 takes one, 9 takes two and 20 takes three.
        const int slots = v.is_string ? (v.width + 7) / 8 : 1;
        for (int s = 0; s < slots; ++s) slot_is_string_.push_back(v.is_string);
    }
    slot_count_ = static_cast<int>(slot_is_string_.size());
    if (slot_count_ > kMaxVariables)
        return Fail("the variables need " + std::to_string(slot_count_) + " value slots; at most " +
                    std::to_string(kMaxVariables) + " fit in a case");
    if (options_.compressed && slot_count_ == 0) return Fail("a compressed file needs at least one variable");
    // The variables are checked before this point, so a bad description leaves no new file behind.
    if (file_.Create(dos_path, machine::Creation::UserNamed) != machine::DosError::None)
        return Fail("cannot create " + std::string(dos_path) + " (DOS error " +
                    std::to_string(machine::ToInt(machine::TakeIOResult())) + ")");
    open_ = true;
    case_count_ = 0;
    data_bytes_ = 0;
    group_codes_ = group_literals_ = 0;
    out_.clear();
    // Put appends before it compares the size, so the buffer can pass the threshold by one put.
    // The extra room spares a reallocation when that put is no larger than 4096 bytes.
    out_.reserve(kOutBufferBytes + 4096);
    // This first header mainly holds the place. Slots cannot change afterwards, so the one from
    // Finish has the same length and covers it exactly.
    std::vector<std::uint8_t> header = HeaderBytes();
    return Put(header.data(), header.size());
}

std::vector<std::uint8_t> SystemFileWriter::HeaderBytes() const {
    const std::size_t records = kRecordBytes * static_cast<std::size_t>(slot_count_);
    const std::size_t data_start = kDirectoryBytes + kHeaderBytes + records;
    // Starting from zeros matters: the fields not set below, including the type and width of
    // continuation records, stay zero.
    std::vector<std::uint8_t> h(data_start, 0);
    std::uint8_t* d = h.data();
    Put32(d + 0, 2);
    Put32(d + 8, kDirectoryBytes);
    Put32(d + 12, kHeaderBytes);
    Put32(d + 16, kDirectoryBytes + kHeaderBytes);
    Put32(d + 20, static_cast<std::uint32_t>(records));
    Put32(d + 24, static_cast<std::uint32_t>(data_start));  // the label record: empty
    Put32(d + 28, 0);
    Put32(d + 32, static_cast<std::uint32_t>(data_start));
    Put32(d + 36, static_cast<std::uint32_t>(data_bytes_));
    std::memset(d + 128, ' ', 128);

    std::uint8_t* m = d + kDirectoryBytes;
    Put16(m + 0, 1);
    std::memset(m + 2, ' ', 62);
    std::memcpy(m + 2, kProduct, sizeof kProduct - 1);
    PutReal(m + 64, SYSMIS);
    Put16(m + 80, 1);
    const int flag = options_.compression_flag >= 0 ? options_.compression_flag : (options_.compressed ? 1 : 0);
    Put16(m + 82, static_cast<std::uint32_t>(flag));
    Put16(m + 84, static_cast<std::uint32_t>(slot_count_));
    // The count is 16 bits at 342 and again at 348, where larger files keep it whole.
    const std::uint32_t cases = static_cast<std::uint32_t>(case_count_);
    // With 70000 cases this field holds 4464, while the 32-bit field below holds 70000.
    Put16(m + 86, cases & 0xFFFF);
    Put32(m + 92, cases);
    // The clock is read at each call, so the finished file bears the time of Finish and not that
    // of Create.
    const machine::DosDate date = machine::GetDate();
    const machine::DosTime time = machine::GetTime();
    char stamp[64];
    // Taking each part modulo 100 keeps it at two digits, so the text is exactly 16 characters,
    // with no blank between date and time. The copy below leaves out the terminating zero.
    std::snprintf(stamp, sizeof stamp, "%02u/%02u/%02u%02u:%02u:%02u", unsigned(date.month) % 100u,
                  unsigned(date.day) % 100u, unsigned(date.year) % 100u, unsigned(time.hour) % 100u,
                  unsigned(time.minute) % 100u, unsigned(time.second) % 100u);
    std::memcpy(m + 96, stamp, 16);
    std::memset(m + 112, ' ', 64);

    std::uint8_t* r = m + kHeaderBytes;
    for (const SystemFileVariable& v : variables_) {
        r[12] = static_cast<std::uint8_t>(v.decimals);
        r[13] = static_cast<std::uint8_t>(v.width);
        r[14] = v.is_string ? 1 : 5;
        std::memset(r + 16, ' ', 8);
        std::memcpy(r + 16, v.name.data(), v.name.size());
        PutReal(r + 24, v.is_string ? SYSMIS : v.missing);
        r += kRecordBytes;
        // Adds the records for a string's further slots: two for width 20, none for a number. In
        // total r advances slot_count_ times, which is the room h was given.
        for (int s = 1; s < (v.is_string ? (v.width + 7) / 8 : 1); ++s) {
            std::memset(r + 16, ' ', 8);
            PutReal(r + 24, SYSMIS);
            r += kRecordBytes;
        }
    }
    return h;
}

// True may only mean that the bytes are buffered. A write error can therefore surface in a later
// call, or in Finish.
bool SystemFileWriter::Put(const void* bytes, std::size_t count) {
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    out_.insert(out_.end(), p, p + count);
    return out_.size() < kOutBufferBytes || Flush();
}

bool SystemFileWriter::Flush() {
    if (out_.empty()) return true;
    auto r = file_.Write(out_.data(), out_.size());
    // A short write counts as a failure too, since the rest of the file would be shifted.
    if (!r.ok() || r.value != out_.size())
        return Fail("cannot write " + file_.HostPath() + " (DOS error " + std::to_string(machine::ToInt(r.error)) +
                    ")");
    out_.clear();
    return true;
}

// Collects groups of eight codes followed by their literals, at most 8 + 64 = 72 bytes. Groups run
// on across cases: with three slots per case, the first closes at the second slot of the third
// case. String slots are stored as literals whatever they contain.
void SystemFileWriter::EncodeSlot(const std::uint8_t* slot, bool is_string) {
    std::uint8_t code = 1;
    if (!is_string) {
        double value;
        std::memcpy(&value, slot, 8);
        code = CodeOf(value);
    }
    group_[group_codes_++] = code;
    // Literals are packed in order of arrival, whatever the position of their codes: the first
    // goes to byte 8, the second to byte 16.
    if (code == 1) std::memcpy(group_ + 8 + 8 * group_literals_++, slot, 8);
    if (group_codes_ == 8) {
        const std::size_t bytes = 8 + 8 * static_cast<std::size_t>(group_literals_);
        data_bytes_ += static_cast<std::int64_t>(bytes);
        Put(group_, bytes);
        group_codes_ = group_literals_ = 0;
    }
}

bool SystemFileWriter::AddCaseSlots(const std::uint8_t* slots) {
    if (!open_) return false;
    if (options_.compressed) {
        for (int s = 0; s < slot_count_; ++s) EncodeSlot(slots + 8 * s, slot_is_string_[s]);
    } else {
        const std::size_t bytes = 8 * static_cast<std::size_t>(slot_count_);
        data_bytes_ += static_cast<std::int64_t>(bytes);
        if (!Put(slots, bytes)) return false;
    }
    ++case_count_;
    // EncodeSlot returns nothing, so a failed flush inside it is noticed here, through the open_
    // that Fail cleared.
    return open_;
}

bool SystemFileWriter::AddCase(const std::vector<Value>& values) {
    if (values.size() != variables_.size())
        return Fail("a case needs " + std::to_string(variables_.size()) + " values, not " +
                    std::to_string(values.size()));
    // Filling with blanks first is what pads short strings. It also covers the bytes past the
    // width: a string of width 20 occupies 24, and the last four stay blank.
    std::vector<std::uint8_t> slots(8 * static_cast<std::size_t>(slot_count_), ' ');
    std::size_t at = 0;
    for (std::size_t i = 0; i < variables_.size(); ++i) {
        const SystemFileVariable& v = variables_[i];
        if (v.is_string) {
            const std::size_t width = static_cast<std::size_t>(v.width);
            std::memcpy(slots.data() + at, values[i].text.data(), std::min(width, values[i].text.size()));
            at += (width + 7) / 8 * 8;
        } else {
            PutReal(slots.data() + at, values[i].number);
            at += 8;
        }
    }
    return AddCaseSlots(slots.data());
}

// Only the copy in variables_ changes, so this must come before Finish to reach the file. Strings
// need an entry as well, which is ignored, because the list is matched by position. A number takes
// one slot at any width, so the header keeps its size.
bool SystemFileWriter::SetNumberFormats(const std::vector<std::pair<int, int>>& width_and_decimals) {
    if (width_and_decimals.size() != variables_.size()) return Fail("a format for every variable is needed");
    for (std::size_t i = 0; i < variables_.size(); ++i) {
        SystemFileVariable& v = variables_[i];
        if (v.is_string) continue;
        const auto [width, decimals] = width_and_decimals[i];
        if (width < 1 || width > 40 || decimals < 0 || decimals > 16)
            return Fail("variable " + v.name + ": format " + std::to_string(width) + "." + std::to_string(decimals) +
                        " is out of range");
        v.width = width;
        v.decimals = decimals;
    }
    return true;
}

bool SystemFileWriter::Finish() {
    if (!open_) return false;
    if (options_.compressed && group_codes_ > 0) {
        // The codes after the last case begin a case that readers discard.
        while (group_codes_ < 8) group_[group_codes_++] = 0;
        const std::size_t bytes = 8 + 8 * static_cast<std::size_t>(group_literals_);
        data_bytes_ += static_cast<std::int64_t>(bytes);
        Put(group_, bytes);
        group_codes_ = group_literals_ = 0;
    }
    // Buffered cases must go out before the seek, or they would land on the header. The header is
    // built after that, once data_bytes_ includes the last group.
    if (!Flush()) return false;
    if (case_count_ > 0x7FFFFFFF) return Fail("too many cases for one file");
    std::vector<std::uint8_t> header = HeaderBytes();
    if (file_.Seek(0) != machine::DosError::None) return Fail("cannot rewrite the header of " + file_.HostPath());
    auto r = file_.Write(header.data(), header.size());
    if (!r.ok() || r.value != header.size()) return Fail("cannot rewrite the header of " + file_.HostPath());
    if (file_.Close() != machine::DosError::None) return Fail("cannot close " + file_.HostPath());
    open_ = false;
    return true;
}

}  // namespace keldar
