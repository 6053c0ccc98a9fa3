// The files a run through the real programs leaves behind, read back for the tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace job_files {

inline std::string Slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The lines of a text with CR LF line ends, without them.
inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find("\r\n", at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    return lines;
}

// A new folder for the test that runs, with keldar and tabulon copied in, and where a script is
// given, a stand-in regression program "curvax" that runs it. The name is short: the host
// directory in the link file holds 60 characters.
inline std::filesystem::path MakeJobFolder(const std::string& prefix, const char* curvax_script = nullptr) {
    namespace fs = std::filesystem;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const auto token = (std::hash<std::string>{}(info->name()) ^ std::random_device{}()) % 100000000;
    const fs::path dir = fs::temp_directory_path() / (prefix + std::to_string(token));
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const char* prog : {"keldar", "tabulon"}) fs::copy_file(fs::path(KELDAR_BIN_DIR) / prog, dir / prog);
    if (curvax_script != nullptr) {
        std::ofstream(dir / "curvax") << curvax_script;
        fs::permissions(dir / "curvax", fs::perms::owner_all, fs::perm_options::add);
    }
    return dir;
}

}  // namespace job_files
