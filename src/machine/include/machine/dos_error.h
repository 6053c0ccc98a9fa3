// DOS and run-time library error codes, and the pending I/O result.
//
// Every file call of the machine layer returns its DosError and, on failure, also leaves it as
// the pending I/O result, the way the run-time library's I/O checking does. TakeIOResult() takes
// the pending result and clears it; the product's CheckIOError is built on it.
#pragma once

#include <cstdint>
#include <utility>

namespace machine {

enum class DosError : std::uint16_t {
    None = 0,
    InvalidFunction = 1,
    FileNotFound = 2,
    PathNotFound = 3,
    TooManyOpenFiles = 4,
    AccessDenied = 5,
    InvalidHandle = 6,
    NotEnoughMemory = 8,
    InvalidFormat = 11,
    InvalidAccessCode = 12,
    InvalidDrive = 15,
    NoMoreFiles = 18,
    DiskReadError = 100,
    DiskFull = 101,  // run-time error 101: disk write error, shown as "Disk full"
    FileNotAssigned = 102,
    FileNotOpen = 103,
    FileNotOpenForInput = 104,
    FileNotOpenForOutput = 105,
    InvalidNumericFormat = 106,
    WriteProtected = 150,
    UnknownUnit = 151,
    DriveNotReady = 152,
    UnknownCommand = 153,
    CrcError = 154,
    SeekError = 156,
    SectorNotFound = 158,
    DeviceWriteFault = 159,
    DeviceNotReady = 160,  // device read/write fault on a character device
    HardwareFailure = 162,
};

constexpr int ToInt(DosError e) { return static_cast<int>(e); }

// Map a POSIX errno to the DOS code a DOS program would have seen.
DosError DosErrorFromErrno(int err);

// The pending I/O result (0 when none). Set by every failing file call.
void SetIOResult(DosError e);
DosError TakeIOResult();  // returns the pending result and clears it
DosError PeekIOResult();

// A value or a DosError, for calls that return something.
template <typename T>
struct DosResult {
    T value{};
    DosError error = DosError::None;
    bool ok() const { return error == DosError::None; }
    static DosResult Ok(T v) { return DosResult{std::move(v), DosError::None}; }
    static DosResult Fail(DosError e) { return DosResult{T{}, e}; }
};

}  // namespace machine
