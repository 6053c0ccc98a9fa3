// The help viewer on an arbitrary help file: the page count line, packed lines with any bytes
// (runs without counts, counts below 32, stray escapes, byte 9, overlong lines), pages past the
// end. It must draw inside its window and close again, leaving no window or memory behind.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "forms/help_viewer.h"
#include "fuzz_files.h"
#include "machine/heap.h"
#include "machine/keyboard.h"
#include "machine/video.h"
#include "screen/windows.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (keldar::UnpackHelpLine(bytes).size() > keldar::kHelpLineLimit) std::abort();

    fuzzing::PutFile("PROGRAM.HLP", data, size);
    machine::ClearVideo();
    const std::size_t free_before = machine::MemAvail();
    // The first byte picks the page asked for; the viewer pages on and closes.
    std::uint16_t page = size > 0 ? data[0] % 8 : 0;
    machine::StuffKeys("<PgDn><PgDn><PgUp><Esc>");
    keldar::ShowHelp(page);
    machine::FlushKeyboard();
    // Nothing outside the window (columns 8 to 74 with the shadow, rows 5 to 23) was touched.
    const std::uint8_t* video = machine::VideoMemory();
    for (int row = 1; row <= 25; ++row)
        for (int col = 1; col <= 80; ++col) {
            std::size_t at = static_cast<std::size_t>((row - 1) * 160 + (col - 1) * 2);
            if (video[at] != ' ' || video[at + 1] != 0x07) std::abort();  // all restored
        }
    if (keldar::OpenWindowCount() != 0 || machine::MemAvail() != free_before) std::abort();
    return 0;
}
