/*
 * Runs one command file from parsing to the finished listing, exit code and list of files written.
 * After parsing, the cases with missing values are set aside, and then one fit is made for each
 * combination of SWEEP values: the model is compiled, fitted, given its statistics, plotted and
 * turned into CSV rows. These steps share the parsed command file, the case set and the listing as
 * members, and the case set points into the columns of the command file, so the cases must be
 * prepared before anything else reads them. Parameter rows wait in memory for the end of the run,
 * while the rows of the cases go to their file as each fit ends.
 */
#include "app/session.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <numeric>
#include <system_error>

#include "app/terminal.h"
#include "command/command_file.h"
#include "expr/parser.h"
#include "listing/listing.h"
#include "listing/sections.h"
#include "plot/png_plot.h"
#include "plot/text_plot.h"
#include "solve/model.h"
#include "solve/problem.h"
#include "solve/thread_pool.h"
#include "system/clock.h"

namespace curvax::app {

// Turns backslashes into slashes and leaves the rest alone: OUT\FIT.CSV becomes OUT/FIT.CSV, with
// its letter case unchanged.
std::string HostPath(const std::string& path) {
    std::string p = path;
    std::replace(p.begin(), p.end(), '\\', '/');
    return p;
}

namespace {

using listing::Compact;
using listing::Given;
using listing::JoinNames;
using listing::Listing;
using listing::Plural;
using listing::Short;
using solve::StopReason;

// Shortest text that reads back to the same double, for the CSV files.
std::string Exact(double v) {
    // NaN and the infinities become an empty field, which is how a missing value shows in the CSV
    // files.
    if (!std::isfinite(v)) return "";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    // to_chars writes no terminating zero, so the text ends at r.ptr. The shortest form of a
    // double has at most 24 characters, well within the buffer.
    return std::string(buf, r.ptr);
}

std::string StatusWord(StopReason r) { return listing::Upper(solve::StopReasonName(r)); }

// The cases used, in the columns of the command file's data (cases with a missing value in a
// variable the model reads are set aside there).
struct CaseSet {
    // Indexes into y and the columns run from 0 to used - 1, not over the cases read; CaseIndex of
    // the data leads back to the place among the cases read.
    std::size_t read = 0, used = 0;
    // Points into the columns of the command file and owns nothing, so those columns must not be
    // resized once it is set.
    const double* y = nullptr;
    int x_column = -1;   // the first independent variable, for plots; -1: the case number
    bool only_x = true;  // the function reads no variable but x_column
};

// With CURVAX_TIMES set, the seconds spent in each phase of the run, on stderr at its end (for
// the benchmarks): wall-clock time and the processor time of all threads.
class Phases {
public:
    // The environment is looked at once here; with the variable unset, Lap and Report return at
    // once.
    void Start() {
        on_ = std::getenv("CURVAX_TIMES") != nullptr;
        last_ = Clock::now();
        last_cpu_ = Cpu();
    }
    // Charges the time since the previous call to the phase named, so it belongs after the work it
    // measures, not before. A phase met again, as in a second fit, adds to its total. The table
    // keeps the pointer and not the text, so pass string literals.
    void Lap(const char* phase) {
        if (!on_) return;
        auto now = Clock::now();
        double cpu = Cpu();
        double s = std::chrono::duration<double>(now - last_).count(), c = cpu - last_cpu_;
        last_ = now;
        last_cpu_ = cpu;
        for (auto& t : totals_)
            if (t.name == phase) {
                t.wall += s, t.cpu += c;
                return;
            }
        totals_.push_back({phase, s, c});
    }
    // What has passed since the last Lap is charged to "listing" first, so that the phases add up
    // to the whole time since Start.
    void Report() {
        if (!on_) return;
        Lap("listing");
        std::string line = "curvax times (phase wall cpu):";
        char buf[96];
        for (const auto& t : totals_) {
            std::snprintf(buf, sizeof buf, " %s %.4f %.4f", t.name, t.wall, t.cpu);
            line += buf;
        }
        std::fprintf(stderr, "%s\n", line.c_str());
    }

private:
    using Clock = std::chrono::steady_clock;
    static double Cpu() { return system::ProcessSeconds(); }
    struct Total {
        const char* name;
        double wall, cpu;
    };
    bool on_ = false;
    Clock::time_point last_;
    double last_cpu_ = 0;
    std::vector<Total> totals_;
};

// The range of a set of values (NaN is passed over).
struct Bounds {
    // Starts inside out, so the first number taken becomes both ends. A range that took nothing
    // keeps lo above hi.
    double lo = std::numeric_limits<double>::infinity(), hi = -std::numeric_limits<double>::infinity();
    // The order of the arguments matters: std::min and std::max return the first one when the
    // comparison is false, as it is with NaN, so lo and hi survive a NaN. Swapped, a NaN would
    // replace them.
    void Take(double v) { lo = std::min(lo, v), hi = std::max(hi, v); }
    void Take(const Bounds& b) { lo = std::min(lo, b.lo), hi = std::max(hi, b.hi); }
};

// The plots' ranges over the cases used: x (the plots' x variable, when it is a column), y, the
// fitted values and the residuals.
struct PlotRanges {
    // Set once the profile's pass has filled the ranges; while it is false, Plots makes a pass of
    // its own.
    bool known = false;
    Bounds x, y, f, r;
};

// An empty header means that no fit has added rows yet, and WriteCsv then writes no file.
struct CsvTable {
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;
};

// Good for a single Run: Finish moves the result out, and the cases set aside and the CSV state
// are not reset.
class Session {
public:
    // The parser comes in as a function so that the parsing happens inside Run, where it is timed
    // as "read", and so that text and open files share the same path.
    Session(std::function<command::CommandFile()> parse, const SessionOptions& opt)
        : parse_(std::move(parse)), opt_(opt) {}

    // The exit code is 0 when at least one fit has estimates, 1 when the command file or the data
    // stop the run before fitting, and 2 when fits were tried and none has estimates. A sweep of
    // three fits of which one succeeds therefore ends with 0.
    SessionResult Run() {
        phases_.Start();
        cf_ = parse_();
        phases_.Lap("read");
        listing::RunHeader(out_, cf_, opt_.command_name);
        if (cf_.echo) listing::CommandEcho(out_, cf_);
        listing::CommandDiagnostics(out_, cf_);
        // Tested after the header, echo and diagnostics, so that a file with errors still gets a
        // listing that shows them.
        if (cf_.HasFatal()) {
            out_.Line();
            out_.Wrap("The command file has errors, listed above with their line numbers; nothing was fitted.");
            return Finish(1);
        }
        if (!PrepareCases()) return Finish(1);
        listing::RunOverview(out_, cf_, cases_.read, cases_.used);

        std::vector<std::vector<double>> combos = SweepCombinations();
        int fitted = 0;
        for (std::size_t k = 0; k < combos.size(); ++k) {
            FitReport rep = FitOne(k, combos.size(), combos[k]);
            // The flag counts as 0 or 1. It is read before the next line moves the report away.
            fitted += rep.has_estimates;
            result_.fits.push_back(std::move(rep));
        }
        if (combos.size() > 1) listing::SweepSummary(out_, cf_, result_.fits);
        WriteCsvFiles();
        phases_.Lap("output");
        out_.Line();
        out_.Line("End of the CURVAX listing.");
        return Finish(fitted > 0 ? 0 : 2);
    }

private:
    // Every way out of Run passes here. result_ is a member, so without std::move the return would
    // copy the whole listing and all the fit reports.
    SessionResult Finish(int code) {
        phases_.Report();
        result_.exit_code = code;
        result_.listing = out_.lines();
        return std::move(result_);
    }

