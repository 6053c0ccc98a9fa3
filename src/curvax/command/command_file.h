// The command file: keyword lines (one command a line, keyword first, any letter case) and the
// DATA section. Parsing never stops at the first fault: every problem becomes a Diagnostic with
// its line number, so the listing can show them all. Names are checked against each other and
// the function is test-compiled here, so that a file that parses without fatal diagnostics can
// be fitted.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "command/data_table.h"

namespace curvax::command {

struct Diagnostic {
    int line = 0;  // 1-based; 0 for the file as a whole
    std::string message;
    bool fatal = true;
    std::string line_text;  // the offending line (its first 71 characters), shown under the message
    int column = 0;         // 1-based column in line_text to point at, 0 for none
};

struct ParameterDecl {
    std::string name;
    bool has_start = false;
    double start = 0;
};

struct ConstantDecl {
    std::string name;
    double value = 0;
    int line = 0;
};

struct SweepDecl {
    std::string constant;
    std::vector<double> values;
    int line = 0;
};

struct PlotRequest {
    bool requested = false;
    bool grid = false;
    bool residual = false;
    bool iteration = false;
    bool values = false;
    bool print = false;
    bool nopause = false;
};

struct CommandFile {
    bool echo = true;
    std::vector<std::pair<int, std::string>> command_lines;  // everything before the data

    std::string title;
    std::vector<std::string> variables;
    std::vector<ParameterDecl> parameters;
    std::vector<ConstantDecl> constants;
    std::string dependent;             // as written on the FUNCTION line
    int dependent_column = -1;         // index into variables
    std::vector<bool> used_variables;  // referenced by the function (the dependent always)
    std::string function_text;         // right-hand side
    int function_line = 0;
    int function_column = 0;  // where the right-hand side starts on its line (1-based)
    int parameters_line = 0;

    bool has_constraint = false;
    double lower = 0, upper = 0;
    bool covariance = false;
    std::vector<SweepDecl> sweeps;
    double tolerance = 1e-10;
    int iterations = 50;
    double confidence = 95.0;
    std::string output_file, poutput_file;
    PlotRequest plot, rplot, nplot;
    bool has_domain = false;
    double domain_lo = 0, domain_hi = 0;
    int presolution = 150;
    double width = 6.0;

    bool has_data = false;
    int data_line = 0;
    DataTable data;
    std::size_t data_lines_not_read = 0;  // lines of data passed over for errors in the keyword lines

    std::vector<Diagnostic> diagnostics;
    bool HasFatal() const;
};

// Reads the whole file content (CR LF or LF line ends; a DOS end-of-file mark ends it). The
// data are read only when the keyword lines hold no errors.
CommandFile ParseCommandFile(std::string_view content);
// The same from an open file, read in blocks; *read_error (optional) tells of a failed read.
CommandFile ParseCommandFile(std::FILE* file, bool* read_error = nullptr);

}  // namespace curvax::command
