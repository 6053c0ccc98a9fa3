// The settings form as a person sees it: formdemo in a pseudo-terminal, read by libvterm.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "pty_screen.h"

namespace {

namespace fs = std::filesystem;

using e2e::Slurp;

// The wait status of a normal end with code 0 (what WIFEXITED and WEXITSTATUS test).
bool EndedWithZero(int status) { return status >= 0 && (status & 0x7F) == 0 && ((status >> 8) & 0xFF) == 0; }

class FormScreen : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() /
               ("keldar_form_screen_" + std::string(info->name()) + "_" + std::to_string(std::random_device{}()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        fs::copy_file(fs::path(KELDAR_TEST_DIR) / "formdemo", dir_ / "formdemo");
        fs::copy_file(fs::path(KELDAR_BIN_DIR) / "KELDAR.HLP", dir_ / "FORMDEMO.HLP");
    }
    void TearDown() override {
        if (!HasFailure()) fs::remove_all(dir_);
    }
    e2e::PtyOptions Options() const {
        e2e::PtyOptions o;
        o.cwd = dir_.string();
        o.env = {"TERM=xterm-256color"};
        return o;
    }
    static std::string Cells(const e2e::TerminalModel& m, int row, int col, int n) {  // 1-based
        std::string s;
        for (int i = 0; i < n; ++i) {
            char32_t c = m.Cell(row - 1, col - 1 + i).ch;
            s += c < 128 ? static_cast<char>(c) : '#';
        }
        return s;
    }
    fs::path dir_;
};

TEST_F(FormScreen, PagesLayoutHelpAndTheF10Label) {
    e2e::PtyScreen screen({(dir_ / "formdemo").string()}, Options());
    // The whole page: on a busy machine the first frames can show it half drawn.
    ASSERT_TRUE(screen.WaitFor([](const e2e::TerminalModel& t) {
        return t.Contains("PARAMETERS : A,B1,B2,B3") && t.Contains("F10-Proceed") && t.CursorRow() == 3;
    })) << screen.Dump();
    const auto& m = screen.Model();
    // Page 1: the window from column 2 to 79 and row 3 to 22; values from column 22.
    EXPECT_EQ(m.Cell(2, 1).ch, U'┌') << screen.Dump();
    EXPECT_EQ(m.Cell(2, 78).ch, U'┐');
    EXPECT_EQ(m.Cell(21, 1).ch, U'└');
    EXPECT_EQ(m.Cell(21, 78).ch, U'┘');
    EXPECT_EQ(Cells(m, 22, 65, 13), " F10-Proceed ");
    EXPECT_EQ(Cells(m, 6, 22, 10), "A,B1,B2,B3");
    EXPECT_EQ(Cells(m, 6, 4, 18), "     PARAMETERS : ");
    EXPECT_EQ(m.CursorRow(), 3);  // on TITLE
    EXPECT_EQ(m.CursorCol(), 21);

    screen.Send("My fit");
    screen.SendKey(VTERM_KEY_ENTER);
    ASSERT_TRUE(screen.WaitFor([](const e2e::TerminalModel& t) { return t.CursorRow() == 5; })) << screen.Dump();
    // A click on the F10 label proceeds to page 2: rows 1 to 24.
    screen.Click(22, 70);
    ASSERT_TRUE(screen.WaitFor([](const e2e::TerminalModel& t) {
        return t.Contains("VARIABLE SCATTERPLOT : Yes") && t.Cell(23, 20).ch == U'└' && t.Cell(23, 46).ch == U'F';
    })) << screen.Dump();
    EXPECT_EQ(m.Cell(0, 20).ch, U'┌') << screen.Dump();
    EXPECT_EQ(m.Cell(23, 20).ch, U'└');
    EXPECT_EQ(Cells(m, 24, 46, 13), " F10-Proceed ");

    // F1 on the scatterplot toggle: its help page with both page markers.
    screen.SendKey(static_cast<VTermKey>(VTERM_KEY_FUNCTION(1)));
    ASSERT_TRUE(screen.WaitFor([](const e2e::TerminalModel& t) {
        return t.Contains("draws the data against the first independent variable") &&
               t.RowText(21).find(" PgUp/PgDn ") != std::string::npos;
    })) << screen.Dump();
    screen.SendKey(VTERM_KEY_PAGEDOWN);
    ASSERT_TRUE(screen.WaitForText("SCATTERPLOT OPTIONS")) << screen.Dump();
    screen.SendKey(VTERM_KEY_ESCAPE);
    ASSERT_TRUE(screen.WaitFor([](const e2e::TerminalModel& t) { return !t.Contains("SCATTERPLOT OPTIONS"); }))
        << screen.Dump();

    // Plot width 8 is refused with its range; 7.9 goes.
    screen.SendKey(VTERM_KEY_UP);
    screen.Send("8\r");
    ASSERT_TRUE(screen.WaitForText("The value must be between 2.00 and 7.90")) << screen.Dump();
    screen.Send("x");
    screen.Send("\x0b"
                "7.9\r");
    ASSERT_TRUE(screen.WaitForText("Plot width : 7.90")) << screen.Dump();
    screen.SendKey(static_cast<VTermKey>(VTERM_KEY_FUNCTION(10)));
    ASSERT_TRUE(EndedWithZero(screen.WaitExit())) << screen.Dump();

    std::string def = Slurp(dir_ / "FORMDEMO.DEF");
    ASSERT_EQ(def.size(), 4452u);
    EXPECT_EQ(def.substr(35, 7), "\x06My fit");
}

TEST_F(FormScreen, EscAsksAndNoGoesToThePreviousField) {
    e2e::PtyScreen screen({(dir_ / "formdemo").string()}, Options());
    ASSERT_TRUE(screen.WaitForText("PARAMETERS : A,B1,B2,B3")) << screen.Dump();
    screen.SendKey(VTERM_KEY_ESCAPE);
    ASSERT_TRUE(screen.WaitForText("Exit program Yes/No ?")) << screen.Dump();
    screen.Send("n");
    // No on the first field: editing goes on at the last field of the page (row 21).
    ASSERT_TRUE(screen.WaitFor([](const e2e::TerminalModel& t) {
        return !t.Contains("Exit program") && t.CursorRow() == 20;
    })) << screen.Dump();
    // Illegal integers name their range.
    screen.SendKey(VTERM_KEY_UP);
    screen.SendKey(VTERM_KEY_UP);
    screen.SendKey(VTERM_KEY_UP);
    screen.Send("999\r");
    ASSERT_TRUE(screen.WaitForText("Illegal value - Valid range 5 to 200")) << screen.Dump();
    screen.Send("x");
    screen.SendKey(VTERM_KEY_ESCAPE);
    ASSERT_TRUE(screen.WaitForText("Exit program Yes/No ?")) << screen.Dump();
    screen.Send("y");
    ASSERT_TRUE(EndedWithZero(screen.WaitExit())) << screen.Dump();
    EXPECT_FALSE(fs::exists(dir_ / "FORMDEMO.DEF"));  // left before the settings were saved
}

}  // namespace
