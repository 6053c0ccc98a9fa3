#include "driver/run_cycle.h"

#include "common/format.h"
#include "common/globals.h"
#include "data/dictionary.h"
#include "dialog/messages.h"
#include "driver/command_file.h"
#include "driver/startup.h"
#include "forms/form_editor.h"
#include "forms/forms_state.h"
#include "forms/settings.h"
#include "launch/launch.h"
#include "machine/bda.h"
#include "machine/crt.h"
#include "machine/dos.h"
#include "machine/exec.h"
#include "machine/system.h"
#include "output/output_stream.h"
#include "output/printer_log.h"
#include "screen/screen.h"
#include "screen/windows.h"

namespace keldar {

DriverState DriverModule;

void ResetDriverState() {
    DriverModule = DriverState{};
    WideDataField = false;
}

namespace {
constexpr int kProgramField = setting::ProgramName;
// This run has made a command file: a full copy of the data, which no way out may leave behind.
bool CommandFileMade = false;

void RemoveCommandFile() {
    if (!CommandFileMade) return;
    machine::EraseFile(kCommandFileName);
    machine::TakeIOResult();
    CommandFileMade = false;
}
}  // namespace

std::string BannerText() {
    // Written whole in its 70 columns (11 to 80), never cut.
    constexpr std::string_view kBanner = "KELDAR 1.0  nonlinear regression for TABULON data  F1 help  F10 go on";
    static_assert(kBanner.size() <= 70);
    return PadRight(kBanner, 70);
}

ListingBefore NoteListingBeforeRun() {
    ListingBefore before;
    auto stamp = machine::GetFileStamp(kListingFileName);
    before.existed = stamp.ok();
    if (before.existed) before.stamp = stamp.value;
    machine::TakeIOResult();
    before.started = machine::FileClockNow();
    return before;
}

std::string RegressionFailureLine(bool ran, const machine::ExecResult& end, bool listing_written) {
    if (!ran) return "The regression program did not run; there is no listing.";
    std::string how = end.signal ? "it was ended by signal " + std::to_string(end.signal)
                                 : "exit code " + std::to_string(end.exit_code);
    if (!listing_written) return "The regression program failed (" + how + "); it wrote no listing.";
    if (end.signal || end.exit_code != 0) return "The regression program failed (" + how + ").";
    return "";
}

void ShowListing(const ListingBefore& before) {
    auto now = machine::GetFileStamp(kListingFileName);
    // Written in this run: changed since the program started, or another file than the one that
    // stood there (a clock with a coarse file time cannot hide a new listing that way).
    const bool written = now.ok() &&
                         (!before.existed || now.value.changed >= before.started || !(now.value == before.stamp));
    machine::TakeIOResult();
    if (written) {
        machine::DosTextFile listing;
        if (listing.Reset(kListingFileName) == machine::DosError::None) {
            while (listing.ReadLine(ListingLine, 255)) WriteListingLine(ListingLine);
            listing.Close();
        }
        machine::TakeIOResult();  // an unreadable listing shows nothing
    }
    std::string failure = RegressionFailureLine(RegressionRan, machine::LastExecResult(), written);
    if (!failure.empty()) WriteListingLine(failure);
}

void RegressionCycle() {
    // Unbuffered: the command file's writer collects its data lines in large blocks itself.
    machine::DosTextFile command_file(0);
    CommandFileMade = true;
    command_file.Rewrite(kCommandFileName, machine::Creation::Private);
    BeginOutput(kOutputTitle);
    WriteSelectionLines();
    WriteCommandFile(command_file);
    ShowStatus("", FormTextAttr);
    command_file.Close();
    machine::TakeIOResult();
    EndCaseReading();

    if (!CommandFileComplete) {
        // The user gave up a failed write: a cut command file would give a fit on part of the
        // cases, or none, that looked whole.
        WriteListingLine("The command file KELDAR.VRX could not be written whole; the regression was not run.");
        EndOutput();
        return;
    }
    while (FormFields[kProgramField].TextValue().empty() || !FileExists(FormFields[kProgramField].TextValue())) {
        MessageBox("Program file not found");
        EditForm(kProgramField, kProgramField, kProgramField);
    }
    const ListingBefore before = NoteListingBeforeRun();
    LaunchRegression(FormFields[kProgramField].TextValue(), kCommandFileName);
    ShowListing(before);
    EndOutput();
}

void RunMain() {
    ChoiceItems[1] = "150 DPI";
    ChoiceItems[2] = "300 DPI";
    ChoiceItems[3] = "High";
    WriteAt(11, ScreenRows, FormTextAttr, BannerText());
    if (!DefaultsFileFound || FormFieldCount < 42) InitialiseSettings();
    EditForm(setting::FirstOfPage1, setting::LastOfPage1, setting::FirstOfPage1);
    EditForm(setting::FirstOfPage2, setting::LastOfPage2, setting::FirstOfPage2);
    for (CurrentDependent = 1; CurrentDependent <= static_cast<int>(DependentList.Count); ++CurrentDependent)
        RegressionCycle();
    machine::DosFile f;
    f.Create(kCommandFileName, machine::Creation::Private);
    f.Close();
    machine::EraseFile(kCommandFileName);
    machine::TakeIOResult();
    machine::Halt(0);
}

void OrderlyExit() {
    CloseLogFile();
    CloseDataFile();
    RemoveCommandFile();
    if (StartUpComplete) SaveSettings();
    SetCursorShape(3);
    std::uint8_t* iac = machine::InterAppArea();
    const auto counter = static_cast<std::uint16_t>(OutputCounter & 0xFFFF);
    iac[0] = static_cast<std::uint8_t>(counter & 0xFF);
    iac[1] = static_cast<std::uint8_t>(counter >> 8);
    iac[2] = static_cast<std::uint8_t>(machine::WhereY());
    if (StandAlone) {
        machine::TextAttr() = SavedTextAttr;
        RestoreTextMode();
        machine::ClearWindow();
    }
    machine::TakeIOResult();
}

void ExitProcedure() {
    OrderlyExit();
    SetCursorShape(3);
}

}  // namespace keldar
