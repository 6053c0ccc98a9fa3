/*
 * Turns the bytes of a link file into a LinkContents and back. One table of offsets, relative to
 * the start of the items, serves both directions, so moving or resizing an item shifts those
 * behind it for reader and writer alike. ParseLinkFile first works out from the size where the
 * items and the host settings start, then reads both. BuildLinkFile writes only the layout with
 * the host settings first, whichever layout the contents came from.
 */
#include "driver/link_file.h"

#include <algorithm>
#include <cstring>

#include "common/record_bytes.h"

namespace keldar {

namespace {

using record::PutShortString;
using record::PutWord;
using record::ShortString;
using record::Word;

// A count beyond the 507 slots would index past the list; the slots are all there is.
VariableList ParseList(const std::uint8_t* p) {
    VariableList list;
    list.Count = std::min<std::uint16_t>(Word(p), VariableList::kMaxEntries);
    // Every slot is read, whatever the count says. Slot i lies at byte 2 + 2 * i, so the last one
    // (506) ends at byte 1016, where the next list begins.
    for (int i = 0; i < VariableList::kMaxEntries; ++i) list.Numbers[i] = Word(p + 2 + 2 * i);
    return list;
}
void PutList(std::uint8_t* p, const VariableList& list) {
    PutWord(p, std::min<std::uint16_t>(list.Count, VariableList::kMaxEntries));
    for (int i = 0; i < VariableList::kMaxEntries; ++i) PutWord(p + 2 + 2 * i, list.Numbers[i]);
}

// Offsets of the items relative to the independent list.
constexpr std::size_t kIndependentAt = 0;
constexpr std::size_t kDependentAt = 1016;
constexpr std::size_t kSpareAt = 2032;
constexpr std::size_t kCompressionAt = 3048;
constexpr std::size_t kCounterAt = 3049;
constexpr std::size_t kRowsAt = 3053;
constexpr std::size_t kDataFileAt = 3055;
constexpr std::size_t kHostDirAt = 3311;
static_assert(kHostDirAt + 61 == kLinkItemsBytes);
static_assert(kLinkItemsBytes + HostConfig::kBytes == kLinkFileBytes);

}  // namespace

bool ParseLinkFile(const std::uint8_t* data, std::size_t size, LinkContents& out) {
    // Checked before anything is stored, so out is untouched when the result is false.
    if (size < kLinkFileBytes) return false;
    const std::uint8_t* host = data;
    const std::uint8_t* items = data + HostConfig::kBytes;
    // With 4616 bytes, say, the items start at 0 and the host settings at 3372; the last byte is
    // ignored.
    if (size != kLinkFileBytes) {
        items = data;
        host = data + kLinkItemsBytes;
    }
    out.Host = HostConfig::Parse(host);
    out.Independent = ParseList(items + kIndependentAt);
    out.Dependent = ParseList(items + kDependentAt);
    out.Spare = ParseList(items + kSpareAt);
    out.Compression = items[kCompressionAt];
    std::uint32_t counter = 0;
    // The lowest byte comes first in the file, so the loop runs from the highest down: bytes 2C 01
    // 00 00 give 300.
    for (int i = 3; i >= 0; --i) counter = (counter << 8) | items[kCounterAt + i];
    out.OutputCounter = static_cast<std::int32_t>(counter);
    out.ScreenRows = Word(items + kRowsAt);
    out.DataFileName = ShortString(items + kDataFileAt, 255);
    out.HostDirectory = ShortString(items + kHostDirAt, 60);
    return true;
}

std::vector<std::uint8_t> BuildLinkFile(const LinkContents& c) {
    std::vector<std::uint8_t> bytes(kLinkFileBytes, 0);
    c.Host.Serialize(bytes.data());
    std::uint8_t* items = bytes.data() + HostConfig::kBytes;
    PutList(items + kIndependentAt, c.Independent);
    PutList(items + kDependentAt, c.Dependent);
    PutList(items + kSpareAt, c.Spare);
    items[kCompressionAt] = c.Compression;
    // Shifting the unsigned form keeps the bit pattern of a negative counter, which ParseLinkFile
    // turns back into the same number.
    auto counter = static_cast<std::uint32_t>(c.OutputCounter);
    for (int i = 0; i < 4; ++i) items[kCounterAt + i] = static_cast<std::uint8_t>(counter >> (8 * i));
    PutWord(items + kRowsAt, c.ScreenRows);
    PutShortString(items + kDataFileAt, c.DataFileName, 255);
    PutShortString(items + kHostDirAt, c.HostDirectory, 60);
    return bytes;
}

}  // namespace keldar
