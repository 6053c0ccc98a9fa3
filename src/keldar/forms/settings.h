// The regression settings: the 42 entries of the settings form with their defaults and limits,
// and the defaults file beside the program that keeps the whole table from one run to the next.
// The file is FormFieldCount 106-byte FormField records and nothing else; a save writes a new
// file and puts it in place only once it is complete, so the old settings survive a failed save.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "forms/form_field.h"

namespace keldar {

// The 42 settings by their numbers in the table, which are also their records' places in the
// defaults file (record n at byte (n - 1) * FormField::kBytes). Page 1 of the form is Title ..
// ParamsOutput, page 2 VariablePlot .. PlotWidth; the *Gap entries are the empty lines between
// groups, and 19 is a slot the table leaves empty.
namespace setting {
enum : int {
    Title = 1,
    TitleGap = 2,
    Parameters = 3,
    Constant = 4,
    Function = 5,
    FunctionGap = 6,
    ConstrainLow = 7,
    ConstrainHigh = 8,
    Covariance = 9,
    Sweep1 = 10,
    Sweep2 = 11,
    Sweep3 = 12,
    Tolerance = 13,
    Iterations = 14,
    Confidence = 15,
    ConfidenceGap = 16,
    ValuesOutput = 17,
    ParamsOutput = 18,
    Unused19 = 19,
    VariablePlot = 20,
    VariablePlotGrid = 21,
    VariablePlotResidual = 22,
    VariablePlotIteration = 23,
    VariablePlotValues = 24,
    VariablePlotPrint = 25,
    VariablePlotPause = 26,
    DomainLow = 27,
    DomainHigh = 28,
    DomainGap = 29,
    ResidualPlot = 30,
    ResidualPlotGrid = 31,
    ResidualPlotPrint = 32,
    ResidualPlotPause = 33,
    ResidualPlotGap = 34,
    NormalPlot = 35,
    NormalPlotGrid = 36,
    NormalPlotPrint = 37,
    NormalPlotPause = 38,
    NormalPlotGap = 39,
    PrinterResolution = 40,
    PlotWidth = 41,
    ProgramName = 42,
    Count = 42,
    FirstOfPage1 = Title,
    LastOfPage1 = ParamsOutput,
    FirstOfPage2 = VariablePlot,
    LastOfPage2 = PlotWidth,
};
}  // namespace setting

// Where the value of setting n begins in the defaults file.
constexpr std::size_t SettingValueOffset(int n) {
    return static_cast<std::size_t>(n - 1) * FormField::kBytes + FormField::kValueOffset;
}

// Sets FormFieldCount to 42 and the members of the 42 entries that carry defaults; members the
// table does not list keep what they hold.
void InitialiseSettings();
// Reads the defaults file (DefaultsFilePath, or the name derived from the program's path when
// that is empty): every whole record, at most the 60 slots of the table. Without a file,
// DefaultsFileFound is cleared. Errors are not reported.
void LoadSettings();
// Writes entries 1..FormFieldCount to the defaults file derived from the program's path.
// Errors are not reported; a file that cannot be written keeps its old content.
void SaveSettings();

// The program's own path up to and including its first ".", followed by extension (cut to 60
// characters): "Z:\KELDAR.EXE" gives "Z:\KELDAR.DEF" for "DEF".
std::string ProgramSiblingName(std::string_view extension);

}  // namespace keldar
