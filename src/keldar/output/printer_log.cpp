/*
 * Buffers the disk copy, drives the printer port, and opens, empties and closes the file that
 * Host.DiskOn selects. Text gathers in an OutputFile until the next piece does not fit; Write,
 * Reserve and Flush share one fill count, so bytes left by a failed flush go out ahead of newer
 * text. File errors travel as return values and as the pending I/O result, which the opening
 * functions clear with TakeIOResult. Printer trouble becomes a state number in LastIOError
 * instead.
 */
#include "output/printer_log.h"

#include <algorithm>
#include <cstring>

#include "common/globals.h"
#include "dialog/messages.h"
#include "machine/dos_error.h"
#include "machine/printer.h"
#include "output/output_stream.h"

namespace keldar {

namespace {

using machine::DosError;

// Hands its argument back so that one return statement can both record and report an error; None
// leaves an earlier pending result untouched.
DosError Pending(DosError e) {
    if (e != DosError::None) machine::SetIOResult(e);
    return e;
}

constexpr std::uint8_t kCtrlZ = 26;
constexpr int kEsc = 27;

}  // namespace

// ---- OutputFile ---------------------------------------------------------------------------------
OutputFile::OutputFile(std::size_t buffer_bytes) : buffer_(std::max<std::size_t>(buffer_bytes, 512)) {}

DosError OutputFile::Append(std::string_view dos_path) {
    if (file_.IsOpen()) Close();
    fill_ = 0;
    name_ = std::string(dos_path);
    DosError e = file_.Open(dos_path, machine::OpenMode::ReadWrite);
    if (e != DosError::None) return e;
    auto size = file_.Size();
    if (!size.ok()) return size.error;
    // For a file of 1000 bytes the read starts at 872; a Ctrl-Z at index 100 of the tail makes 972
    // the new end. Shorter files are read whole, and an empty one skips the search.
    std::int64_t tail = std::min<std::int64_t>(size.value, 128);
    std::int64_t end = size.value;
    if (tail > 0) {
        char last[128];
        if ((e = file_.Seek(size.value - tail)) != DosError::None) return e;
        auto got = file_.Read(last, static_cast<std::size_t>(tail));
        if (!got.ok()) return got.error;
        if (const void* z = std::memchr(last, kCtrlZ, got.value)) {
            end = size.value - tail + (static_cast<const char*>(z) - last);
            if ((e = file_.Seek(end)) != DosError::None) return e;
            if ((e = file_.Truncate()) != DosError::None) return e;
        }
    }
    return file_.Seek(end);
}

DosError OutputFile::Rewrite(std::string_view dos_path) {
    if (file_.IsOpen()) Close();
    fill_ = 0;
    name_ = std::string(dos_path);
    return file_.Create(dos_path, machine::Creation::Private);
}

DosError OutputFile::Flush() {
    if (fill_ == 0) return DosError::None;
    if (!file_.IsOpen()) return Pending(DosError::FileNotOpen);
    auto r = file_.Write(buffer_.data(), fill_);
    // After a short write the rest moves to the front: with 600 of 1000 bytes written, 400 stay
    // for the next attempt. A short count without an error is taken as a full disk.
    if (r.value < fill_) {
        std::memmove(buffer_.data(), buffer_.data() + r.value, fill_ - r.value);
        fill_ -= r.value;
        return r.error != DosError::None ? r.error : Pending(DosError::DiskFull);
    }
    fill_ = 0;
    return DosError::None;
}

DosError OutputFile::Write(std::string_view text) {
    if (!file_.IsOpen()) return Pending(DosError::FileNotOpen);
    if (fill_ + text.size() > buffer_.size()) {
        // A failure here returns before any of the text is taken, so the caller can offer the same
        // text again.
        if (DosError e = Flush(); e != DosError::None) return e;
        // A text larger than the whole buffer goes straight to the file, which keeps the order
        // only because the buffer has just been emptied.
        if (text.size() > buffer_.size()) {
            auto r = file_.Write(text.data(), text.size());
            // Whatever part reached the disk cannot be taken back; keep the rest for the retry.
            if (r.value < text.size()) {
                buffer_.assign(text.begin() + static_cast<std::ptrdiff_t>(r.value), text.end());
                fill_ = buffer_.size();
            }
            return r.error;
        }
    }
    std::memcpy(buffer_.data() + fill_, text.data(), text.size());
    fill_ += text.size();
    return DosError::None;
}

// The pointer holds only until the next call that writes out or resizes the buffer. Commit does
// not check its count, so the caller must not commit more than max_bytes.
char* OutputFile::Reserve(std::size_t max_bytes) {
    if (!file_.IsOpen()) {
        Pending(DosError::FileNotOpen);
        return nullptr;
    }
    if (fill_ + max_bytes > buffer_.size()) {
        if (Flush() != DosError::None) return nullptr;
        if (max_bytes > buffer_.size()) buffer_.resize(max_bytes);
    }
    return buffer_.data() + fill_;
}

DosError OutputFile::Close() {
    if (!file_.IsOpen()) return Pending(DosError::FileNotOpen);
    // The file is closed even if the flush fails, and unwritten bytes are then dropped; the flush
    // error takes precedence over that of the close. To keep the bytes for a retry, flush first,
    // as CloseLogFile does.
    DosError e = Flush();
    fill_ = 0;
    DosError c = file_.Close();
    return e != DosError::None ? e : c;
}

// ---- printer ------------------------------------------------------------------------------------
std::string PortName(int index) {
    static const char* const kNames[] = {"LPT1", "LPT2", "LPT3", "COM1", "COM2"};
    if (index < 1 || index > 5) index = 1;
    return kNames[index - 1];
}

std::string BrowseFileName() { return HostDirectory + "TABULON.{"; }

void OpenPrinter(int index) {
    if (PrinterFile.IsOpen()) PrinterFile.Close();
    machine::TakeIOResult();
    PrinterFile.Open(PortName(index), machine::OpenMode::Write);
    std::string setup = DecodePrinterSetup();
    if (!setup.empty()) PrinterFile.Write(setup.data(), setup.size());
}

namespace {

// The run-time library's Val for a whole number: optional blanks, a sign, decimal digits or "$"
// and hexadecimal digits, nothing after them.
bool WholeNumber(std::string_view digits, long& value) {
    // Sets value only on success. "$1B" gives 16 + 11 = 27, the sign stands before the "$", and a
    // text without digits fails.
    std::size_t i = 0;
    while (i < digits.size() && digits[i] == ' ') ++i;
    bool negative = false;
    if (i < digits.size() && (digits[i] == '+' || digits[i] == '-')) negative = digits[i++] == '-';
    int base = 10;
    if (i < digits.size() && digits[i] == '$') {
        base = 16;
        ++i;
    }
    if (i == digits.size()) return false;
    long v = 0;
    for (; i < digits.size(); ++i) {
        char c = digits[i];
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        // The setup decoder passes at most four characters, so the largest value it can produce
        // here is 9999.
        v = v * base + d;
    }
    value = negative ? -v : v;
    return true;
}

}  // namespace

// Turns "<27>E" into the byte 27 followed by "E"; characters outside the brackets are copied as
// they are.
std::string DecodePrinterSetup() {
    const std::string& s = Host.PrinterSetup;
    const std::size_t n = s.size();
    std::string out;
    std::size_t i = 0;
    while (i < n) {
        if (s[i] != '<') {
            out += s[i++];
            continue;
        }
        std::size_t j = i + 1;
        std::string digits;
        while (j < n && j + 1 != n && s[j] != '>' && digits.size() < 4) digits += s[j++];
        long code;
        // Only the low eight bits are kept, so 256 becomes 0 and -1 becomes 255. Brackets without
        // a number, such as "<x>", add nothing.
        if (WholeNumber(digits, code)) out += static_cast<char>(static_cast<unsigned long>(code) & 0xFF);
        i = j + 1;  // pass over the character at which taking stopped
    }
    return out;
}

int ClassifyPrinterStatus(std::uint8_t s) {
    namespace ps = machine::printer_status;
    // Ready needs both wanted bits set and the other masked bits clear. The later tests run in
    // order, so a printer both out of paper and off line reports 1, and 4 is left for a selected,
    // idle printer with paper but another masked bit set.
    if ((s & 0xB8) == (ps::kNotBusy | ps::kSelected)) return 0;
    if (s & ps::kOutOfPaper) return 1;
    if (!(s & ps::kSelected)) return 2;
    if (!(s & ps::kNotBusy)) return 3;
    return 4;
}

int PrinterStatus() {
    int port = Host.PrinterPort;
    std::uint8_t status;
    // Ports 34 and 35 become indexes 4 and 5, COM1 and COM2; 31 to 33 become BIOS numbers 0 to 2.
    if (port == 34 || port == 35)
        status = machine::DeviceStatus(PortName(port - 30));
    else if (port >= 31 && port <= 33)
        status = machine::PrinterPortStatus(port - 31);  // INT 17h AH=02h, DX = port - 31
    else
        status = machine::PrinterPortStatus(0);
    return ClassifyPrinterStatus(status);
}

// False does not mean ready: a busy printer gets no message here, and the caller must look for 3
// in LastIOError. State 4 is asked a second time, so a passing fault raises no message.
bool CheckPrinter() {
    int state = PrinterStatus();
    LastIOError = state;
    switch (state) {
        case 1: MessageBox("No paper"); return true;
        case 2: MessageBox("Put the printer on line and press <RETURN>"); return true;
        case 4:
            if (PrinterStatus() != 0) {
                MessageBox("Printer not ready - Press <ESC> or <RETURN>");
                return true;
            }
            return false;
        default: return false;
    }
}

// ---- log and browse file ------------------------------------------------------------------------
void OpenLogFile() {
    if (Host.DiskOn) {
        machine::TakeIOResult();
        const std::string& n = Host.LogFileName;
        // "C:RUN.LOG" and "\RUN.LOG" are used as given, while "RUN.LOG" is placed under
        // HostDirectory. The size tests keep the indexing within short or empty names.
        bool complete = (n.size() >= 2 && n[1] == ':') || (!n.empty() && n[0] == '\\');
        LogFile.Append(complete ? n : HostDirectory + n);
    } else {
        if (LogFile.IsOpen()) LogFile.Close();
        machine::TakeIOResult();
        LogFile.Rewrite(BrowseFileName());
    }
    // A failed open shows up at the first write ("File not open"); left pending, it would be
    // reported by whichever file operation checks next, with a text that does not fit it.
    machine::TakeIOResult();
}

// Name keeps the last path even after a close or a failed open, so the browse name serves only
// before the first opening. The conditional yields a temporary copy, which stays valid while
// Rewrite assigns name_.
void RecreateBrowseFile() { LogFile.Rewrite(LogFile.Name().empty() ? BrowseFileName() : LogFile.Name()); }

void FlushLogFile() {
    // Esc leaves the loop by switching DiskCopyOn off, with the unwritten bytes still buffered;
    // another key tries again.
    while (DiskCopyOn && LogFile.Buffered() > 0) {
        LogFile.Flush();
        CheckIOError();
        if (LastIOError == 0) break;
        if (MessageKey == kEsc) DiskCopyOn = false;
    }
}

void CloseLogFile() {
    FlushLogFile();
    if (LogFile.IsOpen()) LogFile.Close();
    // After the user has given up, Close still tries the remaining bytes once without asking; an
    // error from that is cleared here.
    machine::TakeIOResult();
}

}  // namespace keldar
