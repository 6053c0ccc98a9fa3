// A scratch folder as the current directory and as the program's own drive Z:, so that the link,
// defaults and command files of one test never meet another's; and every module's state reset.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "common/globals.h"
#include "data/dictionary.h"
#include "data/sysfile_writer.h"
#include "driver/link_file.h"
#include "forms/forms_state.h"
#include "machine/dos.h"
#include "machine/session.h"
#include "machine/system.h"
#include "tests/keldar_test.h"

namespace keldar::testing {

// The same for every test of one run of the binary, different between runs: the binary also
// runs whole beside its single tests, and their folders must not meet.
inline unsigned ProcessToken() {
    static const unsigned token = std::random_device{}();
    return token;
}

class DriverTest : public KeldarTest {
protected:
    void SetUp() override {
        KeldarTest::SetUp();
        machine::StartMachine(0, nullptr, {.use_terminal = false});
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = std::filesystem::temp_directory_path() /
               ("keldar_driver_" + std::to_string(ProcessToken()) + "_" + info->test_suite_name() + "_" + info->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        old_cwd_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
        machine::ResetMounts();
        machine::AddMount("Z:", dir_.string());
    }
    void TearDown() override {
        machine::RunExitChainForTest();
        std::filesystem::current_path(old_cwd_);
        std::filesystem::remove_all(dir_);
    }

    std::filesystem::path Path(const std::string& name) const { return dir_ / name; }
    void WriteFile(const std::string& name, const std::string& bytes) const {
        std::ofstream(Path(name), std::ios::binary) << bytes;
    }
    void WriteFile(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
        std::ofstream(Path(name), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    std::string ReadFile(const std::string& name) const {
        std::ifstream in(Path(name), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    std::filesystem::path dir_;
    std::filesystem::path old_cwd_;
};

}  // namespace keldar::testing
