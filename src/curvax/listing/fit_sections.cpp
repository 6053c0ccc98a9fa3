// The sections of the listing about one fit.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "listing/sections.h"
#include "listing/table.h"

namespace curvax::listing {

using solve::StopReason;

namespace {

std::string StatusWord(StopReason r) { return Upper(solve::StopReasonName(r)); }

// Estimates and limits are shown to two digits of their standard error.
double Resolution(const stats::FitStatistics& st, const stats::ParameterStats& p) {
    // A tenth of the standard error makes Number show two digits of it: se = 0.0123 gives 0.00123,
    // whose first digit stands in the third decimal, so an estimate of 1.5 gets at least three
    // decimals. Zero means there is no usable standard error, and Number then falls back on its
    // fixed count of significant digits.
    return st.has_inference && p.determined ? p.se / 10 : 0;
}

const std::string& ParamName(const command::CommandFile& cf, std::size_t k) { return cf.parameters[k].name; }

}  // namespace

// index counts from 0 and is printed from 1. The sweep values are added only when there are
// several fits, since they tell one heading from the next: index 1 of 3 prints Fit 2 of 3 and then
// the name and value pairs.
void FitHeading(Listing& out, const FitReport& rep, std::size_t index, std::size_t count) {
    out.Line();
    if (count > 1) {
        std::string head = "Fit " + std::to_string(index + 1) + " of " + std::to_string(count) + ":";
        for (const auto& [name, value] : rep.sweep) head += " " + name + " = " + Given(value);
        out.Line(head);
    } else {
        out.Line("The fit");
    }
    out.Rule();
}

// Writes the section for one fit in a fixed order: notes, start values, derivative check,
// iterations, status and statistics, then the tables and warnings through ParameterTable, Matrices
// and FitWarnings. A fit without estimates leaves at the bad start status, so nothing after that
// point has to allow for missing estimates.
void FitSummary(Listing& out, const command::CommandFile& cf, const FitReport& rep) {
    const solve::LmResult& r = rep.outcome.result;
    const int w = 28;
    const int np = static_cast<int>(cf.parameters.size());
    // The notes go out before the test of has_estimates, so they appear even when nothing could be
    // fitted.
    for (const auto& note : rep.notes) out.Wrap(note);
    if (!rep.bad_start.empty()) out.Wrap(rep.bad_start, "WARNING: ", 9);
    for (const auto& note : rep.outcome.notes) out.Wrap(note);
    if (rep.outcome.searched && rep.has_estimates) {
        std::vector<std::string> s;
        for (int k = 0; k < np; ++k)
            s.push_back(ParamName(cf, static_cast<std::size_t>(k)) + " = " + Compact(rep.outcome.start(k), 8));
        out.Field("Searched start values", JoinNames(s), w);
        const auto& minima = rep.outcome.search_minima;
        // Entry 0 is taken as the best minimum and entry 1 as the next best, so the list has to
        // arrive ordered by residual sum of squares.
        if (minima.size() > 1) {
            std::vector<std::string> at;
            for (int k = 0; k < np; ++k)
                at.push_back(ParamName(cf, static_cast<std::size_t>(k)) + " = " + Short(minima[1].theta(k)));
            // Sums of squares of 2 and 2.5 give 100 * 0.5 / 2 = 25, printed as 25.0% higher. A
            // best sum of 0 allows no percentage, so the text then gives the other minimum's own
            // sum of squares.
            double higher = minima[0].ssr > 0 ? 100 * (minima[1].ssr - minima[0].ssr) / minima[0].ssr : 0;
            out.Wrap("The search reached " + std::to_string(minima.size()) +
                     " distinct minima; the fit started from the best. The next best has a residual sum of squares " +
                     (minima[0].ssr > 0 ? Compact(higher, 3) + "% higher" : "of " + Compact(minima[1].ssr, 6)) +
                     " on the cases the search used, at " + JoinNames(at) +
                     ". The estimates are the least-squares minimum the search found, not one known to be the "
                     "least there is.");
        }
    }
    if (!rep.has_estimates) {
        out.Field("Status", "BAD START VALUES: " + r.detail + "; nothing could be fitted.", w);
        return;
    }
    const solve::DerivativeCheck& dc = rep.derivative_check;
    if (!dc.done) {
        out.Field("Derivative check", "not made: the model is not finite where the fit started", w);
    } else if (!dc.mismatched.empty()) {
        std::vector<std::string> names;
        for (int k : dc.mismatched) names.push_back(ParamName(cf, static_cast<std::size_t>(k)));
        out.Field("Derivative check", "MISMATCH for " + JoinNames(names) + " (see the warnings)", w);
    } else {
        double worst = dc.worst.empty() ? 0 : *std::max_element(dc.worst.begin(), dc.worst.end());
        out.Field("Derivative check",
                  "the symbolic derivatives agree with central differences where the fit started (" +
                      Plural(static_cast<std::size_t>(dc.cases), "case", "cases") + ", largest relative difference " +
                      Compact(worst, 2) + ")",
                  w);
    }
    std::string its = std::to_string(r.iterations);
    if (rep.outcome.total_iterations > r.iterations)
        its += " in the final fit, " + std::to_string(rep.outcome.total_iterations) + " in all";
    out.Field("Iterations", its, w);
    std::string status = StatusWord(rep.reason);
    // The wording follows rep.reason, while FitWarnings goes by result.converged and names
    // result.reason. A reason without a case of its own falls to the default and is reported as
    // NOT CONVERGED, so a new StopReason that counts as success needs a case here.
    switch (rep.reason) {
        case StopReason::Converged: status += ": " + r.detail + " (" + Tolerance(cf.tolerance) + ")"; break;
        case StopReason::Singular:
            status += ": the fit converged, but the Jacobian is rank-deficient at the estimates";
            break;
        case StopReason::AtBound: status += ": converged with a parameter at its CONSTRAIN bound"; break;
        case StopReason::PerfectFit:
            status += ": the model passes through every case";
            if (!rep.perfect_undetermined.empty()) {
                std::vector<std::string> names;
                for (int k : rep.perfect_undetermined) names.push_back(ParamName(cf, static_cast<std::size_t>(k)));
                status += ", but the data do not determine " + JoinNames(names) + ": other values fit as well";
            }
            break;
        default: status += ": " + r.detail + "; the estimates are the best found, NOT CONVERGED"; break;
    }
    out.Field("Status", status + ".", w);

    const stats::FitStatistics& st = rep.stats;
    out.Line();
    std::string ssr_note = rep.outcome.extended_precision ? "  (in extended precision)" : "";
    out.Field("Residual sum of squares", Compact(st.ssr, 11) + ssr_note, w);
    // The test also guards the cast: a negative df turned into size_t would print as a huge
    // number.
    if (st.df > 0)
        out.Field(
            "Residual standard error",
            Compact(st.s, 11) + " on " + Plural(static_cast<std::size_t>(st.df), "degree", "degrees") + " of freedom",
            w);
    else
        out.Field("Residual standard error", "none: no degrees of freedom are left", w);
    out.Field("R-squared", Compact(st.r2, 10), w);
    out.Field("Adjusted R-squared", Compact(st.adj_r2, 10), w);
    // The explanation wins over the F line, and with neither flag set the field is left out. A p
    // below 0.0001 is split off because PValue would return its own less-than sign and the text
    // would read "= <.0001".
    if (st.worse_than_mean)
        out.Field("F (model against the mean)",
                  "none: the model fits worse than the mean of " + cf.dependent + " (its residual sum of squares " +
                      Compact(st.ssr, 6) + " exceeds the " + Compact(st.sst, 6) + " about the mean)",
                  w);
    else if (st.has_f)
        out.Field("F (model against the mean)",
                  Compact(st.f, 6) + " on " + std::to_string(np - 1) + " and " + std::to_string(st.df) + " df, p " +
                      (st.f_p < 0.0001 ? "<.0001" : "= " + PValue(st.f_p)),
                  w);
    ParameterTable(out, cf, rep);
    if (cf.covariance && st.has_inference) Matrices(out, cf, st);
    FitWarnings(out, cf, rep);
}

// Writes the estimates first and the confidence intervals in a second table, which is left out
// when there is no inference. Both loops walk st.params in the order of cf.parameters, so one
// index k ties together a parameter's name, statistics and profile.
void ParameterTable(Listing& out, const command::CommandFile& cf, const FitReport& rep) {
    const stats::FitStatistics& st = rep.stats;
    const bool converged = rep.outcome.result.converged;
    out.Line();
    if (!converged) out.Line("Estimates: NOT CONVERGED (the best values found)");
    // Room for ten significant digits in scientific notation with a sign (-1.234567890E-05),
    // eight in the standard error and four in t, so that the numbers keep their digits.
    Table t;
    t.Column("Parameter", 10, Align::Left, 0)
        .Column("Estimate", 16)
        .Column("Std. error", 13)
        .Column("t value", 10)
        .Column("Pr(>|t|)", 9);
    out.Line(t.Header());
    bool any_bound = false;
    std::vector<std::string> names;
    for (std::size_t k = 0; k < st.params.size(); ++k) {
        const stats::ParameterStats& p = st.params[k];
        std::string name = ParamName(cf, k);
        if (p.at_bound) name += "*", any_bound = true;
        // The column holds 10 characters: a longer name keeps its first nine and ends in ~ to show
        // the cut.
        if (name.size() > 10) name = name.substr(0, 9) + "~";
        names.push_back(name);
        std::vector<std::string> cells{name, t.Num(1, p.estimate, 10, Resolution(st, p))};
        // Inference is tested first because it concerns the whole fit. Being determined is a
        // matter of the single parameter, so one row can read undetermined while its neighbours
        // carry numbers.
        if (!st.has_inference)
            cells.insert(cells.end(), {"--", "--", "--"});
        else if (!p.determined)
            cells.insert(cells.end(), {"undetermined", "--", "--"});
        else
            cells.insert(cells.end(), {t.Num(2, p.se, 8), t.Num(3, p.t, 4), PValue(p.p)});
        out.Line(t.Row(cells));
    }
    if (any_bound) out.Line("* at its CONSTRAIN bound");
    if (!st.has_inference) return;

    out.Line();
    out.Line(Given(st.confidence) + "% confidence intervals");
    Table ci;
    ci.Column("Parameter", 10, Align::Left, 0)
        .Column("Lower", 16)
        .Column("Upper", 16)
        .Column("Lower", 16)
        .Column("Upper", 16);
    out.Line(ci.Spans({{1, 2, "linear approximation (Wald)"}, {3, 4, "profile likelihood"}}));
    out.Line(ci.Header());
    std::vector<std::string> open_notes;
    for (std::size_t k = 0; k < st.params.size(); ++k) {
        const stats::ParameterStats& p = st.params[k];
        const double res = Resolution(st, p);
        std::vector<std::string> cells{names[k]};
        if (p.determined)
            cells.insert(cells.end(), {ci.Num(1, p.lower, 8, res), ci.Num(2, p.upper, 8, res)});
        else
            cells.insert(cells.end(), {"--", "--"});
        // A profile can be beyond the end of the list or present but not computed; both give a
        // null pointer here and dashes in the last two columns.
        const solve::ProfileInterval* pi = k < rep.profiles.size() && rep.profiles[k].computed ? &rep.profiles[k]
                                                                                               : nullptr;
        if (pi) {
            for (int side = 0; side < 2; ++side) {
                const solve::ProfileSide& ps = side == 0 ? pi->lower : pi->upper;
                // On an open side |tau| did not come up to t_crit, so there is no limit to print.
                // The cell says open, and the reason is kept until after the table so that running
                // text does not break up the rows.
                if (!ps.open) {
                    cells.push_back(ci.Num(3 + side, ps.limit, 8, res));
                    continue;
                }
                cells.push_back("open");
                std::string where = side == 0 ? "below" : "above";
                std::string level = Compact(st.t_crit, 4);
                const double bound = side == 0 ? cf.lower : cf.upper;
                // An estimate equal to the bound leaves no way to move on that side, so this case
                // comes before the general one, where the bound was met before |tau| reached the
                // level. The exact comparison relies on the estimate holding the very value of the
                // bound.
                if (ps.open_at_bound && p.estimate == bound)
                    open_notes.push_back("The profile likelihood interval of " + ParamName(cf, k) + " is open " +
                                         where + ": the estimate is at the CONSTRAIN bound " + Given(bound) + ".");
                else if (ps.open_at_bound)
                    open_notes.push_back("The profile likelihood interval of " + ParamName(cf, k) + " is open " +
                                         where + ": |tau| stays below " + level + " up to the CONSTRAIN bound " +
                                         Given(side == 0 ? cf.lower : cf.upper) + " (it reaches " +
                                         Compact(ps.tau_reached, 3) + ").");
                else
                    open_notes.push_back("The profile likelihood interval of " + ParamName(cf, k) + " is open " +
                                         where + ": |tau| does not reach " + level + " (it levels off near " +
                                         Compact(ps.tau_reached, 3) + "), so the data set no " +
                                         (side == 0 ? "lower" : "upper") + " limit at this level.");
            }
        } else {
            cells.insert(cells.end(), {"--", "--"});
        }
        out.Line(ci.Row(cells));
    }
    for (const auto& note : open_notes) out.Wrap(note);
    // The first reason that holds is given, and the last text is what remains when the fit
    // converged and is not perfect. Only an empty list gets this note; a single profile that was
    // not computed just shows dashes.
    if (rep.profiles.empty())
        out.Wrap(std::string("The profile likelihood limits are not given: ") +
                 (!rep.outcome.result.converged          ? "the fit did not converge."
                  : rep.reason == StopReason::PerfectFit ? "the model passes through every case."
                                                         : "there is no residual variance to scale them by."));
}

// Prints the lower triangle of both matrices, five columns to a block to limit the line width.
// With 7 parameters the first block has columns 0 to 4 and rows 0 to 6, the second has columns 5
// and 6 and rows 5 and 6.
void Matrices(Listing& out, const command::CommandFile& cf, const stats::FitStatistics& st) {
    const int np = static_cast<int>(st.params.size());
    auto matrix = [&](const char* title, const Eigen::MatrixXd& m, bool corr) {
        out.Line();
        out.Line(title);
        const int per_block = 5;
        for (int b0 = 0; b0 < np; b0 += per_block) {
            int b1 = std::min(np, b0 + per_block);
            Table t;
            t.Column("", 10, Align::Left, 0);
            for (int j = b0; j < b1; ++j) t.Column(ParamName(cf, static_cast<std::size_t>(j)).substr(0, 12), 12);
            out.Line(t.Header());
            for (int i = b0; i < np; ++i) {
                std::vector<std::string> cells{ParamName(cf, static_cast<std::size_t>(i)).substr(0, 10)};
                // The row ends at the diagonal: row 2 of the first block gets columns 0 to 2. Row
                // is therefore handed fewer cells than the table has columns.
                for (int j = b0; j < std::min(b1, i + 1); ++j) {
                    // Correlations lie between -1 and 1 and suit a fixed four decimals;
                    // covariances can differ by many orders of magnitude and get significant
                    // digits instead.
                    if (corr) {
                        char buf[32];
                        std::snprintf(buf, sizeof buf, "%.4f", m(i, j));
                        cells.push_back(buf);
                    } else {
                        cells.push_back(t.Num(1 + j - b0, m(i, j), 6));
                    }
                }
                out.Line(t.Row(cells));
            }
        }
    };
    matrix("Covariance matrix of the estimates", st.covariance, false);
    matrix("Correlation matrix of the estimates", st.correlation, true);
}

// Gathers the warnings in w and prints them at the end in the order of the tests, so the place of
// a new test decides where its message appears. FitSummary calls this last, once it is known that
// there are estimates.
void FitWarnings(Listing& out, const command::CommandFile& cf, const FitReport& rep) {
    const stats::FitStatistics& st = rep.stats;
    const solve::LmResult& r = rep.outcome.result;
    std::vector<std::string> w;
    auto name = [&](int k) { return ParamName(cf, static_cast<std::size_t>(k)); };
    if (!r.converged)
        w.push_back("The fit did NOT CONVERGE (" + std::string(solve::StopReasonName(r.reason)) +
                    "): the estimates are the best values found, not a solution.");
    if (st.worse_than_mean)
        w.push_back("The model fits worse than the mean of " + cf.dependent +
                    " (R-squared is negative): a constant would describe the data better than these estimates.");
    if (!rep.perfect_undetermined.empty()) {
        std::vector<std::string> names;
        for (int k : rep.perfect_undetermined) names.push_back(name(k));
        w.push_back("The model passes through every case for other values of " + JoinNames(names) +
                    " as well (a change of 0.01% leaves every residual zero to rounding): the data do not determine " +
                    (names.size() > 1 ? "them" : "it") + ", so no standard error, t, p or interval is given for " +
                    (names.size() > 1 ? "them." : "it."));
    }
    // With a rank-deficient Jacobian the condition number adds nothing, so the ill-conditioned
    // warning is considered only when no parameter is undetermined.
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
            // cf.lower and cf.upper are one pair of bounds shared by the parameters, not a pair
            // for each. at_bound is already known here, so a value above the lower bound is taken
            // to be at the upper one.
            double v = st.params[k].estimate;
            w.push_back(name(static_cast<int>(k)) + " is at its " + (v <= cf.lower ? "lower" : "upper") + " bound " +
                        Given(v) + " (CONSTRAIN): the fit may want it beyond.");
        }
    for (std::size_t k = 0; k < st.params.size() && st.has_inference; ++k) {
        const stats::ParameterStats& p = st.params[k];
        if (!p.determined) continue;
        const solve::ProfileInterval* pi = k < rep.profiles.size() && rep.profiles[k].computed ? &rep.profiles[k]
                                                                                               : nullptr;
        const std::string n = name(static_cast<int>(k));
        const double res = Resolution(st, p);
        // Number pads to 16 characters for table columns, so the leading blanks are cut for
        // running text. The resolution adds digits beyond six when the standard error calls for
        // them.
        auto shown = [&](double v) {
            std::string s = Number(v, 16, 6, res);
            return s.substr(s.find_first_not_of(' '));
        };
        // Wald limits lie symmetrically about the estimate and take no account of CONSTRAIN, so
        // they can pass a bound. With bounds 0 and 1 and an interval from -0.2 to 0.9, the text
        // names the bound 0 and the limit -0.2. When both ends pass, the lower one is named.
        if (cf.has_constraint && (p.lower < cf.lower || p.upper > cf.upper)) {
            bool below = p.lower < cf.lower;
            w.push_back("The linear approximation (Wald) interval of " + n + " reaches beyond the CONSTRAIN bound " +
                        Given(below ? cf.lower : cf.upper) + " (to " + shown(below ? p.lower : p.upper) + ")" +
                        (pi ? "; the profile likelihood interval stays inside the bounds." : "."));
        }
        if (!pi || p.estimate == 0) continue;
        for (int side = 0; side < 2; ++side) {
            const solve::ProfileSide& ps = side == 0 ? pi->lower : pi->upper;
            double wald = side == 0 ? p.lower : p.upper;
            // The case looked for is an estimate of 0.5 with a Wald lower limit of -0.1 and a
            // profile lower limit of 0.05: one interval takes in zero, the other does not. Limits
            // of exactly 0 are excluded because signbit gives even a zero a sign.
            bool wald_flips = wald != 0 && std::signbit(wald) != std::signbit(p.estimate);
            bool profile_keeps = !ps.open && ps.limit != 0 && std::signbit(ps.limit) == std::signbit(p.estimate);
            if (!wald_flips || !profile_keeps) continue;
            const char* sign = p.estimate > 0 ? "positive" : "negative";
            w.push_back(
                "The linear approximation (Wald) " + std::string(side == 0 ? "lower" : "upper") + " limit of " + n +
                " (" + shown(wald) + ") has the other sign than the estimate, while the profile likelihood limit (" +
                shown(ps.limit) + ") is " + sign + " as the estimate is: the linear approximation is poor for " + n +
                "; use the profile likelihood interval.");
        }
        // Profiling holds one parameter fixed and refits the others, so it can come upon a point
        // below the fitted minimum. Such a point proves that the estimates are not the global
        // minimum, even though the fit converged.
        if (pi->found_smaller) {
            std::vector<std::string> at;
            for (int q = 0; q < pi->smaller_theta.size(); ++q)
                at.push_back(name(q) + " = " + Compact(pi->smaller_theta(q), 8));
            w.push_back("The profile of " + n + " passed through a smaller residual sum of squares (" +
                        Compact(pi->smaller_ssr, 8) + " at " + JoinNames(at) +
                        ") than the fit's: the estimates are a local minimum, not the least-squares solution.");
        }
    }
    // The entries of mismatched are parameter indices that also index worst, so worst must reach
    // as far as the highest of them.
    for (int k : rep.derivative_check.mismatched)
        w.push_back("The symbolic derivative with respect to " + name(k) +
                    " disagrees with central differences where the fit started (relative difference " +
                    Compact(rep.derivative_check.worst[static_cast<std::size_t>(k)], 3) +
                    "); the model may have a kink there (abs at zero, for example).");
    if (st.df <= 0)
        w.push_back("There are no degrees of freedom left: standard errors, t, p and intervals cannot be given.");
    if (w.empty()) return;
    out.Line();
    for (const auto& s : w) out.Wrap(s, "WARNING: ", 9);
}

