// DOS file services over POSIX: path resolution with drives and mounts, handles, text files,
// directory search, free space and the injected faults that tests use.
#include "machine/dos.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

#include "machine/printer.h"

namespace machine {
namespace {

// Folds ASCII letters alone and ignores the locale, so bytes of accented or multibyte characters
// pass through unchanged.
std::string Upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Uses the same ASCII folding as Upper but builds no strings, which suits the directory scan in
// FindEntry.
bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
        if (x != y) return false;
    }
    return true;
}

// Either slash separates, and empty pieces vanish: "\A\\B/" gives A and B. A leading slash leaves
// no trace, so Resolve tests for an absolute path itself.
std::vector<std::string> SplitComponents(std::string_view path) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : path) {
        if (c == '\\' || c == '/') {
            if (!cur.empty()) parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) parts.push_back(cur);
    return parts;
}

// Ties a DOS folder to a host directory. An empty folder list stands for the root of the drive,
// and Resolve accepts a drive letter only when such a root mount exists.
struct Mount {
    char drive;                       // 'C'
    std::vector<std::string> folder;  // DOS components under the drive's root, capitals
    std::string host_dir;             // no trailing '/' (except "/")
};

struct DriveTable {
    std::vector<Mount> mounts;
    bool initialised = false;
};

DriveTable& Drives();

// readlink adds no terminating zero, so the string is built from the returned length. A failure,
// or a program lying directly in the root, yields "/".
std::string ProgramDirectory() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "/";
    std::string path(buf, static_cast<std::size_t>(n));
    auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

// A prefix that doesn't start with a letter and a colon is ignored. "c:/curvax/" and "C:\CURVAX"
// give the same drive and folder, so the second one added takes the place of the first.
void AddMountTo(DriveTable& t, std::string_view dos_prefix, std::string_view host_dir) {
    if (dos_prefix.size() < 2 || dos_prefix[1] != ':') return;
    char drive = Upper(dos_prefix.substr(0, 1))[0];
    if (drive < 'A' || drive > 'Z') return;
    Mount m{drive, {}, std::string(host_dir)};
    for (auto& c : SplitComponents(dos_prefix.substr(2))) m.folder.push_back(Upper(c));
    while (m.host_dir.size() > 1 && m.host_dir.back() == '/') m.host_dir.pop_back();
    // Stripping leaves a lone "/" standing, so this covers a host directory that was given as
    // empty text.
    if (m.host_dir.empty()) m.host_dir = "/";
    // A later mount of the same place replaces the earlier one.
    std::erase_if(t.mounts, [&](const Mount& o) { return o.drive == m.drive && o.folder == m.folder; });
    t.mounts.push_back(std::move(m));
}

// Built-in mounts go in first and the environment's after them, so that an entry for the same DOS
// folder replaces the built-in one. Entries look like "D:=/data;E:\WORK=/srv/work".
void InitDrives(DriveTable& t) {
    t.mounts.clear();
    t.initialised = true;
    AddMountTo(t, "C:", "/");
    std::string bin = ProgramDirectory();
    AddMountTo(t, "Z:", bin);
    AddMountTo(t, "C:\\CURVAX", bin);
    if (const char* env = std::getenv("PCMACH_MOUNTS")) {
        std::string_view rest(env);
        while (!rest.empty()) {
            auto semi = rest.find(';');
            std::string_view item = rest.substr(0, semi);
            // An item without "=" is skipped and the rest of the list is still read.
            auto eq = item.find('=');
            if (eq != std::string_view::npos) AddMountTo(t, item.substr(0, eq), item.substr(eq + 1));
            if (semi == std::string_view::npos) break;
            rest.remove_prefix(semi + 1);
        }
    }
}

// The table is filled on first use, so the environment is read then, and once more whenever
// ResetMounts runs.
DriveTable& Drives() {
    static DriveTable table;
    if (!table.initialised) InitDrives(table);
    return table;
}

// The host cwd as DOS components of drive C: (which is mounted at "/").
std::vector<std::string> CwdComponents() {
    char buf[4096];
    if (!getcwd(buf, sizeof buf)) return {};
    std::vector<std::string> parts;
    for (auto& c : SplitComponents(buf)) parts.push_back(c);
    return parts;
}

