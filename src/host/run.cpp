// tabulon run: writes the link file, starts keldar in this terminal (a child, no shell between),
// waits for it, and reports the output counter and cursor row that keldar handed back through
// the inter-application area.
//
// keldar runs in a process group of its own, which has the terminal while it runs, so that the
// regression program it starts can be ended with it. When keldar is ended by a signal it cannot
// catch (SIGKILL), nothing of its own way out has run: tabulon then hands the terminal back as it
// found it, ends what is left of keldar's group (the regression program), removes the swap file
// and the command file of that run, and says in one line what happened.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "commands.h"
#include "link_request.h"
#include "machine/bda.h"
#include "machine/dos.h"
#include "machine/exec.h"
#include "machine/session.h"
#include "machine/system.h"

namespace tabulon {

namespace {

// A private file for the inter-application area, so that two runs never read each other's.
std::filesystem::path TempIacPath() {
    std::random_device rd;
    char name[64];
    std::snprintf(name, sizeof name, "tabulon-iac-%08x%08x", rd(), rd());
    return std::filesystem::temp_directory_path() / name;
}

// The files a run of keldar makes in this folder and removes on its own ways out: the swap file
// (its memory) and the command file (a full copy of the data). After a signal keldar cannot
// catch, tabulon removes them, but only those this run wrote: one of another run is not ours.
constexpr const char* kRunFiles[] = {"KELDAR.SWP", "KELDAR.VRX"};
constexpr std::size_t kRunFileCount = std::size(kRunFiles);

struct RunFilesBefore {
    bool existed[kRunFileCount] = {};
    machine::FileStamp stamp[kRunFileCount];
};

RunFilesBefore NoteRunFiles() {
    RunFilesBefore before;
    for (std::size_t i = 0; i < kRunFileCount; ++i) {
        auto stamp = machine::GetFileStamp(kRunFiles[i]);
        before.existed[i] = stamp.ok();
        if (before.existed[i]) before.stamp[i] = stamp.value;
        machine::TakeIOResult();
    }
    return before;
}

void RemoveRunFilesOfThisRun(const RunFilesBefore& before) {
    for (std::size_t i = 0; i < kRunFileCount; ++i) {
        auto now = machine::GetFileStamp(kRunFiles[i]);
        if (now.ok() && (!before.existed[i] || !(now.value == before.stamp[i]))) {
            (void)machine::SetFileAttributes(kRunFiles[i], 0);
            (void)machine::EraseFile(kRunFiles[i]);
        }
        machine::TakeIOResult();
    }
}

}  // namespace

int RunCommand(int argc, char** argv) {
    LinkRequest request;
    int exit_code = 0;
    if (!ParseLinkRequest(argc, argv, true, request, exit_code)) return exit_code;
    if (!WriteLinkFile(request)) return 1;

    std::string keldar = request.keldar_path.empty() ? "Z:\\KELDAR.EXE" : request.keldar_path;
    auto resolved = machine::ResolvePath(keldar);
    std::error_code ec;
    if (!resolved.ok() || !std::filesystem::is_regular_file(resolved.value, ec)) {
        std::fprintf(stderr, "tabulon run: the keldar program (%s) is not there; build it first (./run build)\n",
                     keldar.c_str());
        return 1;
    }

    const auto iac = TempIacPath();
    // Empty: keldar starts from an area of zeros, and what it leaves at its end is all that is
    // read back; a file still empty afterwards means it handed nothing back.
    std::ofstream(iac, std::ios::binary).close();
    ::setenv("PCMACH_IAC", iac.c_str(), 1);
    if (!request.keys_file.empty()) ::setenv("PCMACH_KEYFILE", request.keys_file.c_str(), 1);
    if (!request.worksheet_range.empty()) {
        // keldar asks for a worksheet's range at start-up: it gets the one the names were read
        // with, ahead of any other keys, so that its variable numbers are the link file's.
        std::string keys;
        for (char c : request.worksheet_range) keys += c == '<' ? std::string("<lt>") : std::string(1, c);
        keys += "<Enter>" + machine::GetEnv("PCMACH_KEYS");
        ::setenv("PCMACH_KEYS", keys.c_str(), 1);
    }
    if (request.monochrome) ::setenv("TABULON", "/M", 1);
    if (request.mount_host_drive) {
        std::string mounts = machine::GetEnv("PCMACH_MOUNTS");
        if (!mounts.empty()) mounts += ';';
        mounts += std::string(1, kHostDrive) + ":=" + std::filesystem::current_path().string();
        ::setenv("PCMACH_MOUNTS", mounts.c_str(), 1);
    }

    machine::HandFolderLockToChild();
    machine::NoteTerminalSettings();
    const RunFilesBefore files_before = NoteRunFiles();
    machine::ExecOptions options;
    options.own_process_group = true;
    machine::ExecResult result = machine::Exec(resolved.value, "", options);
    if (result.error != machine::DosError::None) {
        std::fprintf(stderr, "tabulon run: cannot start %s (DOS error %d)\n", resolved.value.c_str(),
                     machine::ToInt(result.error));
        std::filesystem::remove(iac, ec);
        return 1;
    }
    if (result.signal) {
        // Exec has ended the rest of keldar's group already; the terminal, the swap file and the
        // command file are left as keldar had them.
        machine::PutBackTerminalSettings();
        RemoveRunFilesOfThisRun(files_before);
        std::filesystem::remove(iac, ec);
        std::fprintf(stderr, "tabulon run: keldar was ended by signal %d\n", result.signal);
        return result.exit_code;
    }

    unsigned char area[machine::kInterAppBytes] = {};
    std::ifstream in(iac, std::ios::binary);
    in.read(reinterpret_cast<char*>(area), sizeof area);
    const bool handed_back = in.gcount() == static_cast<std::streamsize>(sizeof area);
    in.close();
    std::filesystem::remove(iac, ec);

    if (result.exit_code != 0) std::fprintf(stderr, "tabulon run: keldar ended with exit code %d\n", result.exit_code);
    if (handed_back) {
        const unsigned counter = area[0] | (area[1] << 8);
        std::printf("keldar handed back: output counter %u (started at %d), cursor row %u\n", counter,
                    request.link.OutputCounter, area[2]);
    } else {
        std::fprintf(stderr, "tabulon run: keldar handed nothing back\n");
    }
    return result.exit_code;
}

}  // namespace tabulon
