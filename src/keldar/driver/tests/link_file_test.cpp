/*
 * Checks the byte form of the link file in both directions. Each test starts from the bytes
 * BuildLinkFile makes of one filled record, then hands them, whole, resized or patched, to
 * ParseLinkFile. The size given to the parser decides the layout: exactly kLinkFileBytes means
 * host settings first, a larger size means items first, a smaller one is refused.
 */
#include "driver/link_file.h"

#include <gtest/gtest.h>

namespace keldar {
namespace {

LinkContents Sample() {
    LinkContents c;
    c.Host.PageWidth = 132;
    c.Host.LogFileName = "C:\\LOG\\RUN.LOG";
    c.Host.DiskOn = 1;
    c.Host.HeaderTemplate = "Page #";
    c.Host.SelectionText = "AGE GT 30";
    c.Host.CursorX = 3;
    c.Host.CursorY = 7;
    c.Host.PauseOn = 1;
    c.Independent.Count = 2;
    c.Independent.Numbers[0] = 4;
    c.Independent.Numbers[1] = 1;
    c.Dependent.Count = 1;
    c.Dependent.Numbers[0] = 2;
    // 70000 needs more than 16 bits, so losing the counter's upper word would show up in the
    // tests.
    c.OutputCounter = 70000;
    c.ScreenRows = 43;
    c.DataFileName = "C:\\DATA\\GROWTH.TBN";
    c.HostDirectory = "C:\\HOST";
    return c;
}

TEST(LinkFile, RoundTripInTheHostFirstLayout) {
    auto bytes = BuildLinkFile(Sample());
    ASSERT_EQ(bytes.size(), kLinkFileBytes);
    // Offsets a host relies on.
    EXPECT_EQ(bytes[0], 132);
    EXPECT_EQ(bytes[1243], 2);             // independent count
    EXPECT_EQ(bytes[1245], 4);             // first independent number
    EXPECT_EQ(bytes[2259], 1);             // dependent count
    EXPECT_EQ(bytes[4292], 70000 & 0xFF);  // output counter, little-endian
    // 70000 is 0x11170, so the low byte at 4292 is 0x70 and the upper word, two bytes on, starts
    // with 1.
    EXPECT_EQ(bytes[4294], 70000 >> 16);
    EXPECT_EQ(bytes[4296], 43);  // screen rows
    EXPECT_EQ(bytes[4298], 18);  // data file name length
    // The name at 4298 takes a length byte and 255 characters, which puts the next length byte at
    // 4298 + 256 = 4554.
    EXPECT_EQ(bytes[4554], 7);   // host directory length

    LinkContents back;
    ASSERT_TRUE(ParseLinkFile(bytes.data(), bytes.size(), back));
    EXPECT_EQ(back.Host.PageWidth, 132);
    EXPECT_EQ(back.Host.LogFileName, "C:\\LOG\\RUN.LOG");
    EXPECT_EQ(back.Host.SelectionText, "AGE GT 30");
    EXPECT_EQ(back.Host.CursorY, 7);
    EXPECT_EQ(back.Independent.Count, 2);
    EXPECT_EQ(back.Independent.Numbers[1], 1);
    EXPECT_EQ(back.Dependent.Numbers[0], 2);
    EXPECT_EQ(back.OutputCounter, 70000);
    EXPECT_EQ(back.ScreenRows, 43);
    EXPECT_EQ(back.DataFileName, "C:\\DATA\\GROWTH.TBN");
    EXPECT_EQ(back.HostDirectory, "C:\\HOST");
}

TEST(LinkFile, AnyOtherSizeHasTheHostSettingsAfterTheItems) {
    auto bytes = BuildLinkFile(Sample());
    bytes.push_back(0);  // 4616 bytes with the same first 4615
    LinkContents other;
    ASSERT_TRUE(ParseLinkFile(bytes.data(), bytes.size(), other));
    // The items now come from offset 0: the independent count is the page width's low word.
    EXPECT_EQ(other.Independent.Count, 132);
    EXPECT_NE(other.DataFileName, "C:\\DATA\\GROWTH.TBN");

    // A file written in that layout reads back correctly.
    std::vector<std::uint8_t> swapped(4700, 0);
    auto host_first = BuildLinkFile(Sample());
    // The host settings fill bytes 0 to 1242 and the items the other 3372. Swapping the two blocks
    // gives the items-first layout, and the 85 zero bytes left at the end of the 4700 do no harm.
    std::copy(host_first.begin() + 1243, host_first.end(), swapped.begin());
    std::copy(host_first.begin(), host_first.begin() + 1243, swapped.begin() + 3372);
    LinkContents c;
    ASSERT_TRUE(ParseLinkFile(swapped.data(), swapped.size(), c));
    EXPECT_EQ(c.Host.PageWidth, 132);
    EXPECT_EQ(c.Host.HeaderTemplate, "Page #");
    EXPECT_EQ(c.DataFileName, "C:\\DATA\\GROWTH.TBN");
    EXPECT_EQ(c.Dependent.Numbers[0], 2);
}

TEST(LinkFile, ShorterThanItsItemsIsRefused) {
    auto bytes = BuildLinkFile(Sample());
    LinkContents c;
    // The buffer stays whole and just the size passed shrinks, so the refusal rests on that
    // argument. 3372 bytes would hold the items without the host settings; 4614 is one byte short
    // of both.
    for (std::size_t size : {std::size_t{0}, std::size_t{100}, std::size_t{3372}, std::size_t{4614}})
        EXPECT_FALSE(ParseLinkFile(bytes.data(), size, c)) << size;
}

TEST(LinkFile, CountsAndLengthsAreKeptWithinTheirRecords) {
    auto bytes = BuildLinkFile(Sample());
    bytes[1243] = 0xFF;  // independent count 0xFFFF
    bytes[1244] = 0xFF;
    // This is the last field: 200 characters from offset 4555 would run past the end of the 4615
    // bytes, so the length is cut to 60 while the parse still succeeds.
    bytes[4554] = 200;  // host directory length beyond its 60 characters
    LinkContents c;
    ASSERT_TRUE(ParseLinkFile(bytes.data(), bytes.size(), c));
    EXPECT_EQ(c.Independent.Count, VariableList::kMaxEntries);
    EXPECT_EQ(c.HostDirectory.size(), 60u);
}

}  // namespace
}  // namespace keldar
