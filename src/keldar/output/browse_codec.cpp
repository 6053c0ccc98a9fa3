#include "output/browse_codec.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace keldar {
namespace {

// clang-format off
constexpr std::uint8_t kRunList[8] = {' ', '0', 220, '.', '-', 196, 249, 'X'};
constexpr char kFirstPairList[11] = {' ', '-', '.', '0', '1', '2', '3', '4', '5', '6', '7'};
constexpr char kSecondPairList[12] = {' ', '-', '.', '0', '1', '2', '3', '4', '5', '6', '7', '8'};
// clang-format on

constexpr int kMaxRun = 255 - 32;  // the count byte holds the run length + 32

// Per character, in one entry: its 1-based position in the run list and in the two pair lists
// (0 when not there), and how the encoder takes it when it starts neither a run nor a pair.
enum class Plain : std::uint8_t { Itself, Escaped, Dropped };
struct CharInfo {
    std::uint8_t run = 0, first = 0, second = 0;
    Plain plain = Plain::Itself;
    bool literal = false;  // taken as itself wherever it stands: no run, no pair, no escape
};
struct CharTable {
    std::array<CharInfo, 256> info{};
    constexpr CharTable() {
        for (int c = 0; c < 256; ++c)
            info[c].plain = c == '\n' ? Plain::Dropped : (c < 10 || c > 122) ? Plain::Escaped : Plain::Itself;
        for (int k = 0; k < 8; ++k) info[kRunList[k]].run = static_cast<std::uint8_t>(k + 1);
        for (int a = 0; a < 11; ++a)
            info[static_cast<std::uint8_t>(kFirstPairList[a])].first = static_cast<std::uint8_t>(a + 1);
        for (int b = 0; b < 12; ++b)
            info[static_cast<std::uint8_t>(kSecondPairList[b])].second = static_cast<std::uint8_t>(b + 1);
        for (auto& ci : info) ci.literal = ci.plain == Plain::Itself && ci.run == 0 && ci.first == 0;
    }
};
constexpr CharTable kChars;

// The pair byte for two characters, 0 when they do not make a pair: one look-up on the hot path.
struct PairTable {
    std::array<std::uint8_t, 256 * 256> code{};
    constexpr PairTable() {
        for (int a = 0; a < 11; ++a)
            for (int b = 0; b < 12; ++b)
                code[static_cast<std::uint8_t>(kFirstPairList[a]) * 256 +
                     static_cast<std::uint8_t>(kSecondPairList[b])] = static_cast<std::uint8_t>(a * 12 + b + 1 + 122);
    }
};
const PairTable kPairs;

// The number of characters equal to c from s[i] on, at most kMaxRun; eight at a time.
std::size_t RunLength(const std::uint8_t* s, std::size_t i, std::size_t n, std::uint8_t c) {
    const std::size_t limit = std::min(n, i + kMaxRun);
    const std::uint64_t pattern = 0x0101010101010101ull * c;
    std::size_t j = i;
    for (; j + 8 <= limit; j += 8) {
        std::uint64_t x;
        std::memcpy(&x, s + j, 8);
        if (const std::uint64_t d = x ^ pattern; d != 0)
            return j + static_cast<std::size_t>(std::countr_zero(d) / 8) - i;
    }
    while (j < limit && s[j] == c) ++j;
    return j - i;
}

}  // namespace

std::size_t CompressLogLine(std::string_view t, char* out_chars) {
    auto* out = reinterpret_cast<std::uint8_t*>(out_chars);
    std::uint8_t* const begin = out;
    const auto* s = reinterpret_cast<const std::uint8_t*>(t.data());
    const std::size_t n = t.size();
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t c = s[i];
        const CharInfo& ci = kChars.info[c];
        if (ci.literal) {
            *out++ = c;
            ++i;
            continue;
        }
        if (ci.run != 0 && i + 3 < n && s[i + 1] == c && s[i + 2] == c) {
            const std::size_t run = RunLength(s, i, n, c);
            *out++ = ci.run;
            *out++ = static_cast<std::uint8_t>(run + 32);
            i += run;
            continue;
        }
        // A pair's first character is never one that is escaped.
        if (ci.first != 0 && i + 1 < n) {
            if (std::uint8_t pair = kPairs.code[c * 256 + s[i + 1]]; pair != 0) {
                *out++ = pair;
                i += 2;
                continue;
            }
        }
        if (ci.plain == Plain::Itself) {
            *out++ = c;
        } else if (ci.plain == Plain::Escaped) {
            *out++ = 0;
            *out++ = c;
        }
        ++i;
    }
    return static_cast<std::size_t>(out - begin);
}

void CompressLogLine(std::string_view t, std::string& e) {
    // At most two bytes per character.
    e.resize(2 * t.size());
    e.resize(CompressLogLine(t, e.data()));
}

std::string CompressLogLine(std::string_view t) {
    std::string e;
    CompressLogLine(t, e);
    return e;
}

void DecodeBrowseText(std::string_view encoded, std::string& plain) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(encoded.data());
    const std::size_t n = encoded.size();
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t b = s[i];
        if (b >= 1 && b <= 8) {
            if (i + 1 >= n) break;
            int count = s[i + 1] - 32;
            if (count > 0) plain.append(static_cast<std::size_t>(count), static_cast<char>(kRunList[b - 1]));
            i += 2;
        } else if (b == 0) {
            if (i + 1 >= n) break;
            plain += static_cast<char>(s[i + 1]);
            i += 2;
        } else if (b >= 123 && b <= 254) {
            const int v = b - 123;
            plain += kFirstPairList[v / 12];
            plain += kSecondPairList[v % 12];
            ++i;
        } else {
            plain += static_cast<char>(b);
            ++i;
        }
    }
}

std::string DecodeBrowseText(std::string_view encoded) {
    std::string plain;
    DecodeBrowseText(encoded, plain);
    return plain;
}

}  // namespace keldar
