// DOS file services (INT 21h) over the host file system.
//
// DOS paths ("\" or "/", an optional drive letter, any letter case) resolve case-insensitively,
// component by component; a name that is created keeps the spelling it was given. Drive letters
// and sub-folder mounts map to host folders (see drives below). Every call returns its DosError
// and, when it fails, also leaves it as the pending I/O result (dos_error.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "machine/dos_error.h"

namespace machine {

namespace attr {
constexpr std::uint8_t kReadOnly = 0x01, kHidden = 0x02, kSystem = 0x04, kVolumeId = 0x08, kDirectory = 0x10,
                       kArchive = 0x20, kAnyFile = 0x3F;
}  // namespace attr

// ---- drives -------------------------------------------------------------------------------
// The current drive is C:, mapped to the host root "/", and the current directory on it is the
// process's working directory. More mounts come from PCMACH_MOUNTS ("D:=/data;C:\TOOLS=/opt/x",
// ";"-separated) and from AddMount. A mount of a DOS folder ("C:\CURVAX") overlays that folder.
// The folder holding the running program is mounted at C:\CURVAX unless PCMACH_MOUNTS mounts it,
// and is also drive Z:, so the program's own path is short ("Z:\KELDAR.EXE").
void AddMount(std::string_view dos_prefix, std::string_view host_dir);
void ResetMounts();   // back to the defaults (tests)
char CurrentDrive();  // 'C'

// Resolves a DOS path to a host path. The last component may be missing (for create); a missing
// folder on the way gives PathNotFound, an unknown drive InvalidDrive. An executable named
// "NAME.EXE" or "NAME.COM" also matches a host file "name" without extension, so that DOS program
// names reach Linux programs.
DosResult<std::string> ResolvePath(std::string_view dos_path);
// The DOS form of a host path that lies under a mount (for showing), or "" when none.
std::string DosPathOf(std::string_view host_path);

// ---- handles ---------------------------------------------------------------------------------
enum class OpenMode { Read, Write, ReadWrite };

// How a file is created, by whom its name was chosen. A name the program chooses is made anew:
// a fresh file under a private name in the same folder takes the name's place (a link planted
// under that name is replaced, never written through, and an existing file that is read-only is
// refused, as DOS refuses it). A name the user typed is opened as a shell's ">" would open it,
// through the user's own links.
enum class Creation {
    Own,        // a name the program chooses
    Private,    // the same, readable and writable by the owner only: a copy of the user's data or memory
    UserNamed,  // a name the user gave
};

class DosFile {
public:
    DosFile() = default;
    ~DosFile();
    DosFile(DosFile&& other) noexcept;
    DosFile& operator=(DosFile&& other) noexcept;
    DosFile(const DosFile&) = delete;
    DosFile& operator=(const DosFile&) = delete;

