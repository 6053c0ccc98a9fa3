// A scratch folder mounted as the program's drive Z:, where the fuzz targets put the bytes
// under test as the help or the defaults file of the program (Z:\PROGRAM.EXE).
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "machine/dos.h"

namespace fuzzing {

inline const std::filesystem::path& ScratchFolder() {
    static const std::filesystem::path dir = [] {
        auto d = std::filesystem::temp_directory_path() / ("keldar_fuzz_" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(d);
        machine::ResetMounts();
        machine::AddMount("Z:", d.string());
        return d;
    }();
    return dir;
}

inline void PutFile(const char* name, const std::uint8_t* data, std::size_t size) {
    std::ofstream out(ScratchFolder() / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace fuzzing
