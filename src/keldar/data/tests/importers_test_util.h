// Shared set-up of the importer tests: a scratch folder as the current directory, a clean
// dictionary, a case block and file buffer of their own (the data access that normally provides
// them is not involved), and small readers of the results and of third-party CSV files.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "data/dictionary.h"
#include "data/readers.h"
#include "machine/dos.h"
#include "machine/keyboard.h"
#include "tests/keldar_test.h"

namespace keldar::testing {

// The same for every test of one run of the binary, different between runs: the binary also
// runs whole beside its single tests, and their folders must not meet.
inline unsigned ImporterRunToken() {
    static const unsigned token = std::random_device{}();
    return token;
}

inline std::string FixturePath(const std::string& relative) {
    return std::string(KELDAR_TEST_DATA_DIR) + "/fixtures/" + relative;
}

inline std::string ReadBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// One case row as the block held it: 505 slots of 8 bytes.
struct CaseRow {
    std::vector<std::uint8_t> bytes;
    double Value(int v) const {
        double d;
        std::memcpy(&d, bytes.data() + (v - 1) * 8, 8);
        return d;
    }
    std::string Text(int v) const { return std::string(reinterpret_cast<const char*>(bytes.data()) + (v - 1) * 8, 8); }
    bool Missing(int v) const { return std::memcmp(bytes.data() + (v - 1) * 8, &SYSMIS, 8) == 0; }
    bool Zero(int v) const {
        for (int i = 0; i < 8; ++i)
            if (bytes[static_cast<std::size_t>((v - 1) * 8 + i)] != 0) return false;
        return true;
    }
};

// Cuts a CSV text into rows of fields (quotes, doubled quotes and line ends inside quotes).
inline std::vector<std::vector<std::string>> ParseCsv(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string field;
    bool quoted = false, any = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"')
                field += '"', ++i;
            else if (c == '"')
                quoted = false;
            else
                field += c;
        } else if (c == '"') {
            quoted = any = true;
        } else if (c == ',') {
            row.push_back(field), field.clear(), any = true;
        } else if (c == '\n' || c == '\r') {
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            row.push_back(field), field.clear();
            rows.push_back(row), row.clear();
            any = false;
        } else {
            field += c, any = true;
        }
    }
    if (any || !field.empty()) row.push_back(field), rows.push_back(row);
    return rows;
}

class ImporterTest : public KeldarTest {
protected:
    void SetUp() override {
        KeldarTest::SetUp();
        AllocateVariables();
        machine::ClearFaults();
        machine::FlushKeyboard();
        machine::TakeIOResult();
        saved_dir_ = std::filesystem::current_path();
        dir_ = std::filesystem::temp_directory_path() /
               ("keldar_importers_" + std::to_string(ImporterRunToken()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        std::filesystem::current_path(dir_);
        block_.assign(kCaseBlockBytes, 0);
        buffer_.assign(kFileBufferBytes, 0);
        Block.Values = block_.data();
        Block.Count = 0;
    }
    void TearDown() override {
        DataFile().Close();
        machine::TakeIOResult();
        machine::ClearFaults();
        Block.Values = nullptr;
        std::filesystem::current_path(saved_dir_);
        std::filesystem::remove_all(dir_);
    }
    static void ClearDictionary() {
        for (int i = 1; i <= kMaxVariables; ++i) Dictionary.Var(i) = VariableInfo{};
        Dictionary.FileDir.clear();
        Dictionary.FileName.clear();
        Dictionary.SourceFileName.clear();
        Dictionary.Kind = DataFileKind::NativeSystemFile;
        Dictionary.VariableCount = 0;
        Dictionary.CaseCount = 0;
        Dictionary.FieldCount = 0;
        Dictionary.DataStart = 0;
        Dictionary.RecordLength = 0;
        Dictionary.IsOpen = false;
    }
    // Names the data file and opens it, as the data access does before it calls a reader. A
    // host path outside the scratch folder is given in its DOS form.
    void OpenData(const std::string& host_path) {
        std::filesystem::path p(host_path);
        if (p.has_parent_path()) {
            Dictionary.FileDir = machine::DosPathOf(std::filesystem::absolute(p).parent_path().string()) + "\\";
        } else {
            Dictionary.FileDir.clear();
        }
        Dictionary.FileName = p.filename().string();
        DataFile().Close();
        DataFile().Open(Dictionary.FileDir + Dictionary.FileName, machine::OpenMode::Read);
        machine::TakeIOResult();
    }
    // Every case from the first, block by block, as the run cycle reads them; also checks the
    // invariants every block reader keeps.
    template <typename Reader>
    std::vector<CaseRow> ReadAll(Reader reader, std::vector<int>* counts = nullptr) {
        DataFile().Seek(Dictionary.DataStart);
        CasesRead = 0;
        EndOfData = false;
        std::vector<CaseRow> rows;
        for (int guard = 0; guard < 1000000; ++guard) {
            std::memset(Block.Values, 0, kCaseBlockBytes);
            std::int32_t before = CasesRead;
            reader(buffer_.data());
            EXPECT_GE(Block.Count, 0);
            EXPECT_LE(Block.Count, kCasesPerBlock);
            EXPECT_LE(CasesRead, Dictionary.CaseCount);
            EXPECT_GE(CasesRead, before);
            for (int j = 1; j <= Block.Count; ++j) {
                CaseRow row;
                row.bytes.assign(CaseValueBytes(j, 1), CaseValueBytes(j, 1) + kCaseRowBytes);
                rows.push_back(std::move(row));
            }
            if (counts) counts->push_back(Block.Count);
            if (CasesRead >= Dictionary.CaseCount || UserAbort) break;
            if (CasesRead == before && Block.Count == 0) {
                ADD_FAILURE() << "no progress at case " << CasesRead;
                break;
            }
        }
        return rows;
    }

    std::filesystem::path dir_, saved_dir_;
    std::vector<std::uint8_t> block_, buffer_;
};

inline std::string Padded(std::string s) {
    s.resize(8, ' ');
    return s;
}

}  // namespace keldar::testing
