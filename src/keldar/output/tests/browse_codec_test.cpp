// The browse file encoding and its decoder.
#include <string>

#include "listing_sample.h"
#include "output/browse_codec.h"
#include "gtest/gtest.h"

namespace keldar {
namespace {

std::string WithoutLineFeeds(std::string s) {
    std::erase(s, '\n');
    return s;
}

TEST(BrowseCodec, Encodings) {
    struct Case {
        std::string text, encoded;
    };
    const Case cases[] = {
        {std::string(30, '-') + "\r\n", "\x05>\r"},
        {"12.5\r\n", "\xb0\x9b\r"},
        {"ab   ", "ab" "\x7b" " "},            // three blanks at the end: a pair and a blank
        {"ab    ", "ab\x01$"},                 // four blanks at the end: a run
        {"   x", "\x01#x"},
        {std::string("\x8e", 1), std::string("\0\x8e", 2)},
        {"\t", std::string("\0\t", 2)},
        {"{|}", std::string("\0{\0|\0}", 6)},  // 123 and above escaped
        {"78", "\xfe"},                         // a pair: 7 and 8
        {"87", "87"},                           // 8 is not a first character of a pair
        {"-8", "\x92"},
        {"\xC4\xC4\xC4\xC4", "\x06$"},
        {"XXX.", "\x08#."},
        {"\n", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CompressLogLine(c.text), c.encoded) << c.text;
        EXPECT_EQ(DecodeBrowseText(c.encoded), WithoutLineFeeds(c.text)) << c.text;
    }
}

TEST(BrowseCodec, LongRunsAreSplitAndNothingIsCut) {
    const std::string e = CompressLogLine(std::string(500, '0'));
    // 223 + 223 + 54
    EXPECT_EQ(e, std::string("\x02\xff\x02\xff\x02") + static_cast<char>(54 + 32));
    EXPECT_EQ(CompressLogLine(std::string(225, ' ')), std::string("\x01\xff") + "\x7b");
    // 255 characters that each need an escape encode to 510 bytes, all kept.
    EXPECT_EQ(CompressLogLine(std::string(255, '\x8e')).size(), 510u);
}

TEST(BrowseCodec, DecoderToleratesCutAndUnusedCodes) {
    EXPECT_EQ(DecodeBrowseText(std::string("ab\x01", 3)), "ab");
    EXPECT_EQ(DecodeBrowseText(std::string("ab\0", 3)), "ab");
    EXPECT_EQ(DecodeBrowseText(std::string("\x01\x10", 2)), "");  // a count below 32
    EXPECT_EQ(DecodeBrowseText("\t\n\xff"), "\t\n\xff");
}

TEST(BrowseCodec, LargeListingRoundTrips) {
    const auto listing = testing::SampleListing(20000);
    std::string encoded, decoded;
    for (const std::string& line : listing) {
        CompressLogLine(line, encoded);
        decoded.clear();
        DecodeBrowseText(encoded, decoded);
        ASSERT_EQ(decoded, WithoutLineFeeds(line)) << line;
    }
}

}  // namespace
}  // namespace keldar
