// The cost of the output stream's disk copy: WriteListingLine with the log copy on, once plain
// (the user's log file) and once in the browse encoding, against a plain fwrite of the same bytes
// to the same file, each line flushed as the disk copy writes it through, measured side by side
// in rounds that alternate, medians compared.
//
// The screen side is the emulated adapter's video memory, headless: every line is written into
// the output window (rows 2..24) through the console text channel, with scrolling, as on a
// terminal-less machine; the terminal renderer is not part of the figure. Paging and printing
// are off.
//
// Prints one row per figure: name, measured ratio, goal, verdict.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/globals.h"
#include "data/dictionary.h"
#include "machine/crt.h"
#include "machine/dos.h"
#include "machine/video.h"
#include "output/output_stream.h"
#include "output/printer_log.h"

namespace {

using Clock = std::chrono::steady_clock;

// A regression listing: title, settings, an iteration history, the parameter table, a text plot
// with CP437 characters and rules, in the proportions a real listing has.
std::vector<std::string> Listing(int lines) {
    std::vector<std::string> out;
    std::uint32_t state = 7;
    auto next = [&state](std::uint32_t n) {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % n;
    };
    char buf[128];
    while (static_cast<int>(out.size()) < lines) {
        switch (next(6)) {
            case 0:
                std::snprintf(buf, sizeof buf, "  ITERATION %3u   RSS = %14.6E   LAMBDA = %9.3E", next(200),
                              next(100000) / 7.0, next(1000) / 1e6);
                out.emplace_back(buf);
                break;
            case 1:
                std::snprintf(buf, sizeof buf, "  B%-2u %14.6f %14.6f %9.3f %8.4f %12.5f %12.5f", next(9),
                              next(100000) / 97.0, next(1000) / 991.0, next(5000) / 13.0, next(1000) / 1e3,
                              next(100000) / 89.0, next(100000) / 83.0);
                out.emplace_back(buf);
                break;
            case 2: {
                std::string plot = "  " + std::to_string(next(90)) + ".0 \xB3";
                for (int c = 0; c < 70; ++c) plot += next(12) == 0 ? (next(2) ? '\xFE' : '*') : ' ';
                out.push_back(plot);
                break;
            }
            case 3: out.emplace_back(std::string(2, ' ') + std::string(76, '\xC4')); break;
            case 4: out.emplace_back(""); break;
            default:
                out.emplace_back("  RESIDUAL STANDARD ERROR              " + std::to_string(next(100000) / 7.0));
                break;
        }
    }
    return out;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("keldar_output_bench_" + std::to_string(std::rand()));
    fs::create_directories(dir);
    fs::current_path(dir);

    machine::SetScreenRows(25);
    keldar::ScreenRows = 25;
    machine::SetTextWindow(1, 2, 80, 24);
    keldar::Host.PageWidth = 80;
    keldar::Host.ExtendedChars = 1;
    keldar::Host.LogFileName = "KELDAR.LOG";
    keldar::HostDirectory = machine::DosPathOf(dir.string()) + "\\";

    const auto listing = Listing(200000);
    const fs::path log_path = dir / "KELDAR.LOG";

    // The baseline: the listing's lines with their CR LF, fwrite to the file the copy goes to,
    // each line written through (fflush) as the disk copy writes it, so that a full disk shows
    // at its line and a crash loses nothing that is on the screen.
    auto plain_fwrite = [&](const fs::path& path) {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        auto t0 = Clock::now();
        for (const std::string& line : listing) {
            std::fwrite(line.data(), 1, line.size(), f);
            std::fwrite("\r\n", 1, 2, f);
            std::fflush(f);
        }
        std::fclose(f);
        return Seconds(Clock::now() - t0);
    };
    // The same lines through the output stream, the disk copy on; closing the file is timed too.
    auto listing_lines = [&](bool disk_on) {
        keldar::ResetOutputState();
        keldar::Host.DiskOn = disk_on;
        std::fclose(std::fopen(log_path.c_str(), "wb"));  // the user's log file exists, empty
        keldar::OpenLogFile();
        auto t0 = Clock::now();
        for (const std::string& line : listing) keldar::WriteListingLine(line);
        keldar::CloseLogFile();
        return Seconds(Clock::now() - t0);
    };
    const fs::path browse_path = dir / "TABULON.{";
    // For the record: the screen side alone (the disk copy switched off).
    auto screen_only = [&] {
        keldar::ResetOutputState();
        keldar::Host.DiskOn = 1;
        keldar::DiskCopyOn = false;
        auto t0 = Clock::now();
        for (const std::string& line : listing) keldar::WriteListingLine(line);
        return Seconds(Clock::now() - t0);
    };

    std::vector<double> base, plain, browse_base, browse, screen;
    for (int round = 0; round < 11; ++round) {
        screen.push_back(screen_only());
        base.push_back(plain_fwrite(log_path));
        plain.push_back(listing_lines(true));
        browse_base.push_back(plain_fwrite(browse_path));
        browse.push_back(listing_lines(false));
    }

    const double n = static_cast<double>(listing.size());
    const double ratio_plain = Median(plain) / Median(base);
    const double ratio_browse = Median(browse) / Median(browse_base);
    auto row = [](const char* figure, double measured, const char* goal, bool ok) {
        std::printf("%-58s %12.2f %12s  %s\n", figure, measured, goal, ok ? "PASS" : "FAIL");
    };
    row("output: WriteListingLine+log (plain) / fwrite, ratio", ratio_plain, "<= 4", ratio_plain <= 4.0);
    row("output: WriteListingLine+log (browse) / fwrite, ratio", ratio_browse, "<= 4", ratio_browse <= 4.0);
    std::printf("%-58s %12.0f %12s  %s\n", "output: fwrite, ns per line (info)", Median(base) / n * 1e9, "-", "info");
    std::printf("%-58s %12.0f %12s  %s\n", "output: fwrite to the browse file, ns per line (info)",
                Median(browse_base) / n * 1e9, "-", "info");
    std::printf("%-58s %12.0f %12s  %s\n", "output: WriteListingLine, screen only, ns per line (info)",
                Median(screen) / n * 1e9, "-", "info");
    std::printf("%-58s %12.0f %12s  %s\n", "output: WriteListingLine plain, ns per line (info)",
                Median(plain) / n * 1e9, "-", "info");
    std::printf("%-58s %12.0f %12s  %s\n", "output: WriteListingLine browse, ns per line (info)",
                Median(browse) / n * 1e9, "-", "info");

    fs::current_path(fs::temp_directory_path());
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
