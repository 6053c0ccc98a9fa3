// The link file "TABULON.LNK" that the host leaves for KELDAR: its variable lists, the data
// file's name, the host's output settings, the screen size and the output counter. Two layouts
// exist: a file of exactly 4615 bytes carries the host settings first; a file of any other size
// carries them after the other items. Parsing never reads past the bytes it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/globals.h"

namespace keldar {

constexpr const char* kLinkFileName = "TABULON.LNK";
constexpr std::size_t kLinkFileBytes = 4615;
// Shown by keldar, and said by the host, when another run holds the working folder.
constexpr const char* kFolderInUseMessage = "Folder in use by another KELDAR run";
// The items from the independent list to the host directory, without the host settings.
constexpr std::size_t kLinkItemsBytes = 3372;

struct LinkContents {
    HostConfig Host;
    VariableList Independent;
    VariableList Dependent;
    VariableList Spare;  // read and not used
    std::uint8_t Compression = 0;
    std::int32_t OutputCounter = 0;
    std::uint16_t ScreenRows = 0;
    std::string DataFileName;   // up to 255 characters
    std::string HostDirectory;  // up to 60 characters
};

// False when the bytes are fewer than the items need (either layout needs 4615 bytes).
bool ParseLinkFile(const std::uint8_t* data, std::size_t size, LinkContents& out);
// The 4615-byte layout, host settings first.
std::vector<std::uint8_t> BuildLinkFile(const LinkContents& contents);

}  // namespace keldar
