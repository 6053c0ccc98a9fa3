// Reads every case of a large uncompressed system file and of a compressed file with the same
// cases, the way the run cycle does (BeginCaseReading, ReadNextCaseBlock until the count, End),
// and compares with `cat FILE > /dev/null` on the same file from the page cache.
//
//   bench_data_read [--mb SIZE] [--vars N] [--dir FOLDER] [--keep] [--plain-only]
//
// SIZE is the plain file's size in MB (default 1024), N the variables per case (default 40; every
// block costs the same progress display, so narrow cases weigh it more). --keep leaves the files
// for the next run, which then uses them again.
// Prints table rows: figure, measured, goal, verdict.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "data/dictionary.h"
#include "data/readers.h"
#include "data/sysfile_writer.h"
#include "machine/heap.h"
#include "machine/session.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

void Row(const std::string& figure, const std::string& measured, const std::string& goal, bool pass) {
    std::printf("%-58s %12s %12s  %s\n", figure.c_str(), measured.c_str(), goal.c_str(), pass ? "PASS" : "FAIL");
}

std::string Fixed(double v, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

long RssKb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// Half the variables hold small whole numbers (one code each when compressed), half hold reals.
bool WriteFile(const std::string& path, int vars, std::int64_t cases, bool compressed) {
    std::vector<keldar::SystemFileVariable> variables;
    for (int v = 1; v <= vars; ++v) {
        keldar::SystemFileVariable var;
        var.name = std::to_string(v).insert(0, 1, 'V');
        var.decimals = v % 2 ? 0 : 3;
        variables.push_back(var);
    }
    keldar::SystemFileWriter writer;
    if (!writer.Create(path, variables, {.compressed = compressed})) {
        std::fprintf(stderr, "%s\n", writer.Error().c_str());
        return false;
    }
    std::vector<double> slots(static_cast<std::size_t>(vars));
    for (std::int64_t i = 0; i < cases; ++i) {
        for (int v = 0; v < vars; ++v)
            slots[v] = v % 2 == 0 ? static_cast<double>((i + v) % 100) : (static_cast<double>(i) * 0.001 + v);
        if (!writer.AddCaseSlots(reinterpret_cast<const std::uint8_t*>(slots.data()))) return false;
    }
    if (!writer.Finish()) {
        std::fprintf(stderr, "%s\n", writer.Error().c_str());
        return false;
    }
    return true;
}

struct Pass {
    double seconds = 0;
    std::int64_t cases = 0;
    std::uint64_t checksum = 0;  // the bits of every case's second value, summed
    std::size_t held_bytes = 0;
};

Pass ReadAll(const std::string& folder, const std::string& name) {
    using namespace keldar;
    Dictionary.FileDir = folder + "/";
    Dictionary.FileName = name;
    AllocateVariables();
    ResetDictionary();
    OpenDataFile();
    Pass pass;
    if (!Dictionary.IsOpen) return pass;
    const std::size_t before = machine::MemAvail();
    const auto start = Clock::now();
    BeginCaseReading();
    pass.held_bytes = before - machine::MemAvail();
    UserAbort = false;
    // The values are taken as the bits they are, in a sum of whole numbers: it compares the two
    // files bit for bit, and its chain of additions (one cycle each) stays below the reading's
    // cost, where a sum of doubles (three or four cycles an addition, one after the other) would
    // take half the time a block of two variables may cost.
    do {
        ReadNextCaseBlock();
        for (int j = 1; j <= Block.Count; ++j) {
            std::uint64_t bits;
            std::memcpy(&bits, CaseValueBytes(j, 2), 8);
            pass.checksum += bits;
        }
    } while (CasesRead < Dictionary.CaseCount && !UserAbort);
    EndCaseReading();
    pass.seconds = Seconds(start);
    pass.cases = CasesRead;
    CloseDataFile();
    if (machine::MemAvail() != before) pass.held_bytes = static_cast<std::size_t>(-1);  // leaked
    return pass;
}

// What the progress display after each block costs on its own (the number's text and the status
// text with its keyboard check), per block.
double ProgressNanoseconds(std::int64_t blocks) {
    const auto start = Clock::now();
    for (std::int64_t b = 0; b < blocks; ++b) {
        keldar::CasesRead = static_cast<std::int32_t>(b * 8);
        keldar::ShowCaseProgress();
    }
    keldar::CasesRead = 0;
    return Seconds(start) * 1e9 / static_cast<double>(std::max<std::int64_t>(blocks, 1));
}

double CatSeconds(const std::string& path, int runs) {
    const std::string command = "cat '" + path + "' > /dev/null";
    double best = 1e9;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        if (std::system(command.c_str()) != 0) return -1;
        best = std::min(best, Seconds(start));
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    double megabytes = 1024;
    int vars = 40;
    std::string folder = std::filesystem::temp_directory_path().string() + "/keldar_bench_data";
    bool keep = false;
    bool plain_only = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--mb" && i + 1 < argc)
            megabytes = std::atof(argv[++i]);
        else if (arg == "--vars" && i + 1 < argc)
            vars = std::atoi(argv[++i]);
        else if (arg == "--dir" && i + 1 < argc)
            folder = argv[++i];
        else if (arg == "--keep")
            keep = true;
        else if (arg == "--plain-only")
            plain_only = true;
        else {
            std::fprintf(stderr,
                         "usage: bench_data_read [--mb SIZE] [--vars N] [--dir FOLDER] [--keep] [--plain-only]\n");
            return 2;
        }
    }
    if (vars < 2 || vars > keldar::kMaxVariables || megabytes <= 0) {
        std::fprintf(stderr, "bench_data_read: --vars must be 2..505 and --mb positive\n");
        return 2;
    }
    machine::MachineOptions options;
    options.use_terminal = false;
    machine::StartMachine(argc > 0 ? 1 : 0, argv, options);

    std::filesystem::create_directories(folder);
    const std::int64_t cases = std::max<std::int64_t>(
        1, static_cast<std::int64_t>(megabytes * 1024 * 1024) / (8 * static_cast<std::int64_t>(vars)));
    const std::string plain = folder + "/BENCH.SYS";
    const std::string packed = folder + "/BENCHZ.SYS";
    // Files kept by an earlier run with --keep are used again when they have the same shape.
    const std::uintmax_t plain_size = 432 + 32 * static_cast<std::uintmax_t>(vars) +
                                      8 * vars * static_cast<std::uintmax_t>(cases);
    const bool reuse = keep && std::filesystem::exists(plain) && std::filesystem::file_size(plain) == plain_size &&
                       std::filesystem::exists(packed);
    if (!reuse && (!WriteFile(plain, vars, cases, false) || !WriteFile(packed, vars, cases, true))) return 1;
    const double size_mb = static_cast<double>(std::filesystem::file_size(plain)) / (1024 * 1024);

    // cat and our reader take turns, so that both see the same load of the machine; the best
    // run of each counts. The first cat also fills the page cache.
    CatSeconds(plain, 1);
    const long rss_before = RssKb();
    double cat = 1e9;
    Pass best_plain, best_packed;
    for (int i = 0; i < 5; ++i) {
        cat = std::min(cat, CatSeconds(plain, 1));
        Pass p = ReadAll(folder, "BENCH.SYS");
        if (i == 0 || p.seconds < best_plain.seconds) best_plain = p;
    }
    CatSeconds(packed, 1);
    for (int i = 0; i < (plain_only ? 1 : 5); ++i) {
        Pass p = ReadAll(folder, "BENCHZ.SYS");
        if (i == 0 || p.seconds < best_packed.seconds) best_packed = p;
    }
    const long rss_after = RssKb();
    const double progress_ns = ProgressNanoseconds((cases + 7) / 8);

    const std::string shape = Fixed(size_mb, 0) + " MB, " + std::to_string(vars) + " vars, " + std::to_string(cases) +
                              " cases";
    std::printf("# data: %s (cat %.3f s, plain %.3f s, compressed %.3f s, progress %.0f ns a block)\n", shape.c_str(),
                cat, best_plain.seconds, best_packed.seconds, progress_ns);
    const bool all_read = best_plain.cases == cases && best_packed.cases == cases &&
                          best_plain.checksum == best_packed.checksum;
    Row("data: every case read, plain and compressed alike", all_read ? "yes" : "no", "yes", all_read);
    const double speed = best_plain.seconds > 0 && cat > 0 ? cat / best_plain.seconds : 0;
    Row("data: plain system file read speed / cat from page cache", Fixed(speed, 2), ">= 0.50", speed >= 0.5);
    const double cost = best_plain.seconds > 0 ? best_packed.seconds / best_plain.seconds : 1e9;
    Row("data: compressed / plain reading time per case", Fixed(cost, 2), "<= 3.00", cost <= 3.0);
    // The progress display after every block is not the reader's own work; its share is shown
    // so that a slow number text or status line can be told from a slow reader.
    const double blocks = static_cast<double>((cases + 7) / 8);
    const double reader_only = best_plain.seconds - progress_ns * blocks * 1e-9;
    const double speed_alone = reader_only > 0 && cat > 0 ? cat / reader_only : 0;
    std::printf("%-58s %12s %12s  %s\n", "data: same, less the progress display after each block",
                Fixed(speed_alone, 2).c_str(), "-", "INFO");
    std::printf("%-58s %12s %12s  %s\n", "data: progress display (IntText + ShowStatus), ns a block",
                Fixed(progress_ns, 0).c_str(), "-", "INFO");
    const std::size_t held = std::max(best_plain.held_bytes, best_packed.held_bytes);
    const std::size_t allowed = keldar::kFileBufferBytes + keldar::kCaseBlockBytes;
    Row("data: heap held while reading (bytes)", std::to_string(held), "<= " + std::to_string(allowed),
        held <= allowed);
    const long growth = rss_after - rss_before;
    Row("data: RSS growth over all passes (KB)", std::to_string(growth), "<= 1024", growth <= 1024);

    if (!keep) {
        std::filesystem::remove(plain);
        std::filesystem::remove(packed);
        std::error_code ec;
        std::filesystem::remove(folder, ec);  // only when empty
    }
    return 0;
}
