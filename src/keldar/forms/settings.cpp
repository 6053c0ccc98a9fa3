/*
 * Fills the table of form fields with the default regression settings and moves the table as raw
 * fixed-size records between memory and a defaults file. FormFields and FormFieldCount are the
 * shared state: filling sets the count to 42, loading replaces it with the number of records read,
 * and saving writes as many as it says. InitialiseSettings has to run before LoadSettings, since
 * run afterwards it would overwrite loaded values with defaults. Load and save take the I/O result
 * at the end and drop it.
 */
#include "forms/settings.h"

#include <cstdint>

#include "common/globals.h"
#include "common/sysmis.h"
#include "forms/forms_state.h"
#include "machine/dos.h"
#include "machine/system.h"

namespace keldar {

namespace {

constexpr std::size_t kMaxNameLength = 60;

// Setting numbers count from 1 and index FormFields unshifted; n is not checked here.
FormField& F(int n) { return FormFields[static_cast<std::size_t>(n)]; }

void SetText(int n, std::string_view label, std::uint8_t width, std::uint16_t help, std::string_view value) {
    F(n).SetLabel(label);
    F(n).SetWidth(width);
    F(n).SetHelpPage(help);
    F(n).SetKind(FieldKind::Text);
    F(n).SetTextValue(value);
}

// State 1 shows as Yes and 0 as No, the two texts of pair 1, which every toggle of this form uses.
void SetToggle(int n, std::string_view label, std::uint16_t help, std::uint8_t state) {
    F(n).SetLabel(label);
    F(n).SetWidth(10);
    F(n).SetHelpPage(help);
    F(n).SetKind(FieldKind::Toggle);
    F(n).SetState(state);
    F(n).SetTogglePair(1);
}

void SetInteger(int n, std::string_view label, std::uint8_t width, std::uint16_t help, std::int16_t value,
                std::int16_t min, std::int16_t max) {
    F(n).SetLabel(label);
    F(n).SetWidth(width);
    F(n).SetHelpPage(help);
    F(n).SetKind(FieldKind::Integer);
    F(n).SetIntValue(value);
    F(n).SetIntMin(min);
    F(n).SetIntMax(max);
}

// Decimals stay as they are unless given (the form then shows the value without decimals).
void SetReal(int n, std::string_view label, std::uint8_t width, std::uint16_t help, double value, double min,
             double max) {
    F(n).SetLabel(label);
    F(n).SetWidth(width);
    F(n).SetHelpPage(help);
    F(n).SetKind(FieldKind::Real);
    F(n).SetRealValue(value);
    F(n).SetRealMin(min);
    F(n).SetRealMax(max);
}

// A Caption's label, width and help page are left alone; only its kind is set.
void SetCaption(int n) { F(n).SetKind(FieldKind::Caption); }

// Any error from the search counts as not found, not just a missing file. The I/O result is taken
// and dropped so that an absent file leaves nothing for a later CheckIOError to report.
bool FileFound(const std::string& name) {
    machine::SearchRec rec;
    bool found = machine::FindFirst(name, machine::attr::kAnyFile, rec) == machine::DosError::None;
    machine::TakeIOResult();
    return found;
}

// The name the new file is written under before it replaces the old one.
std::string TemporaryName(const std::string& name) {
    // "Z:\KELDAR.DEF" gives "Z:\KELDAR.$$$". A name that does not end in DEF, such as one cut at
    // 60 characters, gets a "$" appended instead, so the result differs from the name in both
    // cases. The directory stays the same, which keeps the later rename on one drive.
    std::size_t n = name.size();
    if (n >= 3 && name.compare(n - 3, 3, "DEF") == 0) return name.substr(0, n - 3) + "$$$";
    return name + "$";
}

}  // namespace

std::string ProgramSiblingName(std::string_view extension) {
    // A path without a dot gets one before the extension: "Z:\KELDAR" gives "Z:\KELDAR.DEF".
    std::string path = machine::ParamStr(0);
    std::size_t dot = path.find('.');
    std::string name = dot == std::string::npos ? path + "." : path.substr(0, dot + 1);
    name += extension;
    if (name.size() > kMaxNameLength) name.resize(kMaxNameLength);
    return name;
}

void InitialiseSettings() {
    // SYSMIS as a value makes the field blank; as a minimum and maximum it means that the field
    // has no bounds.
    const double none = SYSMIS;
    // The count includes slot 19, which no call below fills. It is saved like the others, so
    // record 20 keeps its place at byte 19 * 106 = 2014.
    FormFieldCount = setting::Count;
    // clang-format off
    //         setting                          label                      width help value
    SetText   (setting::Title,                 "TITLE",                     70,  1, "");
    SetCaption(setting::TitleGap);
    SetText   (setting::Parameters,            "PARAMETERS",                70,  1, "A,B1,B2,B3");
    SetText   (setting::Constant,              "CONSTANT",                  15,  2, "");
    SetText   (setting::Function,              "FUNCTION",                  70,  3, "");
    SetCaption(setting::FunctionGap);
    SetReal   (setting::ConstrainLow,          "CONSTRAIN (low)",           10,  4, none, none, none);
    SetReal   (setting::ConstrainHigh,         "(high)",                    10,  4, none, none, none);
    SetToggle (setting::Covariance,            "COVARIANCE",                     5, 0);
    SetText   (setting::Sweep1,                "SWEEP",                     70,  6, "");
    // The empty labels make this field and the next continuation lines of SWEEP, with the same
    // help page.
    SetText   (setting::Sweep2,                "",                          70,  6, "");
    SetText   (setting::Sweep3,                "",                          70,  6, "");
    SetInteger(setting::Tolerance,             "TOLERANCE",                 10,  7, 10, 1, 15);
    SetInteger(setting::Iterations,            "ITERATIONS",                 3,  8, 50, 5, 200);
    // Six columns are just enough to show the upper limit, 99.999.
    SetReal   (setting::Confidence,            "CONFIDENCE",                 6,  9, 90, 55, 99.999);
    SetCaption(setting::ConfidenceGap);
    SetText   (setting::ValuesOutput,          "VALUES OUTPUT",             70, 11, "");
    SetText   (setting::ParamsOutput,          "PARAM. OUTPUT",             70, 12, "");
    SetToggle (setting::VariablePlot,          "VARIABLE SCATTERPLOT",          13, 1);
    SetToggle (setting::VariablePlotGrid,      "Grid",                          13, 1);
    SetToggle (setting::VariablePlotResidual,  "Residual",                      13, 1);
    SetToggle (setting::VariablePlotIteration, "Iteration",                     14, 0);
    SetToggle (setting::VariablePlotValues,    "Values",                        14, 0);
    SetToggle (setting::VariablePlotPrint,     "Print",                         14, 0);
    SetToggle (setting::VariablePlotPause,     "Pause",                         14, 1);
    SetReal   (setting::DomainLow,             "DOMAIN (Low value)",         6, 15, none, none, none);
    SetReal   (setting::DomainHigh,            "(High value)",               6, 15, none, none, none);
    SetCaption(setting::DomainGap);
    SetToggle (setting::ResidualPlot,          "RESIDUAL SCATTERPLOT",          16, 1);
    SetToggle (setting::ResidualPlotGrid,      "Grid",                          17, 1);
    SetToggle (setting::ResidualPlotPrint,     "Print",                         17, 0);
    SetToggle (setting::ResidualPlotPause,     "Pause",                         17, 1);
    SetCaption(setting::ResidualPlotGap);
    SetToggle (setting::NormalPlot,            "NORMAL PROBABILITY PLOT",       18, 1);
    SetToggle (setting::NormalPlotGrid,        "Grid",                          19, 0);
    SetToggle (setting::NormalPlotPrint,       "Print",                         19, 0);
    SetToggle (setting::NormalPlotPause,       "Pause",                         19, 1);
    SetCaption(setting::NormalPlotGap);
    // clang-format on
    F(setting::PrinterResolution).SetLabel("Printer resolution");
    // Choices are item numbers in a list: the field offers items 1 to 2 and starts on item 1,
    // which the form shows as 150 DPI.
    F(setting::PrinterResolution).SetWidth(10);
    F(setting::PrinterResolution).SetHelpPage(20);
    F(setting::PrinterResolution).SetKind(FieldKind::Choice);
    F(setting::PrinterResolution).SetSelected(1);
    F(setting::PrinterResolution).SetFirstItem(1);
    F(setting::PrinterResolution).SetLastItem(2);
    // The field starts blank although it has bounds; the editor accepts a blank entry whatever the
    // bounds are.
    SetReal(setting::PlotWidth, "Plot width", 10, 20, none, 2, 7.9);
    F(setting::PlotWidth).SetDecimals(2);
    // These lines do what SetText does except for the help page, which stays as the slot holds it.
    F(setting::ProgramName).SetLabel("Program name");
    F(setting::ProgramName).SetWidth(70);
    F(setting::ProgramName).SetKind(FieldKind::Text);
    F(setting::ProgramName).SetTextValue("\\CURVAX\\CURVAX.EXE");
}

void LoadSettings() {
    std::string name = DefaultsFilePath.empty() ? ProgramSiblingName("DEF") : DefaultsFilePath;
    // An absent file leaves the table and FormFieldCount untouched, so the defaults from
    // InitialiseSettings stay in force.
    if (!FileFound(name)) {
        DefaultsFileFound = false;
        return;
    }
    machine::DosFile file;
    if (file.Open(name, machine::OpenMode::Read) != machine::DosError::None) {
        // The file is there but cannot be read: as good as none, and not worth a message.
        FormFieldCount = 0;
        machine::TakeIOResult();
        return;
    }
    // From here the count is the number of whole records read. A file of 368 bytes gives 3 (318
    // bytes), and its last 50 bytes are dropped; slots beyond the count keep what they held.
    FormFieldCount = 0;
    // The table has 60 slots; records after the 60th are left in the file unread, and the next
    // save writes the 60 back.
    while (FormFieldCount < kFormFieldSlots) {
        // Reading into a local record keeps a short read from overwriting part of a slot.
        FormField record;
        auto got = file.Read(record.bytes.data(), FormField::kBytes);
        if (!got.ok() || got.value < FormField::kBytes) break;  // a cut-off record is not used
        // The count goes up before the record is stored because slots start at 1: the first record
        // lands in FormFields[1].
        ++FormFieldCount;
        FormFields[FormFieldCount] = record;
    }
    file.Close();
    machine::TakeIOResult();
}

void SaveSettings() {
    const std::string name = ProgramSiblingName("DEF");
    const std::string temporary = TemporaryName(name);
    machine::DosFile file;
    bool complete = file.Create(temporary) == machine::DosError::None;
    // The first failed write clears complete and so ends the loop; after a failed Create the loop
    // does not run at all.
    for (int i = 1; complete && i <= FormFieldCount; ++i) {
        auto put = file.Write(F(i).bytes.data(), FormField::kBytes);
        // DOS can report a full disk as a short count without an error, so the number of bytes is
        // checked too.
        complete = put.ok() && put.value == FormField::kBytes;
    }
    // The commit comes before the rename so that an error in getting the data to disk still counts
    // as a failed save while the old file is in place.
    if (complete) complete = file.Commit() == machine::DosError::None;
    // The file is closed after a failed write as well, because it must not be open when it is
    // renamed or erased below. IsOpen leaves out the case where Create failed.
    if (file.IsOpen() && file.Close() != machine::DosError::None) complete = false;
    // Only a complete new file replaces the old one; a failed write leaves the old settings.
    if (complete) complete = machine::RenameFile(temporary, name) == machine::DosError::None;
    // This also runs when only the rename failed, so that no temporary file stays behind.
    if (!complete) machine::EraseFile(temporary);
    machine::TakeIOResult();
}

}  // namespace keldar
