// Measures the swap engine: the time of a launch with a full 640 KiB image swapped out and back
// (median of several runs) against the same launch without swapping, and how much of the image's
// memory the child sees given back. Prints "figure measured goal verdict" rows.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "launch/swap_engine.h"
#include "machine/exec.h"
#include "machine/heap.h"

namespace {

using Clock = std::chrono::steady_clock;
// An odd count, so that the median is one measured sample and not a value between two.
constexpr int kRuns = 21;

// Takes its own copy, since sorting would otherwise reorder the caller's samples. With the 21
// samples given here, index 21 / 2 = 10 has ten values on either side.
double MedianMs(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Finds the first line that starts with key and reads the number right after it; atol skips the
// blanks that /proc puts there. A file that cannot be opened gives no lines, so it ends in -1 just
// like a missing key.
long StatusKb(const std::string& file, const std::string& key) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
    return -1;
}

void Row(const char* figure, double measured, const char* goal, bool ok) {
    std::printf("%-58s %12.1f %12s  %s\n", figure, measured, goal, ok ? "PASS" : "FAIL");
}

}  // namespace

int main() {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / "keldar_launch_bench";
    fs::create_directories(dir);
    // The swap file is named without a directory, so the working directory has to be the scratch
    // one before the first InitSwap.
    fs::current_path(dir);
    const std::string report = (dir / "child.report").string();
    setenv("LAUNCH_CHILD_REPORT", report.c_str(), 1);

    auto* image = static_cast<std::uint8_t*>(machine::GetMem(machine::ArenaSize() - 16));
    // Writing to the whole block makes its pages resident; memory that was only reserved would not
    // count in RssAnon, and there would be nothing to give back.
    for (std::size_t i = 0; i + 16 < machine::ArenaSize(); ++i) image[i] = static_cast<std::uint8_t>(i * 31);
    const std::uint8_t* top = machine::ArenaBase() + machine::HeapTop();

    std::vector<double> plain, swapped;
    for (int i = 0; i < kRuns; ++i) {
        auto t0 = Clock::now();
        machine::Exec(LAUNCH_CHILD, "KELDAR.VRX");
        auto t1 = Clock::now();
        // The swapped time covers InitSwap and ReleaseSwap too, so the overhead is the whole price
        // of swapping and not only that of the launch between them.
        keldar::InitSwap(top, "KELDAR.SWP");
        keldar::RunSwapped(LAUNCH_CHILD, "KELDAR.VRX");
        keldar::ReleaseSwap();
        auto t2 = Clock::now();
        plain.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        swapped.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    const double overhead = MedianMs(swapped) - MedianMs(plain);
    Row("launch with a 640 KiB image swapped out and back (ms)", MedianMs(swapped), "-", true);
    Row("swapping's cost over a plain launch (ms)", overhead, "< 50", overhead < 50);

    fs::remove(report);
    const long before = StatusKb("/proc/self/status", "RssAnon:");
    keldar::InitSwap(top, "KELDAR.SWP");
    keldar::RunSwapped(LAUNCH_CHILD, "KELDAR.VRX");
    keldar::ReleaseSwap();
    const long during = StatusKb(report, "ppid_rss_anon_kb=");
    // Both readings are in KiB, so HeapTop is brought to KiB as well. With HeapTop at 655360 bytes
    // (640 KiB), a drop of 600 KiB gives 93.75, which passes.
    const double given_back = 100.0 * static_cast<double>(before - during) /
                              (static_cast<double>(machine::HeapTop()) / 1024.0);
    Row("image memory given back while the child runs (%)", given_back, ">= 90", given_back >= 90);
    fs::current_path(fs::temp_directory_path());
    fs::remove_all(dir);
    return 0;
}
