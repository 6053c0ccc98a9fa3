// The code page 437 tables.
#include "terminal/cp437.h"

#include <array>

namespace machine::terminal {
namespace {

// clang-format off
// Code points of bytes 0x00-0x1F (text-mode glyphs) and 0x7F-0xFF; 0x20-0x7E are ASCII.
constexpr char32_t kLow[32] = {
    /* 00 */ 0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,
    /* 08 */ 0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,
    /* 10 */ 0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,
    /* 18 */ 0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
};
// Indexed by c - 0x80, so 0xC4 reads entry 68, the horizontal line U+2500. Byte 0x7F has no entry
// and is handled in Cp437ToUnicode.
constexpr char32_t kHigh[128] = {
    /* 80 */ 0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    /* 88 */ 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    /* 90 */ 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    /* 98 */ 0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    /* A0 */ 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    /* A8 */ 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    /* B0 */ 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    /* B8 */ 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    /* C0 */ 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    /* C8 */ 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    /* D0 */ 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    /* D8 */ 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    /* E0 */ 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    /* E8 */ 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    /* F0 */ 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    /* F8 */ 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};
// Plain ASCII stand-ins: 0x00-0x1F, then 0x7F-0xFF (0x7F first).
constexpr char kAsciiLow[] = " ****** o*o*****><|!PS-|^v><L-^v";
// Indexed by c - 0x7F, one off from kHigh: 0xC4 reads character 69, a '-'. Each row after the
// first must hold exactly 16 characters, or all later bytes shift.
constexpr char kAsciiHigh[] =
    "?"                  // 7F
    "CueaaaaceeeiiiAA"   // 80
    "EaAooouuyOUcLYPf"   // 90
    "aiounNao?--%%!<>"   // A0 (halves and quarters as %)
    "###|++++++|+++++"   // B0
    "++++-++++++++-++"   // C0
    "+++++++++++#####"   // D0
    "aBGpSsmtFTOdof^n"   // E0
    "=+><()/~o.. n2# ";  // F0
// clang-format on

struct Utf8Table {
    // Entries have a fixed size, and length tells how many of their bytes count.
    std::array<std::array<char, 4>, 256> bytes{};
    std::array<std::uint8_t, 256> length{};
    // Encodes all 256 glyphs up front. Byte 0x80 is U+00C7 and becomes C3 87; byte 0xC4 is U+2500
    // and becomes E2 94 80. Three bytes are enough because every code point in the tables lies
    // below 0x10000.
    Utf8Table() {
        for (int c = 0; c < 256; ++c) {
            char32_t u = Cp437ToUnicode(static_cast<std::uint8_t>(c));
            auto& b = bytes[static_cast<std::size_t>(c)];
            std::uint8_t n;
            if (u < 0x80) {
                b[0] = static_cast<char>(u);
                n = 1;
            } else if (u < 0x800) {
                b[0] = static_cast<char>(0xC0 | (u >> 6));
                b[1] = static_cast<char>(0x80 | (u & 0x3F));
                n = 2;
            } else {
                b[0] = static_cast<char>(0xE0 | (u >> 12));
                b[1] = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
                b[2] = static_cast<char>(0x80 | (u & 0x3F));
                n = 3;
            }
            length[static_cast<std::size_t>(c)] = n;
        }
    }
};

// Built on first use and kept until the program ends, which is why Cp437Utf8 can return views into
// it.
const Utf8Table& Utf8() {
    static const Utf8Table t;
    return t;
}

}  // namespace

char32_t Cp437ToUnicode(std::uint8_t c) {
    if (c < 0x20) return kLow[c];
    if (c < 0x7F) return c;
    if (c == 0x7F) return 0x2302;
    return kHigh[c - 0x80];
}

std::string_view Cp437Utf8(std::uint8_t c) {
    const Utf8Table& t = Utf8();
    return {t.bytes[c].data(), t.length[c]};
}

char Cp437Ascii(std::uint8_t c) {
    if (c < 0x20) return kAsciiLow[c];
    if (c < 0x7F) return static_cast<char>(c);
    return kAsciiHigh[c - 0x7F];
}

// Searches the tables backwards: U+00E9 is found at kHigh[2] and gives 0x82, U+2022 at kLow[7]
// gives 7. Control code points below 0x20 are in neither table and give -1, so callers must deal
// with control keys themselves.
int UnicodeToCp437(char32_t u) {
    if (u >= 0x20 && u < 0x7F) return static_cast<int>(u);
    for (int i = 0; i < 128; ++i)
        if (kHigh[i] == u) return 0x80 + i;
    // Starts at 1 because entry 0 is a blank, which the ASCII test has already answered with 0x20.
    // The function therefore never returns 0.
    for (int i = 1; i < 32; ++i)
        if (kLow[i] == u) return i;
    if (u == 0x2302) return 0x7F;
    return -1;
}

}  // namespace machine::terminal
