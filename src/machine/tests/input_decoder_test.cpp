// The terminal input decoder: a table of byte sequences and the keys or presses they give, fed
// whole and byte by byte; then the timeout rules and bad input.
#include "terminal/input_decoder.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace machine::terminal {
namespace {

using Kind = InputEvent::Kind;

InputEvent K(std::uint8_t code) { return {Kind::Key, code}; }
// An extended key reaches a DOS program as 0 followed by its scan code, hence the "0+" that Show
// prints.
InputEvent X(std::uint8_t scan) { return {Kind::ExtendedKey, scan}; }
// Buttons are 0 left, 1 right, 2 middle, while the terminal's reports number the middle one 1 and
// the right one 2. Cells count from 1, and the key code stays 0.
InputEvent M(int button, int column, int row) { return {Kind::MousePress, 0, button, column, row}; }

// Turns events into text so that two lists compare as strings and a mismatch reads plainly: Esc
// and then the up arrow give "key 27; 0+72; ".
std::string Show(const std::vector<InputEvent>& events) {
    std::string s;
    for (const auto& e : events) {
        if (e.kind == Kind::Key) s += "key " + std::to_string(e.code) + "; ";
        if (e.kind == Kind::ExtendedKey) s += "0+" + std::to_string(e.code) + "; ";
        if (e.kind == Kind::MousePress)
            s += "press " + std::to_string(e.button) + " at " + std::to_string(e.column) + "," + std::to_string(e.row) +
                 "; ";
    }
    return s;
}

// An empty events list means the bytes must be swallowed without a trace. bytes is a std::string
// because one case holds a NUL, which would end a plain C string.
struct Case {
    const char* name;
    std::string bytes;
    std::vector<InputEvent> events;
};

// clang-format off
const Case kCases[] = {
    {"letters",           "aZ5",            {K('a'), K('Z'), K('5')}},
    {"F1 (SS3)",          "\x1bOP",         {X(59)}},
    {"F2-F4 (SS3)",       "\x1bOQ\x1bOR\x1bOS", {X(60), X(61), X(62)}},
    {"F1-F4 (rxvt)",      "\x1b[11~\x1b[12~\x1b[13~\x1b[14~", {X(59), X(60), X(61), X(62)}},
    {"F5-F10",            "\x1b[15~\x1b[17~\x1b[18~\x1b[19~\x1b[20~\x1b[21~", {X(63), X(64), X(65), X(66), X(67), X(68)}},
    {"F1-F5 (console)",   "\x1b[[A\x1b[[E", {X(59), X(63)}},
    {"arrows (CSI)",      "\x1b[A\x1b[B\x1b[C\x1b[D", {X(72), X(80), X(77), X(75)}},
    {"arrows (SS3)",      "\x1bOA\x1bOB\x1bOC\x1bOD", {X(72), X(80), X(77), X(75)}},
    {"Home End",          "\x1b[H\x1b[F\x1bOH\x1bOF\x1b[1~\x1b[4~\x1b[7~\x1b[8~", {X(71), X(79), X(71), X(79), X(71), X(79), X(71), X(79)}},
    {"PgUp PgDn Ins Del", "\x1b[5~\x1b[6~\x1b[2~\x1b[3~", {X(73), X(81), X(82), X(83)}},
    {"Shift-arrow",       "\x1b[1;2A",      {X(72)}},
    {"Ctrl-arrow dropped", "\x1b[1;5A",     {}},
    {"Shift-F1 dropped",  "\x1b[1;2P\x1b[15;2~", {}},
    {"Shift-Tab",         "\x1b[Z",         {X(15)}},
    {"Alt-V",             "\x1bv\x1bV",     {X(47), X(47)}},
    {"Alt-other dropped", "\x1bx",          {}},
    {"Ctrl-A Ctrl-K",     "\x01\x0b",       {K(1), K(11)}},
    {"Backspace both",    "\x7f\x08",       {K(8), K(8)}},
    {"Enter Tab",         "\r\t",           {K(13), K(9)}},
    {"keypad Enter",      "\x1bOM",         {K(13)}},
    {"Esc Esc then key",  "\x1b\x1b[A",     {K(27), X(72)}},
    {"NUL dropped",       std::string("\0a", 2), {K('a')}},
    {"UTF-8 to CP437",    "\xc3\xa9\xe2\x95\x94", {K(0x82), K(0xC9)}},
    {"UTF-8 not in CP437", "\xe2\x82\xac" "b", {K('b')}},
    {"stray continuation", "\x80" "c",      {K('c')}},
    {"broken UTF-8",      "\xc3" "d",       {K('d')}},
    {"SGR left press",    "\x1b[<0;1;1M",   {M(0, 1, 1)}},
    {"SGR release",       "\x1b[<0;5;5m",   {}},
    {"SGR right, middle", "\x1b[<2;10;3M\x1b[<1;4;2M", {M(1, 10, 3), M(2, 4, 2)}},
    {"SGR with Shift",    "\x1b[<4;7;8M",   {M(0, 7, 8)}},
    {"SGR motion, wheel", "\x1b[<32;2;2M\x1b[<64;2;2M\x1b[<35;2;2M", {}},
    {"SGR large cell",    "\x1b[<0;300;120M", {M(0, 300, 120)}},
    {"SGR bad numbers",   "\x1b[<0;1M\x1b[<0;;1M\x1b[<0;1;1;1M\x1b[<0;0;0M", {}},
    {"X10 press",         "\x1b[M !!",      {M(0, 1, 1)}},
    {"X10 release",       "\x1b[M#!!",      {}},
    {"unknown CSI",       "\x1b[99~\x1b[?1;2c\x1b[200~x\x1b[201~", {K('x')}},
    {"intermediate byte", "\x1b[1 q" "e",   {K('e')}},
    {"overlong params",   "\x1b[" + std::string(100, '1') + "~f", {K('f')}},
    {"cut short by Esc",  "\x1b[<0;1\x1b[A", {X(72)}},
    {"cut short by CR",   "\x1b[1;\r",      {K(13)}},
    {"SS3 unknown",       "\x1bOz" "g",     {K('g')}},
};
// clang-format on

TEST(InputDecoderTest, SequencesGiveTheirKeysWholeAndBytewise) {
    // Each case gets two new decoders, so a state left over from one sequence cannot hide or cause
    // a failure in the next.
    for (const Case& c : kCases) {
        InputDecoder whole;
        std::vector<InputEvent> got;
        whole.Feed(c.bytes, got);
        EXPECT_EQ(Show(got), Show(c.events)) << c.name;
        // The sequences in the table are complete or broken off by a later byte, so none may leave
        // the decoder waiting for a timeout.
        EXPECT_FALSE(whole.Pending()) << c.name;

        InputDecoder bytewise;
        std::vector<InputEvent> got2;
        // Single bytes split the escape and UTF-8 sequences at each possible place, so the decoder
        // has to carry its partial state from one Feed to the next. The view points at the loop's
        // own copy and is valid only during the call.
        for (char b : c.bytes) bytewise.Feed(std::string_view(&b, 1), got2);
        EXPECT_EQ(Show(got2), Show(c.events)) << c.name << " (byte by byte)";
    }
}

// An Esc byte may be the key or the start of a sequence, and only the passing of time tells which.
// Timeout settles it: a lone Esc becomes key 27, an unfinished report is dropped.
TEST(InputDecoderTest, LoneEscAndCutShortReportsWaitForTheTimeout) {
    InputDecoder d;
    std::vector<InputEvent> got;
    d.Feed("\x1b", got);
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE(d.Pending());
    d.Timeout(got);
    EXPECT_EQ(Show(got), Show({K(27)}));
    EXPECT_FALSE(d.Pending());

    got.clear();
    d.Feed("\x1b[<0;12", got);  // a mouse report cut short
    EXPECT_TRUE(d.Pending());
    d.Timeout(got);
    EXPECT_TRUE(got.empty());
    EXPECT_FALSE(d.Pending());
    d.Feed("h", got);  // the decoder is clean again
    EXPECT_EQ(Show(got), Show({K('h')}));

    got.clear();
    // Three bytes should follow the M and only one has come. Without the Timeout, the Esc and O of
    // the next key could be taken for the two missing ones; with it, F2 is read from its own
    // start.
    d.Feed("\x1b[M!", got);  // an X10 report cut short
    d.Timeout(got);
    d.Feed("\x1bOQ", got);
    EXPECT_EQ(Show(got), Show({X(60)}));
    d.Timeout(got);  // nothing pending: nothing happens
    EXPECT_EQ(got.size(), 1u);
}

TEST(InputDecoderTest, SingleByteLocaleTakesLatin1) {
    // With false, each high byte is a character by itself; in UTF-8, 0xE9 would open a three-byte
    // sequence and wait for more.
    InputDecoder d(false);
    std::vector<InputEvent> got;
    d.Feed("\xe9\xa0z", got);  // é, no-break space
    EXPECT_EQ(Show(got), Show({K(0x82), K(0xFF), K('z')}));
}

TEST(InputDecoderTest, RandomBytesNeverBreakIt) {
    // The fixed seed makes each run feed the same bytes, so a failure can be repeated.
    std::mt19937 rng(1234);
    InputDecoder d;
    std::vector<InputEvent> got;
    // These bytes start, continue or end sequences, so random picks reach deep into the decoder's
    // states, where evenly spread bytes would seldom get.
    const std::string alphabet = "\x1b[O<;M~0123456789AZmPqv\x7f\x80\xc3\xe2 ";
    for (int round = 0; round < 2000; ++round) {
        std::string bytes;
        int n = static_cast<int>(rng() % 20);
        // About three bytes in four come from the alphabet; the rest may have any value, NUL
        // included.
        for (int i = 0; i < n; ++i) bytes += rng() % 4 ? alphabet[rng() % alphabet.size()] : static_cast<char>(rng());
        d.Feed(bytes, got);
        // Only about one round in three ends with a timeout, so unfinished sequences often run on
        // into the next round's bytes.
        if (rng() % 3 == 0) d.Timeout(got);
    }
    d.Timeout(got);
    EXPECT_FALSE(d.Pending());
    for (const auto& e : got) {
        if (e.kind == Kind::Key) {
            // A key code of 0 would look like the prefix of an extended key, so NUL must never
            // come out as a key.
            EXPECT_NE(e.code, 0);
        }
        if (e.kind == Kind::MousePress) {
            EXPECT_GE(e.column, 1);
        }
    }
}

}  // namespace
}  // namespace machine::terminal
