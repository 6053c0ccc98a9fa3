// The screen module's state: the adapter found at start-up, the monochrome switch and the mouse's
// last click, in one place with one reset (tests start each case from it).
#pragma once

#include <cstdint>

namespace keldar {

using ClickHandlerProc = void (*)();

struct ScreenState {
    std::uint16_t VideoSegment = 0xB800;      // 0xB000 on a monochrome adapter, 0xB800 otherwise
    bool SnowCheck = false;                   // a CGA: every cell write waits for a retrace
    bool MonoRequested = false;               // the switch "M" was given
    std::uint16_t SavedCursorShape = 0x0607;  // start line << 8 | end line, as found at start-up
    bool MouseEnabled = false;
    ClickHandlerProc ClickHandler = nullptr;
    bool ClickAccepted = false;
    std::uint8_t ClickKey = 1;
    std::uint8_t ClickRow = 0;
    std::uint8_t ClickColumn = 0;
};
extern ScreenState ScreenModule;
// Puts the module's state back as the program starts with it.
void ResetScreenState();

// The state under its own names, as the rest of the program uses it.
inline std::uint16_t& VideoSegment = ScreenModule.VideoSegment;
inline bool& SnowCheck = ScreenModule.SnowCheck;
inline bool& MonoRequested = ScreenModule.MonoRequested;
inline std::uint16_t& SavedCursorShape = ScreenModule.SavedCursorShape;
inline bool& MouseEnabled = ScreenModule.MouseEnabled;
inline ClickHandlerProc& ClickHandler = ScreenModule.ClickHandler;
inline bool& ClickAccepted = ScreenModule.ClickAccepted;
inline std::uint8_t& ClickKey = ScreenModule.ClickKey;
inline std::uint8_t& ClickRow = ScreenModule.ClickRow;
inline std::uint8_t& ClickColumn = ScreenModule.ClickColumn;

}  // namespace keldar
