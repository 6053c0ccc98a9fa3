#include "solve/fit_driver.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "solve/start_search.h"
#include "solve/varpro.h"

namespace curvax::solve {

namespace {

FitOutcome FitStrategies(const Problem& problem, const FitRequest& req);

std::string Sci(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.6E", v);
    return buf;
}

std::string Plural(int n, const char* one, const char* many) { return std::to_string(n) + " " + (n == 1 ? one : many); }

// Iterations of plain Levenberg-Marquardt before variable projection takes over (separable models).
constexpr int kFirstRun = 50;
// Iterations for refining each candidate of the search for start values (its own budget, apart
// from ITERATIONS).
constexpr int kSearchIterations = 100;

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

namespace {

FitOutcome FitStrategies(const Problem& problem, const FitRequest& req) {
    FitOutcome out;
    // ITERATIONS limits the whole fit: every Levenberg-Marquardt run of the strategy draws on
    // one budget (the search for start values refines its candidates on a budget of its own).
    int budget = std::max(0, req.lm.max_iterations);
    auto lm = [&](const LeastSquares& p, const Eigen::VectorXd& start, const LmOptions& o) {
        LmOptions capped = o;
        capped.max_iterations = std::min(o.max_iterations, budget);
        LmResult r = LevenbergMarquardt(p, start, capped);
        out.total_iterations += r.iterations;
        budget -= std::min(budget, r.iterations);
        if (r.reason == StopReason::IterationLimit && capped.max_iterations < o.max_iterations)
            r.detail = "the iteration limit of the whole fit was reached";
        return r;
    };
    auto spent = [&] { return budget <= 0; };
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
        // A separable model gets a bounded first run: if plain Levenberg-Marquardt is still
        // crawling after kFirstRun iterations, variable projection takes over from there.
        const bool separable = num_linear > 0 && num_linear < np;
        LmOptions first_options = req.lm;
        if (separable) first_options.max_iterations = std::min(req.lm.max_iterations, kFirstRun);
        LmResult first = lm(problem, req.start, first_options);
        consider(first, "from the given start values", req.start, false);
        if (acceptable(first)) return out;
        if (spent()) return out;  // the iteration limit is reached: the best estimates so far
        const bool capped = first.reason == StopReason::IterationLimit &&
                            first_options.max_iterations < req.lm.max_iterations;
        if (first.reason == StopReason::BadStartValues) {
            out.notes.push_back("The fit from the given start values could not begin: the model is not finite there.");
        } else if (!capped) {
            std::string why = first.converged
                                  ? "it converged to a fit no better than the mean of the dependent variable"
                                  : std::string("it stopped with ") + StopReasonName(first.reason) + " (" +
                                        first.detail + ")";
            out.notes.push_back(
                "The fit from the given start values failed: " + why + ", after " +
                Plural(first.iterations, "iteration", "iterations") +
                (std::isfinite(first.ssr) ? " with a residual sum of squares of " + Sci(first.ssr) : "") + ".");
        }
        // Candidates, each a full fit: variable projection from where the first fit stopped and
        // from the start, plain Levenberg-Marquardt continued, and geodesic acceleration for a
        // model without linear parameters. The best acceptable one wins; between equal fits
        // (interchangeable terms), the one nearest to where the first fit was heading.
        struct Candidate {
            LmResult r;
            std::string what;
            Eigen::VectorXd start;
        };
        std::vector<Candidate> candidates;
        const bool moved = std::isfinite(first.ssr) && first.iterations > 0;
        auto choose = [&]() -> const Candidate* {
            const Candidate* best = nullptr;
            auto distance = [&](const Eigen::VectorXd& t) {
                return ((t - first.theta).array() / (first.theta.array().abs() + 1e-300)).matrix().norm();
            };
            for (const Candidate& c : candidates) {
                if (!acceptable(c.r) || !c.r.r_aug_valid || NumericalRank(c.r.r_aug) < np) continue;
                if (std::isfinite(first.ssr) && !(c.r.ssr <= first.ssr * (1 + 1e-9))) continue;
                bool tie = best && std::fabs(c.r.ssr - best->r.ssr) <= 1e-8 * best->r.ssr;
                if (!best || (!tie && c.r.ssr < best->r.ssr) ||
                    (tie && moved && distance(c.r.theta) < distance(best->r.theta)))
                    best = &c;
            }
            return best;
        };
        if (separable) {
            VarproProblem reduced(problem, model.linear);
            LmOptions o = req.lm;
            o.keep_history = false;
            o.polish_iterations = 0;
            std::vector<std::pair<Eigen::VectorXd, std::string>> froms;
            if (moved) froms.emplace_back(first.theta, "by variable projection from where that fit stopped");
            froms.emplace_back(req.start, "by variable projection from the given start values");
            for (const auto& [from, what] : froms) {
                LmResult vp = lm(reduced, reduced.Restrict(from), o);
                Eigen::VectorXd theta;
                if (std::isfinite(vp.ssr) && reduced.Expand(vp.theta.data(), &theta))
                    candidates.push_back({lm(problem, theta, req.lm), what, theta});
                // Where the first fit stopped is nearer the solution it was heading for; the
                // start is tried too only when that fails.
                if (choose()) break;
            }
        }
        const Candidate* pick = choose();
        if (!pick && moved && (capped || !separable)) {
            LmOptions o = req.lm;
            if (capped) {
                o.max_iterations = req.lm.max_iterations - first.iterations;
                candidates.push_back({lm(problem, first.theta, o), "by continuing that fit", first.theta});
            } else {
                o.geodesic_acceleration = true;
                candidates.push_back({lm(problem, first.theta, o),
                                      "with geodesic acceleration from where that fit stopped", first.theta});
            }
            pick = choose();
        }
        if (pick) {
            if (capped && pick->what == "by continuing that fit") {
                LmResult r = pick->r;
                r.iterations += first.iterations;
                consider(r, "from the given start values", req.start, false);
                out.result = r;
                out.start = req.start;
                return out;
            }
            consider(pick->r, pick->what, pick->start, false);
            out.result = pick->r;
            out.start = pick->start;
            out.searched = false;
            if (capped)
                out.notes.push_back("The fit from the given start values had not converged after " +
                                    Plural(first.iterations, "iteration", "iterations") + "; it was refitted " +
                                    pick->what + " (the " +
                                    Plural(num_linear, "linear parameter", "linear parameters") +
                                    " solved exactly at each step), then in full.");
            else
                out.notes.push_back("Refitted " + pick->what +
                                    (separable
                                         ? " (the " + Plural(num_linear, "linear parameter", "linear parameters") +
                                               " solved exactly at each step), then in full."
                                         : "."));
            return out;
        }
        for (const Candidate& c : candidates) consider(c.r, c.what, c.start, false);
        if (capped)
            out.notes.push_back("The fit from the given start values did not converge, neither in " +
                                Plural(req.lm.max_iterations, "iteration", "iterations") +
                                " nor by variable projection.");
        if (spent()) {
            out.notes.push_back("The iteration limit (" + std::to_string(req.lm.max_iterations) +
                                " for the whole fit) was reached before start values could be searched for.");
            return out;
        }
    }

