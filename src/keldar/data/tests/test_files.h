// Helpers of the data tests: a scratch folder, system files made with the writer at test time,
// and one whole reading pass collected case by case.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "data/dictionary.h"
#include "data/sysfile_writer.h"

namespace keldar::testing {

class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    const std::filesystem::path& path() const { return path_; }
    std::string File(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

using Case = std::vector<SystemFileWriter::Value>;

SystemFileVariable Numeric(const std::string& name, int decimals = 0, double missing = SYSMIS);
SystemFileVariable Text(const std::string& name, int width);
SystemFileWriter::Value Num(double v);
SystemFileWriter::Value Str(const std::string& s);

// Writes the file or fails the test.
void WriteSystemFile(const std::string& path, const std::vector<SystemFileVariable>& variables,
                     const std::vector<Case>& cases, const SystemFileOptions& options = {});
// Cases whose first variable counts 1, 2, ... and whose others hold small whole numbers.
std::vector<Case> CountingCases(int variables, int cases);

std::vector<std::uint8_t> ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes);

// Start-up's order: names, variable records, an empty dictionary, then the file.
void OpenData(const ScratchDir& dir, const std::string& name);
void OpenDataAt(const std::string& folder, const std::string& name);

struct Pass {
    std::vector<int> block_counts;
    std::vector<std::vector<double>> cases;  // slots 1..VariableCount of every case read
    bool aborted = false;
};
// BeginCaseReading, the blocks until the cases or the user stop it, EndCaseReading.
Pass ReadAllCases();

}  // namespace keldar::testing
