/*
 * Maps host errno values to DOS error codes and keeps one process-wide pending result, which stays
 * until it is taken or overwritten.
 */
#include "machine/dos_error.h"

#include <atomic>
#include <cerrno>

namespace machine {
namespace {
// Atomic: a helper thread (the text import's case writer) may leave its write's result here.
std::atomic<DosError> g_pending{DosError::None};
}  // namespace

// Many-to-one: EEXIST, EPERM and EISDIR all become AccessDenied, so the host's exact reason cannot
// be recovered from the result.
DosError DosErrorFromErrno(int err) {
    switch (err) {
        case 0: return DosError::None;
        case ENOENT: return DosError::FileNotFound;
        case ENOTDIR:
        case ENAMETOOLONG:
        case ELOOP: return DosError::PathNotFound;
        case EMFILE:
        case ENFILE: return DosError::TooManyOpenFiles;
        case EACCES:
        case EPERM:
        case EISDIR:
        case ETXTBSY:
        case EEXIST: return DosError::AccessDenied;
        case EBADF: return DosError::InvalidHandle;
        case ENOMEM:
        case E2BIG: return DosError::NotEnoughMemory;
        case ENOEXEC: return DosError::InvalidFormat;
        case ENOSPC:
        case EDQUOT:
        case EFBIG: return DosError::DiskFull;
        case EIO: return DosError::DiskReadError;
        case EROFS: return DosError::WriteProtected;
        case ENXIO:
        case ENODEV: return DosError::DriveNotReady;
        case EPIPE: return DosError::DeviceWriteFault;
        // An unlisted errno still counts as a failure; only 0 gives None.
        default: return DosError::AccessDenied;
    }
}

// Replaces a result not yet taken, even with None. Relaxed order publishes the code alone, not
// other data the storing thread wrote.
void SetIOResult(DosError e) { g_pending.store(e, std::memory_order_relaxed); }
// Reads and clears in one atomic step, so a code stored by another thread meanwhile is not lost; a
// second take gives None.
DosError TakeIOResult() { return g_pending.exchange(DosError::None, std::memory_order_relaxed); }
DosError PeekIOResult() { return g_pending.load(std::memory_order_relaxed); }

}  // namespace machine
