// tabulon: the host's side of KELDAR. It writes the link file, starts keldar, reads back what
// keldar hands over, converts CSV files into system files, and shows the browse file.
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "commands.h"
#include "machine/dos.h"

namespace tabulon {

// The error_code overload makes a failed lookup come back as false instead of throwing, so a
// missing path is simply not a folder.
bool IsFolder(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

// Tests run from folder to missing to special file, so that each failure gets its own message on
// stderr; symbolic links are followed, so a link to a plain file passes.
bool IsAFile(const char* command, const char* what, const std::string& path) {
    std::error_code ec;
    if (IsFolder(path)) {
        std::fprintf(stderr, "%s: the %s %s is a folder, not a file\n", command, what, path.c_str());
        return false;
    }
    if (!std::filesystem::exists(path, ec)) {
        std::fprintf(stderr, "%s: %s %s not found\n", command, what, path.c_str());
        return false;
    }
    // What is left to refuse here exists but is neither folder nor plain file, such as a pipe or a
    // device.
    if (!std::filesystem::is_regular_file(path, ec)) {
        std::fprintf(stderr, "%s: the %s %s is not a plain file\n", command, what, path.c_str());
        return false;
    }
    return true;
}

// The fallback is used only when the machine layer has no failure text recorded.
std::string FailureText(const std::string& fallback) {
    std::string text = machine::LastHostFailure();
    return text.empty() ? fallback : text;
}

}  // namespace tabulon

namespace {

void Usage() {
    std::fputs("usage: tabulon run DATAFILE --x NAMES --y NAMES [options]   start keldar on a data file\n"
               "       tabulon link DATAFILE --x NAMES --y NAMES [options]  write TABULON.LNK only\n"
               "       tabulon import FILE.csv OUT [options]                make a system file from CSV\n"
               "       tabulon browse [FILE]                                show the browse file as text\n"
               "       tabulon COMMAND --help                               the options of a command\n",
               stderr);
}

}  // namespace

// Each command sees its own name as argv[0]: "tabulon run d --x A" arrives with argc 5, and
// RunCommand gets 4 arguments starting at "run". Its return value becomes the exit code.
int main(int argc, char** argv) {
    if (argc < 2) {
        Usage();
        return 2;
    }
    const char* cmd = argv[1];
    if (std::strcmp(cmd, "import") == 0) return tabulon::ImportCommand(argc - 1, argv + 1);
    if (std::strcmp(cmd, "browse") == 0) return tabulon::BrowseCommand(argc - 1, argv + 1);
    if (std::strcmp(cmd, "run") == 0) return tabulon::RunCommand(argc - 1, argv + 1);
    if (std::strcmp(cmd, "link") == 0) return tabulon::LinkCommand(argc - 1, argv + 1);
    // Names match exactly, so "Run" or a bare "--help" also ends here with code 2.
    Usage();
    return 2;
}
