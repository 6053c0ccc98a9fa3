#include "driver/run_cycle.h"

#include "data/dictionary.h"
#include "driver/command_file.h"
#include "driver/format.h"
#include "driver/globals.h"
#include "driver/settings.h"
#include "driver/startup.h"
#include "forms/form_editor.h"
#include "forms/form_field.h"
#include "forms/messages.h"
#include "launch/launch.h"
#include "machine/bda.h"
#include "machine/crt.h"
#include "machine/dos.h"
#include "machine/system.h"
#include "output/output_stream.h"
#include "output/printer_log.h"
#include "screen/screen.h"
#include "screen/windows.h"

namespace keldar {

std::string ListingLine;

namespace {
constexpr int kProgramField = 42;
}

std::string BannerText() {
    return PadRight("KELDAR 1.0  nonlinear regression for TABULON data  -  F1 help, F10 go on", 70);
}

void ShowListing() {
    machine::DosTextFile listing;
    if (listing.Reset(kListingFileName) == machine::DosError::None) {
        while (listing.ReadLine(ListingLine, 255)) WriteListingLine(ListingLine);
        listing.Close();
    }
    machine::TakeIOResult();  // a missing or unreadable listing shows nothing
}

void RegressionCycle() {
    // Unbuffered: the command file's writer collects its data lines in large blocks itself.
    machine::DosTextFile command_file(0);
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
    LaunchRegression(FormFields[kProgramField].TextValue(), kCommandFileName);
    ShowListing();
    EndOutput();
}

void RunMain() {
    ChoiceItems[1] = "150 DPI";
    ChoiceItems[2] = "300 DPI";
    ChoiceItems[3] = "High";
    WriteAt(11, ScreenRows, FormTextAttr, BannerText());
    if (!DefaultsFileFound || FormFieldCount < 42) InitialiseSettings();
    EditForm(1, 18, 1);
    EditForm(20, 41, 20);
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