// Prints the whole history once for each block of four parameters, repeating the iteration,
// residual and lambda columns so that a block can be read on its own. Six parameters give one
// block with 0 to 3 and one with 4 and 5.
void IterationHistory(Listing& out, const command::CommandFile& cf, const FitReport& rep) {
    const auto& h = rep.outcome.result.history;
    out.Line();
    out.Line("Iteration history of the final fit");
    const std::size_t np = cf.parameters.size();
    const std::size_t per_block = 4;
    // The maximum with 1 runs the loop once when there are no parameters, so the residuals and
    // lambdas are still printed.
    for (std::size_t b0 = 0; b0 < std::max<std::size_t>(np, 1); b0 += per_block) {
        std::size_t b1 = std::min(np, b0 + per_block);
        Table t;
        t.Column("Iter", 5, Align::Right, 0).Column("Residual SS", 14).Column("Lambda", 10);
        for (std::size_t j = b0; j < b1; ++j) t.Column(cf.parameters[j].name.substr(0, 11), 11);
        out.Line(t.Header());
        for (const auto& it : h) {
            std::vector<std::string> cells{std::to_string(it.iteration), t.Num(1, it.ssr, 9), t.Num(2, it.lambda, 3)};
            for (std::size_t j = b0; j < b1; ++j)
                cells.push_back(t.Num(3 + static_cast<int>(j - b0), it.theta(static_cast<Eigen::Index>(j)), 7));
            out.Line(t.Row(cells));
        }
    }
}

// The vectors run in parallel: entry i of each belongs to one plotted case, so x, y, fitted and
// resid must be at least as long as case_index. That vector holds case numbers counted from 0:
// with 0 and 2 in it the rows are labelled 1 and 3.
void PlottedValues(Listing& out, const command::CommandFile& cf, const std::string& x_name,
                   const std::vector<std::size_t>& case_index, const std::vector<double>& x,
                   const std::vector<double>& y, const std::vector<double>& fitted, const std::vector<double>& resid) {
    out.Line();
    out.Line("The plotted values");
    Table t;
    t.Column("Case", 8, Align::Right, 0)
        .Column(x_name.substr(0, 15), 16)
        .Column(cf.dependent.substr(0, 15), 16)
        .Column("Predicted", 16)
        .Column("Residual", 16);
    out.Line(t.Header());
    for (std::size_t i = 0; i < case_index.size(); ++i)
        out.Line(t.Row({std::to_string(case_index[i] + 1), t.Num(1, x[i], 10), t.Num(2, y[i], 10),
                        t.Num(3, fitted[i], 10), t.Num(4, resid[i], 10)}));
}

}  // namespace curvax::listing
