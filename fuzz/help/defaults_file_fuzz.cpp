// The defaults file on arbitrary bytes: only whole 106-byte records are loaded, at most the 60
// slots of the table; every loaded record is written back byte for byte; and the settings form
// draws any record (labels and texts of any length byte, unknown kinds, toggle pairs and
// choice items out of range, any width, decimals and real) without writing off its rows.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "common/globals.h"
#include "forms/form_editor.h"
#include "forms/forms_state.h"
#include "forms/settings.h"
#include "fuzz_files.h"
#include "machine/video.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::PutFile("PROGRAM.DEF", data, size);
    for (auto& f : keldar::FormFields) f = keldar::FormField{};
    keldar::DefaultsFilePath.clear();
    keldar::DefaultsFileFound = true;
    keldar::LoadSettings();
    const std::size_t whole = std::min<std::size_t>(size / keldar::FormField::kBytes, keldar::kFormFieldSlots);
    if (!keldar::DefaultsFileFound || keldar::FormFieldCount != whole) std::abort();
    for (std::size_t i = 1; i <= whole; ++i)
        if (std::memcmp(keldar::FormFields[i].bytes.data(), data + (i - 1) * keldar::FormField::kBytes,
                        keldar::FormField::kBytes) != 0)
            std::abort();

    keldar::SaveSettings();
    std::ifstream in(fuzzing::ScratchFolder() / "PROGRAM.DEF", std::ios::binary);
    std::vector<std::uint8_t> back{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (back.size() != whole * keldar::FormField::kBytes || !std::equal(back.begin(), back.end(), data)) std::abort();

    // Draw the pages the run cycle shows, with what start-up puts in the choice items.
    keldar::ChoiceItems[1] = "150 DPI";
    keldar::ChoiceItems[2] = "300 DPI";
    keldar::ChoiceItems[3] = "High";
    keldar::FormOpen = true;
    machine::ClearVideo();
    const std::uint8_t pages[][2] = {{1, 18}, {20, 41}, {42, 42}};
    for (const auto& p : pages) {
        keldar::FormLayout l = keldar::ComputeFormLayout(p[0], p[1]);
        if (l.left < 1 || l.right > 80 || l.top < 1 || l.bottom > 25) std::abort();
        keldar::DrawFormFields(l, p[0], p[1]);
    }
    keldar::FormOpen = false;
    // Row 25 (the status line) lies below every page and must stay blank.
    const std::uint8_t* video = machine::VideoMemory();
    for (int col = 0; col < 80; ++col)
        if (video[24 * 160 + col * 2] != ' ') std::abort();
    return 0;
}
