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
#include "listing/sections.h"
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
using listing::Given;
using listing::JoinNames;
using listing::Listing;
using listing::Plural;
using listing::Short;
using solve::StopReason;

// Shortest text that reads back to the same double, for the CSV files.
std::string Exact(double v) {
    if (!std::isfinite(v)) return "";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

std::string StatusWord(StopReason r) { return listing::Upper(solve::StopReasonName(r)); }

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
        listing::RunHeader(out_, cf_, opt_.command_name);
        if (cf_.echo) listing::CommandEcho(out_, cf_);
        listing::CommandDiagnostics(out_, cf_);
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
            fitted += rep.has_estimates;
            result_.fits.push_back(std::move(rep));
        }
        if (combos.size() > 1) listing::SweepSummary(out_, cf_, result_.fits);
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
        listing::FitHeading(out_, rep, index, count);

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
        if (opt_.screen) opt_.screen->Print("CURVAX: fitting " + listing::Cp437ToUtf8(listing::RunTitle(cf_)) + "\n");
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
        if (rep.has_estimates && r.converged && rep.stats.has_inference && rep.stats.s > 0 &&
            rep.reason != StopReason::PerfectFit) {
            if (opt_.screen) opt_.screen->Print("CURVAX: profile likelihood limits\n");
            rep.profiles = Profiles(rep, problem);
        }
        if (opt_.screen) {
            std::string line = "CURVAX: " + StatusWord(rep.reason) + " after " + Plural(static_cast<std::size_t>(r.iterations), "iteration", "iterations");
            if (rep.has_estimates) line += ", residual sum of squares " + Compact(r.ssr, 8);
            opt_.screen->Print(line + "\n");
        }
        listing::FitSummary(out_, cf_, rep);
        if (rep.has_estimates) {
            Plots(rep, problem, model, index, count);
            CollectCsv(rep, model);
        }
        return rep;
    }

    // The profile likelihood limits of every parameter the data determine.
    std::vector<solve::ProfileInterval> Profiles(const FitReport& rep, const solve::Problem& problem) const {
        const stats::FitStatistics& st = rep.stats;
        solve::ProfileRequest pr;
        pr.theta = rep.outcome.result.theta;
        // The profile's sums are taken in double, so the least one is too.
        pr.ssr = problem.Ssr(pr.theta.data());
        if (!std::isfinite(pr.ssr)) return {};
        pr.s = st.s;
        pr.t_quantile = st.t_crit;
        pr.covariance = st.covariance;
        for (const auto& p : st.params) pr.wanted.push_back(p.determined && p.se > 0 && std::isfinite(p.se));
        pr.has_bounds = cf_.has_constraint;
        pr.lower = cf_.lower;
        pr.upper = cf_.upper;
        pr.tolerance = cf_.tolerance;
        return solve::ProfileLikelihood(problem, pr);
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
            d.point_label = "observed";
            d.segment_label = "residual";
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
                d.curve_label = "fitted curve";
            } else {
                // Several variables feed the model: the fitted value of each case, not a curve.
                d.fx = x;
                d.fy = fitted;
                d.fitted_label = "fitted value of each case (the model reads more than " + XName() + ")";
            }
            if (cf_.plot.residual)
                for (std::size_t i = 0; i < n; ++i) {
                    d.sx.push_back(x[i]);
                    d.sy0.push_back(cases_.y[i]);
                    d.sy1.push_back(fitted[i]);
                }
            ShowPlot(d, cf_.plot, "PLOT", index, count);
            if (cf_.plot.iteration) listing::IterationHistory(out_, cf_, rep);
            if (cf_.plot.values) listing::PlottedValues(out_, cf_, XName(), cases_.index, x, cases_.y, fitted, resid);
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
            d.point_label = "residual (observed - predicted)";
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
            d.point_label = "residual divided by the residual standard error";
            d.line_label = "normal reference line";
            ShowPlot(d, cf_.nplot, "NPLOT", index, count);
        }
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
                                          {"parameter", "estimate", "std_error", "t", "p", "lower", "upper", "status",
                                           "profile_lower", "profile_upper"});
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
                // The profile limits; empty where a side is open or none was computed.
                const solve::ProfileInterval* pi =
                    static_cast<std::size_t>(k) < rep.profiles.size() && rep.profiles[static_cast<std::size_t>(k)].computed
                        ? &rep.profiles[static_cast<std::size_t>(k)]
                        : nullptr;
                row.push_back(pi && !pi->lower.open ? Exact(pi->lower.limit) : "");
                row.push_back(pi && !pi->upper.open ? Exact(pi->upper.limit) : "");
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
