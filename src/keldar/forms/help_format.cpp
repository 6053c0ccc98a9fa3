/*
 * Converts help lines between their plain and packed forms. Both directions use the same three
 * tables and the same digram arithmetic, so a change to one side alone makes stored files
 * unreadable. Unpacking tolerates malformed input and stops at the length limit, while packing
 * refuses what it cannot store and otherwise searches for the shortest encoding.
 */
#include "forms/help_format.h"

#include <limits>
#include <vector>

namespace keldar {

// clang-format off
//                                        1    2    3    4    5    6    7    8
const std::uint8_t HelpRunChars[9]      = {0, ' ', '0', 220, '.', '-', 196, 249, 'X'};
// A letter's position is part of the file format: moving an entry in either digram table changes
// the meaning of codes already stored.
const std::uint8_t HelpDigramFirst[8]   = {0, ' ', 'a', 'e', 'i', 'o', 'h', 'n'};
const std::uint8_t HelpDigramSecond[20] = {0, ' ', 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'i', 'l',
                                              'm', 'n', 'o', 'p', 'r', 's', 't', 'u', 'v'};
// clang-format on

namespace {

constexpr int kFirstDigram = 123;
constexpr int kSecondCount = 19;
constexpr int kCountBias = 32;
// The count byte holds length + 32 and must fit in 255, so one run covers at most 223 characters.
// Forty dashes are stored as 5, 72.
constexpr int kLongestRun = 255 - kCountBias;

int RunCode(std::uint8_t c) {
    for (int i = 1; i <= 8; ++i)
        if (HelpRunChars[i] == c) return i;
    return 0;
}

// Seven first letters times nineteen second letters fill the codes 123 to 255 exactly. For "er"
// the indexes are 3 and 15, giving 123 + 2 * 19 + 14 = 175; 0 means the pair has no code.
int DigramCode(std::uint8_t a, std::uint8_t b) {
    for (int i = 1; i <= 7; ++i) {
        if (HelpDigramFirst[i] != a) continue;
        for (int j = 1; j <= kSecondCount; ++j)
            if (HelpDigramSecond[j] == b) return kFirstDigram + (i - 1) * kSecondCount + (j - 1);
    }
    return 0;
}

// Characters stored as themselves; the rest need the escape.
bool Plain(std::uint8_t c) { return c >= 10 && c <= 122 && c != 10 && c != 13 && c != 26; }
// The escape stores the character itself, so it cannot hide a byte that would end the line.
bool Storable(std::uint8_t c) { return c != 10 && c != 13 && c != 26; }

}  // namespace

std::string UnpackHelpLine(std::string_view stored) {
    std::string out;
    auto put = [&](char c, std::size_t times) {
        while (times-- > 0 && out.size() < kHelpLineLimit) out += c;
    };
    for (std::size_t i = 0; i < stored.size() && out.size() < kHelpLineLimit; ++i) {
        const auto b = static_cast<std::uint8_t>(stored[i]);
        if (b >= 10 && b <= 122) {
            put(static_cast<char>(b), 1);
        } else if (b >= 1 && b <= 8) {
            if (++i >= stored.size()) break;
            const auto count = static_cast<std::uint8_t>(stored[i]);
            // A count below the bias is not written by the compiler: it repeats nothing.
            if (count >= kCountBias) put(static_cast<char>(HelpRunChars[b]), count - kCountBias);
        } else if (b == 0) {
            if (++i >= stored.size()) break;
            put(stored[i], 1);
        } else if (b == 9) {
            put(' ', 1);
        } else {
            // Reverses DigramCode: 175 gives k = 52, then 52 / 19 + 1 = 3 for 'e' and 52 % 19 + 1
            // = 15 for 'r'.
            const int k = b - kFirstDigram;
            put(static_cast<char>(HelpDigramFirst[k / kSecondCount + 1]), 1);
            put(static_cast<char>(HelpDigramSecond[k % kSecondCount + 1]), 1);
        }
    }
    return out;
}

bool PackHelpLine(std::string_view text, std::string& stored) {
    stored.clear();
    const std::size_t n = text.size();
    if (n > kHelpLineLimit) return false;
    for (char c : text)
        if (!Storable(static_cast<std::uint8_t>(c))) return false;
    // Shortest encoding by dynamic programming over the positions: cost[i] is the fewest bytes
    // for text[i..]; token[i] and length[i] say how the first of them is stored.
    enum class Token : std::uint8_t { Character, Digram, Run };
    constexpr int kInfinite = std::numeric_limits<int>::max() / 2;
    std::vector<int> cost(n + 1, kInfinite);
    std::vector<std::size_t> length(n + 1, 1);
    std::vector<Token> token(n + 1, Token::Character);
    cost[n] = 0;
    // Works from the end backwards, so that cost[i + len] is final before it is used.
    for (std::size_t i = n; i-- > 0;) {
        const auto c = static_cast<std::uint8_t>(text[i]);
        auto consider = [&](Token t, int bytes, std::size_t len) {
            // On a tie the earlier candidate stays: character, then digram, then run. Four blanks
            // become two digrams, since a run also takes two bytes; five become a run, since
            // digrams would need three.
            if (cost[i + len] + bytes < cost[i]) {
                cost[i] = cost[i + len] + bytes;
                token[i] = t;
                length[i] = len;
            }
        };
        consider(Token::Character, Plain(c) ? 1 : 2, 1);
        if (i + 1 < n && DigramCode(c, static_cast<std::uint8_t>(text[i + 1]))) consider(Token::Digram, 1, 2);
        if (RunCode(c)) {
            std::size_t run = 1;
            while (i + run < n && text[i + run] == text[i] && run < kLongestRun) ++run;
            // A run of one is not tried, because its two bytes never beat a character, even an
            // escaped one.
            for (std::size_t len = 2; len <= run; ++len) consider(Token::Run, 2, len);
        }
    }
    for (std::size_t i = 0; i < n; i += length[i]) {
        const auto c = static_cast<std::uint8_t>(text[i]);
        switch (token[i]) {
            case Token::Digram:
                stored += static_cast<char>(DigramCode(c, static_cast<std::uint8_t>(text[i + 1])));
                break;
            case Token::Run:
                stored += static_cast<char>(RunCode(c));
                stored += static_cast<char>(length[i] + kCountBias);
                break;
            case Token::Character:
                if (!Plain(c)) stored += '\0';
                stored += static_cast<char>(c);
                break;
        }
    }
    // Escapes can make the packed form longer than the text: 130 characters that each need one
    // take 260 bytes. On this failure stored keeps the oversized result.
    return stored.size() <= kHelpLineLimit;
}

}  // namespace keldar
