// Any bytes as a data file: open it by the system-file marker (the last byte picks a ".TBN" or
// another name) and read every case it admits. The dictionary and block readers must refuse or
// read it without touching memory outside their buffers.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "data/dictionary.h"
#include "data/readers.h"
#include "machine/keyboard.h"

namespace {

// The scratch folder of this process, removed again when it ends.
struct ScratchFolder {
    std::filesystem::path path;
    ScratchFolder() {
        path = std::filesystem::temp_directory_path() /
               ("keldar_fuzz_sysfile_" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(path);
    }
    ~ScratchFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

const std::filesystem::path& Folder() {
    static const ScratchFolder folder;
    return folder.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace keldar;
    const std::string name = size > 0 && (data[size - 1] & 1) ? "FUZZ.TBN" : "FUZZ.SYS";
    {
        std::FILE* f = std::fopen((Folder() / name).c_str(), "wb");
        if (!f) return 0;
        if (size) std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    // Any key but Esc answers the messages, so that reading goes on as far as the file allows.
    machine::StuffKeys("xxxx");
    Dictionary.FileDir = Folder().string() + "/";
    Dictionary.FileName = name;
    AllocateVariables();
    ResetDictionary();
    OpenDataFile();
    BeginCaseReading();
    UserAbort = false;
    double sink = 0;
    for (int blocks = 0; blocks < 20000; ++blocks) {
        ReadNextCaseBlock();
        if (Block.Count < 0 || Block.Count > kCasesPerBlock) __builtin_trap();
        for (int j = 1; j <= Block.Count; ++j)
            for (int v = 1; v <= Dictionary.VariableCount; ++v) sink += CaseValue(j, v) == SYSMIS;
        if (CasesRead >= Dictionary.CaseCount || UserAbort) break;
    }
    if (CasesRead > Dictionary.CaseCount) __builtin_trap();
    EndCaseReading();
    CloseDataFile();
    machine::FlushKeyboard();
    std::filesystem::remove(Folder() / name);
    return sink < 0;
}
