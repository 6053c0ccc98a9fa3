// The program-wide state that start-up sets and every subsystem reads: the host's output
// settings from the link file, the variable lists, the screen size, the palette, the output
// counter, the file names derived from the program's own path and the flag of a reading the user
// stopped.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace keldar {

// The host's 1243-byte output settings record of the link file. Only the members KELDAR uses
// are kept; Parse and Serialize use the record's byte offsets.
struct HostConfig {
    static constexpr std::size_t kBytes = 1243;

    std::uint16_t PageWidth = 0;        // 0
    std::string LogFileName;            // 2, short string of up to 42 characters
    std::uint8_t DiskOn = 0;            // 45
    std::uint8_t PrintOn = 0;           // 46
    std::uint8_t ExtendedChars = 0;     // 47
    std::string PrinterSetup;           // 49, up to 79 characters
    std::string HeaderTemplate;         // 129, up to 82 characters
    std::uint8_t FormFeedAtEnd = 0;     // 212
    std::uint8_t PrinterLineFeeds = 0;  // 273
    std::uint8_t PrinterPort = 0;       // 337: 31 LPT1 .. 33 LPT3, 34 COM1, 35 COM2
    std::uint8_t SoundOn = 0;           // 342
    std::string SelectionText;          // 386, short string
    // 642, 16-bit signed: the host's weight variable (a number of the data file's variables; 0 or
    // less: none). One of the bytes KELDAR otherwise ignores, zero in a file that carries none.
    std::int16_t WeightVariable = 0;
    std::uint16_t CursorX = 0;  // 1238
    std::uint16_t CursorY = 0;  // 1240
    std::uint8_t PauseOn = 0;   // 1242

    static HostConfig Parse(const std::uint8_t* bytes);  // kBytes bytes
    void Serialize(std::uint8_t* bytes) const;           // writes kBytes bytes (others zero)
};

// A 16-bit count and up to 507 16-bit variable numbers (1016 bytes in the link file).
struct VariableList {
    static constexpr int kMaxEntries = 507;
    static constexpr std::size_t kBytes = 1016;
    std::uint16_t Count = 0;
    std::array<std::uint16_t, kMaxEntries> Numbers{};  // Numbers[0] is entry 1
};

// All of it in one place with one reset (tests start each case from it).
struct CommonState {
    HostConfig Host{};
    VariableList IndependentList{};
    VariableList DependentList{};
    int ScreenRows = 25;      // 25 unless the link file says otherwise
    bool StandAlone = false;  // started without a link file
    std::int32_t OutputCounter = 0;
    std::string DataFileName{};
    std::string HostDirectory{};
    std::string HelpFilePath{};
    std::string DefaultsFilePath{};
    bool DefaultsFileFound = true;
    bool StartUpComplete = false;  // from here on the exit saves the settings
    std::uint8_t SavedTextAttr = 0x07;
    bool FormOpen = false;  // the settings form is being edited
    // The palette, chosen once at start-up for a colour or a monochrome screen.
    int FrameColour = 4;
    int WindowBackground = 7;
    int TextColour = 0;
    int EditForeground = 15;
    int EditBackground = 0;
    int HelpFrameColour = 15;
    int HelpBackground = 3;
    int LaunchBackground = 1;
    std::uint8_t FormTextAttr = 0x70;
    std::uint8_t EditAttr = 0x0F;
    std::uint8_t FrameAttr = 0x74;
    std::uint8_t HelpTextAttr = 0x3F;
    bool MonochromePalette = false;  // the palette chosen is the monochrome one
    bool UserAbort = false;          // Esc while the data is read (ShowStatus's poll), or a read given up
};
extern CommonState CommonModule;
// Puts the module's state back as the program starts with it.
void ResetCommonState();

// The state under its own names, as the rest of the program uses it.
inline HostConfig& Host = CommonModule.Host;
inline VariableList& IndependentList = CommonModule.IndependentList;
inline VariableList& DependentList = CommonModule.DependentList;
inline int& ScreenRows = CommonModule.ScreenRows;
inline bool& StandAlone = CommonModule.StandAlone;
inline std::int32_t& OutputCounter = CommonModule.OutputCounter;
inline std::string& DataFileName = CommonModule.DataFileName;
inline std::string& HostDirectory = CommonModule.HostDirectory;
inline std::string& HelpFilePath = CommonModule.HelpFilePath;
inline std::string& DefaultsFilePath = CommonModule.DefaultsFilePath;
inline bool& DefaultsFileFound = CommonModule.DefaultsFileFound;
inline bool& StartUpComplete = CommonModule.StartUpComplete;
inline std::uint8_t& SavedTextAttr = CommonModule.SavedTextAttr;
inline bool& FormOpen = CommonModule.FormOpen;
inline int& FrameColour = CommonModule.FrameColour;
inline int& WindowBackground = CommonModule.WindowBackground;
inline int& TextColour = CommonModule.TextColour;
inline int& EditForeground = CommonModule.EditForeground;
inline int& EditBackground = CommonModule.EditBackground;
inline int& HelpFrameColour = CommonModule.HelpFrameColour;
inline int& HelpBackground = CommonModule.HelpBackground;
inline int& LaunchBackground = CommonModule.LaunchBackground;
inline std::uint8_t& FormTextAttr = CommonModule.FormTextAttr;
inline std::uint8_t& EditAttr = CommonModule.EditAttr;
inline std::uint8_t& FrameAttr = CommonModule.FrameAttr;
inline std::uint8_t& HelpTextAttr = CommonModule.HelpTextAttr;
inline bool& MonochromePalette = CommonModule.MonochromePalette;
inline bool& UserAbort = CommonModule.UserAbort;

void ChoosePalette(bool monochrome);

}  // namespace keldar
