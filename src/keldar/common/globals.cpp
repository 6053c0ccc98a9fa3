/*
 * Keeps the shared state in one object, converts the host's settings record to and from its bytes,
 * and sets the screen colours. Parse and Serialize mirror each other offset by offset, so a member
 * moved in one must move in the other. ChoosePalette writes through the header's references into
 * the same object that ResetCommonState restores.
 */
#include "common/globals.h"

#include <algorithm>
#include <cstring>

#include "common/record_bytes.h"

namespace keldar {

CommonState CommonModule;

// Assigns over the existing object, so the references bound to its members stay valid.
void ResetCommonState() { CommonModule = CommonState{}; }

namespace {

using record::PutShortString;
using record::PutWord;
using record::ShortString;
using record::Word;

}  // namespace

HostConfig HostConfig::Parse(const std::uint8_t* b) {
    HostConfig h;
    h.PageWidth = Word(b + 0);
    h.LogFileName = ShortString(b + 2, 42);
    h.DiskOn = b[45];
    h.PrintOn = b[46];
    h.ExtendedChars = b[47];
    h.PrinterSetup = ShortString(b + 49, 79);
    h.HeaderTemplate = ShortString(b + 129, 82);
    h.FormFeedAtEnd = b[212];
    h.PrinterLineFeeds = b[273];
    h.PrinterPort = b[337];
    h.SoundOn = b[342];
    // The selection text may run up to the cursor fields.
    h.SelectionText = ShortString(b + 386, 255);
    h.WeightVariable = static_cast<std::int16_t>(Word(b + 642));
    h.CursorX = Word(b + 1238);
    h.CursorY = Word(b + 1240);
    h.PauseOn = b[1242];
    return h;
}

void HostConfig::Serialize(std::uint8_t* b) const {
    // Must come first: it zeroes the bytes no member covers and the unused tails of the short
    // strings.
    std::memset(b, 0, kBytes);
    PutWord(b + 0, PageWidth);
    PutShortString(b + 2, LogFileName, 42);
    b[45] = DiskOn;
    b[46] = PrintOn;
    b[47] = ExtendedChars;
    PutShortString(b + 49, PrinterSetup, 79);
    PutShortString(b + 129, HeaderTemplate, 82);
    b[212] = FormFeedAtEnd;
    b[273] = PrinterLineFeeds;
    b[337] = PrinterPort;
    b[342] = SoundOn;
    PutShortString(b + 386, SelectionText, 255);
    PutWord(b + 642, static_cast<std::uint16_t>(WeightVariable));
    PutWord(b + 1238, CursorX);
    PutWord(b + 1240, CursorY);
    b[1242] = PauseOn;
}

void ChoosePalette(bool monochrome) {
    MonochromePalette = monochrome;
    if (monochrome) {
        FrameColour = 0;
        WindowBackground = 7;
        TextColour = 0;
        EditForeground = 7;
        EditBackground = 0;
        HelpFrameColour = 0;
        HelpBackground = 7;
        LaunchBackground = 0;
        HelpTextAttr = static_cast<std::uint8_t>(7 * 16 + 0);
    } else {
        FrameColour = 4;
        WindowBackground = 7;
        TextColour = 0;
        EditForeground = 15;
        EditBackground = 0;
        HelpFrameColour = 15;
        HelpBackground = 3;
        LaunchBackground = 1;
        // Repeats HelpBackground and HelpFrameColour as numbers: 3 * 16 + 15 is 0x3F.
        HelpTextAttr = static_cast<std::uint8_t>(3 * 16 + 15);
    }
    // Background in the high four bits, foreground in the low: 7 * 16 + 0 gives 0x70. These three
    // follow the branches because they use the colours just set.
    FormTextAttr = static_cast<std::uint8_t>(WindowBackground * 16 + TextColour);
    EditAttr = static_cast<std::uint8_t>(EditBackground * 16 + EditForeground);
    FrameAttr = static_cast<std::uint8_t>(WindowBackground * 16 + FrameColour);
}

}  // namespace keldar
