#include "output/browse_codec.h"

#include <array>
#include <cstdint>

namespace keldar {
namespace {

// clang-format off
constexpr std::uint8_t kRunList[8] = {' ', '0', 220, '.', '-', 196, 249, 'X'};
constexpr char kFirstPairList[11] = {' ', '-', '.', '0', '1', '2', '3', '4', '5', '6', '7'};
constexpr char kSecondPairList[12] = {' ', '-', '.', '0', '1', '2', '3', '4', '5', '6', '7', '8'};
// clang-format on

constexpr int kMaxRun = 255 - 32;  // the count byte holds the run length + 32

// 1-based positions in the three lists, 0 when the character is not in a list.
struct Positions {
    std::array<std::uint8_t, 256> run{}, first{}, second{};
    constexpr Positions() {
        for (int k = 0; k < 8; ++k) run[kRunList[k]] = static_cast<std::uint8_t>(k + 1);
        for (int a = 0; a < 11; ++a)
            first[static_cast<std::uint8_t>(kFirstPairList[a])] = static_cast<std::uint8_t>(a + 1);
        for (int b = 0; b < 12; ++b)
            second[static_cast<std::uint8_t>(kSecondPairList[b])] = static_cast<std::uint8_t>(b + 1);
    }
};
constexpr Positions kPos;

}  // namespace

void CompressLogLine(std::string_view t, std::string& e) {
    e.clear();
    const auto* s = reinterpret_cast<const std::uint8_t*>(t.data());
    const std::size_t n = t.size();
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t c = s[i];
        if (std::uint8_t k = kPos.run[c]; k != 0 && i + 3 < n && s[i + 1] == c && s[i + 2] == c) {
            std::size_t run = 3;
            while (i + run < n && s[i + run] == c && run < kMaxRun) ++run;
            e += static_cast<char>(k);
            e += static_cast<char>(run + 32);
            i += run;
        } else if (c < 10 || c > 122) {
            e += '\0';
            e += static_cast<char>(c);
            ++i;
        } else if (std::uint8_t a = kPos.first[c]; a != 0 && i + 1 < n && kPos.second[s[i + 1]] != 0) {
            e += static_cast<char>((a - 1) * 12 + kPos.second[s[i + 1]] + 122);
            i += 2;
        } else {
            if (c != '\n') e += static_cast<char>(c);
            ++i;
        }
    }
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