    DosError Open(std::string_view dos_path, OpenMode mode);  // 3Dh
    // 3Ch: an empty file under the name, in place of any file of that name.
    DosError Create(std::string_view dos_path, Creation how = Creation::Own, std::uint8_t attributes = 0);
    // 3Fh. A short count at the end of the file is no error.
    DosResult<std::size_t> Read(void* buffer, std::size_t count);
    // The same at a given offset, without moving the file position, setting the pending result
    // or looking at injected faults: safe from several threads at once on one file. Where faults
    // are injected (ReadFaultsInjected) callers read with Read.
    DosResult<std::size_t> ReadAt(std::int64_t offset, void* buffer, std::size_t count) const;
    // 40h. A short write (the disk is full) returns the count written and DiskFull.
    DosResult<std::size_t> Write(const void* buffer, std::size_t count);
    // The same, injected faults included, but its error is only returned: neither the pending
    // result nor the host's failure text is set, so that a helper thread can write while another
    // checks the results of its own calls.
    DosResult<std::size_t> WriteQuietly(const void* buffer, std::size_t count);
    DosError Seek(std::int64_t offset);  // 42h, from the start
    DosResult<std::int64_t> Position();
    DosResult<std::int64_t> Size();
    DosError Truncate();  // at the current position (a write of 0 bytes)
    DosError Commit();    // 68h: to the disk
    DosError Close();     // 3Eh
    bool IsOpen() const { return fd_ >= 0; }
    const std::string& HostPath() const { return host_path_; }
    // The open file is still the one its name leads to (nobody has put another in its place).
    bool StillNamed() const;

private:
    DosResult<std::size_t> WriteBytes(const void* buffer, std::size_t count, bool note);
    int fd_ = -1;
    std::string host_path_;
};

// A DOS text file: lines end in CR LF when written; reading accepts CR LF, LF or CR and stops at
// a Ctrl-Z. Buffered (buffer_size bytes; 0 writes through); errors surface when the buffer is
// written, as the run-time library's text files do.
class DosTextFile {
public:
    explicit DosTextFile(std::size_t buffer_size = 32768);
    ~DosTextFile();
    DosError Rewrite(std::string_view dos_path, Creation how = Creation::Own);  // create, for writing
    DosError Reset(std::string_view dos_path);                                  // open for reading
    DosError Append(std::string_view dos_path);                                 // open for writing at the end
    DosError Write(std::string_view text);
    DosError WriteLine(std::string_view text);  // text + CR LF
    // Reads one line into line, keeping at most max_length characters; the rest of a longer line
    // is skipped. Returns false at the end of the file (nothing read).
    bool ReadLine(std::string& line, std::size_t max_length = 255);
    bool Eof();
    DosError Flush();
    DosError Close();
    bool IsOpen() const { return file_.IsOpen(); }
    DosFile& File() { return file_; }

private:
    bool FillBuffer();
    DosFile file_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0, end_ = 0;  // reading: unread bytes; writing: end_ is the fill
    bool writing_ = false;
    bool at_eof_ = false;
};

// ---- directory and disk ------------------------------------------------------------------------
struct SearchRec {
    std::string name;  // as DOS shows it: capitals
    std::uint8_t attributes = 0;
    std::int64_t size = 0;
    std::string host_path;
    // internal
    std::vector<SearchRec> pending;
};
// 4Eh: the first entry that matches a pattern with "*" and "?" in its last component and whose
// attributes are allowed by attributes (normal files always are). NoMoreFiles or PathNotFound.
DosError FindFirst(std::string_view pattern, std::uint8_t attributes, SearchRec& rec);
DosError FindNext(SearchRec& rec);  // 4Fh

// 36h: free bytes on a drive (0 = the current drive, 1 = A:, 2 = B:, ...); -1 for an invalid
// drive.
std::int64_t DiskFree(int drive);
DosError EraseFile(std::string_view dos_path);                         // 41h
DosError RenameFile(std::string_view from, std::string_view to);       // 56h
DosResult<std::uint8_t> GetFileAttributes(std::string_view dos_path);  // 43h
DosError SetFileAttributes(std::string_view dos_path, std::uint8_t attributes);
std::string CurrentDirectory();  // "C:\WORK\DATA"

// When a file last changed, finer than DOS's 2-second file time (57h): the later of its data's
// and its entry's last change, in nanoseconds on the file system's clock, and which file it is.
// A stamp taken before a program ran and one taken after differ when the program wrote the file;
// its `changed` is then not before FileClockNow() as read before the program started.
struct FileStamp {
    std::int64_t changed = 0;
    std::uint64_t device = 0, inode = 0;
    std::int64_t size = 0;
    bool operator==(const FileStamp&) const = default;
};
DosResult<FileStamp> GetFileStamp(std::string_view dos_path);
std::int64_t FileClockNow();

// The last file call that the host refused, in the host's words ("cannot create TABULON.TMP:
// read-only file system"; "" when none since ClearHostFailure), for the host side's messages,
// which can say more than a DOS error code.
std::string LastHostFailure();
void ClearHostFailure();

// ---- the working folder -------------------------------------------------------------------------
// One run per folder: an advisory lock on the working folder itself (no lock file), held until
// the process ends. Programs it starts do not hold it, except the one child that a holder hands
// it to with HandFolderLockToChild before the Exec (the host launcher to keldar): that child takes
// it over at its own LockWorkingFolder (through PCMACH_FOLDERLOCK). Unavailable: the folder
// cannot be locked at all (a file system without locks); the caller goes on without.
enum class FolderLock { Held, InUse, Unavailable };
FolderLock LockWorkingFolder();
bool WorkingFolderLocked();
void HandFolderLockToChild();

// ---- faults, for tests ------------------------------------------------------------------------
// Makes writes to files whose host path contains path_part fail with DiskFull once
// allow_bytes more bytes have been written to them (a full disk). Empty path_part clears all.
// Also set at start from PCMACH_DISKFULL="part:bytes[;part:bytes]".
void InjectDiskFull(std::string_view path_part, std::int64_t allow_bytes);
// Makes reads of files whose host path contains path_part fail with DiskReadError times times,
// once the file position reaches at_offset. Also from PCMACH_READERROR="part:offset:times".
void InjectReadError(std::string_view path_part, std::int64_t at_offset, int times);
// Some read error is injected.
bool ReadFaultsInjected();
// Makes DiskFree report bytes for a drive letter ('C'); a negative value clears it. Also from
// PCMACH_DISKFREE="C:bytes[;D:bytes]".
void SetDiskFreeOverride(char drive, std::int64_t bytes);
void ClearFaults();

}  // namespace machine
