// The swap engine over the machine's arena: the image goes to the swap file in chunks, the arena
// is given back to the system while the child runs, then regrown and read back. Once the image
// is away nothing of it may be touched, so everything the run needs afterwards (the program path,
// the command line, the file) is held outside the arena, and termination signals wait until the
// image is back, so that the exit chain never runs over a missing image.
#include "launch/swap_engine.h"

#include <algorithm>
#include <cstdint>

#include "machine/dos_error.h"
#include "machine/exec.h"
#include "machine/heap.h"
#include "machine/system.h"

namespace keldar {

LaunchState LaunchModule;

void ResetLaunchState() { LaunchModule = LaunchState{}; }

namespace {

constexpr std::size_t kSwapFileNameChars = 79;  // 80 with the terminating NUL

// The engine works below the run-time library's I/O checking: its failures are its own results
// and must not surface in the next CheckIOError.
class KeepIOResult {
public:
    KeepIOResult() : saved_(machine::PeekIOResult()) {}
    ~KeepIOResult() { machine::SetIOResult(saved_); }
    KeepIOResult(const KeepIOResult&) = delete;
    KeepIOResult& operator=(const KeepIOResult&) = delete;

private:
    machine::DosError saved_;
};

char UpperLetter(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::int64_t FreeBytesOnDriveOf(std::string_view name) {
    char drive = name.find(':') == 1 ? UpperLetter(name[0]) : machine::CurrentDrive();
    if (drive < 'A' || drive > 'Z') return -1;
    return machine::DiskFree(drive - 64);
}

// A fingerprint of the image (64-bit FNV-1a), so that one the child has written over in the
// swap file is not taken for KELDAR's memory.
std::uint64_t Fingerprint(const std::uint8_t* bytes, std::size_t count) {
    std::uint64_t h = 14695981039346656037ull;
    for (std::size_t i = 0; i < count; ++i) h = (h ^ bytes[i]) * 1099511628211ull;
    return h;
}

// False on an error or a short write.
bool WriteImage(const std::uint8_t* source, std::size_t bytes_left) {
    while (bytes_left > 0) {
        std::size_t chunk = std::min(bytes_left, kSwapChunkBytes);
        auto written = SwapFileHandle.Write(source, chunk);
        if (!written.ok() || written.value != chunk) return false;
        source += chunk;
        bytes_left -= chunk;
    }
    return true;
}

// Brings the image back into the regrown arena, or ends the program: without its image it cannot
// go on, nor run its exit procedures.
void ReadImageBack(std::uint8_t* target, std::size_t bytes_left) {
    // A child that deleted the swap file has taken the image with it.
    if (!machine::GetFileAttributes(SwapFileName).ok()) machine::ImmediateExit(254);
    if (SwapFileHandle.Seek(0) != machine::DosError::None) machine::ImmediateExit(254);
    while (bytes_left > 0) {
        std::size_t chunk = std::min(bytes_left, kSwapChunkBytes);
        auto read = SwapFileHandle.Read(target, chunk);
        if (!read.ok() || read.value != chunk) machine::ImmediateExit(254);
        target += chunk;
        bytes_left -= chunk;
    }
}

}  // namespace

void InitSwapEngine() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    machine::AddExitProc(SwapExitHandler);
}

bool InitSwap(const std::uint8_t* top_address, std::string_view swap_file_name) {
    if (SwapFileOpen) return false;
    const std::uint8_t* base = machine::ArenaBase();
    if (!base) return false;
    auto start = reinterpret_cast<std::uintptr_t>(base);
    auto top = reinterpret_cast<std::uintptr_t>(top_address);
    if (top <= start) return false;
    // Beyond the arena there is nothing of ours to save.
    if (top - start > machine::ArenaSize()) return false;
    BytesSwapped = static_cast<std::int32_t>(top - start);
    if (swap_file_name.empty()) return false;
    SwapFileName = std::string(swap_file_name.substr(0, kSwapFileNameChars));

    KeepIOResult keep;
    if (FreeBytesOnDriveOf(SwapFileName) <= BytesSwapped) return false;
    // A swap file already there is another run's, unless this run holds the folder (then the run
    // that made it is gone and the file is stale): another run's image is never replaced.
    if (!machine::WorkingFolderLocked() && machine::GetFileAttributes(SwapFileName).ok()) return false;
    if (SwapFileHandle.Create(SwapFileName, machine::Creation::Private,
                              machine::attr::kHidden | machine::attr::kSystem) != machine::DosError::None)
        return false;
    SwapFileOpen = true;
    return true;
}

std::uint16_t RunSwapped(std::string_view program_path, std::string_view command_line) {
    if (!SwapFileOpen) return 1;
    KeepIOResult keep;
    // The arguments may live in the image: take them out before it goes.
    const std::string path(program_path.substr(0, kSwapPathChars));
    const std::string tail(command_line.substr(0, kSwapTailChars));
    std::uint8_t* base = machine::ArenaBase();
    const auto byte_count = static_cast<std::size_t>(BytesSwapped);

    if (SwapFileHandle.Seek(0) != machine::DosError::None) return 1;
    if (!WriteImage(base, byte_count)) return 1;  // the image is still in place
    const std::uint64_t fingerprint = Fingerprint(base, byte_count);
    // The image is not pushed to the disk: the system's cache, which the child and the read back
    // see alike, holds it, and a crash that lost the cache would end this program with it. Waiting
    // for the disk here (behind whatever else the system is writing) would only hold up the child.

    std::uint16_t status = 1;
    machine::DeferTerminationSignals();
    if (machine::ArenaRelease(0)) {
        machine::ExecResult r = machine::Exec(path, tail);
        status = static_cast<std::uint16_t>(machine::ToInt(r.error));
    }
    // Also after a refused release: the system may have dropped part of the arena on the way.
    if (!machine::ArenaRegrow(0)) machine::ImmediateExit(255);
    ReadImageBack(base, byte_count);
    if (Fingerprint(base, byte_count) != fingerprint) machine::ImmediateExit(254);
    machine::DeliverDeferredSignals();
    return status;
}

void ReleaseSwap() {
    if (!SwapFileOpen) return;
    KeepIOResult keep;
    // Only the file this run made goes: one put in its place under the name is not ours.
    const bool ours = SwapFileHandle.StillNamed();
    (void)SwapFileHandle.Close();
    if (ours) {
        (void)machine::SetFileAttributes(SwapFileName, 0);
        (void)machine::EraseFile(SwapFileName);
    }
    SwapFileOpen = false;
}

void SwapExitHandler() { ReleaseSwap(); }

}  // namespace keldar
