// The browse file encoding and its decoder.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "gtest/gtest.h"
#include "listing_sample.h"
#include "output/browse_codec.h"

namespace keldar {
namespace {

// The encoder drops line feeds, so the expected text must lose them too before it is compared with
// decoded output.
std::string WithoutLineFeeds(std::string s) {
    std::erase(s, '\n');
    return s;
}

TEST(BrowseCodec, Encodings) {
    struct Case {
        std::string text, encoded;
    };
    // A run is a code and a count raised by 32: thirty dashes end in 62, which is ">", and four
    // blanks in 36, which is "$".
    const Case cases[] = {
        {std::string(30, '-') + "\r\n", "\x05>\r"},
        {"12.5\r\n", "\xb0\x9b\r"},
        {"ab   ", "ab"
                  "\x7b"
                  " "},         // three blanks at the end: a pair and a blank
        {"ab    ", "ab\x01$"},  // four blanks at the end: a run
        {"   x", "\x01#x"},
        {std::string("\x8e", 1), std::string("\0\x8e", 2)},
        {"\t", std::string("\0\t", 2)},
        {"{|}", std::string("\0{\0|\0}", 6)},  // 123 and above escaped
        {"78", "\xfe"},                        // a pair: 7 and 8
        {"87", "87"},                          // 8 is not a first character of a pair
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
    // The count byte ends at 255, so a run holds at most 255 - 32 = 223. Of 225 blanks two are
    // left over, and they become one pair byte.
    EXPECT_EQ(CompressLogLine(std::string(225, ' ')), std::string("\x01\xff") + "\x7b");
    // 255 characters that each need an escape encode to 510 bytes, all kept.
    EXPECT_EQ(CompressLogLine(std::string(255, '\x8e')).size(), 510u);
}

TEST(BrowseCodec, DecoderToleratesCutAndUnusedCodes) {
    // The explicit lengths keep the NUL bytes in the input. A run code or an escape with nothing
    // after it must yield no output.
    EXPECT_EQ(DecodeBrowseText(std::string("ab\x01", 3)), "ab");
    EXPECT_EQ(DecodeBrowseText(std::string("ab\0", 3)), "ab");
    EXPECT_EQ(DecodeBrowseText(std::string("\x01\x10", 2)), "");  // a count below 32
    EXPECT_EQ(DecodeBrowseText("\t\n\xff"), "\t\n\xff");
}

TEST(BrowseCodec, LargeListingRoundTrips) {
    const auto listing = testing::SampleListing(20000);
    std::string encoded, decoded;
    for (const std::string& line : listing) {
        // Both strings are reused for the whole listing, and encoded is not cleared here, so the
        // test also requires CompressLogLine to replace earlier contents.
        CompressLogLine(line, encoded);
        decoded.clear();
        DecodeBrowseText(encoded, decoded);
        ASSERT_EQ(decoded, WithoutLineFeeds(line)) << line;
    }
}

// What `tabulon browse` prints for a browse file, raw (the decoded bytes) or for reading.
std::string Browse(const std::filesystem::path& file, bool raw) {
    const std::string cmd = std::string(KELDAR_BIN_DIR) + "/tabulon browse " + (raw ? "--raw " : "") + "'" +
                            file.string() + "'";
    std::FILE* p = popen(cmd.c_str(), "r");
    if (!p) return "<cannot run tabulon>";
    std::string out;
    char buf[65536];
    // Appending by the count read keeps NUL bytes, which the raw listing contains.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    // The marker keeps output from a failed command from passing as a correct listing.
    if (pclose(p) != 0) out += "<tabulon failed>";
    return out;
}

TEST(BrowseCodec, TabulonBrowseGivesTheListingBack) {
    namespace fs = std::filesystem;
    // The random number keeps test runs that overlap from sharing a file.
    const fs::path file = fs::temp_directory_path() / ("browse_test_" + std::to_string(std::random_device{}()));
    const auto listing = testing::SampleListing(20000);
    std::string expected;
    {
        // The inner block closes the stream, so the file is complete on disk before tabulon opens
        // it.
        std::ofstream out(file, std::ios::binary);
        for (const std::string& line : listing) {
            out << CompressLogLine(line);
            expected += WithoutLineFeeds(line);
        }
    }
    // Comparing inside EXPECT_TRUE keeps 20000 lines out of the failure message.
    EXPECT_TRUE(Browse(file, true) == expected) << "the raw output differs from the listing";

    {
        std::ofstream out(file, std::ios::binary);
        out << CompressLogLine("  B1 \xB3 12.5\r\n") << CompressLogLine(std::string(30, '\xC4') + "\r\n");
    }
    // The reading form turns the CP437 line characters into Unicode and the carriage return into a
    // line feed.
    EXPECT_EQ(
        Browse(file, false), "  B1 \u2502 12.5\n" + [] {
            std::string rule;
            for (int i = 0; i < 30; ++i) rule += "\u2500";
            return rule;
        }() + "\n");
    // Removing the file also sets up the last check, which needs a path that no longer exists.
    std::filesystem::remove(file);
    EXPECT_EQ(Browse(file, false), "<tabulon failed>") << "a missing file is an error";
}

}  // namespace
}  // namespace keldar
