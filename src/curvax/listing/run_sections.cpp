// The sections of the listing about the run as a whole.
#include <algorithm>

#include "listing/sections.h"
#include "listing/table.h"

namespace curvax::listing {

namespace {
constexpr char kDoubleRule = '\xCD';  // ═
}  // namespace

std::string RunTitle(const command::CommandFile& cf) {
    if (!cf.title.empty()) return cf.title;
    if (!cf.dependent.empty()) return cf.dependent + " = " + cf.function_text;
    return "(no title)";
}

void RunHeader(Listing& out, const command::CommandFile& cf, const std::string& command_name) {
    out.Line("CURVAX  Nonlinear least-squares regression");
    out.Rule(kDoubleRule);
    out.Field("Title", RunTitle(cf), 10);
    if (cf.function_line) out.Field("Model", cf.dependent + " = " + cf.function_text, 10);
    out.Field("Commands", command_name, 10);
}

// Lines that fit are printed as they are; longer ones go through Wrap. The 7 passed there is the
// width of the prefix: a number right-aligned in five characters and two blanks, so a line
// numbered 12 starts with three blanks, "12" and two more.
void CommandEcho(Listing& out, const command::CommandFile& cf) {
    out.Line();
    out.Line("The command file:");
    for (const auto& [number, text] : cf.command_lines) {
        std::string line = PadLeft(std::to_string(number), 5) + "  " + text;
        if (line.size() > static_cast<std::size_t>(kWidth))
            out.Wrap(text, PadLeft(std::to_string(number), 5) + "  ", 7);
        else
            out.Line(line);
    }
    if (cf.has_data && cf.data_lines_not_read)
        out.Line("       (" + Plural(cf.data_lines_not_read, "line", "lines") +
                 " of data follow, not read for the errors below)");
    else if (cf.has_data)
        out.Line("       (" + Plural(cf.data.NumCases(), "case", "cases") + " of data follow)");
}

// Goes through the diagnostics twice, fatal ones first and notes second, each group in its order
// in cf.diagnostics. With no diagnostics it prints nothing, not even the blank line.
void CommandDiagnostics(Listing& out, const command::CommandFile& cf) {
    bool any_error = false, any_note = false;
    for (const auto& d : cf.diagnostics) (d.fatal ? any_error : any_note) = true;
    if (!any_error && !any_note) return;
    out.Line();
    if (any_error) out.Line("ERRORS in the command file:");
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto& d : cf.diagnostics) {
            if (d.fatal != (pass == 0)) continue;
            // Without errors the first diagnostic is itself a note, so comparing addresses prints
            // this heading once, before it; d must stay a reference for that. After errors the
            // notes follow with no heading and are told apart by their "(note)" ending.
            if (pass == 1 && !any_error && &d == &cf.diagnostics.front()) out.Line("Notes on the command file:");
            std::string where = d.line ? "Line " + std::to_string(d.line) + ": " : "";
            out.Wrap(where + d.message + (d.fatal ? "" : " (note)"), "  ", 4);
            if (d.line && !d.line_text.empty()) {
                std::string shown = d.line_text;
                if (shown.size() > 70) shown = shown.substr(0, 70) + "...";
                out.Line("      " + shown);
                // The column counts from 1, so column 5 puts four blanks before the caret, after
                // the same indent as the text. One past the end is allowed, just behind the last
                // character shown; a column farther out gets no caret.
                if (d.column > 0 && d.column <= static_cast<int>(shown.size()) + 1)
                    out.Line("      " + std::string(static_cast<std::size_t>(d.column - 1), ' ') + "^");
            }
        }
    }
}

