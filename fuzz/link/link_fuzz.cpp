// The link-file reader on arbitrary bytes: it must never read outside them, must keep counts and
// lengths inside their records, and what it read must survive being written back and read again.
#include <cstdint>
#include <cstdlib>

#include "driver/link_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    keldar::LinkContents c;
    if (!keldar::ParseLinkFile(data, size, c)) {
        if (size >= keldar::kLinkFileBytes) std::abort();
        return 0;
    }
    if (c.Independent.Count > keldar::VariableList::kMaxEntries ||
        c.Dependent.Count > keldar::VariableList::kMaxEntries || c.HostDirectory.size() > 60 ||
        c.DataFileName.size() > 255)
        std::abort();
    auto bytes = keldar::BuildLinkFile(c);
    keldar::LinkContents back;
    if (!keldar::ParseLinkFile(bytes.data(), bytes.size(), back)) std::abort();
    if (back.Independent.Count != c.Independent.Count || back.Dependent.Numbers != c.Dependent.Numbers ||
        back.OutputCounter != c.OutputCounter || back.ScreenRows != c.ScreenRows ||
        back.DataFileName != c.DataFileName || back.HostDirectory != c.HostDirectory ||
        back.Host.SelectionText != c.Host.SelectionText || back.Host.PageWidth != c.Host.PageWidth)
        std::abort();
    return 0;
}
