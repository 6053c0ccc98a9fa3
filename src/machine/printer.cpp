// The printer devices and their sinks.
#include "machine/printer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace machine {
namespace {

std::string Upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string BaseDeviceName(std::string_view name) {
    std::string up = Upper(name);
    auto dot = up.find('.');
    if (dot != std::string::npos) up.resize(dot);
    if (up == "PRN") up = "LPT1";
    if (up == "AUX") up = "COM1";
    return up;
}

std::string SinkSetting(const std::string& device) {
    const char* v = std::getenv(("PCMACH_" + device).c_str());
    return v ? v : "";
}

}  // namespace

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
    std::string sink = SinkSetting(d);
    if (sink.rfind("file:", 0) == 0) {
        int fd = ::open(sink.substr(5).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        if (fd < 0) return DosResult<int>::Fail(DosErrorFromErrno(errno));
        return DosResult<int>::Ok(fd);
    }
    return DosResult<int>::Fail(DosError::DeviceNotReady);
}

std::uint8_t PrinterPortStatus(int port) {
    if (port < 0 || port > 2) return printer_status::kTimeout | printer_status::kIoError;
    std::string sink = SinkSetting("LPT" + std::to_string(port + 1));
    if (sink.rfind("status:", 0) == 0) {
        std::string s = sink.substr(7);
        if (s == "busy") return printer_status::kSelected;
        if (s == "paper") return printer_status::kNotBusy | printer_status::kOutOfPaper | printer_status::kSelected;
        if (s == "offline") return printer_status::kNotBusy;
        if (s == "notready") return printer_status::kTimeout | printer_status::kIoError;
    }
    if (sink.empty()) return printer_status::kTimeout | printer_status::kIoError;
    return printer_status::kNotBusy | printer_status::kSelected;
}

}  // namespace machine