    // Fills cases_ and starts the sums over y. Returns false, with the reason in the listing, when
    // fewer cases than parameters remain: 2 cases for 3 parameters are refused, 3 for 3 go on.
    bool PrepareCases() {
        auto& data = cf_.data;
        const std::size_t nvars = cf_.variables.size();
        const int dep = cf_.dependent_column;
        cases_.read = data.NumCases();
        // The number read is taken before this call, the number used and the y pointer after it,
        // because afterwards the columns hold just the cases kept.
        data.SetAside(cf_.used_variables);
        cases_.used = data.NumInColumns();
        cases_.y = data.columns[static_cast<std::size_t>(dep)].data();
        for (std::size_t v = 0; v < nvars; ++v) {
            if (static_cast<int>(v) == dep) continue;
            if (cf_.used_variables[v]) {
                // The first variable read, other than the dependent one, becomes x and a second
                // one clears only_x. With Y dependent and T and U both read, in that order,
                // x_column is 1 and only_x false. When the function reads no variable, x_column
                // stays -1 while only_x stays true, so users of only_x must test both.
                if (cases_.x_column < 0)
                    cases_.x_column = static_cast<int>(v);
                else
                    cases_.only_x = false;
            }
        }
        StartCenteredSums();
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

    // The mean of y and the sum of squares about it, added up in case order as they always were:
    // at millions of cases two chains of additions, each waiting for the one before, so they run
    // on a thread of their own while the model is compiled and checked at the start values (and
    // once for every SWEEP fit).
    struct Sums {
        // sst is the sum of squares about the mean; it goes to the fit request and, with the mean,
        // to the statistics.
        double mean = 0, sst = 0;
    };
    // The task gets copies of the pointer and the count instead of this, so all it shares with the
    // main thread is the y column. That column must stay unchanged until the future is done.
    void StartCenteredSums() {
        auto sums = [y = cases_.y, n = cases_.used] {
            Sums r;
            for (std::size_t i = 0; i < n; ++i) r.mean += y[i];
            // The divisor is at least 1, so no cases give a mean of 0 instead of 0/0.
            r.mean /= static_cast<double>(std::max<std::size_t>(1, n));
            // Needs the finished mean, hence a second loop: y = 1, 2, 6 gives the mean 3 and the
            // sum 4 + 1 + 9 = 14.
            for (std::size_t i = 0; i < n; ++i) r.sst += (y[i] - r.mean) * (y[i] - r.mean);
            return r;
        };
        try {
            sums_ = std::async(std::launch::async, sums);
        } catch (const std::system_error&) {  // no thread to be had: when asked for
            sums_ = std::async(std::launch::deferred, sums);
        }
    }
    // A future hands out its value once and is invalid from then on. The first fit waits here and
    // stores the sums; later fits of a sweep take the stored copy.
    Sums CenteredSums() {
        if (sums_.valid()) sums_value_ = sums_.get();
        return sums_value_;
    }

    // Starts from one empty combination, so a run without SWEEP still makes one fit. Each sweep
    // then extends every combination by each of its values, the last sweep changing fastest: {1,
    // 2} and {5, 6} give (1,5), (1,6), (2,5), (2,6). Position k in a combination belongs to
    // cf_.sweeps[k], which Lookup and FitOne rely on.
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

    // Resolves a name of the function, in either case, and the first match wins: variables, then
    // parameters, swept constants, plain constants. A swept constant thus hides a plain one of the
    // same name. The index returned is the position in the command file's list, and so also the
    // index into the columns or theta.
    expr::Symbol Lookup(std::string_view name, const std::vector<double>& sweep_values) const {
        std::string upper = expr::UpperCase(name);
        for (std::size_t k = 0; k < cf_.variables.size(); ++k)
            if (expr::UpperCase(cf_.variables[k]) == upper)
                return {expr::Symbol::Kind::Variable, static_cast<int>(k), 0};
        for (std::size_t k = 0; k < cf_.parameters.size(); ++k)
            if (expr::UpperCase(cf_.parameters[k].name) == upper)
                return {expr::Symbol::Kind::Parameter, static_cast<int>(k), 0};
        for (std::size_t k = 0; k < cf_.sweeps.size(); ++k)
            if (expr::UpperCase(cf_.sweeps[k].constant) == upper)
                return {expr::Symbol::Kind::Constant, 0, sweep_values[k]};
        for (const auto& c : cf_.constants)
            if (expr::UpperCase(c.name) == upper) return {expr::Symbol::Kind::Constant, 0, c.value};
        return {};
    }

    // Explains why the sum of squares at the start values is not finite: it goes through the cases
    // used until the function fails in one, and names that case, the failing part of the
    // expression and the cause read from its operands.
    std::string DescribeNonFinite(const solve::Problem& problem, const Eigen::VectorXd& theta) const {
        const auto& model = problem.model();
        std::vector<double> row(cf_.variables.size(), 0.0);
        std::vector<std::string> pnames;
        for (const auto& p : cf_.parameters) pnames.push_back(p.name);
        for (std::size_t i = 0; i < problem.NumCases(); ++i) {
            // Columns the model does not read are null, and their places in the row keep the 0
            // they began with.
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
                    // A zero divisor covers 0/0 as well as 5/0; with any other divisor the
                    // quotient overflowed.
                    what = nf.b == 0 ? "a division by zero" : "a quotient too large for a number";
                    break;
                case expr::Op::Log:
                case expr::Op::Log10:
                    what = nf.a == 0 ? "the logarithm of zero" : "the logarithm of a negative number (" + a + ")";
                    break;
                case expr::Op::Sqrt: what = "the square root of a negative number (" + a + ")"; break;
                case expr::Op::Power:
                    what = nf.a < 0    ? "a negative number (" + a + ") raised to a fractional power (" + b + ")"
                           : nf.a == 0 ? "zero raised to a negative power (" + b + ")"
                                       : "a power too large for a number";
                    break;
                case expr::Op::PowerInt:
                    what = nf.a == 0 ? "zero raised to a negative power" : "a power too large for a number";
                    break;
                case expr::Op::Exp:
                case expr::Op::Sinh:
                case expr::Op::Cosh: what = "an overflow: " + std::string(expr::OpName(n.op)) + "(" + a + ")"; break;
                default: what = "a result too large for a number"; break;
            }
            // i counts the cases used, the message counts the cases read, from 1. If the second
            // case read was set aside, i = 1 has the index 2 and is reported as case 3. LineNumber
            // takes the index from 0, hence the - 1 below.
            std::size_t case_no = cf_.data.CaseIndex(i) + 1;
            int line = cf_.data.LineNumber(case_no - 1);
            return "The model is not finite at the start values: in case " + std::to_string(case_no) + " (line " +
                   std::to_string(line) + ") " + text + " gives " + (std::isnan(nf.value) ? "NaN" : "infinity") +
                   ", from " + what + ".";
        }
        // Reached when the function is finite in each case by itself, for instance when the
        // squared residuals overflow as they are added up.
        return "The model is not finite at the start values.";
    }

