// A small machine for the output tests: a temporary current directory, a 25-row screen with the
// output window on rows 2..24, host settings as a typical link file gives them, and readers for
// the screen and the files.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/keldar_test.h"

namespace keldar::testing {

class OutputTest : public KeldarTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Row (1-based) of the screen as 80 characters.
    static std::string ScreenRow(int row);
    static std::uint8_t AttrAt(int column, int row);
    std::string ReadHostFile(const std::string& name) const;
    void WriteHostFile(const std::string& name, const std::string& bytes) const;
    std::string HostPath(const std::string& name) const { return dir_ + "/" + name; }
    // Points LPT1 at a file in the test folder, with an optional status script ("paper,ready").
    void UsePrinterFile(const std::string& script = "");
    std::string PrinterOutput() const { return ReadHostFile("printer.out"); }

    std::string dir_;
};

}  // namespace keldar::testing
