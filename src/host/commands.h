// The commands of tabulon, one file each.
#pragma once

#include <string>

namespace tabulon {

int ImportCommand(int argc, char** argv);  // tabulon import FILE.csv OUT [options]
int BrowseCommand(int argc, char** argv);  // tabulon browse [FILE]
int RunCommand(int argc, char** argv);     // tabulon run DATAFILE --x NAMES --y NAMES [options]
int LinkCommand(int argc, char** argv);    // tabulon link ... (writes the link file only)

// File arguments: a folder where a file belongs is said in so many words.
bool IsFolder(const std::string& path);
// True for an existing file that is no folder; otherwise says "COMMAND: WHAT PATH not found" or
// "... is a folder, not a file" on stderr.
bool IsAFile(const char* command, const char* what, const std::string& path);
// What the host said about the last refused file call (machine::LastHostFailure), or fallback.
std::string FailureText(const std::string& fallback);

}  // namespace tabulon
