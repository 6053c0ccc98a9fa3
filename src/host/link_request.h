// What `tabulon run` and `tabulon link` share: the options a person gives, turned into the link
// file that KELDAR reads at start-up, with the variable numbers looked up by name in the data file.
#pragma once

#include <string>
#include <vector>

#include "driver/link_file.h"

namespace tabulon {

struct LinkRequest {
    keldar::LinkContents link;
    std::string keys_file;  // type-ahead keys for keldar (run only)
    bool monochrome = false;
    std::string keldar_path;        // empty: the keldar beside tabulon
    bool mount_host_drive = false;  // the host directory is drive kHostDrive, the current folder
    std::string worksheet_range;    // a worksheet: the answer to keldar's range prompt
};

// The host's own system file that a file of another package is converted into, in the current
// folder, made anew by each run or link on such a file.
constexpr char kConvertedDataFile[] = "TABULON.TBN";

// The drive letter under which keldar sees a current folder too long for the link file.
constexpr char kHostDrive = 'H';

// Parses "DATAFILE --x NAMES --y NAMES [options]" (argv[0] is the command's name). On an error
// prints a clear message and returns false with exit_code set; --help prints the options.
bool ParseLinkRequest(int argc, char** argv, bool for_run, LinkRequest& request, int& exit_code);
// Writes TABULON.LNK into the current directory; false (with a message) when it cannot.
bool WriteLinkFile(const LinkRequest& request);

}  // namespace tabulon
