/*
 * Fills the table of form entries with the regression defaults, and carries that table between
 * memory and the defaults file. The small Set helpers each write one kind of entry, and
 * InitialiseSettings is a table of calls to them. LoadSettings replaces the entries and
 * FormFieldCount with what the file holds; RunMain calls InitialiseSettings afterwards if no file
 * was found or fewer than 42 entries came in. SaveSettings goes through a temporary file and a
 * rename. Neither reports an error to its caller.
 */
#include "driver/settings.h"

#include <cstdint>

#include "data/dictionary.h"
#include "driver/globals.h"
#include "forms/forms_state.h"
#include "machine/dos.h"
#include "machine/system.h"

namespace keldar {

namespace {

constexpr std::size_t kMaxNameLength = 60;

// Entry numbers start at 1 and are used directly as the index, so element 0 is not one of the
// entries.
FormField& F(int n) { return FormFields[static_cast<std::size_t>(n)]; }

void SetText(int n, std::string_view label, std::uint8_t width, std::uint16_t help, std::string_view value) {
    F(n).SetLabel(label);
    F(n).SetWidth(width);
    F(n).SetHelpPage(help);
    F(n).SetKind(FieldKind::Text);
    F(n).SetTextValue(value);
}

void SetToggle(int n, std::string_view label, std::uint16_t help, std::uint8_t state) {
    F(n).SetLabel(label);
    F(n).SetWidth(10);
    F(n).SetHelpPage(help);
    F(n).SetKind(FieldKind::Toggle);
    F(n).SetState(state);
    F(n).SetTogglePair(1);
}

// The default comes before its limits: 10, 1, 15 in the table below means 10 to start with,
// between 1 and 15.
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

// Tells whether a directory search finds the name; the file is not opened, so LoadSettings must
// still cope with one that cannot be read.
bool FileFound(const std::string& name) {
    machine::SearchRec rec;
    bool found = machine::FindFirst(name, machine::attr::kAnyFile, rec) == machine::DosError::None;
    machine::TakeIOResult();
    return found;
}

// The name the new file is written under before it replaces the old one.
std::string TemporaryName(const std::string& name) {
    // "Z:\KELDAR.DEF" gives "Z:\KELDAR.$$$". A name whose ending was lost in the cut to 60
    // characters gets a "$" added instead, so the temporary name differs from the final one in
    // both cases.
    std::size_t n = name.size();
    if (n >= 3 && name.compare(n - 3, 3, "DEF") == 0) return name.substr(0, n - 3) + "$$$";
    return name + "$";
}

}  // namespace

std::string ProgramSiblingName(std::string_view extension) {
    std::string path = machine::ParamStr(0);
    std::size_t dot = path.find('.');
    // A path without a dot gets one, so "Z:\KELDAR" also gives "Z:\KELDAR.DEF".
    std::string name = dot == std::string::npos ? path + "." : path.substr(0, dot + 1);
    name += extension;
    // The cut takes from the end, so the extension goes first: 59 characters up to the dot leave
    // room for only the "D" of "DEF".
    if (name.size() > kMaxNameLength) name.resize(kMaxNameLength);
    return name;
}

void InitialiseSettings() {
    // Entries given this value start out as missing; where it also stands for the limits, those
    // are missing too.
    const double none = SYSMIS;
    FormFieldCount = 42;
    // clang-format off
    //        no. label                      width help value
    SetText   ( 1, "TITLE",                     70,  1, "");
    SetCaption( 2);
    SetText   ( 3, "PARAMETERS",                70,  1, "A,B1,B2,B3");
    SetText   ( 4, "CONSTANT",                  15,  2, "");
    SetText   ( 5, "FUNCTION",                  70,  3, "");
    SetCaption( 6);
    SetReal   ( 7, "CONSTRAIN (low)",           10,  4, none, none, none);
    SetReal   ( 8, "(high)",                    10,  4, none, none, none);
    SetToggle ( 9, "COVARIANCE",                     5, 0);
    SetText   (10, "SWEEP",                     70,  6, "");
    SetText   (11, "",                          70,  6, "");
    SetText   (12, "",                          70,  6, "");
    SetInteger(13, "TOLERANCE",                 10,  7, 10, 1, 15);
    SetInteger(14, "ITERATIONS",                 3,  8, 50, 5, 200);
    SetReal   (15, "CONFIDENCE",                 6,  9, 90, 55, 99.999);
    SetCaption(16);
    SetText   (17, "VALUES OUTPUT",             70, 11, "");
    SetText   (18, "PARAM. OUTPUT",             70, 12, "");
    // The numbers go from 18 to 20: entry 19 is not set here and keeps what it holds, though it
    // lies within the 42 that are counted and saved.
    SetToggle (20, "VARIABLE SCATTERPLOT",          13, 1);
    SetToggle (21, "Grid",                          13, 1);
    SetToggle (22, "Residual",                      13, 1);
    SetToggle (23, "Iteration",                     14, 0);
    SetToggle (24, "Values",                        14, 0);
    SetToggle (25, "Print",                         14, 0);
    SetToggle (26, "Pause",                         14, 1);
    SetReal   (27, "DOMAIN (Low value)",         6, 15, none, none, none);
    SetReal   (28, "(High value)",               6, 15, none, none, none);
    SetCaption(29);
    SetToggle (30, "RESIDUAL SCATTERPLOT",          16, 1);
    SetToggle (31, "Grid",                          17, 1);
    SetToggle (32, "Print",                         17, 0);
    SetToggle (33, "Pause",                         17, 1);
    SetCaption(34);
    SetToggle (35, "NORMAL PROBABILITY PLOT",       18, 1);
    SetToggle (36, "Grid",                          19, 0);
    SetToggle (37, "Print",                         19, 0);
    SetToggle (38, "Pause",                         19, 1);
    SetCaption(39);
    // clang-format on
    F(40).SetLabel("Printer resolution");
    F(40).SetWidth(10);
    F(40).SetHelpPage(20);
    F(40).SetKind(FieldKind::Choice);
    F(40).SetSelected(1);
    F(40).SetFirstItem(1);
    // The range stops at 2, so the third of the ChoiceItems that RunMain fills in lies outside it.
    F(40).SetLastItem(2);
    SetReal(41, "Plot width", 10, 20, none, 2, 7.9);
    // Has to be given separately, as SetReal leaves the decimals alone; limits such as 7.9 need
    // them to show.
    F(41).SetDecimals(2);
    F(42).SetLabel("Program name");
    F(42).SetWidth(70);
    F(42).SetKind(FieldKind::Text);
    F(42).SetTextValue("\\CURVAX\\CURVAX.EXE");
}

void LoadSettings() {
    // A path in DefaultsFilePath is used for reading only; SaveSettings derives its name from the
    // program's path regardless.
    std::string name = DefaultsFilePath.empty() ? ProgramSiblingName("DEF") : DefaultsFilePath;
    if (!FileFound(name)) {
        // FormFieldCount is left as it was here; the cleared flag alone is enough to make RunMain
        // set the defaults.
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
    FormFieldCount = 0;
    // The table has 60 slots; records after the 60th are left in the file unread, and the next
    // save writes the 60 back.
    while (FormFieldCount < kFormFieldSlots) {
        // Read into a local record first, so a short read at the end of the file never reaches the
        // table. A file of 4500 bytes gives 42 entries (42 * 106 = 4452), and the 48 bytes left
        // over are dropped.
        FormField record;
        auto got = file.Read(record.bytes.data(), FormField::kBytes);
        if (!got.ok() || got.value < FormField::kBytes) break;  // a cut-off record is not used
        // Counted before it is stored, because the entries start at 1; the loop condition keeps
        // the index at 60 or below.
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
    // From here on complete means that every step so far has succeeded; one failure skips the
    // remaining writes, the commit and the rename.
    bool complete = file.Create(temporary) == machine::DosError::None;
    for (int i = 1; complete && i <= FormFieldCount; ++i) {
        auto put = file.Write(F(i).bytes.data(), FormField::kBytes);
        // A write that takes fewer bytes than a whole record counts as a failure, even when it
        // reports no error.
        complete = put.ok() && put.value == FormField::kBytes;
    }
    // Committed before the rename, so that the old file is not replaced by one whose data has yet
    // to be written out.
    if (complete) complete = file.Commit() == machine::DosError::None;
    // The file is closed even after a failed write, since it must not stay open when it is erased
    // below; IsOpen covers a Create that failed. A failing close also keeps the old settings in
    // place.
    if (file.IsOpen() && file.Close() != machine::DosError::None) complete = false;
    // Only a complete new file replaces the old one; a failed write leaves the old settings.
    if (complete) complete = machine::RenameFile(temporary, name) == machine::DosError::None;
    // Reached after a failure at any step, the rename included, so that no partial file stays
    // behind under the temporary name.
    if (!complete) machine::EraseFile(temporary);
    machine::TakeIOResult();
}

}  // namespace keldar