// stat follows links, so a link to a directory counts as a directory.
bool IsDir(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// lstat looks at the entry itself, so a link whose target is gone still exists here and its name
// counts as taken.
bool Exists(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

// The root already ends in a slash, so it is joined without a second one.
std::string Join(const std::string& dir, const std::string& name) {
    if (dir == "/") return "/" + name;
    return dir + "/" + name;
}

// Finds the entry of dir whose name matches name ignoring case; exact spelling first.
bool FindEntry(const std::string& dir, const std::string& name, std::string& found) {
    std::string exact = Join(dir, name);
    if (Exists(exact)) {
        found = name;
        return true;
    }
    // The exact spelling is missing, so the directory is scanned. If several names differ only in
    // case, the first that readdir returns wins, and that order is up to the file system.
    DIR* d = opendir(dir.c_str());
    if (!d) return false;
    bool ok = false;
    while (dirent* e = readdir(d)) {
        if (EqualNoCase(e->d_name, name)) {
            found = e->d_name;
            ok = true;
            break;
        }
    }
    closedir(d);
    return ok;
}

bool IsExecutableFile(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0;
}

// When error is set, host is empty and must not be used.
struct ResolvedPath {
    std::string host;
    DosError error = DosError::None;
};

// Turns a DOS path into a host path in three steps: build the components, pick the deepest mount
// that covers them, then walk the rest on disk ignoring case. The last component may be missing,
// so that Create and RenameFile can name new files; success therefore does not mean that the file
// exists.
ResolvedPath Resolve(std::string_view dos_path) {
    std::string_view rest = dos_path;
    char drive = 'C';
    bool drive_given = false;
    if (rest.size() >= 2 && rest[1] == ':' &&
        ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z'))) {
        drive = Upper(rest.substr(0, 1))[0];
        drive_given = true;
        rest.remove_prefix(2);
    }
    auto& drives = Drives();
    // A mount on a folder such as "D:\X" doesn't make drive D: known; the drive needs a mount at
    // its root.
    bool drive_known = std::any_of(drives.mounts.begin(), drives.mounts.end(),
                                   [&](const Mount& m) { return m.drive == drive && m.folder.empty(); });
    if (!drive_known) return {"", DosError::InvalidDrive};

    std::vector<std::string> comps;
    bool absolute = !rest.empty() && (rest[0] == '\\' || rest[0] == '/');
    // Drive C: is the one with a current directory, the host's own. "C:A.TXT" and "A.TXT" both
    // start there, while "D:A.TXT" starts at the root of D:.
    if (!absolute && drive == 'C') comps = CwdComponents();
    (void)drive_given;
    for (auto& c : SplitComponents(rest)) {
        if (c == ".") continue;
        // ".." works on the text of the path, before links are looked at, and at the root it stays
        // at the root.
        if (c == "..") {
            if (!comps.empty()) comps.pop_back();
            continue;
        }
        comps.push_back(c);
    }

    // The longest mount whose folder is a prefix of the components.
    const Mount* best = nullptr;
    // With mounts "C:" and "C:\CURVAX", the path C:\CURVAX\DATA matches both, with folder lengths
    // 0 and 1. The longer wins, so the walk below starts at component 1, DATA, under that mount's
    // host directory.
    for (const Mount& m : drives.mounts) {
        if (m.drive != drive || m.folder.size() > comps.size()) continue;
        bool match = true;
        for (std::size_t i = 0; i < m.folder.size(); ++i)
            if (!EqualNoCase(m.folder[i], comps[i])) match = false;
        if (match && (!best || m.folder.size() > best->folder.size())) best = &m;
    }
    if (!best) return {"", DosError::InvalidDrive};

    std::string host = best->host_dir;
    for (std::size_t i = best->folder.size(); i < comps.size(); ++i) {
        const std::string& c = comps[i];
        bool last = i + 1 == comps.size();
        std::string found;
        if (FindEntry(host, c, found)) {
            host = Join(host, found);
            // A file in the middle of a path can't be walked through, so it counts as a missing
            // path.
            if (!last && !IsDir(host)) return {"", DosError::PathNotFound};
            continue;
        }
        if (!last) return {"", DosError::PathNotFound};
        // A DOS program name reaches a Linux program without extension.
        std::string up = Upper(c);
        // The length test keeps a bare ".EXE" from leaving an empty stem. "TOOL.EXE" falls back to
        // "TOOL" when that is an executable regular file; a real TOOL.EXE was already found above
        // and takes precedence.
        if (up.size() > 4 && (up.ends_with(".EXE") || up.ends_with(".COM"))) {
            std::string stem = c.substr(0, c.size() - 4);
            if (FindEntry(host, stem, found) && IsExecutableFile(Join(host, found))) {
                host = Join(host, found);
                continue;
            }
        }
        host = Join(host, c);  // a new name keeps its spelling
    }
    return {host, DosError::None};
}

// Records the error as the I/O result and hands it back, so callers can return it in one
// expression. None leaves an earlier recorded error in place.
DosError Fail(DosError e) {
    if (e != DosError::None) SetIOResult(e);
    return e;
}

// ---- faults -----------------------------------------------------------------------------------
struct DiskFullRule {
    // Matched as a case-sensitive substring of the host path, so one rule can cover several files.
    std::string part;
    // Bytes that may still be written; WriteBytes counts it down across calls and files.
    std::int64_t allow;
};
// Makes Read fail when it would reach past offset in a file whose host path contains part. times
// is the number of failures left; at zero the rule stays in the list but no longer acts.
struct ReadErrorRule {
    std::string part;
    std::int64_t offset;
    int times;
};
struct Faults {
    bool loaded = false;
    std::vector<DiskFullRule> full;
    std::vector<ReadErrorRule> read;
    std::map<char, std::int64_t> disk_free;
};

// Loads the fault settings from the environment on first use. loaded is set before parsing and
// stays set, so ClearFaults is not undone by a later call.
Faults& TheFaults() {
    static Faults f;
    if (!f.loaded) {
        f.loaded = true;
        if (const char* env = std::getenv("PCMACH_DISKFULL")) {
            std::string_view rest(env);
            while (!rest.empty()) {
                auto semi = rest.find(';');
                std::string_view item = rest.substr(0, semi);
                // Splitting at the last colon lets the path part itself contain colons: "C:X:500"
                // means part "C:X" with 500 bytes.
                auto colon = item.rfind(':');
                if (colon != std::string_view::npos)
                    f.full.push_back(
                        {std::string(item.substr(0, colon)), std::atoll(std::string(item.substr(colon + 1)).c_str())});
                if (semi == std::string_view::npos) break;
                rest.remove_prefix(semi + 1);
            }
        }
        if (const char* env = std::getenv("PCMACH_READERROR")) {
            std::string s(env);
            auto c1 = s.find(':');
            // The condition keeps npos from wrapping to 0 and starting the search afresh. This
            // variable holds a single rule, "part:offset:times".
            auto c2 = s.find(':', c1 == std::string::npos ? c1 : c1 + 1);
            if (c1 != std::string::npos && c2 != std::string::npos)
                f.read.push_back({s.substr(0, c1), std::atoll(s.substr(c1 + 1, c2 - c1 - 1).c_str()),
                                  std::atoi(s.substr(c2 + 1).c_str())});
        }
        if (const char* env = std::getenv("PCMACH_DISKFREE")) {
            std::string_view rest(env);
            while (!rest.empty()) {
                auto semi = rest.find(';');
                std::string_view item = rest.substr(0, semi);
                // "D:4096" sets 4096 free bytes for D:. An item with nothing after the colon is
                // skipped.
                if (item.size() > 2 && item[1] == ':')
                    f.disk_free[Upper(item.substr(0, 1))[0]] = std::atoll(std::string(item.substr(2)).c_str());
                if (semi == std::string_view::npos) break;
                rest.remove_prefix(semi + 1);
            }
        }
    }
    return f;
}

// Only the last component decides, so a device name is recognised behind a folder as well. A drive
// prefix that sticks to it, as in "C:PRN", is cut off first.
bool IsDevicePath(std::string_view dos_path) {
    auto comps = SplitComponents(dos_path);
    if (comps.empty()) return false;
    std::string last = comps.back();
    if (last.size() >= 2 && last[1] == ':') last = last.substr(2);
    return IsDeviceName(last);
}

// The path must have at least one component, since back() on an empty list is undefined. Callers
// make sure of it by asking IsDevicePath first.
std::string DeviceName(std::string_view dos_path) {
    auto comps = SplitComponents(dos_path);
    std::string last = comps.back();
    if (last.size() >= 2 && last[1] == ':') last = last.substr(2);
    return last;
}

std::string& HostFailureText() {
    static std::string text;
    return text;
}

// Keeps the host's own words for a failed call: "cannot create TABULON.TMP: read-only file system".
void NoteHostFailure(const char* action, std::string_view name, int err) {
    // Callers still translate errno after this call, and strerror or the string building could
    // change it, so the destructor puts the old value back.
    struct KeepErrno {
        int saved = errno;
        ~KeepErrno() { errno = saved; }
    } keep;
    std::string why = std::strerror(err);
    // "Permission denied" becomes "permission denied" to read on after the colon; a second capital
    // marks an abbreviation, whose case is kept.
    if (why.size() > 1 && why[0] >= 'A' && why[0] <= 'Z' && !(why[1] >= 'A' && why[1] <= 'Z'))
        why[0] = static_cast<char>(why[0] - 'A' + 'a');
    HostFailureText() = std::string("cannot ") + action + " " + std::string(name) + ": " + why;
}

std::string_view LastComponent(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Attributes that Linux cannot keep (hidden, system) are remembered for the process's lifetime.
std::map<std::string, std::uint8_t>& ExtraAttributes() {
    // Keyed by resolved host path, so different DOS spellings of one file share an entry. Create,
    // EraseFile and SetFileAttributes keep it up to date.
    static std::map<std::string, std::uint8_t> table;
    return table;
}

}  // namespace

void AddMount(std::string_view dos_prefix, std::string_view host_dir) { AddMountTo(Drives(), dos_prefix, host_dir); }
// Drops mounts added with AddMount and builds the table again from the built-in ones and the
// environment.
void ResetMounts() { InitDrives(Drives()); }
char CurrentDrive() { return 'C'; }

// Unlike the file operations, this leaves the recorded I/O result alone and reports failure
// through its return value.
DosResult<std::string> ResolvePath(std::string_view dos_path) {
    ResolvedPath r = Resolve(dos_path);
    if (r.error != DosError::None) return DosResult<std::string>::Fail(r.error);
    return DosResult<std::string>::Ok(r.host);
}

// The way back from host to DOS path. The longest matching host directory wins, and on a tie the
// deeper DOS folder. With the standard mounts Z: and C:\CURVAX share the program's directory, so a
// file DATA/x.txt in it becomes C:\CURVAX\DATA\X.TXT. A path under no mount gives an empty string.
std::string DosPathOf(std::string_view host_path) {
    const Mount* best = nullptr;
    for (const Mount& m : Drives().mounts) {
        const std::string& h = m.host_dir;
        // The added slash keeps the mount "/opt/kel" from claiming "/opt/keldar/file".
        bool under = h == "/" ? host_path.starts_with("/") : (host_path == h || host_path.starts_with(h + "/"));
        if (!under) continue;
        if (!best || m.host_dir.size() > best->host_dir.size() ||
            (m.host_dir.size() == best->host_dir.size() && m.folder.size() > best->folder.size()))
            best = &m;
    }
    if (!best) return "";
    std::string out(1, best->drive);
    out += ":";
    for (auto& f : best->folder) out += "\\" + f;
    std::string_view tail = host_path.substr(best->host_dir == "/" ? 0 : best->host_dir.size());
    for (auto& c : SplitComponents(tail)) out += "\\" + Upper(c);
    // A bare "C:" would mean the current directory, so the root gets its backslash.
    if (out.size() == 2) out += "\\";
    return out;
}

// ---- DosFile ------------------------------------------------------------------------------------
DosFile::~DosFile() {
    if (fd_ >= 0) ::close(fd_);
}
// The source gives up its descriptor; otherwise both destructors would close the same number.
DosFile::DosFile(DosFile&& other) noexcept : fd_(other.fd_), host_path_(std::move(other.host_path_)) { other.fd_ = -1; }
DosFile& DosFile::operator=(DosFile&& other) noexcept {
    // On self-assignment the code below would close the descriptor it is about to keep.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        host_path_ = std::move(other.host_path_);
        other.fd_ = -1;
    }
    return *this;
}

// Opens an existing file or a device, closing first whatever this object held. Devices are tested
// before the path is resolved, since their names don't stand for files on disk. Members change
// only once the open has succeeded.
DosError DosFile::Open(std::string_view dos_path, OpenMode mode) {
    if (fd_ >= 0) Close();
    if (IsDevicePath(dos_path)) {
        auto sink = OpenDeviceSink(DeviceName(dos_path));
        if (!sink.ok()) return Fail(sink.error);
        fd_ = sink.value;
        host_path_ = Upper(DeviceName(dos_path));
        return DosError::None;
    }
    ResolvedPath r = Resolve(dos_path);
    if (r.error != DosError::None) return Fail(r.error);
    int flags = mode == OpenMode::Read ? O_RDONLY : mode == OpenMode::Write ? O_WRONLY : O_RDWR;
    // O_CLOEXEC keeps the descriptor from leaking into programs that this process starts.
    int fd = ::open(r.host.c_str(), flags | O_CLOEXEC);
    if (fd < 0) {
        NoteHostFailure("open", dos_path, errno);
        return Fail(DosErrorFromErrno(errno));
    }
    struct stat st;
    // POSIX lets a directory be opened for reading, so it has to be refused here; DOS reports
    // access denied.
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        NoteHostFailure("open", dos_path, EISDIR);
        return Fail(DosError::AccessDenied);
    }
    fd_ = fd;
    host_path_ = r.host;
    return DosError::None;
}

