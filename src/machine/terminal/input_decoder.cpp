// The bytes-to-keys side of the terminal.
//
// Sequences understood (xterm and its family, the Linux console, rxvt):
//   CSI A B C D H F, SS3 A B C D H F     arrows, Home, End (a Shift modifier is taken as none)
//   CSI n ~                               1/7 Home, 2 Ins, 3 Del, 4/8 End, 5 PgUp, 6 PgDn,
//                                         11-15 F1-F5, 17-21 F6-F10
//   SS3 P Q R S, CSI [ A-E                F1-F4, F1-F5 (Linux console)
//   CSI Z                                 Shift-Tab
//   ESC v, ESC V                          Alt-V
//   CSI < b ; x ; y M/m                   SGR mouse report (mode 1006); CSI M b x y (X10)
#include "terminal/input_decoder.h"

#include <charconv>

#include "terminal/cp437.h"

namespace machine::terminal {
namespace {

constexpr std::uint8_t kEsc = 0x1B;
constexpr std::size_t kMaxSequence = 32;

InputEvent Key(std::uint8_t code) { return {InputEvent::Kind::Key, code}; }
InputEvent Extended(std::uint8_t scan) { return {InputEvent::Kind::ExtendedKey, scan}; }

// The numbers of a parameter string "a;b;c" (missing ones are 0); false when it holds others.
bool ParseParams(std::string_view text, int* values, int max, int& count) {
    count = 0;
    if (text.empty()) return true;
    std::size_t pos = 0;
    while (true) {
        if (count == max) return false;
        std::size_t semi = text.find(';', pos);
        std::string_view part = text.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos);
        int v = 0;
        if (!part.empty()) {
            if (part.size() > 6) return false;
            auto res = std::from_chars(part.data(), part.data() + part.size(), v);
            if (res.ec != std::errc() || res.ptr != part.data() + part.size()) return false;
        }
        values[count++] = v;
        if (semi == std::string_view::npos) return true;
        pos = semi + 1;
    }
}

// The scan code of a cursor-block letter (CSI or SS3 final), 0 when none.
std::uint8_t CursorLetter(std::uint8_t f) {
    switch (f) {
        case 'A': return 72;  // Up
        case 'B': return 80;  // Down
        case 'C': return 77;  // Right
        case 'D': return 75;  // Left
        case 'H': return 71;  // Home
        case 'F': return 79;  // End
        default: return 0;
    }
}

std::uint8_t TildeCode(int n) {
    switch (n) {
        case 1:
        case 7: return 71;  // Home
        case 2: return 82;  // Ins
        case 3: return 83;  // Del
        case 4:
        case 8: return 79;  // End
        case 5: return 73;  // PgUp
        case 6: return 81;  // PgDn
        case 11: return 59;
        case 12: return 60;
        case 13: return 61;
        case 14: return 62;
        case 15: return 63;  // F1-F5
        case 17: return 64;
        case 18: return 65;
        case 19: return 66;
        case 20: return 67;
        case 21: return 68;  // F6-F10
        default: return 0;
    }
}

// xterm button numbers (0 left, 1 middle, 2 right) to the mouse driver's (0 left, 1 right, 2 middle).
int DriverButton(int xterm_button) { return xterm_button == 1 ? 2 : xterm_button == 2 ? 1 : 0; }

}  // namespace

void InputDecoder::Drop() {
    ++dropped_;
    Reset();
}

void InputDecoder::Ground(std::uint8_t b, std::vector<InputEvent>& out) {
    if (b == kEsc) {
        state_ = State::Escape;
        return;
    }
    if (b == 0x7F || b == 0x08) {
        out.push_back(Key(8));  // Backspace, whichever byte the terminal sends
        return;
    }
    if (b == 0x00) return;  // Ctrl-Space: a 0 would start an extended key
    if (b < 0x80) {
        out.push_back(Key(b));
        return;
    }
    if (!utf8_) {
        // A single-byte locale: take the byte as Latin-1.
        int c = UnicodeToCp437(b);
        if (c > 0) out.push_back(Key(static_cast<std::uint8_t>(c)));
        return;
    }
    if ((b & 0xE0) == 0xC0) {
        code_point_ = b & 0x1F;
        utf8_left_ = 1;
    } else if ((b & 0xF0) == 0xE0) {
        code_point_ = b & 0x0F;
        utf8_left_ = 2;
    } else if ((b & 0xF8) == 0xF0) {
        code_point_ = b & 0x07;
        utf8_left_ = 3;
    } else {
        ++dropped_;  // a stray continuation byte
        return;
    }
    state_ = State::Utf8;
}

