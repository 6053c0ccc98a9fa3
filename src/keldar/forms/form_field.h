// The settings form's field record: the definition of one entry (label, width, help page, kind,
// limits) together with its value, 106 bytes, byte for byte the record of the defaults file.
// The record is kept as its bytes, so that every byte a kind does not use survives a save and a
// load; the accessors read and write the members at their offsets.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace keldar {

enum class FieldKind : std::uint8_t { Caption = 0, Toggle = 1, Choice = 2, Integer = 3, Real = 6, Text = 7 };

struct FormField {
    static constexpr std::size_t kBytes = 106;
    static constexpr std::size_t kValueOffset = 35;  // where every kind of value begins
    std::array<std::uint8_t, kBytes> bytes{};

    std::string Label() const { return ShortString(0, 30); }
    void SetLabel(std::string_view s) { PutShortString(0, s, 30); }
    std::uint8_t Width() const { return bytes[31]; }
    void SetWidth(std::uint8_t w) { bytes[31] = w; }
    std::uint16_t HelpPage() const { return Word(32); }
    void SetHelpPage(std::uint16_t p) { PutWord(32, p); }
    FieldKind Kind() const { return static_cast<FieldKind>(bytes[34]); }
    void SetKind(FieldKind k) { bytes[34] = static_cast<std::uint8_t>(k); }

    // Toggle
    std::uint8_t State() const { return bytes[kValueOffset]; }
    void SetState(std::uint8_t s) { bytes[kValueOffset] = s; }
    std::uint8_t TogglePair() const { return bytes[36]; }
    void SetTogglePair(std::uint8_t p) { bytes[36] = p; }
    // Choice
    std::uint8_t Selected() const { return bytes[kValueOffset]; }
    void SetSelected(std::uint8_t s) { bytes[kValueOffset] = s; }
    std::uint8_t FirstItem() const { return bytes[36]; }
    void SetFirstItem(std::uint8_t i) { bytes[36] = i; }
    std::uint8_t LastItem() const { return bytes[37]; }
    void SetLastItem(std::uint8_t i) { bytes[37] = i; }
    // Integer
    std::int16_t IntValue() const { return static_cast<std::int16_t>(Word(kValueOffset)); }
    void SetIntValue(std::int16_t v) { PutWord(kValueOffset, static_cast<std::uint16_t>(v)); }
    std::int16_t IntMin() const { return static_cast<std::int16_t>(Word(37)); }
    void SetIntMin(std::int16_t v) { PutWord(37, static_cast<std::uint16_t>(v)); }
    std::int16_t IntMax() const { return static_cast<std::int16_t>(Word(39)); }
    void SetIntMax(std::int16_t v) { PutWord(39, static_cast<std::uint16_t>(v)); }
    // Real
    double RealValue() const { return Real(kValueOffset); }
    void SetRealValue(double v) { PutReal(kValueOffset, v); }
    double RealMin() const { return Real(43); }
    void SetRealMin(double v) { PutReal(43, v); }
    double RealMax() const { return Real(51); }
    void SetRealMax(double v) { PutReal(51, v); }
    std::uint8_t Decimals() const { return bytes[59]; }
    void SetDecimals(std::uint8_t d) { bytes[59] = d; }
    // Text
    std::string TextValue() const { return ShortString(kValueOffset, 70); }
    void SetTextValue(std::string_view s) { PutShortString(kValueOffset, s, 70); }

private:
    std::uint16_t Word(std::size_t at) const { return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8)); }
    void PutWord(std::size_t at, std::uint16_t v) {
        bytes[at] = static_cast<std::uint8_t>(v & 0xFF);
        bytes[at + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    double Real(std::size_t at) const {
        double d;
        std::memcpy(&d, &bytes[at], 8);
        return d;
    }
    void PutReal(std::size_t at, double v) { std::memcpy(&bytes[at], &v, 8); }
    std::string ShortString(std::size_t at, std::size_t max) const {
        std::size_t n = bytes[at] < max ? bytes[at] : max;
        return std::string(reinterpret_cast<const char*>(&bytes[at + 1]), n);
    }
    void PutShortString(std::size_t at, std::string_view s, std::size_t max) {
        std::size_t n = s.size() < max ? s.size() : max;
        bytes[at] = static_cast<std::uint8_t>(n);
        std::memcpy(&bytes[at + 1], s.data(), n);
    }
};
static_assert(sizeof(FormField) == FormField::kBytes);

constexpr int kFormFieldSlots = 60;
// ToggleTexts[pair][state], pairs 1..19.
std::string_view ToggleText(int pair, int state);
constexpr int kChoiceItemSlots = 16;

}  // namespace keldar