    // Makes one fit and returns its report, also when something fails on the way. index counts
    // from 0. The order is fixed by what each step needs: the model before the problem, the
    // statistics before the profiles, and all of these before the summary, the plots and the CSV
    // rows, which read the finished report.
    FitReport FitOne(std::size_t index, std::size_t count, const std::vector<double>& sweep_values) {
        FitReport rep;
        for (std::size_t k = 0; k < cf_.sweeps.size(); ++k)
            rep.sweep.emplace_back(cf_.sweeps[k].constant, sweep_values[k]);
        listing::FitHeading(out_, rep, index, count);

        const int np = static_cast<int>(cf_.parameters.size());
        solve::CompiledModel model;
        // Compiled anew for each combination, since the sweep values enter the expression as
        // constants.
        auto build = solve::BuildModel(
            cf_.function_text, [&](std::string_view n) { return Lookup(n, sweep_values); }, np,
            static_cast<int>(cf_.variables.size()), &model);
        if (!build.ok) {
            out_.Wrap("Line " + std::to_string(cf_.function_line) + ": FUNCTION: " + build.error, "ERROR: ", 7);
            return rep;
        }
        std::vector<const double*> cols = Columns();
        // Parallel to cols: an entry is set just where the model reads the column. The low part of
        // y is passed separately below.
        std::vector<const float*> lows(cf_.variables.size(), nullptr);
        for (std::size_t v = 0; v < cf_.variables.size(); ++v)
            if (cols[v]) lows[v] = cf_.data.lows[v].data();
        solve::Problem problem(model, cols, cases_.y, cases_.used);
        problem.SetLowParts(lows, cf_.data.lows[static_cast<std::size_t>(cf_.dependent_column)].data());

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
        // The history is kept just for the plot option that lists it.
        req.lm.keep_history = cf_.plot.requested && cf_.plot.iteration;
        // Each fit of a sweep has a seed of its own, and the same one in every run of the same
        // command file.
        req.seed = 1 + index;

        bool all_given = std::all_of(req.has_start.begin(), req.has_start.end(), [](bool b) { return b; });
        if (req.lm.has_bounds) {
            std::vector<std::string> moved;
            // Start values that were not given are passed over, as the note is about numbers from
            // the command file.
            for (int k = 0; k < np; ++k)
                if (req.has_start[static_cast<std::size_t>(k)] &&
                    (req.start(k) < req.lm.lower || req.start(k) > req.lm.upper))
                    moved.push_back(cf_.parameters[static_cast<std::size_t>(k)].name);
            if (!moved.empty())
                rep.notes.push_back("The start " + std::string(moved.size() == 1 ? "value of " : "values of ") +
                                    JoinNames(moved) + (moved.size() == 1 ? " lies" : " lie") +
                                    " outside the CONSTRAIN bounds; the fit starts from the nearest bound.");
        }
        // With a start value missing there is no complete point to test. The test uses a copy
        // moved into the bounds, as the note above says: a start of 12 under bounds 0 to 10 is
        // tested at 10, while req.start keeps the 12.
        if (all_given) {
            Eigen::VectorXd start = req.start;
            if (req.lm.has_bounds)
                for (int k = 0; k < np; ++k) start(k) = std::min(std::max(start(k), req.lm.lower), req.lm.upper);
            // This records an explanation and does not end the run; the fit below is still tried.
            if (!std::isfinite(problem.Ssr(start.data()))) rep.bad_start = DescribeNonFinite(problem, start);
        }
        if (opt_.screen) opt_.screen->Print("CURVAX: fitting " + listing::Cp437ToUtf8(listing::RunTitle(cf_)) + "\n");
        // Waits for the background sums if they are still running. Asked for this late, they had
        // the time of compiling and checking the model to finish in.
        const auto [mean, sst] = CenteredSums();
        req.sst = sst;
        phases_.Lap("prepare");
        rep.outcome = solve::Fit(problem, req);
        phases_.Lap("fit");
        const solve::LmResult& r = rep.outcome.result;
        // A finite sum of squares is enough: a fit that stopped without converging still has
        // estimates, statistics and plots.
        rep.has_estimates = std::isfinite(r.ssr);
        rep.reason = r.reason;
        // Checked at the start recorded in the outcome, not at the estimates.
        if (rep.has_estimates) rep.derivative_check = solve::CheckDerivatives(problem, rep.outcome.start);
        if (rep.has_estimates && r.r_aug_valid) {
            std::vector<bool> at_bound = r.at_bound;
            rep.stats = stats::ComputeStatistics(r.r_aug, r.theta, r.ssr, cases_.used, req.sst, mean, cf_.confidence,
                                                 at_bound);
            // Converged, but with a rank below the number of parameters, the data cannot tell some
            // of them apart. For A*B*X just the product of A and B matters, so the rank is 1 with
            // 2 parameters. A perfect fit keeps its own reason and is examined further down.
            if (r.converged && rep.stats.rank < np && r.reason != StopReason::PerfectFit)
                rep.reason = StopReason::Singular;
        } else if (rep.has_estimates) {
            // Without a valid factor a zero matrix takes its place, so the statistics still hold
            // an entry for each parameter, which CollectCsv indexes without a check.
            rep.stats = stats::ComputeStatistics(Eigen::MatrixXd::Zero(np + 1, np + 1), r.theta, r.ssr, cases_.used,
                                                 req.sst, mean, cf_.confidence, r.at_bound);
        }
        // Comes after the statistics, as it changes entries in them.
        if (rep.has_estimates && rep.reason == StopReason::PerfectFit) MarkUndeterminedPerfectFit(&rep, problem);
        // The plots' fitted values, kept from the profile's pass over the cases at the estimates
        // where there is one (left empty otherwise: the plots evaluate the model themselves).
        command::Column<double> fitted;
        PlotRanges ranges;
        const bool plots = cf_.plot.requested || cf_.rplot.requested || cf_.nplot.requested;
        // Profiles need a converged fit with a positive residual standard error. The pass keeps
        // the fitted values just when a plot will want them.
        if (rep.has_estimates && r.converged && rep.stats.has_inference && rep.stats.s > 0 &&
            rep.reason != StopReason::PerfectFit) {
            if (opt_.screen) opt_.screen->Print("CURVAX: profile likelihood limits\n");
            rep.profiles = Profiles(rep, problem, plots ? &fitted : nullptr, &ranges);
        }
        if (opt_.screen) {
            std::string line = "CURVAX: " + StatusWord(rep.reason) + " after " +
                               Plural(static_cast<std::size_t>(r.iterations), "iteration", "iterations");
            if (rep.has_estimates) line += ", residual sum of squares " + Compact(r.ssr, 8);
            opt_.screen->Print(line + "\n");
        }
        // The reason, the undetermined marks and the profiles must all be final by now, since the
        // summary takes them from the report.
        listing::FitSummary(out_, cf_, rep);
        phases_.Lap("statistics");
        if (rep.has_estimates) {
            // fitted is handed over and not used again here. If no profile was made it is empty,
            // which tells Plots to evaluate the model.
            Plots(rep, problem, model, index, count, std::move(fitted), ranges);
            phases_.Lap("plots");
            CollectCsv(rep, model);
            phases_.Lap("output");
        }
        return rep;
    }

