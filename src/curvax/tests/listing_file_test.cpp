// The listing and the plot images are written under names curvax chooses: a link planted under
// such a name is replaced, never written through, and what stood there before stays whole until
// the new file is complete.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "listing/listing.h"
#include "system/files.h"

namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(ListingFile, ALinkUnderTheListingsNameIsReplacedNotWrittenThrough) {
    char tmpl[] = "/tmp/curvax_lst_XXXXXX";
    const fs::path dir = mkdtemp(tmpl);
    std::ofstream(dir / "victim") << "the user's own file";
    fs::create_symlink(dir / "victim", dir / "KELDAR.LST");
    curvax::listing::Listing l;
    l.Line("FIT");
    std::string error;
    ASSERT_TRUE(l.WriteTo((dir / "KELDAR.LST").string(), &error)) << error;
    EXPECT_EQ(Slurp(dir / "victim"), "the user's own file");
    EXPECT_FALSE(fs::is_symlink(dir / "KELDAR.LST"));
    EXPECT_EQ(Slurp(dir / "KELDAR.LST"), "FIT\r\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2) << "a private name left behind";

    // A folder under the name: refused, with the host's reason.
    fs::create_directory(dir / "PLOT.png");
    EXPECT_FALSE(curvax::system::WriteFileAnew((dir / "PLOT.png").string(), "png", &error));
    EXPECT_NE(error.find("PLOT.png: is a directory"), std::string::npos) << error;
    fs::remove_all(dir);
}

}  // namespace
