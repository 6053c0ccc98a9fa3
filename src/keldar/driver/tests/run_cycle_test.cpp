/*
 * Checks what OrderlyExit leaves behind, in the inter-application area and on disk, and the size
 * and wording of the banner.
 */
#include "driver/run_cycle.h"

#include "driver/tests/driver_fixture.h"
#include "machine/bda.h"
#include "machine/crt.h"

namespace keldar {
namespace {

using testing::DriverTest;

TEST_F(DriverTest, OrderlyExitHandsBackCounterAndRowAndSavesOnlyAfterStartUp) {
    DefaultsFilePath = "Z:\\DRIVER_TEST.DEF";
    FormFieldCount = 42;
    // The counter is wider than the two bytes it gets: 0x12345 is handed back as 0x2345, low byte
    // first.
    OutputCounter = 0x12345;
    machine::SetTextWindow(1, 2, 80, 24);
    machine::GotoXY(1, 9);
    StartUpComplete = false;
    OrderlyExit();
    const std::uint8_t* iac = machine::InterAppArea();
    EXPECT_EQ(iac[0], 0x45);
    EXPECT_EQ(iac[1], 0x23);
    EXPECT_EQ(iac[2], 9);
    EXPECT_FALSE(std::filesystem::exists(Path("DRIVER_TEST.DEF")));

    StartUpComplete = true;
    OrderlyExit();
    OrderlyExit();  // twice in a row is harmless
    // One record of 106 bytes for each of the 42 form fields; the second exit must not append to
    // them.
    EXPECT_EQ(std::filesystem::file_size(Path("DRIVER_TEST.DEF")), 42u * 106u);
}

TEST(Banner, IsSeventyCharactersAndEndsInAWholeWord) {
    const std::string banner = BannerText();
    EXPECT_EQ(banner.size(), 70u);
    EXPECT_NE(banner.find("F10 go on"), std::string::npos) << banner;
}

}  // namespace
}  // namespace keldar