    // A perfect fit pins a parameter down only if moving it spoils the fit: where a change of
    // 0.01% leaves every residual zero to rounding (a steep step fitted to a step in the data:
    // any midpoint in the gap fits), the data do not determine it, and standard errors from a
    // residual variance of rounding would be tight for no reason.
    static void MarkUndeterminedPerfectFit(FitReport* rep, const solve::Problem& problem) {
        const Eigen::VectorXd& theta = rep->outcome.result.theta;
        // A sum of squares, so the allowance of 16 roundings is squared as well: 16 times epsilon
        // is about 3.6e-15, its square about 1.3e-29, scaled by the size of the data.
        const double perfect = (16 * std::numeric_limits<double>::epsilon()) *
                               (16 * std::numeric_limits<double>::epsilon()) * problem.DataScale();
        for (int j = 0; j < theta.size(); ++j) {
            // An estimate of 50 is moved by 0.005. The floor gives an estimate of 0 a step of
            // 1e-12, where a purely relative step would not move it at all.
            const double h = 1e-4 * std::max(std::fabs(theta(j)), 1e-8);
            bool flat = true;
            for (double sign : {-1.0, 1.0}) {
                Eigen::VectorXd t = theta;
                t(j) += sign * h;
                double ssr = problem.Ssr(t.data());
                // Written as a negation so that NaN, which fails every comparison, counts as a
                // spoiled fit. One spoiled direction is enough to keep the parameter determined.
                if (!(ssr <= perfect)) flat = false;
            }
            if (!flat) continue;
            rep->perfect_undetermined.push_back(j);
            // Clearing this flag is what leaves the standard error, t, p and limits empty in the
            // parameter table.
            rep->stats.params[static_cast<std::size_t>(j)].determined = false;
        }
    }

    // The profile likelihood limits of every parameter the data determine.
    // `fitted` (optional) gets the fitted values at the estimates from the same pass, and
    // `ranges` their ranges and those of x, y and the residuals, taken chunk by chunk while the
    // chunk is in cache.
    std::vector<solve::ProfileInterval> Profiles(const FitReport& rep, const solve::Problem& problem,
                                                 command::Column<double>* fitted, PlotRanges* ranges) const {
        // The result has no entries when the sum of squares is not finite, so callers must check
        // its size before indexing it by parameter.
        const stats::FitStatistics& st = rep.stats;
        solve::ProfileRequest pr;
        pr.theta = rep.outcome.result.theta;
        // The profile's sums are taken in double, so the least one is too.
        if (fitted) {
            fitted->Fill(problem.NumCases());
            // One element per chunk, and each visit writes to its own, so the chunks may be
            // visited in any order or at the same time without a lock. They are merged after the
            // pass.
            std::vector<PlotRanges> part(problem.NumChunks());
            const double* f = fitted->data();
            const double* y = cases_.y;
            const double* xs = cases_.x_column >= 0 ? cf_.data.columns[static_cast<std::size_t>(cases_.x_column)].data()
                                                    : nullptr;
            const solve::Problem::ChunkVisitor visit = [&](std::size_t c, std::size_t begin, std::size_t end) {
                TakeRanges(xs, y, f, begin, end, &part[c]);
            };
            // One pass does three things: it returns the sum of squares, fills the fitted values
            // and calls visit for the ranges.
            pr.ssr = problem.FittedSsr(pr.theta.data(), fitted->data(), &visit);
            for (const PlotRanges& p : part)
                ranges->x.Take(p.x), ranges->y.Take(p.y), ranges->f.Take(p.f), ranges->r.Take(p.r);
            ranges->known = true;
        } else {
            pr.ssr = problem.Ssr(pr.theta.data());
        }
        if (!std::isfinite(pr.ssr)) return {};
        pr.s = st.s;
        pr.t_quantile = st.t_crit;
        pr.covariance = st.covariance;
        // One flag per parameter, in their order. A standard error that is zero or not finite
        // gives no scale to search on, so such a parameter is left out.
        for (const auto& p : st.params) pr.wanted.push_back(p.determined && p.se > 0 && std::isfinite(p.se));
        pr.has_bounds = cf_.has_constraint;
        pr.lower = cf_.lower;
        pr.upper = cf_.upper;
        pr.tolerance = cf_.tolerance;
        return solve::ProfileLikelihood(problem, pr);
    }

    // ---- plots ----

    // The ranges of cases begin .. end-1 into *r: x (when xs is not null), y, and the fitted
    // values and residuals where the fitted value is finite.
    static void TakeRanges(const double* xs, const double* y, const double* fitted, std::size_t begin, std::size_t end,
                           PlotRanges* r) {
        for (std::size_t i = begin; i < end; ++i) {
            if (xs) r->x.Take(xs[i]);
            r->y.Take(y[i]);
            // Bounds passes over NaN but would take an infinity, which would stretch a plot's axis
            // without end, so both are kept out here.
            if (std::isfinite(fitted[i])) r->f.Take(fitted[i]), r->r.Take(y[i] - fitted[i]);
        }
    }

    std::string XName() const {
        return cases_.x_column >= 0 ? cf_.variables[static_cast<std::size_t>(cases_.x_column)] : "case";
    }

    // The columns the model reads, over the cases used (null for the others and for y).
    std::vector<const double*> Columns() const {
        std::vector<const double*> cols(cf_.variables.size(), nullptr);
        for (std::size_t v = 0; v < cf_.variables.size(); ++v)
            if (cf_.used_variables[v] && static_cast<int>(v) != cf_.dependent_column)
                cols[v] = cf_.data.columns[v].data();
        return cols;
    }

    // The plots' x of used case i: the first independent variable, or the case number.
    double XOf(std::size_t i) const {
        if (cases_.x_column >= 0) return cf_.data.columns[static_cast<std::size_t>(cases_.x_column)][i];
        return static_cast<double>(cf_.data.CaseIndex(i) + 1);
    }

    // The stem is the command file's name without folders, cut at its first dot; characters of the
    // dependent name other than letters, digits and _ become _. The number appears when there is
    // more than one fit. C:\JOBS\decay.cvx with Y(1) as the second of three fits gives
    // decay-Y_1_-PLOT-2.png. Having no folder, the image lands in the current one.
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

