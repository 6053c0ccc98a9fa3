#include "driver/startup.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/globals.h"
#include "data/dictionary.h"
#include "data/selection.h"
#include "dialog/line_editor.h"
#include "dialog/messages.h"
#include "driver/link_file.h"
#include "driver/run_cycle.h"
#include "forms/forms_state.h"
#include "forms/settings.h"
#include "forms/variable_lists.h"
#include "machine/crt.h"
#include "machine/dos.h"
#include "machine/session.h"
#include "machine/system.h"
#include "machine/video.h"
#include "output/printer_log.h"
#include "screen/mouse.h"
#include "screen/screen.h"

namespace keldar {

namespace {

// Reads the whole link file. A file shorter than its items cannot be trusted for any of them.
bool ReadLinkFile(LinkContents& link) {
    machine::DosFile f;
    if (f.Open(kLinkFileName, machine::OpenMode::Read) != machine::DosError::None) return false;
    auto size = f.Size();
    std::vector<std::uint8_t> bytes;
    if (size.ok() && size.value > 0) {
        bytes.resize(static_cast<std::size_t>(std::min<std::int64_t>(size.value, 1 << 20)));
        auto r = f.Read(bytes.data(), bytes.size());
        bytes.resize(r.ok() ? r.value : 0);
    }
    f.Close();
    return ParseLinkFile(bytes.data(), bytes.size(), link);
}

void SetStandAloneHost() {
    Host = HostConfig{};
    Host.PageWidth = 80;
    Host.ExtendedChars = 1;
    Host.SoundOn = 1;
    Host.CursorX = 1;
    Host.CursorY = 1;
    IndependentList = VariableList{};
    DependentList = VariableList{};
    DataFileName.clear();
    HostDirectory.clear();
    OutputCounter = 0;
}

// A list entry that names no variable of the data file would index past the records.
bool ListsFitDictionary(int& bad) {
    for (const VariableList* list : {&IndependentList, &DependentList}) {
        for (int i = 0; i < list->Count; ++i) {
            int n = list->Numbers[i];
            if (n < 1 || n > Dictionary.VariableCount) {
                bad = n;
                return false;
            }
        }
    }
    return true;
}

}  // namespace

bool FileExists(std::string_view name) {
    if (name.empty()) return false;
    machine::SearchRec rec;
    bool found = machine::FindFirst(name, machine::attr::kAnyFile, rec) == machine::DosError::None;
    machine::TakeIOResult();
    return found;
}

std::string DerivedFilePath(std::string_view program_path, std::string_view extension) {
    std::string path(program_path);
    std::size_t dot = path.find('.');
    path = dot == std::string::npos ? path + "." : path.substr(0, dot + 1);
    path += extension;
    if (path.size() > 60) path.resize(60);
    return path;
}

bool MonochromeWanted() { return machine::CurrentVideoMode() == 7 || IsMonoMode() || SwitchGiven('M'); }

void OpenInputFile() {
    if (DataFileName.empty()) return;
    std::string name = UpperCase(std::string_view(DataFileName));
    if (!FileExists(name)) {
        Dictionary.FileName.clear();
        return;
    }
    std::size_t cut = name.find_last_of("\\/:");
    std::size_t split = cut == std::string::npos ? 0 : cut + 1;
    Dictionary.FileDir = name.substr(0, split);
    Dictionary.FileName = name.substr(split, 40);
    OpenDataFile();
}

namespace {

// The steps of start-up, in their order.

// The screen attribute to restore, the default screen size, the exit procedure and the exit work
// of the form.
void TakeOverTheScreen() {
    SavedTextAttr = machine::TextAttr();
    ScreenRows = 25;
    machine::AddExitProc(ExitProcedure);
    FormExitWork = OrderlyExit;
    LastIOError = 0;
}

// The host's link file, or the settings of a run on its own.
void ReadTheLinkFile() {
    if (FileExists(kLinkFileName)) {
        machine::TextAttr() = static_cast<std::uint8_t>((machine::TextAttr() & 0x70) | 15);
        LinkContents link;
        if (!ReadLinkFile(link)) {
            machine::TakeIOResult();
            MessageBox("Link file TABULON.LNK is incomplete");
            machine::Halt(1);
        }
        Host = link.Host;
        IndependentList = link.Independent;
        DependentList = link.Dependent;
        LinkCompression = link.Compression;
        OutputCounter = link.OutputCounter;
        // A row count the screen cannot have would put the status line off the screen.
        if (link.ScreenRows >= 4 && link.ScreenRows <= machine::kMaxScreenRows) ScreenRows = link.ScreenRows;
        DataFileName = link.DataFileName;
        HostDirectory = link.HostDirectory;
    } else {
        StandAlone = true;
        SetStandAloneHost();
    }
    machine::TakeIOResult();
    machine::SetScreenRows(ScreenRows);
}

// The output window, the cursor, the palette.
void SetUpTheScreen() {
    machine::SetTextWindow(1, 2, 80, ScreenRows - 1);
    SaveCursorShape();
    Dictionary.IsOpen = false;
    ChoosePalette(MonochromeWanted());
    SetCursorShape(2);
}

void LockTheWorkingFolder() {
    // One run per folder: a second one would write its command, swap and browse files over the
    // first one's. Refused before any file is touched (the defaults file too: start-up is not
    // complete, so the exit leaves it alone).
    if (machine::LockWorkingFolder() == machine::FolderLock::InUse) {
        MessageBox(kFolderInUseMessage);
        machine::Halt(1);
    }
}

void CompleteTheHostDirectory() {
    // An empty host directory stays empty: the host's files then lie in the working folder, not
    // at the root of the drive.
    if (!HostDirectory.empty() && HostDirectory.back() != '\\') {
        HostDirectory += '\\';
        if (HostDirectory.size() > 60) HostDirectory.resize(60);
    }
    LastIOError = 0;
}

// The printer and the log file as the host's settings ask.
void OpenTheOutputs() {
    if (Host.PrintOn) OpenPrinter(Host.PrinterPort - 30);
    OpenLogFile();
    LinkCompression = 0;
}

// The variable records, the editors' switches, the picker and the settings table.
void ClearTheTables() {
    AllocateVariables();
    ResetDictionary();
    InsertMode = false;
    AcceptedChars = TextChars();
    PickerTop = 1;
    PickerRow = 1;
    machine::SetCheckBreak(false);
    for (auto& field : FormFields) field = FormField{};
    Dictionary.FileName.clear();
    Dictionary.CaseCount = 0;
}

// The data file named by the link file, its variables against the lists, the host's selection
// and weight.
void OpenTheDataFile() {
    OpenInputFile();
    if (Dictionary.FileName.empty()) {
        MessageBox("No input file");
        machine::Halt(0);
    }
    // A data file that is there but could not be read: its reader has said why (or the user gave
    // up its range prompt). Going on to the form would only run regressions on no cases; the
    // program ends, without a second message, and with the exit code of a failed start.
    if (!Dictionary.IsOpen) machine::Halt(1);
    int bad = 0;
    if (!ListsFitDictionary(bad)) {
        MessageBox("Link file names variable " + std::to_string(bad) + ", not in the data file");
        machine::Halt(1);
    }
    // The host's selection and weight: a selection text handed over is in force, and so is a
    // weight variable of the data file.
    SelectionActive = !Host.SelectionText.empty();
    if (Host.WeightVariable > Dictionary.VariableCount) {
        MessageBox("Link file names variable " + std::to_string(Host.WeightVariable) + ", not in the data file");
        machine::Halt(1);
    }
    WeightVariable = Host.WeightVariable > 0 ? Host.WeightVariable : 0;
}

void StartTheMouse() {
    MouseEnabled = true;
    MouseShow();
    ClickAccepted = false;
    MouseHide();
}

// The help and defaults files beside the program, and the settings kept from the last run.
void LoadTheSettings() {
    std::string own_path = machine::ParamStr(0);
    HelpFilePath = DerivedFilePath(own_path, "HLP");
    DefaultsFilePath = DerivedFilePath(own_path, "DEF");
    LoadSettings();
    StartUpComplete = true;
}

// The cursor where the host left it.
void PlaceTheCursor() {
    FormOpen = false;
    machine::GotoXY(Host.CursorX, Host.CursorY);
}

}  // namespace

void StartUp() {
    TakeOverTheScreen();
    ReadTheLinkFile();
    SetUpTheScreen();
    LockTheWorkingFolder();
    CompleteTheHostDirectory();
    OpenTheOutputs();
    ClearTheTables();
    OpenTheDataFile();
    StartTheMouse();
    LoadTheSettings();
    PlaceTheCursor();
}

}  // namespace keldar