void InputDecoder::FinishCsi(std::uint8_t f, std::vector<InputEvent>& out) {
    std::string_view params = seq_;
    if (!params.empty() && params[0] == '<') {
        // SGR mouse report: button;column;row, M for a press, m for a release.
        int v[3];
        int n = 0;
        if ((f == 'M' || f == 'm') && ParseParams(params.substr(1), v, 3, n) && n == 3) {
            const int b = v[0];
            if (f == 'M' && !(b & 32) && !(b & 64) && (b & 3) != 3 && v[1] >= 1 && v[2] >= 1)
                out.push_back({InputEvent::Kind::MousePress, 0, DriverButton(b & 3), v[1], v[2]});
            Reset();
        } else {
            Drop();
        }
        return;
    }
    int v[4];
    int n = 0;
    if (!ParseParams(params, v, 4, n)) {
        Drop();
        return;
    }
    // The modifier parameter (CSI 1;2A, CSI 5;2~): only none or Shift are the plain key.
    const int modifier = n >= 2 ? v[1] : 1;
    const bool plain = modifier <= 1 || modifier == 2;
    std::uint8_t scan = 0;
    if (f == '~') {
        if (n >= 1) scan = TildeCode(v[0]);
        if (scan >= 59 && scan <= 68 && modifier > 1) scan = 0;  // Shift-F1 and so on are other keys
    } else if (f == 'Z') {
        scan = 15;  // Shift-Tab
    } else if (f == 'M' && params.empty()) {
        // X10 mouse report: three raw bytes follow.
        state_ = State::X10Mouse;
        seq_.clear();
        return;
    } else {
        scan = CursorLetter(f);
        if (!scan && f >= 'P' && f <= 'S' && modifier <= 1) scan = static_cast<std::uint8_t>(59 + f - 'P');
    }
    if (scan && plain)
        out.push_back(Extended(scan));
    else
        ++dropped_;
    Reset();
}

void InputDecoder::Feed(const std::uint8_t* data, std::size_t size, std::vector<InputEvent>& out) {
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t b = data[i];
        switch (state_) {
            case State::Ground: Ground(b, out); break;
            case State::Escape:
                if (b == '[') {
                    state_ = State::Csi;
                    seq_.clear();
                } else if (b == 'O') {
                    state_ = State::Ss3;
                } else if (b == kEsc) {
                    out.push_back(Key(27));  // the first was a lone Esc
                } else if (b == 'v' || b == 'V') {
                    out.push_back(Extended(47));  // Alt-V
                    Reset();
                } else {
                    // Alt with another key: no key of the PC that the program knows.
                    Drop();
                }
                break;
            case State::Csi:
                if (b == '[' && seq_.empty()) {
                    state_ = State::LinuxF;
                } else if (b >= 0x30 && b <= 0x3F && seq_.size() < kMaxSequence) {
                    seq_.push_back(static_cast<char>(b));
                } else if (b >= 0x20 && b <= 0x3F) {
                    // An intermediate byte (no key has one) or too long: skip to its end.
                    state_ = State::SkipCsi;
                } else if (b >= 0x40 && b <= 0x7E) {
                    FinishCsi(b, out);
                } else {
                    // A control byte or a new Esc inside a sequence: the sequence was cut short.
                    Drop();
                    Ground(b, out);
                }
                break;
            case State::SkipCsi:
                if (b >= 0x40 && b <= 0x7E) {
                    Drop();
                } else if (b < 0x20 || b >= 0x7F) {
                    Drop();
                    Ground(b, out);
                }
                break;
            case State::Ss3:
                if (std::uint8_t scan = CursorLetter(b)) {
                    out.push_back(Extended(scan));
                    Reset();
                } else if (b >= 'P' && b <= 'S') {
                    out.push_back(Extended(static_cast<std::uint8_t>(59 + b - 'P')));
                    Reset();
                } else if (b == 'M') {
                    out.push_back(Key(13));  // keypad Enter
                    Reset();
                } else if (b < 0x20 || b >= 0x7F) {
                    Drop();
                    Ground(b, out);
                } else {
                    Drop();
                }
                break;
            case State::LinuxF:
                if (b >= 'A' && b <= 'E') {
                    out.push_back(Extended(static_cast<std::uint8_t>(59 + b - 'A')));
                    Reset();
                } else if (b < 0x20 || b >= 0x7F) {
                    Drop();
                    Ground(b, out);
                } else {
                    Drop();
                }
                break;
            case State::X10Mouse:
                seq_.push_back(static_cast<char>(b));
                if (seq_.size() == 3) {
                    const int cb = static_cast<std::uint8_t>(seq_[0]) - 32;
                    const int column = static_cast<std::uint8_t>(seq_[1]) - 32;
                    const int row = static_cast<std::uint8_t>(seq_[2]) - 32;
                    if ((cb & 3) != 3 && !(cb & 32) && !(cb & 64) && column >= 1 && row >= 1)
                        out.push_back({InputEvent::Kind::MousePress, 0, DriverButton(cb & 3), column, row});
                    Reset();
                }
                break;
            case State::Utf8:
                if ((b & 0xC0) != 0x80) {
                    ++dropped_;
                    Reset();
                    Ground(b, out);
                    break;
                }
                code_point_ = (code_point_ << 6) | (b & 0x3F);
                if (--utf8_left_ == 0) {
                    int c = UnicodeToCp437(code_point_);
                    if (c > 0)
                        out.push_back(Key(static_cast<std::uint8_t>(c)));
                    else
                        ++dropped_;
                    Reset();
                }
                break;
        }
    }
}

void InputDecoder::Timeout(std::vector<InputEvent>& out) {
    if (state_ == State::Escape) {
        out.push_back(Key(27));
        Reset();
    } else if (state_ != State::Ground) {
        Drop();
    }
}

}  // namespace machine::terminal