namespace {

// A new file under a private name beside host (never through a link: O_EXCL makes it or fails),
// then renamed over host, which replaces whatever stood there, a link included.
int CreateAnew(const std::string& host, mode_t perm) {
    struct stat st;
    // lstat examines the name itself, so an existing link is neither a directory nor a regular
    // file here and gets replaced by the rename.
    if (lstat(host.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return -1;
        }
        // DOS refuses to create over a read-only file; so does the shell's ">".
        if (S_ISREG(st.st_mode) && access(host.c_str(), W_OK) != 0) {
            errno = EACCES;
            return -1;
        }
    }
    // The temporary file has to lie in the same directory, because rename can't cross file
    // systems. For "/data/A.TMP" it is "/data/.A.TMP" followed by process number, serial and
    // random part.
    auto slash = host.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : host.substr(0, slash);
    const std::string base = slash == std::string::npos ? host : host.substr(slash + 1);
    static unsigned serial = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char tag[48];
        std::snprintf(tag, sizeof tag, ".%ld.%u.%lx", static_cast<long>(::getpid()), ++serial,
                      static_cast<unsigned long>(std::rand()));
        const std::string temporary = Join(dir, "." + base + tag);
        int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm);
        if (fd < 0) {
            // Only a name clash is worth another try, with the next serial; other errors would
            // come back each time.
            if (errno == EEXIST) continue;
            return -1;
        }
        if (::rename(temporary.c_str(), host.c_str()) != 0) {
            // close and unlink may overwrite errno, and the caller needs the reason the rename
            // failed.
            int err = errno;
            ::close(fd);
            ::unlink(temporary.c_str());
            errno = err;
            return -1;
        }
        // The descriptor follows the file through the rename, so it now refers to the file called
        // host.
        return fd;
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

// UserNamed truncates in place, which follows links and keeps the file's identity and permissions;
// the other ways put a new file in its place through CreateAnew. Devices have nothing to create
// and are simply opened for writing.
DosError DosFile::Create(std::string_view dos_path, Creation how, std::uint8_t attributes) {
    if (fd_ >= 0) Close();
    if (IsDevicePath(dos_path)) return Open(dos_path, OpenMode::Write);
    ResolvedPath r = Resolve(dos_path);
    if (r.error != DosError::None) return Fail(r.error);
    mode_t perm = how == Creation::Private ? 0600 : 0666;
    // The permissions of a newly made file apply to later opens, so this descriptor can still
    // write to a file that is created read-only.
    if (attributes & attr::kReadOnly) perm &= ~0222;
    int fd = how == Creation::UserNamed ? ::open(r.host.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, perm)
                                        : CreateAnew(r.host, perm);
    if (fd < 0) {
        NoteHostFailure("create", dos_path, errno);
        return Fail(errno == EISDIR ? DosError::AccessDenied : DosErrorFromErrno(errno));
    }
    fd_ = fd;
    host_path_ = r.host;
    // Linux has no place for these bits, so they go into the table; without any, the entry is
    // erased so that an earlier file's bits don't stick to this name.
    std::uint8_t extra = attributes & (attr::kHidden | attr::kSystem);
    if (extra)
        ExtraAttributes()[r.host] = extra;
    else
        ExtraAttributes().erase(r.host);
    return DosError::None;
}

// Compares device and inode of the open file with what the path leads to now. It turns false when
// the file was deleted, renamed away or replaced, even by one with equal contents.
bool DosFile::StillNamed() const {
    if (fd_ < 0 || host_path_.empty()) return false;
    struct stat open_st, named_st;
    return fstat(fd_, &open_st) == 0 && stat(host_path_.c_str(), &named_st) == 0 && open_st.st_dev == named_st.st_dev &&
           open_st.st_ino == named_st.st_ino;
}

// Keeps reading until count bytes are in or the file ends, so a successful result below count
// means end of file. An error gives no count, even if some bytes have already reached the buffer.
DosResult<std::size_t> DosFile::Read(void* buffer, std::size_t count) {
    if (fd_ < 0) {
        SetIOResult(DosError::FileNotOpen);
        return DosResult<std::size_t>::Fail(DosError::FileNotOpen);
    }
    Faults& f = TheFaults();
    if (!f.read.empty()) {
        off_t pos = lseek(fd_, 0, SEEK_CUR);
        for (auto& rule : f.read) {
            // With offset 100, a read of 50 bytes at 40 ends at 90 and passes; at 60 it would end
            // at 110 and fails. The first matching rule is used up by one and ends the call.
            if (rule.times > 0 && host_path_.find(rule.part) != std::string::npos &&
                pos + static_cast<off_t>(count) > rule.offset) {
                --rule.times;
                SetIOResult(DosError::DiskReadError);
                return DosResult<std::size_t>::Fail(DosError::DiskReadError);
            }
        }
    }
    std::size_t done = 0;
    auto* p = static_cast<std::uint8_t*>(buffer);
    while (done < count) {
        ssize_t n = ::read(fd_, p + done, count - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            NoteHostFailure("read", LastComponent(host_path_), errno);
            DosError e = errno == EIO ? DosError::DiskReadError : DosErrorFromErrno(errno);
            SetIOResult(e);
            return DosResult<std::size_t>::Fail(e);
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return DosResult<std::size_t>::Ok(done);
}

// pread takes its own offset, so the file position stays where it was. Errors go into the return
// value alone, and the injected read faults are not consulted.
DosResult<std::size_t> DosFile::ReadAt(std::int64_t offset, void* buffer, std::size_t count) const {
    if (fd_ < 0) return DosResult<std::size_t>::Fail(DosError::FileNotOpen);
    if (offset < 0) return DosResult<std::size_t>::Fail(DosError::SeekError);
    std::size_t done = 0;
    auto* p = static_cast<std::uint8_t*>(buffer);
    while (done < count) {
        ssize_t n = ::pread(fd_, p + done, count - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return DosResult<std::size_t>::Fail(errno == EIO ? DosError::DiskReadError : DosErrorFromErrno(errno));
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return DosResult<std::size_t>::Ok(done);
}

// The ordinary write: a failure is recorded as I/O result and in the host failure text.
// WriteQuietly does the same work but records neither.
DosResult<std::size_t> DosFile::Write(const void* buffer, std::size_t count) {
    auto r = WriteBytes(buffer, count, true);
    if (!r.ok()) SetIOResult(r.error);
    return r;
}

DosResult<std::size_t> DosFile::WriteQuietly(const void* buffer, std::size_t count) {
    return WriteBytes(buffer, count, false);
}

// On failure the result carries both the error and the number of bytes that did get out;
// DosTextFile::Flush relies on that count to keep the rest.
DosResult<std::size_t> DosFile::WriteBytes(const void* buffer, std::size_t count, bool note) {
    if (fd_ < 0) return DosResult<std::size_t>::Fail(DosError::FileNotOpen);
    std::size_t allowed = count;
    Faults& f = TheFaults();
    // The tightest matching rule sets the limit. With 100 bytes allowed, a write of 60 passes and
    // leaves 40; the next 60 puts out 40 and then reports a full disk.
    for (auto& rule : f.full) {
        if (host_path_.find(rule.part) == std::string::npos) continue;
        std::size_t room = rule.allow > 0 ? static_cast<std::size_t>(rule.allow) : 0;
        allowed = std::min(allowed, room);
    }
    std::size_t done = 0;
    const auto* p = static_cast<const std::uint8_t*>(buffer);
    while (done < allowed) {
        ssize_t n = ::write(fd_, p + done, allowed - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (note) NoteHostFailure("write", LastComponent(host_path_), errno);
            return DosResult<std::size_t>{done, DosErrorFromErrno(errno)};
        }
        done += static_cast<std::size_t>(n);
    }
    for (auto& rule : f.full)
        if (host_path_.find(rule.part) != std::string::npos) rule.allow -= static_cast<std::int64_t>(done);
    // The loop ends with done equal to allowed, so falling short of count means that a rule cut
    // the write. It is reported the way a real full disk would be.
    if (done < count) {
        if (note) NoteHostFailure("write", LastComponent(host_path_), ENOSPC);
        return DosResult<std::size_t>{done, DosError::DiskFull};
    }
    return DosResult<std::size_t>::Ok(done);
}

// Offsets count from the start. A position beyond the end is accepted; the file grows when
// something is written there.
DosError DosFile::Seek(std::int64_t offset) {
    if (fd_ < 0) return Fail(DosError::FileNotOpen);
    if (offset < 0 || lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return Fail(DosError::SeekError);
    return DosError::None;
}

DosResult<std::int64_t> DosFile::Position() {
    // The inner Fail records the error and passes it through; the outer one wraps it in the result
    // type.
    if (fd_ < 0) return DosResult<std::int64_t>::Fail(Fail(DosError::FileNotOpen));
    off_t pos = lseek(fd_, 0, SEEK_CUR);
    if (pos < 0) return DosResult<std::int64_t>::Fail(Fail(DosError::SeekError));
    return DosResult<std::int64_t>::Ok(pos);
}

DosResult<std::int64_t> DosFile::Size() {
    if (fd_ < 0) return DosResult<std::int64_t>::Fail(Fail(DosError::FileNotOpen));
    struct stat st;
    if (fstat(fd_, &st) != 0) return DosResult<std::int64_t>::Fail(Fail(DosErrorFromErrno(errno)));
    return DosResult<std::int64_t>::Ok(st.st_size);
}

// Makes the current position the end of the file, so callers seek first. The position itself
// doesn't move.
DosError DosFile::Truncate() {
    if (fd_ < 0) return Fail(DosError::FileNotOpen);
    off_t pos = lseek(fd_, 0, SEEK_CUR);
    if (pos < 0 || ftruncate(fd_, pos) != 0) return Fail(DosErrorFromErrno(errno));
    return DosError::None;
}

DosError DosFile::Commit() {
    if (fd_ < 0) return Fail(DosError::FileNotOpen);
    // Pipes and some devices can't be synced and answer EINVAL or EROFS; that is taken as success,
    // since there is nothing to force to disk.
    if (fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) return Fail(DosErrorFromErrno(errno));
    return DosError::None;
}

// The descriptor is forgotten before the result is checked: Linux frees the number even when close
// reports an error, and a second close could hit a file opened since. An interrupted close counts
// as done for the same reason.
DosError DosFile::Close() {
    if (fd_ < 0) return Fail(DosError::FileNotOpen);
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0 && errno != EINTR) return Fail(DosErrorFromErrno(errno));
    return DosError::None;
}

// ---- DosTextFile --------------------------------------------------------------------------------
DosTextFile::DosTextFile(std::size_t buffer_size) : buffer_(std::max<std::size_t>(buffer_size, 1)) {
    // Size 0 asks for unbuffered output: Write sees the empty buffer and goes straight to the
    // file. The maximum in the initialiser matters only until this line.
    if (buffer_size == 0) buffer_.clear();
}
// Closing flushes, so pending text isn't lost when the object goes away; a failure can then be
// seen only in the recorded I/O result.
DosTextFile::~DosTextFile() {
    if (file_.IsOpen()) Close();
}

// Closing the old file comes first because it flushes: resetting the indexes earlier would throw
// its pending text away. When writing, the bytes from 0 to end_ are the ones waiting.
DosError DosTextFile::Rewrite(std::string_view dos_path, Creation how) {
    if (file_.IsOpen()) Close();
    writing_ = true;
    begin_ = end_ = 0;
    at_eof_ = false;
    return file_.Create(dos_path, how);
}

DosError DosTextFile::Reset(std::string_view dos_path) {
    if (file_.IsOpen()) Close();
    writing_ = false;
    begin_ = end_ = 0;
    at_eof_ = false;
    // Reading can't do without a buffer, so an unbuffered object gets one here and keeps it.
    if (buffer_.empty()) buffer_.resize(4096);
    return file_.Open(dos_path, OpenMode::Read);
}

// The file must exist already, as Open creates nothing. Writing begins at the size found now.
DosError DosTextFile::Append(std::string_view dos_path) {
    if (file_.IsOpen()) Close();
    writing_ = true;
    begin_ = end_ = 0;
    at_eof_ = false;
    DosError e = file_.Open(dos_path, OpenMode::Write);
    if (e != DosError::None) return e;
    auto size = file_.Size();
    return file_.Seek(size.value);
}

// Does nothing in read mode, where end_ marks data that was read, not data to write.
DosError DosTextFile::Flush() {
    if (!writing_ || end_ == 0) return DosError::None;
    auto r = file_.Write(buffer_.data(), end_);
    if (r.value < end_) {
        // Keep what did not reach the disk, so that a retry writes it again.
        std::memmove(buffer_.data(), buffer_.data() + r.value, end_ - r.value);
        // With 10 bytes waiting and 4 written, the other 6 move to the front and end_ becomes 6.
        end_ -= r.value;
        return r.error == DosError::None ? Fail(DosError::DiskFull) : r.error;
    }
    end_ = 0;
    return r.error;
}

DosError DosTextFile::Write(std::string_view text) {
    if (!file_.IsOpen() || !writing_) return Fail(DosError::FileNotOpen);
    if (buffer_.empty()) {
        auto r = file_.Write(text.data(), text.size());
        return r.error;
    }
    while (!text.empty()) {
        // A full buffer is written out when more text arrives, not when it fills up. A disk error
        // can therefore show up in a later Write, Flush or Close than the one that supplied the
        // text.
        if (end_ == buffer_.size()) {
            DosError e = Flush();
            if (e != DosError::None) return e;
        }
        std::size_t n = std::min(text.size(), buffer_.size() - end_);
        std::memcpy(buffer_.data() + end_, text.data(), n);
        end_ += n;
        text.remove_prefix(n);
    }
    return DosError::None;
}

// Lines end in CR LF as DOS expects, whatever the host's convention.
DosError DosTextFile::WriteLine(std::string_view text) {
    DosError e = Write(text);
    if (e != DosError::None) return e;
    return Write("\r\n");
}

// Called when the buffer is used up, as the old contents are overwritten. A read error ends the
// text like a real end of file, with the error left in the I/O result; at_eof_ then holds until
// the next open.
bool DosTextFile::FillBuffer() {
    if (at_eof_) return false;
    auto r = file_.Read(buffer_.data(), buffer_.size());
    if (!r.ok() || r.value == 0) {
        at_eof_ = true;
        return false;
    }
    begin_ = 0;
    end_ = r.value;
    return true;
}

// May read from the file, since an empty buffer alone doesn't tell whether more follows. Ctrl-Z
// (0x1A) counts as the end and is not consumed, so repeated calls agree. A file being written, or
// not open, is at its end.
bool DosTextFile::Eof() {
    if (!file_.IsOpen() || writing_) return true;
    if (begin_ < end_) return buffer_[begin_] == 0x1A;
    if (!FillBuffer()) return true;
    return buffer_[begin_] == 0x1A;
}

// Accepts CR LF, a lone LF or a lone CR as line end. Characters beyond max_length are dropped, not
// kept for the next call: with 3, "ABCDE" gives "ABC". False means that there was no line at all;
// an empty line gives true.
bool DosTextFile::ReadLine(std::string& line, std::size_t max_length) {
    line.clear();
    if (Eof()) return false;
    for (;;) {
        // The data ran out without a line end, so what has been gathered is the last line.
        if (begin_ == end_ && !FillBuffer()) return true;
        char c = buffer_[begin_];
        if (c == 0x1A) return true;  // Ctrl-Z ends the text
        ++begin_;
        if (c == '\n') return true;
        if (c == '\r') {
            // CR and LF may fall into different buffer loads, so the next load is fetched before
            // the LF is looked for; otherwise it would show up as an extra empty line.
            if (begin_ == end_ && !FillBuffer()) return true;
            if (buffer_[begin_] == '\n') ++begin_;
            return true;
        }
        if (line.size() < max_length) line += c;
    }
}

DosError DosTextFile::Close() {
    if (!file_.IsOpen()) return Fail(DosError::FileNotOpen);
    DosError e = Flush();
    // Bytes that couldn't be written are given up here, so that they can't end up in the next file
    // opened with this object.
    end_ = 0;
    DosError c = file_.Close();
    // The flush error comes first, being the earlier one and the sign of lost text.
    return e != DosError::None ? e : c;
}

// ---- directory and disk -------------------------------------------------------------------------
namespace {

// Read-only reflects what this process may do, not the mode bits as such. Files carry the archive
// bit, directories don't, and the remembered hidden and system bits are added last.
std::uint8_t AttributesOf(const std::string& host, const struct stat& st) {
    std::uint8_t a = 0;
    if (S_ISDIR(st.st_mode)) a |= attr::kDirectory;
    if (access(host.c_str(), W_OK) != 0 && !S_ISDIR(st.st_mode)) a |= attr::kReadOnly;
    if (!S_ISDIR(st.st_mode)) a |= attr::kArchive;
    auto it = ExtraAttributes().find(host);
    if (it != ExtraAttributes().end()) a |= it->second;
    return a;
}

// Hidden, system and directory entries appear only if the search asked for them. Ordinary files
// match in any case, and read-only or archive bits don't exclude a file.
bool Allowed(std::uint8_t file_attr, std::uint8_t search_attr) {
    std::uint8_t special = file_attr & (attr::kHidden | attr::kSystem | attr::kDirectory);
    return (special & ~search_attr) == 0;
}

}  // namespace

// Gathers the complete result at once and keeps the remainder in rec.pending, so FindNext needs no
// open directory and files created or deleted in between don't disturb the search.
DosError FindFirst(std::string_view pattern, std::uint8_t attributes, SearchRec& rec) {
    rec = SearchRec{};
    std::string pat(pattern);
    std::replace(pat.begin(), pat.end(), '/', '\\');
    auto slash = pat.rfind('\\');
    std::string dir_part, name_part;
    if (slash == std::string::npos) {
        // In "C:*.TXT" the drive alone is the folder part, which Resolve takes as the current
        // directory.
        if (pat.size() >= 2 && pat[1] == ':') {
            dir_part = pat.substr(0, 2);
            name_part = pat.substr(2);
        } else {
            name_part = pat;
        }
    } else {
        dir_part = pat.substr(0, slash + 1);
        name_part = pat.substr(slash + 1);
    }
    if (name_part.empty()) return Fail(DosError::NoMoreFiles);
    std::string host_dir;
    if (dir_part.empty()) {
        char buf[4096];
        host_dir = getcwd(buf, sizeof buf) ? buf : ".";
    } else {
        std::string d = dir_part;
        // The final backslash goes, except in "C:\", since "C:" alone would mean the current
        // directory and not the root.
        if (d.size() > 1 && d.back() == '\\' && !(d.size() == 3 && d[1] == ':')) d.pop_back();
        if (d == "\\" || (d.size() == 3 && d[1] == ':')) {
            // the drive's root
        }
        ResolvedPath r = Resolve(d.empty() ? "\\" : d);
        if (r.error != DosError::None)
            return Fail(r.error == DosError::InvalidDrive ? DosError::PathNotFound : r.error);
        if (!IsDir(r.host)) return Fail(DosError::PathNotFound);
        host_dir = r.host;
    }
    bool wild = name_part.find_first_of("*?") != std::string::npos;
    std::vector<SearchRec> found;
    auto consider = [&](const std::string& entry) {
        std::string host = Join(host_dir, entry);
        struct stat st;
        // Entries that vanished since the listing, and links without a target, are passed over.
        if (stat(host.c_str(), &st) != 0) return;
        SearchRec r;
        // The caller sees the name in capitals; host_path keeps the spelling on disk.
        r.name = Upper(entry);
        r.attributes = AttributesOf(host, st);
        r.size = st.st_size;
        r.host_path = host;
        if (Allowed(r.attributes, attributes)) found.push_back(std::move(r));
    };
    if (!wild) {
        // Without wildcards the name goes through Resolve, so case, mounts and the fallback for
        // program names work as they do for Open. Folder and name are then taken from the resolved
        // path, because a mount can lead to a different directory.
        ResolvedPath r = Resolve(dir_part + name_part);
        if (r.error == DosError::None && Exists(r.host)) {
            auto s = r.host.rfind('/');
            host_dir = s == 0 ? "/" : r.host.substr(0, s);
            consider(r.host.substr(s + 1));
        }
    } else {
        // DOS matches "*.*" against names without a dot too.
        std::string upat = Upper(name_part);
        bool any = upat == "*.*";
        DIR* d = opendir(host_dir.c_str());
        if (d) {
            std::vector<std::string> names;
            while (dirent* e = readdir(d)) {
                std::string n = e->d_name;
                if (n == "." || n == "..") continue;
                // Both sides are in capitals, which makes the match ignore case.
                if (any || fnmatch(upat.c_str(), Upper(n).c_str(), 0) == 0) names.push_back(n);
            }
            closedir(d);
            // readdir promises no order, so sorting makes results repeatable. It goes by the bytes
            // of the host names, so capitals come before small letters.
            std::sort(names.begin(), names.end());
            for (auto& n : names) consider(n);
        }
    }
    if (found.empty()) return Fail(DosError::NoMoreFiles);
    // Reversed so that the next match sits at the back, where pop_back removes it without moving
    // the others.
    std::reverse(found.begin(), found.end());
    SearchRec first = std::move(found.back());
    found.pop_back();
    rec = std::move(first);
    rec.pending = std::move(found);
    return DosError::None;
}

DosError FindNext(SearchRec& rec) {
    if (rec.pending.empty()) return Fail(DosError::NoMoreFiles);
    // The list is moved out first: next comes from inside rec.pending, and assigning to rec
    // replaces that list.
    std::vector<SearchRec> rest = std::move(rec.pending);
    SearchRec next = std::move(rest.back());
    rest.pop_back();
    rec = std::move(next);
    rec.pending = std::move(rest);
    return DosError::None;
}

// Drive 0 is the current drive, 1 is A: and 3 is C:. The result is in bytes, with -1 for a drive
// that can't be resolved or queried.
std::int64_t DiskFree(int drive) {
    char letter = drive == 0 ? CurrentDrive() : static_cast<char>('A' + drive - 1);
    auto& f = TheFaults();
    auto it = f.disk_free.find(letter);
    std::string host;
    // Many host file systems can lie under C:, so the one holding the working directory is
    // measured.
    if (letter == CurrentDrive()) {
        char buf[4096];
        host = getcwd(buf, sizeof buf) ? buf : "/";
    } else {
        ResolvedPath r = Resolve(std::string(1, letter) + ":\\");
        if (r.error != DosError::None) return -1;
        host = r.host;
    }
    // The override is applied after the drive was resolved, so an unknown drive gives -1 even if
    // one is set.
    if (it != f.disk_free.end()) return it->second;
    struct statvfs vfs;
    if (statvfs(host.c_str(), &vfs) != 0) return -1;
    // f_bavail counts the blocks open to ordinary users, leaving out the reserve for root, in
    // units of f_frsize.
    return static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize);
}

DosError EraseFile(std::string_view dos_path) {
    ResolvedPath r = Resolve(dos_path);
    if (r.error != DosError::None) return Fail(r.error);
    // Directories are refused here with the error DOS gives, before unlink can answer with one of
    // its own.
    if (IsDir(r.host)) return Fail(DosError::AccessDenied);
    if (::unlink(r.host.c_str()) != 0) return Fail(DosErrorFromErrno(errno));
    // A later file of the same name must not inherit the hidden or system bit.
    ExtraAttributes().erase(r.host);
    return DosError::None;
}

// Both names are resolved before anything changes. The target may be new, in which case it keeps
// the caller's spelling.
DosError RenameFile(std::string_view from, std::string_view to) {
    ResolvedPath a = Resolve(from);
    if (a.error != DosError::None) return Fail(a.error);
    ResolvedPath b = Resolve(to);
    if (b.error != DosError::None) return Fail(b.error);
    if (::rename(a.host.c_str(), b.host.c_str()) != 0) return Fail(DosErrorFromErrno(errno));
    return DosError::None;
}

DosResult<std::uint8_t> GetFileAttributes(std::string_view dos_path) {
    ResolvedPath r = Resolve(dos_path);
    if (r.error != DosError::None) return DosResult<std::uint8_t>::Fail(Fail(r.error));
    struct stat st;
    if (stat(r.host.c_str(), &st) != 0) return DosResult<std::uint8_t>::Fail(Fail(DosErrorFromErrno(errno)));
    return DosResult<std::uint8_t>::Ok(AttributesOf(r.host, st));
}

// Collects what is needed to tell whether a file changed between two looks: time, size and
// identity. Device and inode reveal a file that was replaced by another of the same name.
DosResult<FileStamp> GetFileStamp(std::string_view dos_path) {
    ResolvedPath r = Resolve(dos_path);
    if (r.error != DosError::None) return DosResult<FileStamp>::Fail(Fail(r.error));
    struct stat st;
    if (stat(r.host.c_str(), &st) != 0) return DosResult<FileStamp>::Fail(Fail(DosErrorFromErrno(errno)));
    auto ns = [](const struct timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
    FileStamp stamp;
    // Programs can set the modification time back, but the kernel moves the status change time
    // forward when they do, so the later of the two still shows it.
    stamp.changed = std::max(ns(st.st_mtim), ns(st.st_ctim));
    stamp.device = st.st_dev;
    stamp.inode = st.st_ino;
    stamp.size = st.st_size;
    return DosResult<FileStamp>::Ok(stamp);
}

// Nanoseconds since 1970, the same scale as FileStamp::changed, so the two can be compared
// directly.
std::int64_t FileClockNow() {
    // The clock the kernel stamps files with: the coarse one, which may lag the fine one by a tick.
    struct timespec t;
    clock_gettime(CLOCK_REALTIME_COARSE, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

DosError SetFileAttributes(std::string_view dos_path, std::uint8_t attributes) {
    ResolvedPath r = Resolve(dos_path);
    if (r.error != DosError::None) return Fail(r.error);
    struct stat st;
    if (stat(r.host.c_str(), &st) != 0) return Fail(DosErrorFromErrno(errno));
    mode_t mode = st.st_mode & 07777;
    // Read-only takes away all three write bits, while clearing it gives back the owner's alone:
    // 0664 becomes 0444 and then 0644.
    mode = (attributes & attr::kReadOnly) ? (mode & ~0222) : (mode | 0200);
    if (chmod(r.host.c_str(), mode) != 0) return Fail(DosErrorFromErrno(errno));
    // Hidden and system are stored in the table as a whole, so bits missing from attributes are
    // cleared. The file mode is changed first; if that fails, the table stays as it was.
    std::uint8_t extra = attributes & (attr::kHidden | attr::kSystem);
    if (extra)
        ExtraAttributes()[r.host] = extra;
    else
        ExtraAttributes().erase(r.host);
    return DosError::None;
}

// Spells the host's working directory as a path on C:, without looking at the mounts: /home/work
// gives C:\HOME\WORK, and the root gives "C:\".
std::string CurrentDirectory() {
    std::string out = "C:";
    for (auto& c : CwdComponents()) out += "\\" + Upper(c);
    if (out.size() == 2) out += "\\";
    return out;
}

// ---- the working folder ---------------------------------------------------------------------------
namespace {

// Descriptor of the locked folder, or -1 without a lock. It stays open because the lock lasts only
// as long as its open file description.
int g_folder_lock = -1;
constexpr const char* kFolderLockVariable = "PCMACH_FOLDERLOCK";

// An inode number is unique within one device only, so both must agree.
bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The lock the parent handed down, when it is one on this folder.
int InheritedFolderLock(const struct stat& here) {
    const char* text = std::getenv(kFolderLockVariable);
    if (!text) return -1;
    char* end = nullptr;
    long fd = std::strtol(text, &end, 10);
    ::unsetenv(kFolderLockVariable);  // not for the programs this one starts
    struct stat st;
    // The text must be a plain number in range that names an open descriptor on this very folder.
    // Anything else means no inherited lock, and the caller tries to take its own.
    if (end == text || *end != '\0' || fd < 0 || fd > 65535 || fstat(static_cast<int>(fd), &st) != 0 ||
        !S_ISDIR(st.st_mode) || !SameFile(st, here))
        return -1;
    // The parent's lock is this descriptor's: taking it again succeeds at once.
    if (flock(static_cast<int>(fd), LOCK_EX | LOCK_NB) != 0) return -1;
    return static_cast<int>(fd);
}

}  // namespace

// Takes an exclusive lock on the current directory without waiting. InUse means that someone else
// holds it, Unavailable that it couldn't be tried or isn't supported. Once held, further calls
// return Held at once, even after a change of directory.
FolderLock LockWorkingFolder() {
    if (g_folder_lock >= 0) return FolderLock::Held;
    struct stat here;
    if (stat(".", &here) != 0) return FolderLock::Unavailable;
    // The inherited descriptor has to be tried first: flock belongs to the open file description,
    // so opening the folder anew would clash with the lock the parent shares with us.
    int fd = InheritedFolderLock(here);
    if (fd < 0) {
        fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return FolderLock::Unavailable;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            // close may change errno, which tells a lock held elsewhere from other failures.
            const int err = errno;
            ::close(fd);
            return err == EWOULDBLOCK ? FolderLock::InUse : FolderLock::Unavailable;
        }
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    g_folder_lock = fd;
    return FolderLock::Held;
}

bool WorkingFolderLocked() { return g_folder_lock >= 0; }

// Lets the descriptor survive exec and passes its number in the environment, where
// InheritedFolderLock looks for it. It has to run before the child is started, and does nothing if
// no lock is held.
void HandFolderLockToChild() {
    if (g_folder_lock < 0) return;
    ::fcntl(g_folder_lock, F_SETFD, 0);
    ::setenv(kFolderLockVariable, std::to_string(g_folder_lock).c_str(), 1);
}

std::string LastHostFailure() { return HostFailureText(); }
void ClearHostFailure() { HostFailureText().clear(); }

// Rules add up, and WriteBytes obeys the tightest that matches. An empty path part removes them;
// an allowance of 0 makes the first byte fail.
void InjectDiskFull(std::string_view path_part, std::int64_t allow_bytes) {
    auto& f = TheFaults();
    if (path_part.empty()) {
        f.full.clear();
        return;
    }
    f.full.push_back({std::string(path_part), allow_bytes});
}

// Adds a rule that Read consults; times tells how many reads are to fail before the file works
// again.
void InjectReadError(std::string_view path_part, std::int64_t at_offset, int times) {
    TheFaults().read.push_back({std::string(path_part), at_offset, times});
}

// Rules that are used up stay in the list, so the remaining count is checked and not just the
// size.
bool ReadFaultsInjected() {
    for (const auto& rule : TheFaults().read)
        if (rule.times > 0) return true;
    return false;
}

// A negative size removes the override and brings back the real figure, while 0 is a valid
// override that shows a full disk.
void SetDiskFreeOverride(char drive, std::int64_t bytes) {
    char d = Upper(std::string_view(&drive, 1))[0];
    if (bytes < 0)
        TheFaults().disk_free.erase(d);
    else
        TheFaults().disk_free[d] = bytes;
}

// Also drops the rules that came from the environment; they are not read again in this process.
void ClearFaults() {
    auto& f = TheFaults();
    f.full.clear();
    f.read.clear();
    f.disk_free.clear();
}

}  // namespace machine
