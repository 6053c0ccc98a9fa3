// Turns the bytes a terminal sends into PC keys and mouse presses.
//
// Pure and incremental: bytes may arrive in any pieces. A sequence that is not complete yet is
// held (Pending) until more bytes come or the caller's short timeout runs out (Timeout): a lone
// Esc is then the Esc key, and an unfinished sequence (a mouse report cut short) is dropped.
// Bytes that form no known key are dropped; nothing here can fail on bad input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace machine::terminal {

struct InputEvent {
    enum class Kind { Key, ExtendedKey, MousePress };
    Kind kind = Kind::Key;
    std::uint8_t code = 0;    // Key: the CP437 code; ExtendedKey: the PC scan code
    int button = 0;           // MousePress: 0 left, 1 right, 2 middle (the mouse driver's numbers)
    int column = 0, row = 0;  // MousePress: 1-based cell
    bool operator==(const InputEvent&) const = default;
};

class InputDecoder {
public:
    explicit InputDecoder(bool utf8 = true) : utf8_(utf8) {}
    void Feed(const std::uint8_t* data, std::size_t size, std::vector<InputEvent>& out);
    void Feed(std::string_view bytes, std::vector<InputEvent>& out) {
        Feed(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), out);
    }
    bool Pending() const { return state_ != State::Ground; }
    // No byte came for the escape timeout: finish what is pending.
    void Timeout(std::vector<InputEvent>& out);
    std::size_t DroppedSequences() const { return dropped_; }

private:
    enum class State { Ground, Escape, Csi, SkipCsi, Ss3, LinuxF, X10Mouse, Utf8 };
    void Ground(std::uint8_t b, std::vector<InputEvent>& out);
    void FinishCsi(std::uint8_t final_byte, std::vector<InputEvent>& out);
    void Drop();
    void Reset() {
        state_ = State::Ground;
        seq_.clear();
    }

    bool utf8_;
    State state_ = State::Ground;
    std::string seq_;          // parameter and intermediate bytes of a CSI, or X10 mouse bytes
    char32_t code_point_ = 0;  // UTF-8 being assembled
    int utf8_left_ = 0;
    std::size_t dropped_ = 0;
};

}  // namespace machine::terminal
