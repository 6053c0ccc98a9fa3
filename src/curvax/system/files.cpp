/*
 * Wraps the POSIX file calls for reading input and writing output. Positioned reads go to the
 * descriptor under a stdio stream and bypass its buffer. WriteFileAnew fills a temporary file and
 * renames it over the target as the last step, while WriteBareFile writes straight into the target
 * so as to need no memory of its own. The read and write loops retry interrupted calls and
 * continue after short ones.
 */
#include "system/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace curvax::system {

namespace {

std::string LowerFirst(std::string s) {
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return s;
}

std::string Why(int err) {
    std::string why = std::strerror(err);
    // A capital second letter suggests an acronym, left as it is; "Permission denied" becomes
    // "permission denied".
    if (why.size() > 1 && why[0] >= 'A' && why[0] <= 'Z' && !(why[1] >= 'A' && why[1] <= 'Z'))
        why[0] = static_cast<char>(why[0] - 'A' + 'a');
    return why;
}

}  // namespace

bool SizeIfReadableAnywhere(std::FILE* file, std::uint64_t* size) {
    struct stat st;
    const int fd = ::fileno(file);
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    *size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

std::size_t ReadAt(std::FILE* file, std::uint64_t offset, char* to, std::size_t n) {
    const int fd = ::fileno(file);
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, to + got, n - got, static_cast<off_t>(offset + got));
        if (r < 0 && errno == EINTR) continue;
        // Zero is the end of the file; an error also ends the loop, keeping the count of bytes
        // already read.
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    return got;
}

std::FILE* OpenForReading(const std::string& path, std::string& reason) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        reason = LowerFirst(std::strerror(errno));
        return nullptr;
    }
    struct stat st;
    // Opening a folder with O_RDONLY succeeds, so it has to be turned away here.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        reason = "is a folder";
        return nullptr;
    }
    // On success the stream owns fd and fclose closes it; on failure it is still ours to close.
    std::FILE* f = ::fdopen(fd, "rb");
    if (!f) {
        reason = LowerFirst(std::strerror(errno));
        ::close(fd);
    }
    return f;
}

bool WriteFileAnew(const std::string& path, const std::string& bytes, std::string* error) {
    auto fail = [&](const char* action, int err) {
        *error = std::string("cannot ") + action + " " + path + ": " + Why(err);
        return false;
    };
    struct stat st;
    // lstat looks at the name itself, so a link is not judged by what it points to.
    if (lstat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return fail("create", EISDIR);
        // rename needs write permission on the folder, not the file, so it would replace a
        // read-only file without complaint.
        if (S_ISREG(st.st_mode) && access(path.c_str(), W_OK) != 0) return fail("create", EACCES);
    }
    auto slash = path.rfind('/');
    // "out/fit.lst" splits into "out/" and "fit.lst". The temporary file goes in the same folder
    // because rename cannot cross file systems.
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    static unsigned serial = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char tag[48];
        std::snprintf(tag, sizeof tag, ".%ld.%u.%lx", static_cast<long>(::getpid()), ++serial,
                      static_cast<unsigned long>(std::rand()));
        const std::string temporary = dir + "." + base + tag;
        // O_EXCL makes open fail if the name is taken; the loop then tries another tag.
        int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return fail("create", errno);
        }
        std::size_t done = 0;
        int err = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                err = errno;
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        // The first error wins: one from close counts only if the writes succeeded.
        if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
        if (err == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) {
            err = errno;
            ::unlink(temporary.c_str());
            return fail("create", err);
        }
        if (err != 0) {
            ::unlink(temporary.c_str());
            return fail("write", err);
        }
        return true;
    }
    return fail("create", EEXIST);
}

bool WriteBareFile(const char* path, const char* const* parts, std::size_t count) {
    struct stat st;
    if (::lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(path);
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    bool ok = true;
    for (std::size_t i = 0; i < count; ++i) {
        const char* part = parts[i];
        std::size_t left = std::strlen(part);
        while (ok && left > 0) {
            ssize_t n = ::write(fd, part, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0)
                ok = false;
            else
                part += n, left -= static_cast<std::size_t>(n);
        }
    }
    // close runs before ok is looked at, so the descriptor is released after a failed write too.
    return ::close(fd) == 0 && ok;
}

}  // namespace curvax::system
