#include "app/session.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <numeric>

#include "app/terminal.h"
#include "command/command_file.h"
#include "expr/parser.h"
#include "listing/listing.h"
#include "plot/png_plot.h"
#include "plot/text_plot.h"
#include "solve/model.h"
#include "solve/problem.h"

namespace curvax::app {

std::string HostPath(const std::string& path) {
    std::string p = path;
    std::replace(p.begin(), p.end(), '\\', '/');
    return p;
}

namespace {

using listing::Compact;
using listing::Listing;
using listing::Number;
using listing::PadLeft;
using listing::PadRight;
using listing::PValue;
using solve::StopReason;

constexpr char kDoubleRule = '\xCD';  // ═

std::string Upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::string Plural(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Shortest text that reads back to the same double, for the CSV files.
std::string Exact(double v) {
    if (!std::isfinite(v)) return "";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// A value the user wrote, as short as it reads back exactly (500, 0.0001, 95).
std::string Given(double v) {
    if (!std::isfinite(v)) return Compact(v, 10);
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 15);
    std::string s(buf, r.ptr);
    std::size_t e = s.find('e');
    if (e != std::string::npos) s = s.substr(0, e) + "E" + s.substr(e + 1);
    return s;
}

// A computed value in a message: six significant digits, no padding.
std::string Short(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.6G", v);
    return buf;
}

std::string Tolerance(double t) {
    char buf[32];
    double e = std::log10(t);
    if (std::fabs(e - std::round(e)) < 1e-9) {
        std::snprintf(buf, sizeof buf, "1E%d", static_cast<int>(std::round(e)));
        return buf;
    }
    return Compact(t, 4);
}

std::string StatusWord(StopReason r) { return Upper(solve::StopReasonName(r)); }

std::string JoinNames(const std::vector<std::string>& names) {
    std::string s;
    for (std::size_t k = 0; k < names.size(); ++k) {
        if (k) s += k + 1 == names.size() ? " and " : ", ";
        s += names[k];
    }
    return s;
}

struct CaseSet {
    std::size_t read = 0, used = 0;
    std::vector<std::size_t> index;               // used case -> case number - 1
    std::vector<std::vector<double>> columns, lows;  // per variable; empty when unused
    std::vector<double> y, y_low;
    int x_column = -1;  // the first independent variable, for plots; -1: the case number
    bool only_x = true;  // the function reads no variable but x_column
};

struct CsvTable {
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;
};

class Session {
public:
    Session(std::string_view content, const SessionOptions& opt) : content_(content), opt_(opt) {}

    SessionResult Run() {
        cf_ = command::ParseCommandFile(content_);
        Header();
        if (cf_.echo) Echo();
        Diagnostics();
        if (cf_.HasFatal()) {
            out_.Line();
            out_.Wrap("The command file has errors, listed above with their line numbers; nothing was fitted.");
            return Finish(1);
        }
        if (!PrepareCases()) return Finish(1);
        Overview();

        std::vector<std::vector<double>> combos = SweepCombinations();
        int fitted = 0;
        for (std::size_t k = 0; k < combos.size(); ++k) {
            FitReport rep = FitOne(k, combos.size(), combos[k]);
            fitted += rep.has_estimates;
            result_.fits.push_back(std::move(rep));
        }
        if (combos.size() > 1) SweepSummary();
        WriteCsvFiles();
        out_.Line();
        out_.Line("End of the CURVAX listing.");
        return Finish(fitted > 0 ? 0 : 2);
    }

private:
    SessionResult Finish(int code) {
        result_.exit_code = code;
        result_.listing = out_.lines();
        return std::move(result_);
    }

    std::string Title() const {
        if (!cf_.title.empty()) return cf_.title;
        if (!cf_.dependent.empty()) return cf_.dependent + " = " + cf_.function_text;
        return "(no title)";
    }

    void Header() {
        out_.Line("CURVAX  Nonlinear least-squares regression");
        out_.Rule(kDoubleRule);
        out_.Field("Title", Title(), 10);
        if (cf_.function_line) out_.Field("Model", cf_.dependent + " = " + cf_.function_text, 10);
        out_.Field("Commands", opt_.command_name, 10);
    }

    void Echo() {
        out_.Line();
        out_.Line("The command file:");
        for (const auto& [number, text] : cf_.command_lines) {
            std::string line = PadLeft(std::to_string(number), 5) + "  " + text;
            if (line.size() > static_cast<std::size_t>(listing::kWidth))
                out_.Wrap(text, PadLeft(std::to_string(number), 5) + "  ", 7);
            else
                out_.Line(line);
        }
        if (cf_.has_data) out_.Line("       (" + Plural(cf_.data.NumCases(), "case", "cases") + " of data follow)");
    }

    void Diagnostics() {
        bool any_error = false, any_note = false;
        for (const auto& d : cf_.diagnostics) (d.fatal ? any_error : any_note) = true;
        if (!any_error && !any_note) return;
        out_.Line();
        if (any_error) out_.Line("ERRORS in the command file:");
        for (int pass = 0; pass < 2; ++pass) {
            for (const auto& d : cf_.diagnostics) {
                if (d.fatal != (pass == 0)) continue;
                if (pass == 1 && !any_error && &d == &cf_.diagnostics.front()) out_.Line("Notes on the command file:");
                std::string where = d.line ? "Line " + std::to_string(d.line) + ": " : "";
                out_.Wrap(where + d.message + (d.fatal ? "" : " (note)"), "  ", 4);
                if (d.line && !d.line_text.empty()) {
                    std::string shown = d.line_text;
                    if (shown.size() > 70) shown = shown.substr(0, 70) + "...";
                    out_.Line("      " + shown);
                    if (d.column > 0 && d.column <= static_cast<int>(shown.size()) + 1)
                        out_.Line("      " + std::string(static_cast<std::size_t>(d.column - 1), ' ') + "^");
                }
            }
        }
    }

    bool PrepareCases() {
        const auto& data = cf_.data;
        const std::size_t nvars = cf_.variables.size();
        cases_.read = data.NumCases();
        cases_.columns.assign(nvars, {});
        cases_.lows.assign(nvars, {});
        const int dep = cf_.dependent_column;
        for (std::size_t i = 0; i < cases_.read; ++i) {
            bool ok = true;
            for (std::size_t v = 0; v < nvars && ok; ++v)
                if (cf_.used_variables[v] && std::isnan(data.columns[v][i])) ok = false;
            if (!ok) continue;
            cases_.index.push_back(i);
            for (std::size_t v = 0; v < nvars; ++v) {
                if (!cf_.used_variables[v] || static_cast<int>(v) == dep) continue;
                cases_.columns[v].push_back(data.columns[v][i]);
                cases_.lows[v].push_back(data.lows[v][i]);
            }
            cases_.y.push_back(data.columns[static_cast<std::size_t>(dep)][i]);
            cases_.y_low.push_back(data.lows[static_cast<std::size_t>(dep)][i]);
        }
        cases_.used = cases_.index.size();
        for (std::size_t v = 0; v < nvars; ++v) {
            if (static_cast<int>(v) == dep) continue;
            if (cf_.used_variables[v]) {
                if (cases_.x_column < 0) cases_.x_column = static_cast<int>(v);
                else cases_.only_x = false;
            }
        }
        const std::size_t np = cf_.parameters.size();
        if (cases_.used < np) {
            out_.Line();
            out_.Line("ERROR in the data:");
            std::string msg = "Line " + std::to_string(cf_.data_line) + ": there are fewer cases (" +
                              std::to_string(cases_.used) + ") than parameters (" + std::to_string(np) +
                              "), so the parameters cannot be determined";
            if (cases_.read > cases_.used)
                msg += "; " + Plural(cases_.read - cases_.used, "case was", "cases were") +
                       " left out for missing values, of " + Plural(cases_.read, "case", "cases") + " read";
            out_.Wrap(msg + ".", "  ", 4);
            out_.Line();
            out_.Wrap("Nothing was fitted.");
            return false;
        }
        return true;
    }

    void Overview() {
        out_.Line();
        const int w = 28;
        out_.Field("Cases read", std::to_string(cases_.read), w);
        out_.Field("Cases used", std::to_string(cases_.used), w);
        std::string left = std::to_string(cases_.read - cases_.used);
        if (cases_.read > cases_.used) left += " (a missing value in a variable the model uses)";
        out_.Field("Cases left out", left, w);
        std::vector<std::string> names;
        for (const auto& p : cf_.parameters) names.push_back(p.name);
        out_.Field("Parameters", std::to_string(names.size()) + ": " + JoinNames(names), w);
        out_.Field("Degrees of freedom", std::to_string(static_cast<long>(cases_.used) - static_cast<long>(names.size())), w);
        out_.Field("Tolerance", Tolerance(cf_.tolerance), w);
        out_.Field("Iteration limit", std::to_string(cf_.iterations), w);
        out_.Field("Confidence level", Given(cf_.confidence) + "%", w);
        if (cf_.has_constraint)
            out_.Field("Bounds (CONSTRAIN)", Given(cf_.lower) + " <= every parameter <= " + Given(cf_.upper), w);
        if (!cf_.constants.empty()) {
            std::vector<std::string> c;
            for (const auto& k : cf_.constants) c.push_back(k.name + " = " + Given(k.value));
            out_.Field("Constants", JoinNames(c), w);
        }
        std::vector<std::string> starts, missing;
        for (const auto& p : cf_.parameters) {
            if (p.has_start)
                starts.push_back(p.name + " = " + Given(p.start));
            else
                missing.push_back(p.name);
        }
        if (missing.empty())
            out_.Field("Start values", JoinNames(starts), w);
        else if (starts.empty())
            out_.Field("Start values", "none given; they are searched for", w);
        else
            out_.Field("Start values", JoinNames(starts) + "; none for " + JoinNames(missing) + ", searched for", w);
        out_.Field("Solver", "Levenberg-Marquardt with a scaled trust region: the columns of the Jacobian "
                             "are scaled inside the solver by their norms; derivatives are symbolic.", w);
    }

    std::vector<std::vector<double>> SweepCombinations() const {
        std::vector<std::vector<double>> combos{{}};
        for (const auto& s : cf_.sweeps) {
            std::vector<std::vector<double>> next;
            for (const auto& c : combos)
                for (double v : s.values) {
                    auto e = c;
                    e.push_back(v);
                    next.push_back(e);
                }
            combos = std::move(next);
        }
        return combos;
    }

    expr::Symbol Lookup(std::string_view name, const std::vector<double>& sweep_values) const {
        std::string upper = expr::UpperCase(name);
        for (std::size_t k = 0; k < cf_.variables.size(); ++k)
            if (expr::UpperCase(cf_.variables[k]) == upper) return {expr::Symbol::Kind::Variable, static_cast<int>(k), 0};
        for (std::size_t k = 0; k < cf_.parameters.size(); ++k)
            if (expr::UpperCase(cf_.parameters[k].name) == upper)
                return {expr::Symbol::Kind::Parameter, static_cast<int>(k), 0};
        for (std::size_t k = 0; k < cf_.sweeps.size(); ++k)
            if (expr::UpperCase(cf_.sweeps[k].constant) == upper) return {expr::Symbol::Kind::Constant, 0, sweep_values[k]};
        for (const auto& c : cf_.constants)
            if (expr::UpperCase(c.name) == upper) return {expr::Symbol::Kind::Constant, 0, c.value};
        return {};
    }

    std::string DescribeNonFinite(const solve::Problem& problem, const Eigen::VectorXd& theta) const {
        const auto& model = problem.model();
        std::vector<double> row(cf_.variables.size(), 0.0);
        std::vector<std::string> pnames;
        for (const auto& p : cf_.parameters) pnames.push_back(p.name);
        for (std::size_t i = 0; i < problem.NumCases(); ++i) {
            for (std::size_t c = 0; c < row.size(); ++c)
                if (problem.columns()[c]) row[c] = problem.columns()[c][i];
            expr::NonFinite nf = expr::FindNonFinite(model.pool, model.function, theta.data(), row.data());
            if (!nf.found) continue;
            const expr::Node& n = model.pool[nf.node];
            std::string text = model.pool.ToText(nf.node, cf_.variables, pnames);
            std::string a = Short(nf.a), b = Short(nf.b);
            std::string what;
            switch (n.op) {
                case expr::Op::Divide:
                    what = nf.b == 0 ? "a division by zero" : "a quotient too large for a number"; break;
                case expr::Op::Log:
                case expr::Op::Log10:
                    what = nf.a == 0 ? "the logarithm of zero" : "the logarithm of a negative number (" + a + ")"; break;
                case expr::Op::Sqrt: what = "the square root of a negative number (" + a + ")"; break;
                case expr::Op::Power:
                    what = nf.a < 0 ? "a negative number (" + a + ") raised to a fractional power (" + b + ")"
                         : nf.a == 0 ? "zero raised to a negative power (" + b + ")"
                                     : "a power too large for a number";
                    break;
                case expr::Op::PowerInt:
                    what = nf.a == 0 ? "zero raised to a negative power" : "a power too large for a number"; break;
                case expr::Op::Exp:
                case expr::Op::Sinh:
                case expr::Op::Cosh: what = "an overflow: " + std::string(expr::OpName(n.op)) + "(" + a + ")"; break;
                default: what = "a result too large for a number"; break;
            }
            std::size_t case_no = cases_.index[i] + 1;
            int line = cf_.data.line_numbers[cases_.index[i]];
            return "The model is not finite at the start values: in case " + std::to_string(case_no) + " (line " +
                   std::to_string(line) + ") " + text + " gives " + (std::isnan(nf.value) ? "NaN" : "infinity") +
                   ", from " + what + ".";
        }
        return "The model is not finite at the start values.";
    }

    FitReport FitOne(std::size_t index, std::size_t count, const std::vector<double>& sweep_values) {
        FitReport rep;
        for (std::size_t k = 0; k < cf_.sweeps.size(); ++k) rep.sweep.emplace_back(cf_.sweeps[k].constant, sweep_values[k]);
        out_.Line();
        if (count > 1) {
            std::string head = "Fit " + std::to_string(index + 1) + " of " + std::to_string(count) + ":";
            for (const auto& [name, value] : rep.sweep) head += " " + name + " = " + Given(value);
            out_.Line(head);
        } else {
            out_.Line("The fit");
        }
        out_.Rule();

        const int np = static_cast<int>(cf_.parameters.size());
        solve::CompiledModel model;
        auto build = solve::BuildModel(
            cf_.function_text, [&](std::string_view n) { return Lookup(n, sweep_values); }, np,
            static_cast<int>(cf_.variables.size()), &model);
        if (!build.ok) {
            out_.Wrap("Line " + std::to_string(cf_.function_line) + ": FUNCTION: " + build.error, "ERROR: ", 7);
            return rep;
        }
        std::vector<const double*> cols(cf_.variables.size(), nullptr), lows(cf_.variables.size(), nullptr);
        for (std::size_t v = 0; v < cf_.variables.size(); ++v)
            if (!cases_.columns[v].empty()) cols[v] = cases_.columns[v].data(), lows[v] = cases_.lows[v].data();
        solve::Problem problem(model, cols, cases_.y.data(), cases_.used);
        problem.SetLowParts(lows, cases_.y_low.data());

        solve::FitRequest req;
        req.start.resize(np);
        for (int k = 0; k < np; ++k) {
            req.start(k) = cf_.parameters[static_cast<std::size_t>(k)].start;
            req.has_start.push_back(cf_.parameters[static_cast<std::size_t>(k)].has_start);
        }
        req.lm.tolerance = cf_.tolerance;
        req.lm.max_iterations = cf_.iterations;
        req.lm.has_bounds = cf_.has_constraint;
        req.lm.lower = cf_.lower;
        req.lm.upper = cf_.upper;
        req.lm.keep_history = cf_.plot.requested && cf_.plot.iteration;
        double mean = 0;
        for (double v : cases_.y) mean += v;
        mean /= static_cast<double>(std::max<std::size_t>(1, cases_.used));
        for (double v : cases_.y) req.sst += (v - mean) * (v - mean);
        req.seed = 1 + index;

        bool all_given = std::all_of(req.has_start.begin(), req.has_start.end(), [](bool b) { return b; });
        if (req.lm.has_bounds) {
            std::vector<std::string> moved;
            for (int k = 0; k < np; ++k)
                if (req.has_start[static_cast<std::size_t>(k)] && (req.start(k) < req.lm.lower || req.start(k) > req.lm.upper))
                    moved.push_back(cf_.parameters[static_cast<std::size_t>(k)].name);
            if (!moved.empty())
                rep.notes.push_back("The start " + std::string(moved.size() == 1 ? "value of " : "values of ") +
                                    JoinNames(moved) + (moved.size() == 1 ? " lies" : " lie") +
                                    " outside the CONSTRAIN bounds; the fit starts from the nearest bound.");
        }
        if (all_given) {
            Eigen::VectorXd start = req.start;
            if (req.lm.has_bounds)
                for (int k = 0; k < np; ++k) start(k) = std::min(std::max(start(k), req.lm.lower), req.lm.upper);
            if (!std::isfinite(problem.Ssr(start.data()))) rep.bad_start = DescribeNonFinite(problem, start);
        }
        if (opt_.screen) opt_.screen->Print("CURVAX: fitting " + listing::Cp437ToUtf8(Title()) + "\n");
        rep.outcome = solve::Fit(problem, req);
        const solve::LmResult& r = rep.outcome.result;
        rep.has_estimates = std::isfinite(r.ssr);
        rep.reason = r.reason;
        if (rep.has_estimates) rep.derivative_check = solve::CheckDerivatives(problem, rep.outcome.start);
        if (rep.has_estimates && r.r_aug_valid) {
            std::vector<bool> at_bound = r.at_bound;
            rep.stats = stats::ComputeStatistics(r.r_aug, r.theta, r.ssr, cases_.used, req.sst, mean, cf_.confidence, at_bound);
            if (r.converged && rep.stats.rank < np && r.reason != StopReason::PerfectFit) rep.reason = StopReason::Singular;
        } else if (rep.has_estimates) {
            rep.stats = stats::ComputeStatistics(Eigen::MatrixXd::Zero(np + 1, np + 1), r.theta, r.ssr, cases_.used,
                                                 req.sst, mean, cf_.confidence, r.at_bound);
        }
        if (opt_.screen) {
            std::string line = "CURVAX: " + StatusWord(rep.reason) + " after " + Plural(static_cast<std::size_t>(r.iterations), "iteration", "iterations");
            if (rep.has_estimates) line += ", residual sum of squares " + Compact(r.ssr, 8);
            opt_.screen->Print(line + "\n");
        }
        FitListing(rep, problem);
        if (rep.has_estimates) {
            Plots(rep, problem, model, index, count);
            CollectCsv(rep, model);
        }
        return rep;
    }

    void FitListing(const FitReport& rep, const solve::Problem& problem) {
        const solve::LmResult& r = rep.outcome.result;
        const int w = 28;
        const int np = problem.NumParams();
        for (const auto& note : rep.notes) out_.Wrap(note);
        if (!rep.bad_start.empty()) out_.Wrap(rep.bad_start, "WARNING: ", 9);
        for (const auto& note : rep.outcome.notes) out_.Wrap(note);
        if (rep.outcome.searched && rep.has_estimates) {
            std::vector<std::string> s;
            for (int k = 0; k < np; ++k) s.push_back(cf_.parameters[static_cast<std::size_t>(k)].name + " = " + Compact(rep.outcome.start(k), 8));
            out_.Field("Searched start values", JoinNames(s), w);
        }
        if (!rep.has_estimates) {
            out_.Field("Status", "BAD START VALUES: " + r.detail + "; nothing could be fitted.", w);
            return;
        }
        const solve::DerivativeCheck& dc = rep.derivative_check;
        if (!dc.done) {
            out_.Field("Derivative check", "not made: the model is not finite where the fit started", w);
        } else if (!dc.mismatched.empty()) {
            std::vector<std::string> names;
            for (int k : dc.mismatched) names.push_back(cf_.parameters[static_cast<std::size_t>(k)].name);
            out_.Field("Derivative check", "MISMATCH for " + JoinNames(names) + " (see the warnings)", w);
        } else {
            double worst = dc.worst.empty() ? 0 : *std::max_element(dc.worst.begin(), dc.worst.end());
            out_.Field("Derivative check",
                       "the symbolic derivatives agree with central differences where the fit started (" +
                           Plural(static_cast<std::size_t>(dc.cases), "case", "cases") + ", largest relative difference " +
                           Compact(worst, 2) + ")",
                       w);
        }
        std::string its = std::to_string(r.iterations);
        if (rep.outcome.total_iterations > r.iterations)
            its += " in the final fit, " + std::to_string(rep.outcome.total_iterations) + " in all";
        out_.Field("Iterations", its, w);
        std::string status = StatusWord(rep.reason);
        switch (rep.reason) {
            case StopReason::Converged: status += ": " + r.detail + " (" + Tolerance(cf_.tolerance) + ")"; break;
            case StopReason::Singular:
                status += ": the fit converged, but the Jacobian is rank-deficient at the estimates";
                break;
            case StopReason::AtBound: status += ": converged with a parameter at its CONSTRAIN bound"; break;
            case StopReason::PerfectFit: status += ": the model passes through every case"; break;
            default: status += ": " + r.detail + "; the estimates are the best found, NOT CONVERGED"; break;
        }
        out_.Field("Status", status + ".", w);

        const stats::FitStatistics& st = rep.stats;
        out_.Line();
        std::string ssr_note = rep.outcome.extended_precision ? "  (in extended precision)" : "";
        out_.Field("Residual sum of squares", Compact(st.ssr, 11) + ssr_note, w);
        if (st.df > 0)
            out_.Field("Residual standard error", Compact(st.s, 11) + " on " + Plural(static_cast<std::size_t>(st.df), "degree", "degrees") + " of freedom", w);
        else
            out_.Field("Residual standard error", "none: no degrees of freedom are left", w);
        out_.Field("R-squared", Compact(st.r2, 10), w);
        out_.Field("Adjusted R-squared", Compact(st.adj_r2, 10), w);
        if (st.has_f)
            out_.Field("F (model against the mean)", Compact(st.f, 6) + " on " + std::to_string(np - 1) + " and " +
                                                        std::to_string(st.df) + " df, p " +
                                                        (st.f_p < 0.0001 ? "<.0001" : "= " + PValue(st.f_p)),
                       w);
        ParameterTable(rep);
        if (cf_.covariance && st.has_inference) Matrices(st);
        Warnings(rep);
    }

    void ParameterTable(const FitReport& rep) {
        const stats::FitStatistics& st = rep.stats;
        const bool converged = rep.outcome.result.converged;
        out_.Line();
        if (!converged) out_.Line("Estimates: NOT CONVERGED (the best values found)");
        std::string conf = Given(st.confidence) + "% confidence interval";
        out_.Line(PadLeft(conf, 79 - std::max(0, (24 - static_cast<int>(conf.size())) / 2)));
        out_.Line(PadRight("Parameter", 10) + PadLeft("Estimate", 14) + PadLeft("Std. error", 13) + PadLeft("t value", 9) +
                  PadLeft("Pr(>|t|)", 9) + PadLeft("Lower", 12) + PadLeft("Upper", 12));
        bool any_bound = false;
        for (std::size_t k = 0; k < st.params.size(); ++k) {
            const stats::ParameterStats& p = st.params[k];
            std::string name = cf_.parameters[k].name;
            if (p.at_bound) name += "*", any_bound = true;
            if (name.size() > 10) name = name.substr(0, 9) + "~";
            std::string line = PadRight(name, 10) + Number(p.estimate, 14, 10);
            if (!st.has_inference) {
                line += PadLeft("--", 13) + PadLeft("--", 9) + PadLeft("--", 9) + PadLeft("--", 12) + PadLeft("--", 12);
            } else if (!p.determined) {
                line += PadLeft("undetermined", 13) + PadLeft("--", 9) + PadLeft("--", 9) + PadLeft("--", 12) + PadLeft("--", 12);
            } else {
                line += " " + Number(p.se, 12, 8) + Number(p.t, 9, 4) + PadLeft(PValue(p.p), 9) + " " + Number(p.lower, 11, 7) +
                        " " + Number(p.upper, 11, 7);
            }
            out_.Line(line);
        }
        if (any_bound) out_.Line("* at its CONSTRAIN bound");
    }

    void Matrices(const stats::FitStatistics& st) {
        const int np = static_cast<int>(st.params.size());
        auto matrix = [&](const char* title, const Eigen::MatrixXd& m, bool corr) {
            out_.Line();
            out_.Line(title);
            const int per_block = 5;
            for (int b0 = 0; b0 < np; b0 += per_block) {
                int b1 = std::min(np, b0 + per_block);
                std::string head = PadRight("", 10);
                for (int j = b0; j < b1; ++j) head += PadLeft(cf_.parameters[static_cast<std::size_t>(j)].name.substr(0, 12), 13);
                out_.Line(head);
                for (int i = b0; i < np; ++i) {
                    std::string line = PadRight(cf_.parameters[static_cast<std::size_t>(i)].name.substr(0, 10), 10);
                    for (int j = b0; j < std::min(b1, i + 1); ++j) {
                        if (corr) {
                            char buf[32];
                            std::snprintf(buf, sizeof buf, "%.4f", m(i, j));
                            line += PadLeft(buf, 13);
                        } else {
                            line += " " + Number(m(i, j), 12, 6);
                        }
                    }
                    out_.Line(line);
                }
            }
        };
        matrix("Covariance matrix of the estimates", st.covariance, false);
        matrix("Correlation matrix of the estimates", st.correlation, true);
    }

    void Warnings(const FitReport& rep) {
        const stats::FitStatistics& st = rep.stats;
        const solve::LmResult& r = rep.outcome.result;
        std::vector<std::string> w;
        auto name = [&](int k) { return cf_.parameters[static_cast<std::size_t>(k)].name; };
        if (!r.converged)
            w.push_back("The fit did NOT CONVERGE (" + std::string(solve::StopReasonName(r.reason)) +
                        "): the estimates are the best values found, not a solution.");
        if (!st.undetermined.empty()) {
            std::vector<std::string> names;
            for (int k : st.undetermined) names.push_back(name(k));
            w.push_back("The problem is singular: the Jacobian has rank " + std::to_string(st.rank) + " of " +
                        std::to_string(st.num_params) + ", so the data cannot determine " + JoinNames(names) +
                        (names.size() > 1 ? " separately" : "") + "; their standard errors are left out.");
        } else if (st.condition > stats::kIllConditioned) {
            w.push_back("The problem is ill-conditioned: the condition number of the scaled Jacobian is " +
                        Compact(st.condition, 3) + ", so the estimates are sensitive to small changes in the data.");
        }
        for (auto [a, b] : st.high_correlations)
            w.push_back(name(a) + " and " + name(b) + " are highly correlated (r = " + Compact(st.correlation(a, b), 6) +
                        "); the data hardly tell them apart.");
        for (std::size_t k = 0; k < st.params.size(); ++k)
            if (st.params[k].at_bound) {
                double v = st.params[k].estimate;
                w.push_back(name(static_cast<int>(k)) + " is at its " + (v <= cf_.lower ? "lower" : "upper") +
                            " bound " + Given(v) + " (CONSTRAIN): the fit may want it beyond.");
            }
        for (int k : rep.derivative_check.mismatched)
            w.push_back("The symbolic derivative with respect to " + name(k) +
                        " disagrees with central differences where the fit started (relative difference " +
                        Compact(rep.derivative_check.worst[static_cast<std::size_t>(k)], 3) +
                        "); the model may have a kink there (abs at zero, for example).");
        if (st.df <= 0) w.push_back("There are no degrees of freedom left: standard errors, t, p and intervals cannot be given.");
        if (w.empty()) return;
        out_.Line();
        for (const auto& s : w) out_.Wrap(s, "WARNING: ", 9);
    }

    // ---- plots ----

    std::string XName() const { return cases_.x_column >= 0 ? cf_.variables[static_cast<std::size_t>(cases_.x_column)] : "case"; }

    std::vector<double> XValues() const {
        if (cases_.x_column >= 0) return cases_.columns[static_cast<std::size_t>(cases_.x_column)];
        std::vector<double> x(cases_.used);
        for (std::size_t i = 0; i < cases_.used; ++i) x[i] = static_cast<double>(cases_.index[i] + 1);
        return x;
    }

    std::string ImageName(const char* kind, std::size_t index, std::size_t count) const {
        std::string stem = opt_.command_name;
        std::size_t slash = stem.find_last_of("/\\");
        if (slash != std::string::npos) stem = stem.substr(slash + 1);
        std::size_t dot = stem.find('.');
        if (dot != std::string::npos) stem = stem.substr(0, dot);
        if (stem.empty()) stem = "CURVAX";
        std::string dep;
        for (char c : cf_.dependent) dep += (std::isalnum(static_cast<unsigned char>(c)) || c == '_') ? c : '_';
        std::string name = stem + "-" + dep + "-" + kind;
        if (count > 1) name += "-" + std::to_string(index + 1);
        return name + ".png";
    }

    void ShowPlot(const plot::PlotData& data, const command::PlotRequest& req, const char* kind, std::size_t index,
                  std::size_t count) {
        out_.Line();
        std::vector<std::string> lines = plot::RenderText(data);
        out_.Lines(lines);
        if (opt_.screen) opt_.screen->ShowPlot(lines, !req.nopause);
        if (req.print) {
            if (!opt_.write_files) return;
            std::string name = ImageName(kind, index, count);
            std::string error;
            plot::PlotData image = data;
            Thin(&image, 20000);
            if (plot::WritePng(image, name, cf_.presolution, cf_.width, &error)) {
                int wpx = static_cast<int>(std::lround(cf_.width * cf_.presolution));
                int hpx = static_cast<int>(std::lround(cf_.width * 0.75 * cf_.presolution));
                out_.Wrap("Image written to " + name + " (" + std::to_string(wpx) + " x " + std::to_string(hpx) +
                          " pixels, " + std::to_string(cf_.presolution) + " dots per inch, " + Compact(cf_.width, 4) +
                          " inches wide).");
                result_.files.push_back(name);
            } else {
                out_.Wrap("The image " + name + " could not be written: " + error + ".", "WARNING: ", 9);
            }
        }
    }

    static void Thin(plot::PlotData* p, std::size_t limit) {
        if (p->px.size() <= limit) return;
        std::size_t stride = (p->px.size() + limit - 1) / limit;
        auto thin = [&](std::vector<double>& v) {
            std::vector<double> t;
            for (std::size_t i = 0; i < v.size(); i += stride) t.push_back(v[i]);
            v.swap(t);
        };
        thin(p->px), thin(p->py);
        if (p->sx.size() > limit) thin(p->sx), thin(p->sy0), thin(p->sy1);
    }

    void Plots(const FitReport& rep, const solve::Problem& problem, const solve::CompiledModel& model, std::size_t index,
               std::size_t count) {
        const Eigen::VectorXd& theta = rep.outcome.result.theta;
        const std::size_t n = cases_.used;
        std::vector<double> fitted(n), resid(n);
        problem.Evaluate(theta.data(), fitted.data(), nullptr);
        for (std::size_t i = 0; i < n; ++i) resid[i] = cases_.y[i] - fitted[i];
        std::vector<double> x = XValues();
        const std::string dep = cf_.dependent;

        if (cf_.plot.requested) {
            plot::PlotData d;
            d.title = "Data and fitted curve: " + dep + " against " + XName();
            d.x_label = XName();
            d.y_label = dep;
            d.px = x;
            d.py = cases_.y;
            d.grid = cf_.plot.grid;
            if (cases_.only_x && cases_.x_column >= 0) {
                double lo = *std::min_element(x.begin(), x.end()), hi = *std::max_element(x.begin(), x.end());
                if (cf_.has_domain) lo = cf_.domain_lo, hi = cf_.domain_hi;
                const std::size_t m = 241;
                std::vector<double> grid(m), yc(m);
                for (std::size_t k = 0; k < m; ++k) grid[k] = lo + (hi - lo) * static_cast<double>(k) / (m - 1);
                std::vector<const double*> cols(cf_.variables.size(), nullptr);
                cols[static_cast<std::size_t>(cases_.x_column)] = grid.data();
                solve::Problem curve(model, cols, grid.data(), m);
                curve.Evaluate(theta.data(), yc.data(), nullptr);
                d.cx = grid;
                d.cy = yc;
                d.legend = std::string("* observed (digits: cases in one cell)   \xF9 fitted curve") +
                           (cf_.plot.residual ? "   \xB3 residual" : "");
            } else {
                // Several variables feed the model: the fitted value of each case, not a curve.
                d.fx = x;
                d.fy = fitted;
                d.legend = std::string("* observed   \xF9 fitted value of each case (the model reads more than ") + XName() + ")";
            }
            if (cf_.plot.residual)
                for (std::size_t i = 0; i < n; ++i) {
                    d.sx.push_back(x[i]);
                    d.sy0.push_back(cases_.y[i]);
                    d.sy1.push_back(fitted[i]);
                }
            ShowPlot(d, cf_.plot, "PLOT", index, count);
            if (cf_.plot.iteration) IterationTable(rep);
            if (cf_.plot.values) ValuesTable(x, fitted, resid);
        }
        if (cf_.rplot.requested) {
            plot::PlotData d;
            d.title = "Residuals against predicted values";
            d.x_label = "predicted " + dep;
            d.y_label = "residual";
            d.px = fitted;
            d.py = resid;
            d.grid = cf_.rplot.grid;
            d.zero_line = true;
            d.legend = "* residual (observed - predicted)";
            ShowPlot(d, cf_.rplot, "RPLOT", index, count);
        }
        if (cf_.nplot.requested) {
            plot::PlotData d;
            d.title = "Normal probability plot of the residuals";
            d.x_label = "expected normal quantile";
            d.y_label = "standardized residual";
            double s = rep.stats.s > 0 ? rep.stats.s : 1.0;
            std::vector<double> z(resid);
            for (double& v : z) v /= s;
            std::sort(z.begin(), z.end());
            for (std::size_t i = 0; i < n; ++i) {
                double pr = (static_cast<double>(i) + 1 - 0.375) / (static_cast<double>(n) + 0.25);
                d.px.push_back(stats::NormalQuantile(pr));
                d.py.push_back(z[i]);
            }
            if (!d.px.empty()) {
                double lo = std::min(d.px.front(), d.py.front()), hi = std::max(d.px.back(), d.py.back());
                d.lx = {lo, hi};
                d.ly = {lo, hi};
            }
            d.grid = cf_.nplot.grid;
            d.legend = "* residual divided by the residual standard error   \xF9 normal reference line";
            ShowPlot(d, cf_.nplot, "NPLOT", index, count);
        }
    }

    void IterationTable(const FitReport& rep) {
        const auto& h = rep.outcome.result.history;
        out_.Line();
        out_.Line("Iteration history of the final fit");
        const std::size_t np = cf_.parameters.size();
        const std::size_t per_block = 4;
        for (std::size_t b0 = 0; b0 < std::max<std::size_t>(np, 1); b0 += per_block) {
            std::size_t b1 = std::min(np, b0 + per_block);
            std::string head = PadLeft("Iter", 5) + PadLeft("Residual SS", 15) + PadLeft("Lambda", 11);
            for (std::size_t j = b0; j < b1; ++j) head += PadLeft(cf_.parameters[j].name.substr(0, 11), 12);
            out_.Line(head);
            for (const auto& it : h) {
                std::string line = PadLeft(std::to_string(it.iteration), 5) + " " + Number(it.ssr, 14, 9) + " " + Number(it.lambda, 10, 3);
                for (std::size_t j = b0; j < b1; ++j) line += " " + Number(it.theta(static_cast<Eigen::Index>(j)), 11, 7);
                out_.Line(line);
            }
        }
    }

    void ValuesTable(const std::vector<double>& x, const std::vector<double>& fitted, const std::vector<double>& resid) {
        out_.Line();
        out_.Line("The plotted values");
        out_.Line(PadLeft("Case", 8) + PadLeft(XName().substr(0, 15), 17) + PadLeft(cf_.dependent.substr(0, 15), 17) +
                  PadLeft("Predicted", 17) + PadLeft("Residual", 17));
        for (std::size_t i = 0; i < cases_.used; ++i)
            out_.Line(PadLeft(std::to_string(cases_.index[i] + 1), 8) + " " + Number(x[i], 16, 10) + " " +
                      Number(cases_.y[i], 16, 10) + " " + Number(fitted[i], 16, 10) + " " + Number(resid[i], 16, 10));
    }

    // ---- CSV ----

    void CollectCsv(const FitReport& rep, const solve::CompiledModel& model) {
        const stats::FitStatistics& st = rep.stats;
        const Eigen::VectorXd& theta = rep.outcome.result.theta;
        const int np = static_cast<int>(cf_.parameters.size());
        if (!cf_.poutput_file.empty()) {
            if (params_csv_.header.empty()) {
                for (const auto& s : cf_.sweeps) params_csv_.header.push_back(s.constant);
                params_csv_.header.insert(params_csv_.header.end(),
                                          {"parameter", "estimate", "std_error", "t", "p", "lower", "upper", "status"});
            }
            for (int k = 0; k < np; ++k) {
                std::vector<std::string> row;
                for (const auto& [name, value] : rep.sweep) row.push_back(Exact(value));
                const stats::ParameterStats& p = st.params[static_cast<std::size_t>(k)];
                bool inf = st.has_inference && p.determined;
                row.push_back(cf_.parameters[static_cast<std::size_t>(k)].name);
                row.push_back(Exact(p.estimate));
                row.push_back(inf ? Exact(p.se) : "");
                row.push_back(inf ? Exact(p.t) : "");
                row.push_back(inf ? Exact(p.p) : "");
                row.push_back(inf ? Exact(p.lower) : "");
                row.push_back(inf ? Exact(p.upper) : "");
                row.push_back(solve::StopReasonName(rep.reason));
                params_csv_.rows.push_back(row);
            }
        }
        if (cf_.output_file.empty()) return;
        if (values_csv_.header.empty()) {
            for (const auto& s : cf_.sweeps) values_csv_.header.push_back(s.constant);
            values_csv_.header.push_back("case");
            for (const auto& v : cf_.variables) values_csv_.header.push_back(v);
            values_csv_.header.insert(values_csv_.header.end(),
                                      {"used", "predicted", "residual", "mean_lower", "mean_upper", "prediction_lower",
                                       "prediction_upper"});
        }
        // Every case read: predicted wherever the independent variables are present.
        const auto& data = cf_.data;
        const std::size_t nvars = cf_.variables.size();
        const int dep = cf_.dependent_column;
        std::vector<std::size_t> predictable;
        std::vector<std::vector<double>> cols(nvars);
        for (std::size_t i = 0; i < data.NumCases(); ++i) {
            bool ok = true;
            for (std::size_t v = 0; v < nvars && ok; ++v)
                if (cf_.used_variables[v] && static_cast<int>(v) != dep && std::isnan(data.columns[v][i])) ok = false;
            if (!ok) continue;
            predictable.push_back(i);
            for (std::size_t v = 0; v < nvars; ++v)
                if (cf_.used_variables[v] && static_cast<int>(v) != dep) cols[v].push_back(data.columns[v][i]);
        }
        std::vector<const double*> ptrs(nvars, nullptr);
        for (std::size_t v = 0; v < nvars; ++v)
            if (!cols[v].empty()) ptrs[v] = cols[v].data();
        const std::size_t m = predictable.size();
        std::vector<double> f(m), jac(m * static_cast<std::size_t>(np)), dummy(m, 0.0);
        solve::Problem eval(model, ptrs, dummy.data(), m);
        if (m) eval.Evaluate(theta.data(), f.data(), jac.data());
        std::vector<std::size_t> slot(data.NumCases(), SIZE_MAX);
        for (std::size_t k = 0; k < m; ++k) slot[predictable[k]] = k;
        std::vector<bool> used(data.NumCases(), false);
        for (std::size_t i : cases_.index) used[i] = true;
        const bool intervals = st.has_inference && st.w.rows() > 0;
        Eigen::VectorXd g(np);
        for (std::size_t i = 0; i < data.NumCases(); ++i) {
            std::vector<std::string> row;
            for (const auto& [name, value] : rep.sweep) row.push_back(Exact(value));
            row.push_back(std::to_string(i + 1));
            for (std::size_t v = 0; v < nvars; ++v) row.push_back(Exact(data.columns[v][i]));
            row.push_back(used[i] ? "1" : "0");
            std::size_t k = slot[i];
            if (k == SIZE_MAX || !std::isfinite(f[k])) {
                row.insert(row.end(), 6, "");
            } else {
                double yhat = f[k];
                double y = data.columns[static_cast<std::size_t>(dep)][i];
                row.push_back(Exact(yhat));
                row.push_back(std::isnan(y) ? "" : Exact(y - yhat));
                if (intervals) {
                    for (int j = 0; j < np; ++j) g(j) = jac[static_cast<std::size_t>(j) * m + k];
                    double q = (st.w * g).squaredNorm();
                    double half_mean = st.t_crit * st.s * std::sqrt(q);
                    double half_pred = st.t_crit * st.s * std::sqrt(1 + q);
                    row.push_back(Exact(yhat - half_mean));
                    row.push_back(Exact(yhat + half_mean));
                    row.push_back(Exact(yhat - half_pred));
                    row.push_back(Exact(yhat + half_pred));
                } else {
                    row.insert(row.end(), 4, "");
                }
            }
            values_csv_.rows.push_back(std::move(row));
        }
    }

    static std::string CsvField(const std::string& s) {
        if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
        std::string q = "\"";
        for (char c : s) q += c == '"' ? std::string("\"\"") : std::string(1, c);
        return q + "\"";
    }

    void WriteCsv(const std::string& file, const CsvTable& table, const char* what) {
        if (file.empty() || table.header.empty() || !opt_.write_files) return;
        std::string path = HostPath(file);
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        auto line = [&](const std::vector<std::string>& fields) {
            for (std::size_t k = 0; k < fields.size(); ++k) {
                if (k) f << ',';
                f << CsvField(fields[k]);
            }
            f << "\r\n";
        };
        if (f) {
            line(table.header);
            for (const auto& r : table.rows) line(r);
        }
        out_.Line();
        if (f) {
            out_.Wrap(std::string(what) + " written to " + path + " (" + Plural(table.rows.size(), "row", "rows") + ").");
            result_.files.push_back(path);
        } else {
            out_.Wrap("The file " + path + " for " + what + " could not be written.", "WARNING: ", 9);
        }
    }

    void WriteCsvFiles() {
        WriteCsv(cf_.output_file, values_csv_, "The values of the cases (OUTPUT)");
        WriteCsv(cf_.poutput_file, params_csv_, "The parameter table (POUTPUT)");
    }

    void SweepSummary() {
        out_.Line();
        out_.Line("Summary of the sweep");
        out_.Rule();
        const std::size_t np = cf_.parameters.size();
        const std::size_t nc = cf_.sweeps.size();
        const int fixed = static_cast<int>(nc) * 11 + 12 + 14;
        const std::size_t per_block = static_cast<std::size_t>(std::max(1, (listing::kWidth - fixed) / 12));
        for (std::size_t b0 = 0; b0 < std::max<std::size_t>(np, 1); b0 += per_block) {
            std::size_t b1 = std::min(np, b0 + per_block);
            std::string head;
            for (const auto& s : cf_.sweeps) head += PadLeft(s.constant.substr(0, 10), 11);
            head += PadLeft("Status", 12) + PadLeft("Residual SS", 14);
            for (std::size_t j = b0; j < b1; ++j) head += PadLeft(cf_.parameters[j].name.substr(0, 11), 12);
            out_.Line(head);
            for (const auto& rep : result_.fits) {
                std::string line;
                for (const auto& [name, value] : rep.sweep) line += " " + PadLeft(Given(value), 10);
                std::string status = solve::StopReasonName(rep.reason);
                line += PadLeft(status.substr(0, 11), 12);
                if (rep.has_estimates) {
                    line += " " + Number(rep.stats.ssr, 13, 7);
                    for (std::size_t j = b0; j < b1; ++j) line += " " + Number(rep.stats.params[j].estimate, 11, 7);
                }
                out_.Line(line);
            }
        }
    }

    std::string_view content_;
    SessionOptions opt_;
    command::CommandFile cf_;
    Listing out_;
    SessionResult result_;
    CaseSet cases_;
    CsvTable values_csv_, params_csv_;
};

}  // namespace

SessionResult RunSession(std::string_view content, const SessionOptions& options) {
    return Session(content, options).Run();
}

}  // namespace curvax::app