    // Search for starting values.
    SearchOptions so;
    so.lm = req.lm;
    so.lm.max_iterations = kSearchIterations;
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
    // The best refined point first; a degenerate fit (rank-deficient, a term gone) gives way to
    // the next few.
    LmResult r = lm(problem, found.theta, req.lm);
    Eigen::VectorXd from = found.theta;
    for (std::size_t k = 0; k < found.alternatives.size() && k < 3; ++k) {
        if (acceptable(r) && r.r_aug_valid && NumericalRank(r.r_aug) == np) break;
        if (spent()) break;
        LmResult next = lm(problem, found.alternatives[k], req.lm);
        bool next_ok = acceptable(next) && next.r_aug_valid && NumericalRank(next.r_aug) == np;
        if (next_ok &&
            (!acceptable(r) || next.ssr <= r.ssr * (1 + 1e-6) || !(r.r_aug_valid && NumericalRank(r.r_aug) == np))) {
            r = next;
            from = found.alternatives[k];
        }
    }
    consider(r, "from searched start values", from, true);
    if (out.searched) out.search_minima = found.minima;
    std::string how;
    if (found.searched_params == 0) {
        how = found.linear_params == np
                  ? "The model is linear in its parameters: the start values were found by linear least squares."
                  : "The start values of the linear parameters were found by linear least squares.";
    } else {
        how = "Start values were searched: " + Plural(found.sampled, "trial point", "trial points") + " for " +
              Plural(found.searched_params, "nonlinear parameter", "nonlinear parameters");
        if (found.linear_params > 0)
            how += ", with the " + Plural(found.linear_params, "linear parameter", "linear parameters") +
                   " solved by least squares at each point";
        how += "; the best " + Plural(found.refined, "candidate was", "candidates were") +
               " refined by variable projection (up to " + std::to_string(kSearchIterations) +
               " iterations each, a budget of the search's own) and the best of them fitted in full.";
    }
    if (out.searched)
        out.notes.push_back(how);
    else
        out.notes.push_back(how + " That fit was no better than the first, which is kept.");
    return out;
}

}  // namespace

}  // namespace curvax::solve