    // The text form goes into the listing in any case, and to the screen when there is one. An
    // image is made when the plot asks to be printed and the session may write files.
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
            // A copy is thinned, because data belongs to the caller.
            plot::PlotData image = data;
            Thin(&image, 20000);
            if (plot::WritePng(image, name, cf_.presolution, cf_.width, &error)) {
                int wpx = static_cast<int>(std::lround(cf_.width * cf_.presolution));
                // The height is three quarters of the width: 6 inches at 300 dots per inch are
                // 1800 x 1350 pixels. Both numbers serve the message alone.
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

    // Keeps every stride-th point, with the stride rounded up so that the limit holds: 50,000
    // points with a limit of 20,000 give a stride of 3 and 16,667 points. Each vector is cut with
    // the same stride, so the coordinates still match. A plot that holds a cloud has no px and
    // returns at once.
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

    // Up to kDensePoints cases the plots hold their points; from there on they bin them from the
    // columns as they draw, so that no plot sorts or copies the cases. `fitted_values`: the
    // fitted values at the estimates when a pass of the fit left them (one for every case used),
    // else empty and evaluated here.
    void Plots(const FitReport& rep, const solve::Problem& problem, const solve::CompiledModel& model,
               std::size_t index, std::size_t count, command::Column<double> fitted_values, PlotRanges ranges) {
        if (!cf_.plot.requested && !cf_.rplot.requested && !cf_.nplot.requested) return;
        const Eigen::VectorXd& theta = rep.outcome.result.theta;
        const std::size_t n = cases_.used;
        const double* y = cases_.y;
        // Values left by the profile are taken over when there is one for each case used;
        // otherwise they are evaluated below.
        const bool evaluate = fitted_values.size() != n || n == 0;
        if (evaluate) fitted_values.Fill(n);
        double* fitted = fitted_values.data();
        const bool many = n >= plot::kDensePoints;
        const double* xs = cases_.x_column >= 0 ? cf_.data.columns[static_cast<std::size_t>(cases_.x_column)].data()
                                                : nullptr;
        // The ranges of x, y, the fitted values and the residuals: from the pass that made the
        // fitted values, or here in one pass, the fitted values evaluated block by block (a block
        // small enough to be evaluated on the thread that takes it).
        if (evaluate || !ranges.known) {
            ranges = PlotRanges{};
            // Rounded up, so the last chunk may be short: 40,000 cases make 3 chunks, the last
            // with 7,232.
            const std::size_t chunk = 16384, chunks = (n + chunk - 1) / chunk;
            std::vector<PlotRanges> part(chunks);
            const std::vector<const double*> cols = problem.columns();
            auto pass = [&](std::size_t c) {
                const std::size_t begin = c * chunk, end = std::min(n, begin + chunk);
                // The column pointers are moved to the start of the chunk, so that the small
                // problem below can count its cases from 0. fitted is moved by the same amount.
                std::vector<const double*> at(cols.size(), nullptr);
                for (std::size_t v = 0; v < cols.size(); ++v)
                    if (cols[v]) at[v] = cols[v] + begin;
                if (evaluate)
                    solve::Problem(model, at, y + begin, end - begin).Evaluate(theta.data(), fitted + begin, nullptr);
                TakeRanges(xs, y, fitted, begin, end, &part[c]);
            };
            // A single chunk runs on this thread without going to the pool; no cases mean no chunk
            // at all.
            if (chunks > 1)
                solve::SharedThreadPool().Run(chunks, pass);
            else if (chunks)
                pass(0);
            for (const PlotRanges& p : part)
                ranges.x.Take(p.x), ranges.y.Take(p.y), ranges.f.Take(p.f), ranges.r.Take(p.r);
        }
        Bounds bx = ranges.x, by = ranges.y, bf = ranges.f, br = ranges.r;
        // Without an x column the pass took no x. Case numbers rise with i, so the first and the
        // last used case give the range.
        if (!xs && n)
            bx.lo = static_cast<double>(cf_.data.CaseIndex(0) + 1),
            bx.hi = static_cast<double>(cf_.data.CaseIndex(n - 1) + 1);
        // Copies a value for every case. The plots use it below kDensePoints; the table of plotted
        // values uses it for any number of cases.
        auto values = [&](auto value_of) {
            std::vector<double> v(n);
            for (std::size_t i = 0; i < n; ++i) v[i] = value_of(i);
            return v;
        };
        // The cloud gets a function that writes the points b to e-1 when asked, instead of the
        // points. That function reads y and fitted through pointers, so both must live until the
        // last plot is shown; fitted_values is a parameter taken by value and lasts as long as
        // this call.
        auto cloud = [&](auto x_of, auto y_of, const Bounds& rx, const Bounds& ry) {
            return plot::MakeCloud(
                n,
                [x_of, y_of](std::size_t b, std::size_t e, double* px, double* py) {
                    for (std::size_t i = b; i < e; ++i) px[i - b] = x_of(i), py[i - b] = y_of(i);
                },
                plot::CloudRange{rx.lo, rx.hi, ry.lo, ry.hi});
        };
        auto x_of = [this, xs](std::size_t i) { return xs ? xs[i] : XOf(i); };
        auto y_of = [y](std::size_t i) { return y[i]; };
        auto fitted_of = [fitted](std::size_t i) { return fitted[i]; };
        auto resid_of = [y, fitted](std::size_t i) { return y[i] - fitted[i]; };
        const std::string dep = cf_.dependent;

        // The three plots, made first so that their clouds are binned together; then shown.
        plot::PlotData data_plot, residual_plot, normal_plot;
        if (cf_.plot.requested) {
            plot::PlotData d;
            d.title = "Data and fitted curve: " + dep + " against " + XName();
            d.x_label = XName();
            d.y_label = dep;
            d.point_label = "observed";
            d.segment_label = "residual";
            if (many)
                d.cloud = cloud(x_of, y_of, bx, by);
            else
                d.px = values(x_of), d.py = values(y_of);
            d.grid = cf_.plot.grid;
            // A curve can be drawn when x alone decides the fitted value. The second test covers a
            // function that reads no variable, where only_x is true but there is no column to run
            // along.
            if (cases_.only_x && cases_.x_column >= 0) {
                double lo = bx.lo, hi = bx.hi;
                // A given domain replaces the range of the curve; the observed points keep theirs.
                if (cf_.has_domain) lo = cf_.domain_lo, hi = cf_.domain_hi;
                const std::size_t m = 241;
                std::vector<double> grid(m), yc(m);
                // 241 points make 240 equal steps with both ends included: from 0 to 12 the step
                // is 0.05.
                for (std::size_t k = 0; k < m; ++k) grid[k] = lo + (hi - lo) * static_cast<double>(k) / (m - 1);
                std::vector<const double*> cols(cf_.variables.size(), nullptr);
                cols[static_cast<std::size_t>(cases_.x_column)] = grid.data();
                // Only the x column is filled, which suffices because the model reads no other.
                // The grid also takes the place of y, which the fitted values asked for here do
                // not involve.
                solve::Problem curve(model, cols, grid.data(), m);
                curve.Evaluate(theta.data(), yc.data(), nullptr);
                d.cx = grid;
                d.cy = yc;
                d.curve_label = "fitted curve";
            } else {
                // Several variables feed the model: the fitted value of each case, not a curve.
                if (many)
                    d.fitted_cloud = cloud(x_of, fitted_of, bx, bf);
                else
                    d.fx = values(x_of), d.fy = values(fitted_of);
                d.fitted_label = "fitted value of each case (the model reads more than " + XName() + ")";
            }
            // The residuals of at most 20,000 cases, evenly spread, as lines.
            if (cf_.plot.residual) {
                // Rounded up, so the limit holds: 45,000 cases give a stride of 3 and 15,000
                // lines.
                const std::size_t stride = std::max<std::size_t>(1, (n + 19999) / 20000);
                for (std::size_t i = 0; i < n; i += stride) {
                    d.sx.push_back(XOf(i));
                    d.sy0.push_back(y[i]);
                    d.sy1.push_back(fitted[i]);
                }
            }
            data_plot = std::move(d);
        }
        if (cf_.rplot.requested) {
            plot::PlotData& d = residual_plot;
            d.title = "Residuals against predicted values";
            d.x_label = "predicted " + dep;
            d.y_label = "residual";
            if (many)
                d.cloud = cloud(fitted_of, resid_of, bf, br);
            else
                d.px = values(fitted_of), d.py = values(resid_of);
            d.grid = cf_.rplot.grid;
            d.zero_line = true;
            d.point_label = "residual (observed - predicted)";
        }
        // The divisor of the standardized residuals. Where there is no positive standard error, 1
        // leaves the residuals as they are and avoids a division by zero.
        const double s = rep.stats.s > 0 ? rep.stats.s : 1.0;
        if (cf_.nplot.requested) {
            plot::PlotData& d = normal_plot;
            d.title = "Normal probability plot of the residuals";
            d.x_label = "expected normal quantile";
            d.y_label = "standardized residual";
            double lo = 0, hi = 0;
            bool any = false;
            if (many) {
                // The cloud gets the residuals in case order and unsorted; the branch for fewer
                // cases below has to sort them.
                d.cloud = plot::MakeNormalProbabilityCloud(
                    n,
                    [&](std::size_t b, std::size_t e, double* v) {
                        for (std::size_t i = b; i < e; ++i) v[i - b] = resid_of(i) / s;
                    },
                    br.lo / s, br.hi / s);
                double xlo, xhi, ylo, yhi;
                // When the cloud has no range to give, any stays false and no reference line is
                // drawn.
                if (d.cloud->Range(&xlo, &xhi, &ylo, &yhi))
                    lo = std::min(xlo, ylo), hi = std::max(xhi, yhi), any = true;
            } else {
                std::vector<double> z = values(resid_of);
                for (double& v : z) v /= s;
                // The quantile below belongs to the rank, so the residuals must be in rising order
                // before the loop pairs them.
                std::sort(z.begin(), z.end());
                for (std::size_t i = 0; i < n; ++i) {
                    // The share of a normal distribution expected below rank i + 1. With 10 cases
                    // the first gets 0.625 / 10.25 = 0.061 and the last 9.625 / 10.25 = 0.939. It
                    // stays strictly between 0 and 1, where the quantile would be infinite.
                    double pr = (static_cast<double>(i) + 1 - 0.375) / (static_cast<double>(n) + 0.25);
                    d.px.push_back(stats::NormalQuantile(pr));
                    d.py.push_back(z[i]);
                }
                // Both coordinates rise with the rank, so front and back are their extremes.
                if (!d.px.empty())
                    lo = std::min(d.px.front(), d.py.front()), hi = std::max(d.px.back(), d.py.back()), any = true;
            }
            if (any) {
                // Equal coordinates at both ends make the line y = x, long enough to span the
                // points on either axis.
                d.lx = {lo, hi};
                d.ly = {lo, hi};
            }
            d.grid = cf_.nplot.grid;
            d.point_label = "residual divided by the residual standard error";
            d.line_label = "normal reference line";
        }
        // Has to follow the building of all three plots, whose grids it asks for, and precede the
        // first ShowPlot, which draws from the counts.
        if (many) BinTogether(n, x_of, y, fitted, s, &data_plot, &residual_plot, &normal_plot);
        if (cf_.plot.requested) {
            ShowPlot(data_plot, cf_.plot, "PLOT", index, count);
            if (cf_.plot.iteration) listing::IterationHistory(out_, cf_, rep);
            if (cf_.plot.values) {
                // The listing of the values copies each case whatever their number, so it is built
                // when asked for and not before.
                std::vector<std::size_t> case_index(n);
                for (std::size_t i = 0; i < n; ++i) case_index[i] = cf_.data.CaseIndex(i);
                listing::PlottedValues(out_, cf_, XName(), case_index, values(x_of), values(y_of), values(fitted_of),
                                       values(resid_of));
            }
        }
        if (cf_.rplot.requested) ShowPlot(residual_plot, cf_.rplot, "RPLOT", index, count);
        if (cf_.nplot.requested) ShowPlot(normal_plot, cf_.nplot, "NPLOT", index, count);
    }

    // The text plots' clouds binned in one pass over the cases, each on the grid its plot will
    // ask for (plot::TextGrid): the data (x, y), the residuals against the fitted values, and
    // the standardized residuals' rows of the normal probability plot. Each cloud keeps its
    // points for any other grid (the image files).
    template <class XOf>
    static void BinTogether(std::size_t n, const XOf& x_of, const double* y, const double* fitted, double s,
                            plot::PlotData* data, plot::PlotData* resid, plot::PlotData* normal) {
        // off stays the state of a plot that was not requested, holds no cloud or gets no grid;
        // its cell count is then 0 and its work is skipped.
        struct Grid {
            bool on = false;
            plot::GridAxis x, y;
        };
        auto grid_of = [](const plot::PlotData& d) {
            Grid g;
            g.on = d.cloud && plot::TextGrid(d, &g.x, &g.y);
            return g;
        };
        const Grid gd = grid_of(*data), gr = grid_of(*resid), gn = grid_of(*normal);
        if (!gd.on && !gr.on && !gn.on) return;
        auto cells = [](const Grid& g) {
            return g.on ? static_cast<std::size_t>(g.x.cells) * static_cast<std::size_t>(g.y.cells) : 0;
        };
        // The normal plot counts by row and not by cell. Where a residual falls across depends on
        // its rank among all of them, which no task knows alone, so NormalCountsFromRows works it
        // out from the totals of the rows. Its count has two slots more than the grid has rows.
        const std::size_t nd = cells(gd), nr = cells(gr), nn = gn.on ? static_cast<std::size_t>(gn.y.cells) + 2 : 0;
        const std::size_t chunk = 16384, chunks = (n + chunk - 1) / chunk;
        solve::ThreadPool& pool = solve::SharedThreadPool();
        // No more tasks than chunks, so that none is idle, and at least one, so that part has an
        // element.
        const std::size_t tasks = std::max<std::size_t>(1, std::min<std::size_t>(chunks, pool.size()));
        // Per task: kLanes interleaved copies of each histogram (consecutive cases that fall in one
        // cell do not wait on each other's count), each with a last slot for the cases outside.
        constexpr std::size_t kLanes = 4, kBlock = 512;
        struct Counts {
            std::vector<std::uint32_t> data, resid, rows;
        };
        std::vector<Counts> part(tasks);
        // The cell of each point of a block as an index (the slot past the grid when the point
        // is outside it), without a branch to mispredict (plot::CellIndex); then the counts.
        auto count = [](const int* index, std::size_t m, std::size_t slots, std::uint32_t* h) {
            std::size_t i = 0;
            for (; i + kLanes <= m; i += kLanes)
                for (std::size_t l = 0; l < kLanes; ++l) ++h[l * slots + static_cast<std::size_t>(index[i + l])];
            for (; i < m; ++i) ++h[static_cast<std::size_t>(index[i])];
        };
        auto run = [&](std::size_t t) {
            Counts& c = part[t];
            // Each task sets up its own counts, zeroed, and no other task touches them until the
            // totals are made. The + 1 is the slot for points outside the grid, which keeps their
            // index within the array.
            c.data.assign(kLanes * (nd + 1), 0), c.resid.assign(kLanes * (nr + 1), 0),
                c.rows.assign(kLanes * (nn + 1), 0);
            const plot::GridAxis::Mapper dx(gd.x), dy(gd.y), rx(gr.x), ry(gr.y), ny(gn.y);
            const int dw = gd.x.cells, rw = gr.x.cells, rows = gn.y.cells;
            int index[kBlock];
            // Chunks are dealt out in turn: with 3 tasks and 8 chunks, task 0 takes 0, 3 and 6,
            // task 1 takes 1, 4 and 7, and task 2 takes 2 and 5. No chunk is taken twice.
            for (std::size_t k = t; k < chunks; k += tasks) {
                const std::size_t begin = k * chunk, end = std::min(n, begin + chunk);
                // Short blocks let one small index array serve all three plots, and the values of
                // a block are still in cache for the second and third.
                for (std::size_t b = begin; b < end; b += kBlock) {
                    const std::size_t m = std::min(kBlock, end - b);
                    if (gd.on) {
                        for (std::size_t i = 0; i < m; ++i)
                            index[i] = plot::CellIndex(dx, dy, dw, static_cast<int>(nd), x_of(b + i), y[b + i]);
                        count(index, m, nd + 1, c.data.data());
                    }
                    if (gr.on) {
                        for (std::size_t i = 0; i < m; ++i)
                            index[i] = plot::CellIndex(rx, ry, rw, static_cast<int>(nr), fitted[b + i],
                                                       y[b + i] - fitted[b + i]);
                        count(index, m, nr + 1, c.resid.data());
                    }
                    if (gn.on) {
                        // The row slot of each standardized residual; NaN takes none.
                        for (std::size_t i = 0; i < m; ++i)
                            index[i] = plot::NormalRowIndex(ny, rows, static_cast<int>(nn),
                                                            (y[b + i] - fitted[b + i]) / s);
                        count(index, m, nn + 1, c.rows.data());
                    }
                }
            }
        };
        if (tasks > 1)
            pool.Run(tasks, run);
        else
            run(0);
        // The lanes and the tasks added up (counts are whole numbers: any order gives the same).
        struct Total {
            std::vector<std::uint32_t> data, resid;
            std::vector<std::size_t> rows;
        } total{std::vector<std::uint32_t>(nd, 0), std::vector<std::uint32_t>(nr, 0), std::vector<std::size_t>(nn, 0)};
        // The lanes are nd + 1 apart while k stops before nd, so the slot for outside points is
        // dropped here; the same holds for the other two.
        for (const Counts& c : part)
            for (std::size_t l = 0; l < kLanes; ++l) {
                for (std::size_t k = 0; k < nd; ++k) total.data[k] += c.data[l * (nd + 1) + k];
                for (std::size_t k = 0; k < nr; ++k) total.resid[k] += c.resid[l * (nr + 1) + k];
                for (std::size_t k = 0; k < nn; ++k) total.rows[k] += c.rows[l * (nn + 1) + k];
            }
        // The cloud is replaced by one that carries the counts for this grid. For a plot that is
        // off, the pointer stays as it was.
        if (gd.on) data->cloud = plot::WithCounts(data->cloud, gd.x, gd.y, std::move(total.data));
        if (gr.on) resid->cloud = plot::WithCounts(resid->cloud, gr.x, gr.y, std::move(total.resid));
        if (gn.on)
            normal->cloud = plot::WithCounts(normal->cloud, gn.x, gn.y,
                                             plot::NormalCountsFromRows(n, total.rows, gn.x, gn.y));
    }

    // ---- CSV ----

    void CollectCsv(const FitReport& rep, const solve::CompiledModel& model) {
        // Adds a row per parameter to the table in memory; WriteCsvFiles writes it after the last
        // fit. The header is made with the first report and begins with the sweep constants, so
        // each row must start with the sweep values in the same order.
        const stats::FitStatistics& st = rep.stats;
        const int np = static_cast<int>(cf_.parameters.size());
        if (!cf_.poutput_file.empty()) {
            if (params_csv_.header.empty()) {
                for (const auto& s : cf_.sweeps) params_csv_.header.push_back(s.constant);
                params_csv_.header.insert(params_csv_.header.end(),
                                          {"parameter", "estimate", "std_error", "t", "p", "lower", "upper", "status",
                                           "profile_lower", "profile_upper"});
            }
            for (int k = 0; k < np; ++k) {
                std::vector<std::string> row;
                for (const auto& [name, value] : rep.sweep) row.push_back(Exact(value));
                const stats::ParameterStats& p = st.params[static_cast<std::size_t>(k)];
                // Without inference, or for a parameter the data do not determine, the estimate is
                // still written but the five fields after it stay empty.
                bool inf = st.has_inference && p.determined;
                row.push_back(cf_.parameters[static_cast<std::size_t>(k)].name);
                row.push_back(Exact(p.estimate));
                row.push_back(inf ? Exact(p.se) : "");
                row.push_back(inf ? Exact(p.t) : "");
                row.push_back(inf ? Exact(p.p) : "");
                row.push_back(inf ? Exact(p.lower) : "");
                row.push_back(inf ? Exact(p.upper) : "");
                row.push_back(solve::StopReasonName(rep.reason));
                // The profile limits; empty where a side is open or none was computed.
                const solve::ProfileInterval* pi = static_cast<std::size_t>(k) < rep.profiles.size() &&
                                                           rep.profiles[static_cast<std::size_t>(k)].computed
                                                       ? &rep.profiles[static_cast<std::size_t>(k)]
                                                       : nullptr;
                row.push_back(pi && !pi->lower.open ? Exact(pi->lower.limit) : "");
                row.push_back(pi && !pi->upper.open ? Exact(pi->upper.limit) : "");
                params_csv_.rows.push_back(row);
            }
        }
        // Outside the condition above, since OUTPUT can be asked for without POUTPUT.
        WriteValues(rep, model);
    }

    // OUTPUT: a row for every case read, written as each fit ends (the file is opened with the
    // first): predicted wherever the independent variables are present, computed in blocks.
    void WriteValues(const FitReport& rep, const solve::CompiledModel& model) {
        if (cf_.output_file.empty() || !opt_.write_files) return;
        const std::size_t nvars = cf_.variables.size();
        const int dep = cf_.dependent_column;
        // The flag is set before the file is opened, so a failed open is tried once and not again
        // for each fit. Later fits find it set and append their rows below those of the first.
        if (!values_out_.opened) {
            values_out_.opened = true;
            values_out_.path = HostPath(cf_.output_file);
            // Binary mode keeps the line ends as the \r\n written here.
            values_out_.file.open(values_out_.path, std::ios::binary | std::ios::trunc);
            std::vector<std::string> header;
            for (const auto& sw : cf_.sweeps) header.push_back(sw.constant);
            header.push_back("case");
            for (const auto& v : cf_.variables) header.push_back(v);
            header.insert(header.end(), {"used", "predicted", "residual", "mean_lower", "mean_upper",
                                         "prediction_lower", "prediction_upper"});
            std::string line;
            for (std::size_t k = 0; k < header.size(); ++k) line += (k ? "," : "") + CsvField(header[k]);
            values_out_.file << line << "\r\n";
        }
        // After a failed open the rows are skipped without a word; WriteCsvFiles reports the
        // failure once, at the end.
        if (!values_out_.file) return;
        const stats::FitStatistics& st = rep.stats;
        const Eigen::VectorXd& theta = rep.outcome.result.theta;
        const std::size_t np = cf_.parameters.size();
        const bool intervals = st.has_inference && st.w.rows() > 0;
        std::string prefix;
        // The sweep values are the same for all rows of a fit, so their text is made once.
        for (const auto& [name, value] : rep.sweep) prefix += Exact(value) + ",";
        std::string line;
        Eigen::VectorXd g(static_cast<Eigen::Index>(np));
        // One row; value(v) gives the case's value of variable v; f and jac (stride m) its
        // prediction and derivatives, f null when it has none.
        auto row = [&](std::size_t case_index, bool used, auto value, const double* f, const double* jac,
                       std::size_t m) {
            line = prefix;
            line += std::to_string(case_index + 1);
            for (std::size_t v = 0; v < nvars; ++v) line += "," + Exact(value(v));
            line += used ? ",1" : ",0";
            if (!f || !std::isfinite(*f)) {
                // Six empty fields: predicted, residual and the four limits. A row thus has as
                // many fields as the header.
                line += ",,,,,,";
            } else {
                double yhat = *f, yv = value(static_cast<std::size_t>(dep));
                // A case without y still gets its prediction; just the residual stays empty.
                line += "," + Exact(yhat) + "," + (std::isnan(yv) ? "" : Exact(yv - yhat));
                if (intervals) {
                    // The derivatives are stored parameter by parameter, m cases each. With m = 3,
                    // the second case has its derivatives at the entries 1 and 4; jac already
                    // points at the first of them.
                    for (std::size_t j = 0; j < np; ++j) g(static_cast<Eigen::Index>(j)) = jac[j * m];
                    // q is the variance of the fitted mean in units of s squared; a new
                    // observation adds its own, hence 1 + q. With t = 2, s = 0.5 and q = 0.5625
                    // the half widths are 0.75 for the mean and 1.25 for the prediction.
                    double q = (st.w * g).squaredNorm();
                    double half_mean = st.t_crit * st.s * std::sqrt(q);
                    double half_pred = st.t_crit * st.s * std::sqrt(1 + q);
                    line += "," + Exact(yhat - half_mean) + "," + Exact(yhat + half_mean) + "," +
                            Exact(yhat - half_pred) + "," + Exact(yhat + half_pred);
                } else {
                    line += ",,,,";
                }
            }
            line += "\r\n";
            values_out_.file << line;
            ++values_out_.rows;
        };
        // The cases set aside that can be predicted, evaluated together.
        const auto& aside = cf_.data.Aside();
        // Maps each case set aside to its place among those evaluated; SIZE_MAX marks one that
        // cannot be predicted.
        std::vector<std::size_t> aside_slot(aside.size(), SIZE_MAX);
        std::vector<std::vector<double>> aside_cols(nvars);
        std::size_t am = 0;
        for (std::size_t a = 0; a < aside.size(); ++a) {
            bool ok = true;
            // The dependent variable is not required, so a case that lacks nothing but y is
            // predicted. Missing values in variables the model does not read do not matter either.
            for (std::size_t v = 0; v < nvars && ok; ++v)
                if (cf_.used_variables[v] && static_cast<int>(v) != dep && std::isnan(aside[a].values[v])) ok = false;
            if (!ok) continue;
            aside_slot[a] = am++;
            for (std::size_t v = 0; v < nvars; ++v) aside_cols[v].push_back(aside[a].values[v]);
        }
        std::vector<double> af(am), ajac(am * np);
        if (am) {
            std::vector<const double*> ptrs(nvars, nullptr);
            for (std::size_t v = 0; v < nvars; ++v)
                if (cf_.used_variables[v] && static_cast<int>(v) != dep) ptrs[v] = aside_cols[v].data();
            solve::Problem eval(model, ptrs, aside_cols[static_cast<std::size_t>(dep)].data(), am);
            eval.Evaluate(theta.data(), af.data(), ajac.data());
        }
        // The cases used, block by block, with the cases set aside in their places between them.
        const std::vector<const double*> cols = Columns();
        // Blocks bound the memory: the derivatives by 4 parameters take at most 65,536 * 4
        // doubles, 2 MB, however many cases there are.
        const std::size_t n = cases_.used, block = 1 << 16;
        std::vector<double> f(std::min(n, block)), jac(std::min(n, block) * np);
        std::size_t a = 0;
        // Merges the two lists into the order of the cases read. Both rise by case index, and a
        // keeps its place between calls, so each case set aside is written once. With 0, 2 and 3
        // used and 1 and 4 set aside, case 1 is written just before 2, and 4 by the last call
        // after the loop.
        auto aside_rows_before = [&](std::size_t case_index) {
            for (; a < aside.size() && aside[a].index < case_index; ++a) {
                std::size_t k = aside_slot[a];
                row(
                    aside[a].index, false, [&](std::size_t v) { return aside[a].values[v]; },
                    k == SIZE_MAX ? nullptr : &af[k], k == SIZE_MAX ? nullptr : &ajac[k], am);
            }
        };
        for (std::size_t b = 0; b < n; b += block) {
            const std::size_t m = std::min(block, n - b);
            std::vector<const double*> ptrs(nvars, nullptr);
            for (std::size_t v = 0; v < nvars; ++v)
                if (cols[v]) ptrs[v] = cols[v] + b;
            solve::Problem eval(model, ptrs, cases_.y + b, m);
            // The derivatives are spaced by the length of this block, so the shorter last block
            // must be read with its own m and not with the full block size.
            eval.Evaluate(theta.data(), f.data(), jac.data());
            for (std::size_t k = 0; k < m; ++k) {
                std::size_t i = b + k, case_index = cf_.data.CaseIndex(i);
                aside_rows_before(case_index);
                row(
                    case_index, true, [&](std::size_t v) { return cf_.data.columns[v][i]; }, &f[k], &jac[k], m);
            }
        }
        // No index reaches SIZE_MAX, so this writes all that remain after the last case used.
        aside_rows_before(SIZE_MAX);
    }

    // Quotes a field that holds a comma, a quote or a line end, and doubles the quotes inside:
    // A,"B" becomes "A,""B""". Other text is returned as it is.
    static std::string CsvField(const std::string& s) {
        if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
        std::string q = "\"";
        for (char c : s) q += c == '"' ? std::string("\"\"") : std::string(1, c);
        return q + "\"";
    }

    // Does nothing when no file was named, when files may not be written, or when the header is
    // empty because no fit had estimates. Otherwise the listing gets either the row count or a
    // warning.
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
            out_.Wrap(std::string(what) + " written to " + path + " (" + Plural(table.rows.size(), "row", "rows") +
                      ").");
            result_.files.push_back(path);
        } else {
            out_.Wrap("The file " + path + " for " + InSentence(what) + " could not be written.", "WARNING: ", 9);
        }
    }

