// Program launch: fork and exec without a shell, the terminal handed over meanwhile.
#include "machine/exec.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "machine/dos.h"
#include "machine/session.h"

extern char** environ;

namespace machine {

ExecResult Exec(std::string_view program_path, std::string_view command_tail) {
    auto resolved = ResolvePath(program_path);
    if (!resolved.ok()) return {resolved.error, 0};
    const std::string& host = resolved.value;
    struct stat st;
    if (stat(host.c_str(), &st) != 0) return {DosErrorFromErrno(errno), 0};
    if (S_ISDIR(st.st_mode)) return {DosError::AccessDenied, 0};
    if (access(host.c_str(), X_OK) != 0) return {DosError::AccessDenied, 0};

    std::vector<std::string> args{host};
    std::string cur;
    for (char c : command_tail) {
        if (c == ' ' || c == '\t') {
            if (!cur.empty()) args.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) args.push_back(cur);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) return {DosError::NotEnoughMemory, 0};
    ReleaseTerminal();
    pid_t pid = fork();
    if (pid < 0) {
        close(pipefd[0]);
        close(pipefd[1]);
        ReclaimTerminal();
        return {DosError::NotEnoughMemory, 0};
    }
    if (pid == 0) {
        close(pipefd[0]);
        execve(host.c_str(), argv.data(), environ);
        int err = errno;
        (void)!write(pipefd[1], &err, sizeof err);
        _exit(127);
    }
    close(pipefd[1]);
    int err = 0;
    ssize_t n;
    do {
        n = read(pipefd[0], &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    close(pipefd[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ReclaimTerminal();
    if (n == sizeof err) {
        DosError e = err == ENOEXEC ? DosError::InvalidFormat : DosErrorFromErrno(err);
        return {e, 0};
    }
    if (WIFEXITED(status)) return {DosError::None, WEXITSTATUS(status)};
    if (WIFSIGNALED(status)) return {DosError::None, 128 + WTERMSIG(status)};
    return {DosError::None, 0};
}

}  // namespace machine
