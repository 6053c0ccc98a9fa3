#include "solve/fit_driver.h"

#include <cmath>
#include <cstdio>

#include "solve/start_search.h"
#include "solve/varpro.h"

namespace curvax::solve {

FitOutcome FitStrategies(const Problem& problem, const FitRequest& req);

namespace {

std::string Sci(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.6E", v);
    return buf;
}

std::string Plural(int n, const char* one, const char* many) { return std::to_string(n) + " " + (n == 1 ? one : many); }

// When the model fits to within the rounding of the data, double rounding of f and of the data
// dominates the residuals. Iterative refinement: residuals in extended precision on the data as
// written, a Gauss-Newton correction from them, kept while the extended sum of squares falls.
void RefineNearPerfect(const Problem& problem, FitOutcome* out) {
    LmResult& r = out->result;
    if (!r.converged || !std::isfinite(r.ssr) || !(r.ssr < 1e-14 * problem.DataScale())) return;
    const Eigen::Index n = static_cast<Eigen::Index>(problem.NumCases()), np = problem.NumParams();
    if (n > 200000) return;  // too slow to be worth it on huge data
    double ssr = problem.ExtendedSsr(r.theta.data());
    Eigen::VectorXd resid(n), f(n);
    Eigen::MatrixXd jac(n, np);
    for (int it = 0; it < 3; ++it) {
        problem.ExtendedResiduals(r.theta.data(), resid.data());
        problem.Evaluate(r.theta.data(), f.data(), jac.data());
        Eigen::VectorXd step = -jac.colPivHouseholderQr().solve(resid);
        Eigen::VectorXd theta = r.theta + step;
        double ssr1 = problem.ExtendedSsr(theta.data());
        if (!(ssr1 < ssr)) break;
        r.theta = theta;
        ssr = ssr1;
    }
    r.ssr = ssr;
    out->extended_precision = true;
    double ssr_lin;
    r.r_aug_valid = problem.Linearize(r.theta.data(), &r.r_aug, &ssr_lin);
}

}  // namespace

FitOutcome Fit(const Problem& problem, const FitRequest& req) {
    FitOutcome out = FitStrategies(problem, req);
    RefineNearPerfect(problem, &out);
    return out;
}

FitOutcome FitStrategies(const Problem& problem, const FitRequest& req) {
    FitOutcome out;
    const int np = problem.NumParams();
    const CompiledModel& model = problem.model();
    int num_linear = 0;
    for (bool l : model.linear) num_linear += l;
    bool all_given = true, none_given = true;
    for (bool h : req.has_start) {
        all_given = all_given && h;
        none_given = none_given && !h;
    }

    // A fit that converged yet explains less than the mean of y sits in a false minimum.
    auto acceptable = [&](const LmResult& r) {
        if (!r.converged) return false;
        if (np >= 2 && req.sst > 0 && r.ssr >= req.sst * (1 - 1e-6)) return false;
        return true;
    };
    auto better = [](const LmResult& a, const LmResult& b) {
        if (a.converged != b.converged) return a.converged;
        return a.ssr < b.ssr;
    };
    bool have = false;
    auto consider = [&](const LmResult& r, const std::string& what, const Eigen::VectorXd& start, bool searched) {
        out.attempts.push_back({what, r.reason, r.ssr, r.iterations});
        if (!have || better(r, out.result)) {
            out.result = r;
            out.start = start;
            out.searched = searched;
            have = true;
        }
    };

    if (all_given) {
        LmResult first = LevenbergMarquardt(problem, req.start, req.lm);
        consider(first, "from the given start values", req.start, false);
        if (acceptable(first)) return out;
        std::string why = first.converged ? "it converged to a fit no better than the mean of the dependent variable"
                                          : std::string("it stopped with ") + StopReasonName(first.reason) + " (" +
                                                first.detail + ")";
        out.notes.push_back("The fit from the given start values failed: " + why + ", after " +
                            Plural(first.iterations, "iteration", "iterations") +
                            (std::isfinite(first.ssr) ? " with a residual sum of squares of " + Sci(first.ssr) : "") + ".");
        // Variable projection from where the first fit ended (or from the start, if it never got
        // going): the linear parameters solved exactly, which straightens the valleys that the
        // full fit crawls along. Kept only if it beats the first fit.
        if (num_linear > 0 && num_linear < np) {
            VarproProblem reduced(problem, model.linear);
            LmOptions o = req.lm;
            o.keep_history = false;
            o.polish_iterations = 0;
            bool from_end = std::isfinite(first.ssr) && first.iterations > 0;
            Eigen::VectorXd from = from_end ? first.theta : req.start;
            LmResult vp = LevenbergMarquardt(reduced, reduced.Restrict(from), o);
            Eigen::VectorXd theta;
            if (std::isfinite(vp.ssr) && reduced.Expand(vp.theta.data(), &theta)) {
                LmResult r = LevenbergMarquardt(problem, theta, req.lm);
                std::string what = from_end ? "by variable projection from where that fit ended"
                                            : "by variable projection from the given start values";
                bool improves = !std::isfinite(first.ssr) || r.ssr <= first.ssr * (1 + 1e-9);
                consider(r, what, theta, false);
                if (acceptable(r) && improves) {
                    out.notes.push_back("Refitted " + what + " (the " +
                                        Plural(num_linear, "linear parameter", "linear parameters") +
                                        " solved exactly at each step), then fitted in full.");
                    return out;
                }
            }
        }
    }

    // Search for starting values.
    SearchOptions so;
    so.lm = req.lm;
    so.lm.max_iterations = std::min(req.lm.max_iterations, 100);
    so.lm.tolerance = std::max(req.lm.tolerance, 1e-8);
    so.seed = req.seed;
    if (all_given) {
        so.centre = req.start;
    } else if (!none_given) {
        so.held = req.has_start;
        so.held_values = req.start;
    }
    SearchResult found = SearchStartValues(problem, so);
    if (!found.found) {
        out.notes.push_back("A search for starting values (" + Plural(found.sampled, "trial point", "trial points") +
                            ") found no point where the model is finite.");
        if (!have) {
            LmResult none;
            none.theta = req.start;
            none.ssr = std::numeric_limits<double>::infinity();
            none.reason = StopReason::BadStartValues;
            none.detail = "no starting values were found";
            out.result = none;
            out.start = req.start;
        }
        return out;
    }
    LmResult r = LevenbergMarquardt(problem, found.theta, req.lm);
    consider(r, "from searched start values", found.theta, true);
    std::string how = "Start values were searched: " + Plural(found.sampled, "trial point", "trial points") + " for " +
                      Plural(found.searched_params, "nonlinear parameter", "nonlinear parameters");
    if (found.linear_params > 0)
        how += ", with the " + Plural(found.linear_params, "linear parameter", "linear parameters") +
               " solved by least squares at each point";
    how += "; the best " + Plural(found.refined, "candidate was", "candidates were") +
           " refined by variable projection and the best of them fitted in full.";
    if (out.searched)
        out.notes.push_back(how);
    else
        out.notes.push_back(how + " That fit was no better than the first, which is kept.");
    return out;
}

}  // namespace curvax::solve
