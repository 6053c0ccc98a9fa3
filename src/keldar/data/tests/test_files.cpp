/*
 * Makes the input files of the data tests and drives the reader over them. Values from Num and Str
 * form cases, WriteSystemFile puts them in a file, OpenDataAt opens it through the global
 * Dictionary, and ReadAllCases collects what the reader delivers. Opening and reading share global
 * state, so a file must be opened before a pass.
 */
#include "test_files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>

#include "data/readers.h"

namespace keldar::testing {

ScratchDir::ScratchDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("keldar_data_" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    // The error_code overload reports failure without throwing; an exception leaving a destructor
    // would end the test program.
    std::filesystem::remove_all(path_, ec);
}

SystemFileVariable Numeric(const std::string& name, int decimals, double missing) {
    SystemFileVariable v;
    v.name = name;
    v.decimals = decimals;
    v.missing = missing;
    return v;
}

SystemFileVariable Text(const std::string& name, int width) {
    SystemFileVariable v;
    v.name = name;
    v.is_string = true;
    v.width = width;
    return v;
}

SystemFileWriter::Value Num(double v) { return {v, {}}; }
SystemFileWriter::Value Str(const std::string& s) { return {0, s}; }

void WriteSystemFile(const std::string& path, const std::vector<SystemFileVariable>& variables,
                     const std::vector<Case>& cases, const SystemFileOptions& options) {
    SystemFileWriter writer;
    // A failed ASSERT returns from this function only: the calling test is marked failed but runs
    // on.
    ASSERT_TRUE(writer.Create(path, variables, options)) << writer.Error();
    for (const Case& c : cases) ASSERT_TRUE(writer.AddCase(c)) << writer.Error();
    ASSERT_TRUE(writer.Finish()) << writer.Error();
}

std::vector<Case> CountingCases(int variables, int cases) {
    std::vector<Case> out;
    for (int i = 1; i <= cases; ++i) {
        Case c;
        // Case 8 of three variables is 8, 7, 8: (56 + 1) % 50 = 7, then (56 + 2) % 50 = 8.
        for (int v = 0; v < variables; ++v) c.push_back(Num(v == 0 ? i : (i * 7 + v) % 50));
        out.push_back(c);
    }
    return out;
}

std::vector<std::uint8_t> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void OpenDataAt(const std::string& folder, const std::string& name) {
    // The slash is needed because directory and name are joined by plain concatenation.
    Dictionary.FileDir = folder + "/";
    Dictionary.FileName = name;
    DataFileMessage.clear();
    AllocateVariables();
    ResetDictionary();
    OpenDataFile();
}

void OpenData(const ScratchDir& dir, const std::string& name) { OpenDataAt(dir.path().string(), name); }

Pass ReadAllCases() {
    Pass pass;
    BeginCaseReading();
    // A flag left set by an earlier pass would stop this one after its first block.
    UserAbort = false;
    // One block is read even when CaseCount is 0, so block_counts is never empty.
    do {
        ReadNextCaseBlock();
        pass.block_counts.push_back(Block.Count);
        for (int j = 1; j <= Block.Count; ++j) {
            std::vector<double> values;
            for (int v = 1; v <= Dictionary.VariableCount; ++v) values.push_back(CaseValue(j, v));
            pass.cases.push_back(values);
        }
    } while (CasesRead < Dictionary.CaseCount && !UserAbort);
    pass.aborted = UserAbort;
    EndCaseReading();
    return pass;
}

}  // namespace keldar::testing
