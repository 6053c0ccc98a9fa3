// What the launch tests share: a fresh current folder per test, an arena filled with a known
// pattern, and the report that the child program (tests/contract/launch_child.cpp) writes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "launch/swap_engine.h"
#include "machine/dos.h"
#include "machine/heap.h"
#include "tests/keldar_test.h"

namespace keldar::testing {

namespace fs = std::filesystem;

// Holds the child's key=value lines after ReadReport has sorted them. A report that is absent
// leaves exists false, which is how the tests show that no child ran, and -1 marks a figure the
// child did not give. Every pair also stays in all, so a key without a field of its own can be
// asked for through Get.
struct ChildReport {
    bool exists = false;
    std::vector<std::string> args;
    std::string cwd;
    long parent_rss_kb = -1;
    long swap_bytes = -1;
    std::vector<std::string> env;
    std::vector<std::pair<std::string, std::string>> all;

    // The first pair with the key wins, and an absent key looks the same as an empty value.
    std::string Get(const std::string& key) const {
        for (auto& [k, v] : all)
            if (k == key) return v;
        return "";
    }
};

inline ChildReport ReadReport(const fs::path& file) {
    ChildReport r;
    std::ifstream in(file);
    if (!in) return r;
    r.exists = true;
    std::string line;
    while (std::getline(in, line)) {
        // Splitting at the first "=" keeps later ones in the value: "env=A=b" gives the key "env"
        // and the value "A=b".
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        r.all.emplace_back(key, value);
        // Arguments are collected in the order of their lines; "argc" begins with "arg" too and
        // has to be kept out of them.
        if (key == "cwd")
            r.cwd = value;
        else if (key == "ppid_rss_kb")
            r.parent_rss_kb = std::atol(value.c_str());
        else if (key == "swap_bytes")
            r.swap_bytes = std::atol(value.c_str());
        else if (key == "env")
            r.env.push_back(value);
        else if (key.rfind("arg", 0) == 0 && key != "argc")
            r.args.push_back(value);
    }
    return r;
}

// A figure of this process's /proc status in kB: "VmRSS:", "RssAnon:".
inline long OwnStatusKb(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    // The key must include its colon, so that atol starts at the blanks before the number and
    // stops at "kB".
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
    return -1;
}

class LaunchFixture : public KeldarTest {
protected:
    void SetUp() override {
        KeldarTest::SetUp();
        old_cwd_ = fs::current_path();
        std::random_device rd;
        dir_ = fs::temp_directory_path() / ("keldar_launch_" + std::to_string(rd()));
        fs::create_directories(dir_);
        fs::current_path(dir_);
        report_ = dir_ / "child.report";
        setenv("LAUNCH_CHILD_REPORT", report_.c_str(), 1);
        // The environment outlives a test, so an order to the child left by an earlier one is
        // cleared here.
        setenv("LAUNCH_CHILD_DO", "", 1);
        machine::ResetMounts();
        machine::ClearFaults();
        machine::ResetHeap();
    }
    void TearDown() override {
        // Goes first, while the test's folder and mounts, by which the swap file was named, are
        // still in force.
        ReleaseSwap();
        machine::ClearFaults();
        machine::ResetMounts();
        machine::ResetHeap();
        fs::current_path(old_cwd_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Takes `bytes` from the heap and fills them with a pattern; returns the image's top.
    std::uint8_t* FillArena(std::size_t bytes, std::uint32_t seed = 7) {
        auto* p = static_cast<std::uint8_t*>(machine::GetMem(bytes));
        std::mt19937 gen(seed);
        for (std::size_t i = 0; i < bytes; ++i) p[i] = static_cast<std::uint8_t>(gen());
        // Covers everything in use from the arena's base, so blocks taken by earlier calls are
        // compared as well.
        snapshot_.assign(machine::ArenaBase(), machine::ArenaBase() + machine::HeapTop());
        return machine::ArenaBase() + machine::HeapTop();
    }
    bool ArenaUnchanged() const {
        const std::uint8_t* base = machine::ArenaBase();
        return std::equal(snapshot_.begin(), snapshot_.end(), base);
    }
    bool SwapFileExists() const { return fs::exists(dir_ / "KELDAR.SWP"); }

    fs::path old_cwd_, dir_, report_;
    std::vector<std::uint8_t> snapshot_;
};

}  // namespace keldar::testing
