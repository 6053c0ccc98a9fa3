#!/bin/sh
# curvax talks to the operating system in src/curvax/system alone, as keldar does in the machine
# layer: no other file of src/curvax includes a POSIX header or calls a POSIX function (the C and
# C++ standard libraries are open to all). Tests may drive a terminal or a process of their own.
# Usage: check_curvax_system.sh SRC_CURVAX_DIR
set -eu
src=$1

headers='#[[:space:]]*include[[:space:]]*<(unistd|fcntl|termios|pty|signal|csignal|poll|dirent|pthread|sched|dlfcn|spawn|semaphore|pwd|grp|glob|libgen|strings|utime|utmp|wordexp|aio|mqueue|syslog|netdb|(sys|netinet|arpa|linux|asm)/[a-z0-9_/]+)(\.h)?>'
# Functions of POSIX that the C and C++ headers may declare as well, called bare or as ::name.
calls='(^|[^A-Za-z0-9_.>:]|[^:]::)(mmap|munmap|mremap|madvise|mprotect|mlock|getrusage|sysconf|isatty|tc[a-z]+attr|tcflush|sigaction|sigemptyset|sigprocmask|usleep|nanosleep|getpid|fork|vfork|execv[pe]*|execl[pe]*|popen|pipe|dup2?|ioctl|fcntl|fdopen|fileno|fsync|fdatasync|ftruncate|lseek|pread|pwrite|fstat|lstat|unlink|mkstemp|mkdtemp|posix_[a-z_]+|pthread_[a-z_]+|clock_gettime|setenv|unsetenv|syscall)[[:space:]]*\(|::(open|close|read|write|stat|access)[[:space:]]*\('

found=$(cd "$src" && find . -path ./system -prune -o -path ./tests -prune -o \( -name '*.h' -o -name '*.cpp' \) -print |
    sort | while read -r file; do
        # Comments do not count.
        sed 's|//.*||' "$file" | grep -nE "$headers|$calls" | sed "s|^|${file#./}:|" || true
    done)

if [ -n "$found" ]; then
    echo "calls to the operating system outside src/curvax/system (put them behind a function there):"
    printf '%s\n' "$found" | sed 's/^/  /'
    exit 1
fi
echo "every call of curvax to the operating system is in src/curvax/system"
