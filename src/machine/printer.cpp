// The printer devices and their sinks: files, print commands fed through a pipe, and scripted
// port states for tests.
#include "machine/printer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

// Maps DOS device names to host sinks and answers BIOS-style status bytes for them. A device's
// record is created on first use from its PCMACH_ environment setting and kept in one shared
// table. Opening a sink yields a descriptor that appends to a file or feeds a spawned print
// command. A status query uses scripted states when there are some and otherwise looks at the
// sink. For a command, the record remembers the child and its pipe, so later queries can tell
// whether it has ended or its pipe is full.
extern char** environ;

namespace machine {
namespace {

namespace ps = printer_status;

constexpr std::uint8_t kReady = ps::kNotBusy | ps::kSelected;
constexpr std::uint8_t kBusy = ps::kSelected;
constexpr std::uint8_t kPaperOut = ps::kNotBusy | ps::kOutOfPaper | ps::kSelected;
constexpr std::uint8_t kOffLine = ps::kNotBusy;
constexpr std::uint8_t kNotReady = ps::kNotBusy | ps::kSelected | ps::kIoError | ps::kTimeout;
// What the BIOS answers for a printer number without an adapter.
constexpr std::uint8_t kNoAdapter = ps::kTimeout | ps::kIoError;

struct Device {
    std::vector<std::uint8_t> script;  // scripted states, the last one repeating
    // Index of the next scripted state; it stops growing at script.size().
    std::size_t next = 0;
    std::string sink;  // "file:..." / "cmd:..." / ""
    // The print command fed by the open sink, if any.
    pid_t pid = -1;
    // Set once the child has been reaped or could not be started. It stays set until a new start
    // succeeds or ResetPrinters clears the record.
    bool ended = false;
    int fd = -1;
    // Device and inode of the pipe, kept because the number in fd alone cannot show that it still
    // means the same pipe.
    dev_t pipe_dev = 0;
    ino_t pipe_ino = 0;
};

std::string Upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Cuts the extension before the colon and resolves the aliases last, so "prn.txt" becomes "PRN"
// and then "LPT1". The result is the key into the device table.
std::string BaseDeviceName(std::string_view name) {
    std::string up = Upper(name);
    auto dot = up.find('.');
    if (dot != std::string::npos) up.resize(dot);
    if (up.size() > 1 && up.back() == ':') up.pop_back();  // "LPT1:"
    if (up == "PRN") up = "LPT1";
    if (up == "AUX") up = "COM1";
    return up;
}

bool ParseState(std::string_view word, std::uint8_t& status) {
    if (word == "ready")
        status = kReady;
    else if (word == "busy")
        status = kBusy;
    else if (word == "paper")
        status = kPaperOut;
    else if (word == "offline")
        status = kOffLine;
    else if (word == "notready")
        status = kNotReady;
    else
        return false;
    return true;
}

// Splits a setting into script and sink: "status:busy,ready;file:out.txt" gives the states busy
// and ready and the sink "file:out.txt". Unknown state words are skipped. The child and pipe
// fields are left alone, so a running print command stays tracked.
void Configure(Device& dev, std::string_view setting) {
    dev.script.clear();
    dev.next = 0;
    dev.sink.clear();
    if (setting.rfind("status:", 0) == 0) {
        std::string_view rest = setting.substr(7);
        auto semi = rest.find(';');
        std::string_view list = rest.substr(0, semi);
        while (!list.empty()) {
            auto comma = list.find(',');
            std::uint8_t status;
            if (ParseState(list.substr(0, comma), status)) dev.script.push_back(status);
            if (comma == std::string_view::npos) break;
            list.remove_prefix(comma + 1);
        }
        // DeviceStatus takes an empty script to mean "not scripted", so a list without a known
        // word still gets one state.
        if (dev.script.empty()) dev.script.push_back(kNotReady);
        setting = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    }
    dev.sink = std::string(setting);
}

std::string EnvSetting(const std::string& device) {
    const char* v = std::getenv(("PCMACH_" + device).c_str());
    return v ? v : "";
}

std::map<std::string, Device>& Devices() {
    static std::map<std::string, Device> table;
    return table;
}

// References into a std::map survive later insertions, so the result stays valid while other
// devices are added.
Device& DeviceFor(const std::string& base) {
    auto& table = Devices();
    auto it = table.find(base);
    if (it == table.end()) {
        it = table.emplace(base, Device{}).first;
        Configure(it->second, EnvSetting(base));
    }
    return it->second;
}

// WNOHANG keeps a status query from blocking while the command still prints. ECHILD means there is
// no such child left to wait for, which counts as ended too. Once ended is set the pid is not
// waited for again, since the system may reuse the number.
void Reap(Device& dev) {
    if (dev.pid <= 0 || dev.ended) return;
    int status = 0;
    pid_t r = waitpid(dev.pid, &status, WNOHANG);
    if (r == dev.pid || (r < 0 && errno == ECHILD)) dev.ended = true;
}

// A write to a pipe whose reader has gone must fail with EPIPE, not end KELDAR. A handler (rather
// than SIG_IGN) is reset by exec, so programs that KELDAR starts get the default again.
void OnBrokenPipe(int) {}
void CatchBrokenPipe() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    struct sigaction sa {};
    sa.sa_handler = OnBrokenPipe;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART lets restartable system calls carry on after the signal instead of failing with
    // EINTR.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGPIPE, &sa, nullptr);
}

std::vector<std::string> SplitOnBlanks(std::string_view text) {
    std::vector<std::string> words;
    std::string cur;
    for (char c : text) {
        if (c == ' ' || c == '\t') {
            if (!cur.empty()) words.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) words.push_back(cur);
    return words;
}

// Runs the command through the PATH without a shell, so quotes and redirections reach it as
// ordinary characters. The returned write end is for the caller to use and close; dev.fd is only a
// note of its number for status queries.
DosResult<int> StartPrintCommand(Device& dev, std::string_view command) {
    std::vector<std::string> words = SplitOnBlanks(command);
    if (words.empty()) return DosResult<int>::Fail(DosError::DeviceNotReady);
    CatchBrokenPipe();
    Reap(dev);
    int fds[2];
    // Close-on-exec keeps the write end out of the child, which would otherwise never see end of
    // input. The parent closes its own read end after the spawn, so that writing fails once the
    // command is gone.
    if (pipe2(fds, O_CLOEXEC) != 0) return DosResult<int>::Fail(DosErrorFromErrno(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    // The command's output and errors are discarded, so they cannot disturb the screen.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv;
    // The pointers lead into words, which must stay unchanged until the spawn is done.
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    if (rc != 0) {
        ::close(fds[1]);
        dev.pid = -1;
        dev.ended = true;
        return DosResult<int>::Fail(DosError::DeviceNotReady);
    }
    struct stat st {};
    fstat(fds[1], &st);
    dev.pid = pid;
    dev.ended = false;
    dev.fd = fds[1];
    dev.pipe_dev = st.st_dev;
    dev.pipe_ino = st.st_ino;
    return DosResult<int>::Ok(fds[1]);
}

// Whether the pipe that the open sink wrote to is still open at dev.fd (the descriptor may have
// been closed and reused since).
bool PipeStillOpen(const Device& dev) {
    if (dev.fd < 0) return false;
    struct stat st {};
    if (fstat(dev.fd, &st) != 0) return false;
    return S_ISFIFO(st.st_mode) && st.st_dev == dev.pipe_dev && st.st_ino == dev.pipe_ino;
}

// A file sink counts as ready without being opened. For a command, an ended child means not ready
// and a full pipe means busy. A command not started yet, or one whose pipe was closed while it
// still prints, is ready.
std::uint8_t SinkStatus(Device& dev) {
    if (dev.sink.rfind("file:", 0) == 0) return kReady;
    if (dev.sink.rfind("cmd:", 0) == 0) {
        Reap(dev);
        if (dev.ended) return kNotReady;
        if (PipeStillOpen(dev)) {
            // Room for a whole text (a pipe reports writable with PIPE_BUF bytes free).
            pollfd p{dev.fd, POLLOUT, 0};
            // The write end of a pipe reports POLLERR once its last reader has closed, which can
            // show before the child can be reaped.
            if (poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP))) return kNotReady;
            if (poll(&p, 1, 0) != 1) return kBusy;
        }
        return kReady;
    }
    return kNotReady;
}

}  // namespace

// Extension and colon are ignored, so "nul.txt" is a device too; a name with a directory in front
// is not.
bool IsDeviceName(std::string_view name) {
    std::string d = BaseDeviceName(name);
    return d == "LPT1" || d == "LPT2" || d == "LPT3" || d == "COM1" || d == "COM2" || d == "NUL";
}

DosResult<int> OpenDeviceSink(std::string_view name) {
    std::string d = BaseDeviceName(name);
    if (d == "NUL") {
        int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        return fd < 0 ? DosResult<int>::Fail(DosError::DeviceNotReady) : DosResult<int>::Ok(fd);
    }
    if (!IsDeviceName(d)) return DosResult<int>::Fail(DosError::FileNotFound);
    Device& dev = DeviceFor(d);
    if (dev.sink.rfind("file:", 0) == 0) {
        // O_APPEND puts each new print job after what the file already holds.
        int fd = ::open(dev.sink.substr(5).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        if (fd < 0) return DosResult<int>::Fail(DosErrorFromErrno(errno));
        return DosResult<int>::Ok(fd);
    }
    if (dev.sink.rfind("cmd:", 0) == 0) return StartPrintCommand(dev, std::string_view(dev.sink).substr(4));
    return DosResult<int>::Fail(DosError::DeviceNotReady);
}

std::uint8_t DeviceStatus(std::string_view name) {
    std::string d = BaseDeviceName(name);
    if (d == "NUL") return kReady;
    if (!IsDeviceName(d)) return kNoAdapter;
    Device& dev = DeviceFor(d);
    if (!dev.script.empty()) {
        // With the script busy, ready the answers are busy, ready, ready and so on: next goes 0,
        // 1, 2 and the index is held at the last entry.
        std::uint8_t s = dev.script[std::min(dev.next, dev.script.size() - 1)];
        if (dev.next < dev.script.size()) ++dev.next;
        return s;
    }
    return SinkStatus(dev);
}

// Ports count from 0, so port 0 is LPT1.
std::uint8_t PrinterPortStatus(int port) {
    if (port < 0 || port > 2) return kNoAdapter;
    return DeviceStatus("LPT" + std::to_string(port + 1));
}

void SetDeviceSink(std::string_view name, std::string_view setting) {
    std::string d = BaseDeviceName(name);
    Device& dev = DeviceFor(d);
    // An empty setting goes back to the environment's. The temporary string lives until the call
    // returns, and Configure copies what it keeps.
    Configure(dev, setting.empty() ? std::string_view(EnvSetting(d)) : setting);
}

void ResetPrinters() {
    for (auto& [name, dev] : Devices()) {
        Reap(dev);
        // Unlike Configure alone, this also forgets the child and pipe, so a command sink starts
        // out ready again.
        dev = Device{};
        Configure(dev, EnvSetting(name));
    }
}

}  // namespace machine