void RunOverview(Listing& out, const command::CommandFile& cf, std::size_t cases_read, std::size_t cases_used) {
    out.Line();
    const int w = 28;
    out.Field("Cases read", std::to_string(cases_read), w);
    out.Field("Cases used", std::to_string(cases_used), w);
    // The counts are unsigned, so cases_used must not exceed cases_read, or the difference would
    // wrap round to a huge number.
    std::string left = std::to_string(cases_read - cases_used);
    if (cases_read > cases_used) left += " (a missing value in a variable the model uses)";
    out.Field("Cases left out", left, w);
    std::vector<std::string> names;
    for (const auto& p : cf.parameters) names.push_back(p.name);
    out.Field("Parameters", std::to_string(names.size()) + ": " + JoinNames(names), w);
    // Signed arithmetic, since there may be fewer cases than parameters: 3 cases and 5 parameters
    // print -2.
    out.Field("Degrees of freedom", std::to_string(static_cast<long>(cases_used) - static_cast<long>(names.size())), w);
    out.Field("Tolerance", Tolerance(cf.tolerance), w);
    out.Field("Iteration limit", std::to_string(cf.iterations) + " for the whole fit", w);
    out.Field("Confidence level", Given(cf.confidence) + "%", w);
    if (cf.has_constraint)
        out.Field("Bounds (CONSTRAIN)", Given(cf.lower) + " <= every parameter <= " + Given(cf.upper), w);
    if (!cf.constants.empty()) {
        std::vector<std::string> c;
        for (const auto& k : cf.constants) c.push_back(k.name + " = " + Given(k.value));
        out.Field("Constants", JoinNames(c), w);
    }
    std::vector<std::string> starts, missing;
    for (const auto& p : cf.parameters) {
        if (p.has_start)
            starts.push_back(p.name + " = " + Given(p.start));
        else
            missing.push_back(p.name);
    }
    if (missing.empty())
        out.Field("Start values", JoinNames(starts), w);
    else if (starts.empty())
        out.Field("Start values", "none given; they are searched for", w);
    else
        out.Field("Start values", JoinNames(starts) + "; none for " + JoinNames(missing) + ", searched for", w);
    out.Field("Solver",
              "Levenberg-Marquardt with a scaled trust region: the columns of the Jacobian "
              "are scaled inside the solver by their norms; derivatives are symbolic.",
              w);
}

void SweepSummary(Listing& out, const command::CommandFile& cf, const std::vector<FitReport>& fits) {
    out.Line();
    out.Line("Summary of the sweep");
    out.Rule();
    const std::size_t np = cf.parameters.size();
    const std::size_t nc = cf.sweeps.size();
    // Each width includes the blank before its column: 10 + 1 for a swept constant, 11 + 1 for the
    // status, 13 + 1 for the residual sum of squares, and 11 + 1 for a parameter. One swept
    // constant makes 37, so a line of 80 would leave room for 43 / 12 = 3 parameters. Change these
    // numbers together with the Column calls below.
    const int fixed = static_cast<int>(nc) * 11 + 12 + 14;
    const std::size_t per_block = static_cast<std::size_t>(std::max(1, (kWidth - fixed) / 12));
    // Parameters that do not fit go into further tables, which repeat the constants, status and
    // sum of squares. The minimum of one block still gives a table when there are no parameters.
    for (std::size_t b0 = 0; b0 < std::max<std::size_t>(np, 1); b0 += per_block) {
        std::size_t b1 = std::min(np, b0 + per_block);
        Table t;
        for (const auto& s : cf.sweeps) t.Column(s.constant.substr(0, 10), 10);
        const int status = t.NumColumns();
        t.Column("Status", 11).Column("Residual SS", 13);
        for (std::size_t j = b0; j < b1; ++j) t.Column(cf.parameters[j].name.substr(0, 11), 11);
        out.Line(t.Header());
        for (const auto& rep : fits) {
            std::vector<std::string> cells;
            // Cells go to columns by position, so rep.sweep must hold its values in the order of
            // cf.sweeps.
            for (const auto& [name, value] : rep.sweep) cells.push_back(Given(value));
            cells.push_back(std::string(solve::StopReasonName(rep.reason)).substr(0, 11));
            // A fit without estimates ends at its status; Row leaves the remaining columns blank.
            if (rep.has_estimates) {
                cells.push_back(t.Num(status + 1, rep.stats.ssr, 7));
                for (std::size_t j = b0; j < b1; ++j)
                    cells.push_back(t.Num(status + 2 + static_cast<int>(j - b0), rep.stats.params[j].estimate, 7));
            }
            out.Line(t.Row(cells));
        }
    }
}

}  // namespace curvax::listing
