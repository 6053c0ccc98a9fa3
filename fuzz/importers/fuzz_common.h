// What the three importer fuzz targets share: the input as a data file in a scratch folder, the
// whole reading pass the run cycle makes, and the invariants every reader must keep.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "data/dictionary.h"
#include "data/readers.h"
#include "machine/keyboard.h"

namespace keldar::fuzz {

#define FUZZ_CHECK(condition)                                                                  \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)

// Writes the input as name in a scratch folder that is the current directory, and names it as
// the data file; every dialog is answered with Esc.
inline void PrepareDataFile(const char* name, const std::uint8_t* data, std::size_t size) {
    static const std::filesystem::path dir = [name] {
        // One folder per process: replays of several targets run side by side.
        auto d = std::filesystem::temp_directory_path() /
                 ("keldar_fuzz_" + std::string(name) + "_" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(d);
        std::filesystem::current_path(d);
        return d;
    }();
    static const struct Cleanup {
        ~Cleanup() {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        }
    } cleanup;
    {
        std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    machine::FlushKeyboard();
    machine::StuffKeys("<Esc><Esc><Esc><Esc><Esc><Esc><Esc><Esc>");
    AllocateVariables();
    DataFile().Close();
    ResetDictionary();
    Dictionary.FileDir.clear();
    Dictionary.FileName = name;
    Dictionary.SourceFileName.clear();
    UserAbort = false;
}

// The reading pass of the run cycle, with its invariants.
inline void ReadEveryCase() {
    const DataDictionary& d = Dictionary;
    FUZZ_CHECK(d.VariableCount <= kMaxVariables);
    FUZZ_CHECK(d.FieldCount <= kMaxVariables);
    FUZZ_CHECK(d.CaseCount >= 0);
    if (!d.IsOpen) return;
    BeginCaseReading();
    UserAbort = false;
    for (long blocks = 0; CasesRead < d.CaseCount && !UserAbort; ++blocks) {
        const std::int32_t before = CasesRead;
        ReadNextCaseBlock();
        FUZZ_CHECK(Block.Count >= 0 && Block.Count <= kCasesPerBlock);
        FUZZ_CHECK(CasesRead >= before && CasesRead <= d.CaseCount);
        FUZZ_CHECK(CasesRead > before || UserAbort);
        FUZZ_CHECK(blocks <= d.CaseCount);
    }
    EndCaseReading();
    machine::FlushKeyboard();
}

}  // namespace keldar::fuzz
