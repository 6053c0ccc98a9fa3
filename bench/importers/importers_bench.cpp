// Makes the benchmark files and times the importers on them; run.sh compares the times with
// other programs. Every timing is the best of three runs from a warm cache.
//
//   importers_bench make-csv DIR MEGABYTES      DIR/BENCH.CSV: a header and 10 numeric columns
//   importers_bench text DIR                    seconds to convert it into DIR/TABULON.TMP
//   importers_bench make-dbf DIR RECORDS        DIR/BENCH.DBF and DIR/BENCH.SYS (the same cases
//                                               as an uncompressed case file)
//   importers_bench dbase DIR                   seconds to read the table, then the case file
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "data/dbase.h"
#include "data/dictionary.h"
#include "data/readers.h"
#include "data/text_import.h"
#include "dialog/messages.h"

using namespace keldar;

namespace {

constexpr int kColumns = 10;

double Seconds(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void Reset() {
    AllocateVariables();
    ResetDictionary();
    Dictionary.FileDir.clear();
    Dictionary.SourceFileName.clear();
}

// Numbers as data files hold them: a few digits before and after the point.
std::string NumberText(std::mt19937& random, int column) {
    char text[32];
    int whole = static_cast<int>(random() % 100000) - 50000;
    unsigned fraction = static_cast<unsigned>(random() % 10000);
    std::snprintf(text, sizeof text, column % 3 == 0 ? "%d" : "%d.%04u", column % 3 == 0 ? whole : whole / 10,
                  fraction);
    return text;
}

int MakeCsv(const std::filesystem::path& dir, double megabytes) {
    std::ofstream out(dir / "BENCH.CSV", std::ios::binary);
    std::string line;
    for (int k = 1; k <= kColumns; ++k) line += (k > 1 ? "," : "") + ("col" + std::to_string(k));
    line += "\r\n";
    out << line;
    std::mt19937 random(7);
    const auto limit = static_cast<std::uint64_t>(megabytes * 1e6);
    std::uint64_t written = line.size();
    std::string chunk;
    while (written < limit) {
        line.clear();
        for (int k = 1; k <= kColumns; ++k) line += (k > 1 ? "," : "") + NumberText(random, k);
        line += "\r\n";
        chunk += line;
        written += line.size();
        if (chunk.size() > (1 << 20)) out << chunk, chunk.clear();
    }
    out << chunk;
    return 0;
}

int TimeText(const std::filesystem::path& dir) {
    std::filesystem::current_path(dir);
    // IMPORTERS_BENCH_THREADS=1 times the conversion on one thread (for comparison).
    if (const char* threads = std::getenv("IMPORTERS_BENCH_THREADS")) SetTextImportParallelism(std::atoi(threads));
    double best = 1e30;
    std::int32_t cases = 0;
    for (int run = 0; run < 3; ++run) {
        Reset();
        // Each conversion makes a new file, as the first does: replacing the last run's would
        // add the freeing of its pages in the kernel to the time.
        std::filesystem::remove("TABULON.TMP");
        Dictionary.FileName = "BENCH.CSV";
        DataFile().Close();
        DataFile().Open("BENCH.CSV", machine::OpenMode::Read);
        auto t0 = std::chrono::steady_clock::now();
        ReadTextDictionary();
        best = std::min(best, Seconds(t0));
        if (!Dictionary.IsOpen)
            return std::fprintf(stderr, "conversion failed: %s (I/O error %d)\n", DataFileMessage.c_str(), LastIOError),
                   1;
        cases = Dictionary.CaseCount;
        DataFile().Close();
    }
    std::printf("%.6f %d\n", best, cases);
    return 0;
}

void Put16(std::string& s, std::size_t at, unsigned v) {
    s[at] = static_cast<char>(v & 0xFF);
    s[at + 1] = static_cast<char>(v >> 8 & 0xFF);
}

int MakeDbf(const std::filesystem::path& dir, long records) {
    const int width = 12;
    std::string header(32, '\0');
    header[0] = 3;
    for (int k = 1; k <= kColumns; ++k) {
        std::string d(32, '\0');
        std::string name = "COL" + std::to_string(k);
        d.replace(0, name.size(), name);
        d[11] = 'N';
        d[16] = static_cast<char>(width);
        d[17] = 4;
        header += d;
    }
    header += '\x0D';
    Put16(header, 4, static_cast<unsigned>(records & 0xFFFF));
    Put16(header, 6, static_cast<unsigned>(records >> 16));
    Put16(header, 8, static_cast<unsigned>(header.size()));
    Put16(header, 10, 1 + kColumns * width);
    std::ofstream dbf(dir / "BENCH.DBF", std::ios::binary);
    std::ofstream sys(dir / "BENCH.SYS", std::ios::binary);
    dbf << header;
    std::mt19937 random(11);
    std::string record, values;
    for (long r = 0; r < records; ++r) {
        record = " ";
        for (int k = 1; k <= kColumns; ++k) {
            std::string t = NumberText(random, k);
            record += std::string(static_cast<std::size_t>(width) - t.size(), ' ') + t;
            double v = std::strtod(t.c_str(), nullptr);
            values.append(reinterpret_cast<const char*>(&v), 8);
        }
        dbf << record;
        if (values.size() > (1 << 20)) sys << values, values.clear();
    }
    sys << values;
    dbf << '\x1A';
    return 0;
}

double ReadAllBlocks() {
    std::vector<std::uint8_t> block(kCaseBlockBytes);
    auto t0 = std::chrono::steady_clock::now();
    BeginCaseReading();
    double checksum = 0;
    do {
        ReadNextCaseBlock();
        for (int j = 1; j <= Block.Count; ++j) checksum += CaseValue(j, kColumns);
    } while (CasesRead < Dictionary.CaseCount && !UserAbort);
    EndCaseReading();
    double s = Seconds(t0);
    if (checksum == 12345.678) std::printf(" ");  // keeps the values in use
    return s;
}

int TimeDbase(const std::filesystem::path& dir) {
    std::filesystem::current_path(dir);
    // IMPORTERS_BENCH_THREADS=1 times the conversion on one thread (for comparison).
    if (const char* threads = std::getenv("IMPORTERS_BENCH_THREADS")) SetDbaseParallelism(std::atoi(threads));
    double dbase = 1e30, system = 1e30;
    for (int run = 0; run < 3; ++run) {
        Reset();
        Dictionary.FileName = "BENCH.DBF";
        OpenDataFile();
        if (!Dictionary.IsOpen) return std::fprintf(stderr, "table not read\n"), 1;
        dbase = std::min(dbase, ReadAllBlocks());

        // The same cases as the system-file block reader sees them (the text import's layout).
        const std::int32_t cases = Dictionary.CaseCount;
        Reset();
        Dictionary.FileName = "BENCH.SYS";
        Dictionary.Kind = DataFileKind::TextImportFile;
        Dictionary.VariableCount = kColumns;
        Dictionary.FieldCount = kColumns;
        Dictionary.CaseCount = cases;
        Dictionary.DataStart = 0;
        for (int k = 1; k <= kColumns; ++k) Dictionary.Var(k).Type = 5, Dictionary.Var(k).Width = 8;
        DataFile().Close();
        DataFile().Open("BENCH.SYS", machine::OpenMode::Read);
        Dictionary.IsOpen = true;
        system = std::min(system, ReadAllBlocks());
    }
    std::printf("%.6f %.6f\n", dbase, system);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return std::fprintf(stderr, "usage: see the source\n"), 2;
    const std::string mode = argv[1];
    const std::filesystem::path dir = std::filesystem::absolute(argv[2]);
    if (mode == "make-csv" && argc > 3) return MakeCsv(dir, std::atof(argv[3]));
    if (mode == "text") return TimeText(dir);
    if (mode == "make-dbf" && argc > 3) return MakeDbf(dir, std::atol(argv[3]));
    if (mode == "dbase") return TimeDbase(dir);
    return 2;
}
