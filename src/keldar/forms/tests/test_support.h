// Shared set-up of the forms tests: a clean settings table and screen, a temporary folder
// mounted as the program's drive Z:, and readers of the emulated video memory.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "common/globals.h"
#include "data/dictionary.h"
#include "dialog/input.h"
#include "dialog/line_editor.h"
#include "dialog/messages.h"
#include "forms/field_editors.h"
#include "forms/form_editor.h"
#include "forms/forms_state.h"
#include "forms/settings.h"
#include "machine/dos.h"
#include "machine/keyboard.h"
#include "machine/mouse.h"
#include "machine/system.h"
#include "machine/video.h"
#include "screen/mouse.h"
#include "tests/keldar_test.h"

namespace keldar::testing {

inline std::string ScreenText(int x, int y, int n) {
    const std::uint8_t* mem = machine::VideoMemory();
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>(mem[(y - 1) * 160 + (x - 1 + i) * 2]);
    return s;
}
inline std::uint8_t AttrAt(int x, int y) { return machine::VideoMemory()[(y - 1) * 160 + (x - 1) * 2 + 1]; }
inline std::string Row(int y) { return ScreenText(1, y, 80); }

inline std::vector<std::uint8_t> FileBytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
inline void WriteBytes(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The screen as it stood at one wait for a key: characters and attributes of 25 rows.
struct Snapshot {
    std::vector<std::uint8_t> cells;
    std::string Text(int x, int y, int n) const {
        std::string s;
        for (int i = 0; i < n; ++i)
            s += static_cast<char>(cells[static_cast<std::size_t>((y - 1) * 160 + (x - 1 + i) * 2)]);
        return s;
    }
    std::uint8_t AttrAt(int x, int y) const { return cells[static_cast<std::size_t>((y - 1) * 160 + (x - 1) * 2 + 1)]; }
    std::string Row(int y) const { return Text(1, y, 80); }
};

// Set inside a death test that expects the program to end; any other end of the program in the
// middle of a test fails it loudly instead of passing with exit code 0.
inline bool ExitExpected = false;

class FormsTest : public KeldarTest {
protected:
    void SetUp() override {
        KeldarTest::SetUp();
        InitForms();
        static bool guard_installed = false;
        if (!guard_installed) {
            machine::AddExitProc([] {
                if (!ExitExpected) {
                    std::fprintf(stderr, "the program ended in the middle of a test\n");
                    std::_Exit(99);
                }
            });
            guard_installed = true;
        }
        ExitExpected = false;
        static int serial = 0;
        dir_ = std::filesystem::temp_directory_path() /
               ("forms_test_" + std::to_string(std::random_device{}()) + "_" + std::to_string(++serial));
        std::filesystem::create_directories(dir_);
        machine::ResetMounts();
        machine::AddMount("Z:", dir_.string());
        machine::ClearFaults();
        machine::TakeIOResult();
        machine::FlushKeyboard();
        machine::ClearVideo();
        machine::SetMouseInstalled(false);
        machine::MouseButtonPressInfo(0);  // forget presses left over
        InitialiseSettings();
        ChoiceItems[1] = "150 DPI";
        ChoiceItems[2] = "300 DPI";
        ChoiceItems[3] = "High";
        Host.CursorX = 1;
        Host.CursorY = 2;
    }
    void TearDown() override {
        WaitObserver = nullptr;
        MouseEnabled = false;
        machine::SetMouseInstalled(false);
        machine::FlushKeyboard();
        machine::ClearFaults();
        machine::ResetMounts();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // The program runs as Z:\PROGRAM.EXE in the tests, so its sibling files are these.
    std::filesystem::path DefaultsFile() const { return dir_ / "PROGRAM.DEF"; }
    // Records the screen at every wait from now on.
    void RecordWaits() {
        snaps_.clear();
        WaitObserver = [this] {
            const std::uint8_t* mem = machine::VideoMemory();
            snaps_.push_back(Snapshot{std::vector<std::uint8_t>(mem, mem + 25 * 160)});
        };
    }
    // Runs one step at each wait from now on (after recording the screen), so that clicks and
    // keys arrive exactly when the dialog waits for them.
    using Step = std::function<void()>;
    void Script(std::vector<Step> steps) {
        snaps_.clear();
        steps_.assign(steps.begin(), steps.end());
        MouseEnabled = true;
        machine::SetMouseInstalled(true);
        WaitObserver = [this] {
            const std::uint8_t* mem = machine::VideoMemory();
            snaps_.push_back(Snapshot{std::vector<std::uint8_t>(mem, mem + 25 * 160)});
            if (steps_.empty()) return;
            Step step = steps_.front();
            steps_.pop_front();
            step();
        };
    }
    static Step Click(int column, int row) {
        return [=] { machine::MouseReportPress(0, column, row); };
    }
    static Step Keys(std::string keys) {
        return [=] { machine::StuffKeys(keys); };
    }
    static Step ClickAndKeys(int column, int row, std::string keys) {
        return [=] {
            machine::MouseReportPress(0, column, row);
            machine::StuffKeys(keys);
        };
    }
    // The index of the first recorded wait at or after from whose row y holds text, or -1.
    int FindWait(std::string_view text, int y, std::size_t from = 0) const {
        for (std::size_t i = from; i < snaps_.size(); ++i)
            if (snaps_[i].Row(y).find(text) != std::string::npos) return static_cast<int>(i);
        return -1;
    }
    std::filesystem::path dir_;
    std::vector<Snapshot> snaps_;
    std::deque<Step> steps_;
};

}  // namespace keldar::testing
