// formdemo: the two pages of the settings form on their own, stand-alone, for the screen tests.
// It starts from the defaults of the settings (or the defaults file beside it), edits both
// pages, and saves the settings to the defaults file beside it when the second page proceeds.
#include "common/globals.h"
#include "forms/field_editors.h"
#include "forms/form_editor.h"
#include "forms/forms_state.h"
#include "forms/settings.h"
#include "machine/session.h"
#include "machine/system.h"
#include "screen/mouse.h"
#include "screen/screen.h"
#include "screen/windows.h"

int main(int argc, char** argv) {
    using namespace keldar;
    machine::StartMachine(argc, argv);
    InitScreen();
    InitWindows();
    InitMouse();
    InitForms();
    ChoosePalette(IsMonoMode());
    StandAlone = true;
    ScreenRows = 25;
    HelpFilePath = ProgramSiblingName("HLP");
    DefaultsFilePath = ProgramSiblingName("DEF");
    ChoiceItems[1] = "150 DPI";
    ChoiceItems[2] = "300 DPI";
    ChoiceItems[3] = "High";
    LoadSettings();
    if (!DefaultsFileFound || FormFieldCount < 42) InitialiseSettings();
    MouseEnabled = true;
    EditForm(1, 18, 1);
    EditForm(20, 41, 20);
    SaveSettings();
    machine::Halt(0);
}
