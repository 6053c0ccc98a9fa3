// curvax under a limit on its address space. The sanitizer's shadow memory cannot be mapped under
// such a limit, so this binary carries the no-asan label and runs in the normal build only.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;

const std::string kCurvax = std::string(KELDAR_BIN_DIR) + "/curvax";

void Write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::string Read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

const char* kModel = "TITLE decay\r\nVARIABLES x,y\r\nPARAMETERS a=1,b=0.1\r\nFUNCTION y = a*exp(-b*x)\r\n";
const char* kData = "DATA\r\n0,2.02\r\n1,1.21\r\n2,0.74\r\n3,0.44\r\n4,0.27\r\n5,0.17\r\n";

// Out of memory (a limit on the address space) the run ends with a listing that says so and
// exit code 4, never an abort; the same limit leaves a small run alone.
TEST(CurvaxProgram, OutOfMemoryEndsWithAListingThatSaysSo) {
    const fs::path dir = fs::temp_directory_path() / ("curvax_memory_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    Write(dir / "SMALL.VRX", std::string(kModel) + kData);
    std::string big = std::string(kModel) + "DATA\r\n";
    constexpr int kCases = 300000;
    for (int i = 0; i < kCases; ++i) big += std::to_string(i * 1e-5) + "," + std::to_string(2 - i * 1e-6) + "\r\n";
    Write(dir / "BIG.VRX", big);
    auto run_limited = [&](const std::string& arg) {
        std::string cmd = "cd '" + dir.string() + "' && ulimit -v 40000 && '" + kCurvax + "' '" + arg +
                          "' </dev/null >stdout.txt 2>stderr.txt";
        int status = std::system(("sh -c \"" + cmd + "\"").c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    ASSERT_EQ(run_limited("SMALL.VRX"), 0) << Read(dir / "stderr.txt");
    EXPECT_NE(Read(dir / "KELDAR.LST").find("CONVERGED"), std::string::npos);
    EXPECT_EQ(run_limited("BIG.VRX"), 4) << Read(dir / "stderr.txt");
    EXPECT_NE(Read(dir / "KELDAR.LST").find("ERROR: not enough memory for 300000 cases."), std::string::npos)
        << Read(dir / "KELDAR.LST");
    EXPECT_NE(Read(dir / "stderr.txt").find("not enough memory"), std::string::npos);
    if (!HasFailure()) fs::remove_all(dir);
}

}  // namespace