    // What a file holds, as it stands within a sentence ("the parameter table (POUTPUT)").
    static std::string InSentence(const char* what) {
        std::string text = what;
        if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
        return text;
    }

    void WriteCsvFiles() {
        if (values_out_.opened) {
            const char* what = "The values of the cases (OUTPUT)";
            // Closed before the state is tested: closing writes out what is still buffered, and a
            // failure there, such as a full disk, marks the stream as failed.
            values_out_.file.close();
            out_.Line();
            if (values_out_.file) {
                out_.Wrap(std::string(what) + " written to " + values_out_.path + " (" +
                          Plural(values_out_.rows, "row", "rows") + ").");
                result_.files.push_back(values_out_.path);
            } else {
                out_.Wrap("The file " + values_out_.path + " for " + InSentence(what) + " could not be written.",
                          "WARNING: ", 9);
            }
        }
        WriteCsv(cf_.poutput_file, params_csv_, "The parameter table (POUTPUT)");
    }

    std::function<command::CommandFile()> parse_;
    SessionOptions opt_;
    Phases phases_;
    // Owns the data columns that cases_.y, the background sums and the problems of each fit point
    // into.
    command::CommandFile cf_;
    Listing out_;
    SessionResult result_;
    CaseSet cases_;
    std::future<Sums> sums_;  // after cf_ and cases_: gone (waited for) before the cases it adds up
    // Filled by the first CenteredSums call, as the future can be read once.
    Sums sums_value_;
    CsvTable params_csv_;
    // opened says that opening was tried, not that it succeeded; the state of file tells that.
    // rows counts over all the fits and leaves out the header.
    struct {
        bool opened = false;
        std::string path;
        std::ofstream file;
        std::size_t rows = 0;
    } values_out_;
};

}  // namespace

// The parser reads content when Run calls it, so the text must stay in place until this returns.
// The Session ends with the statement and keeps nothing of it.
SessionResult RunSession(std::string_view content, const SessionOptions& options) {
    return Session([content] { return command::ParseCommandFile(content); }, options).Run();
}

// The reading happens inside Run, so file must stay open until this returns.
SessionResult RunSession(std::FILE* file, const SessionOptions& options) {
    return Session([file] { return command::ParseCommandFile(file); }, options).Run();
}

}  // namespace curvax::app
