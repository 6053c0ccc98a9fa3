/*
 * Looks for starting values for a nonlinear least-squares fit when good ones are not known. Only
 * the nonlinear parameters are searched: VarproProblem solves for the linear ones at each trial
 * point. Random trials fill a short sorted list of distinct candidates, grid scans improve the
 * leading ones, and Levenberg-Marquardt refines them before they are expanded to full parameter
 * vectors. The operators around a parameter in the model expression, together with the ranges of
 * the data columns, decide which values are tried. Large data is searched on a subsample, and the
 * sums of squares reported then belong to that subsample.
 */
#include "solve/start_search.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "solve/varpro.h"

namespace curvax::solve {

namespace {

// splitmix64: small, fast and reproducible on every platform.
class Random {
public:
    // The whole sequence follows from the seed, so adding, removing or reordering a draw in the
    // search changes the trial points that come after it.
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t Next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Keeps the top 53 bits, as many as a double holds exactly, and scales them by 2^-53. The
    // result can be 0 but never reaches 1.
    double Uniform() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }
    double Uniform(double lo, double hi) { return lo + (hi - lo) * Uniform(); }
    double Sign() { return (Next() & 1u) ? 1.0 : -1.0; }

private:
    std::uint64_t state_;
};

// Smallest and largest value of a data column and its largest absolute value. The defaults serve
// columns that have no data.
struct ColumnScale {
    double lo = 0, hi = 0, magnitude = 1;
};

// alpha holds the nonlinear parameters in the order of reduced.nonlinear(), including any that are
// held, and not in the order of the model's parameters.
struct Candidate {
    double ssr;
    Eigen::VectorXd alpha;
};

// What a parameter does to the data it meets, from its place in the expression: an offset of a
// variable (x - b: a location inside the data's range), a factor of one (b*x: a rate, about the
// reciprocal of the data's size) or a divisor of one (x/b, (x-c)^2/b^2: a scale, about the data's
// size). Unary wrappers (b^2, -b, abs(b), sqrt(b)) keep the role of b.
struct Role {
    enum class Kind { Generic, Location, Rate, Scale };
    Kind kind = Kind::Generic;
    // Index into the problem's columns; it stays -1 as long as the kind is Generic.
    int column = -1;
};

// Follows single-operand wrappers down to a parameter and returns its index, or -1 as soon as
// another kind of node turns up. For -(b^2) it gives b; for b + 1 it gives -1.
int TransparentParameter(const expr::ExpressionPool& pool, expr::NodeId id) {
    while (true) {
        const expr::Node& n = pool[id];
        if (n.op == expr::Op::Parameter) return n.index;
        if (n.op == expr::Op::PowerInt || n.op == expr::Op::Negate || n.op == expr::Op::Abs || n.op == expr::Op::Sqrt)
            id = n.a;
        else
            return -1;
    }
}

// Returns a variable found anywhere below root, or -1 if there is none. The right operand is
// pushed last and so explored first: for x1 + x2 the answer is x2.
int FirstVariable(const expr::ExpressionPool& pool, expr::NodeId root) {
    std::vector<expr::NodeId> stack{root};
    while (!stack.empty()) {
        expr::NodeId id = stack.back();
        stack.pop_back();
        const expr::Node& n = pool[id];
        if (n.op == expr::Op::Variable) return n.index;
        if (n.a != expr::kNoNode) stack.push_back(n.a);
        if (n.b != expr::kNoNode) stack.push_back(n.b);
    }
    return -1;
}

std::vector<Role> InferRoles(const expr::ExpressionPool& pool, expr::NodeId root, int np) {
    std::vector<Role> roles(static_cast<std::size_t>(np));
    // Indexing by node id up to root relies on operands having smaller ids than the nodes that use
    // them. The marks keep shared subexpressions from being visited again.
    std::vector<bool> seen(static_cast<std::size_t>(root) + 1, false);
    std::vector<expr::NodeId> stack{root};
    auto assign = [&](int p, Role::Kind kind, int column) {
        if (p < 0 || p >= np || column < 0) return;
        Role& r = roles[static_cast<std::size_t>(p)];
        // The first role found is kept, so a parameter used in several places takes the one met
        // earliest in this walk.
        if (r.kind == Role::Kind::Generic) r = {kind, column};
    };
    while (!stack.empty()) {
        expr::NodeId id = stack.back();
        stack.pop_back();
        if (seen[static_cast<std::size_t>(id)]) continue;
        seen[static_cast<std::size_t>(id)] = true;
        const expr::Node& n = pool[id];
        if (n.a != expr::kNoNode) stack.push_back(n.a);
        if (n.b != expr::kNoNode) stack.push_back(n.b);
        if (expr::Arity(n.op) != 2) continue;
        int pa = TransparentParameter(pool, n.a), pb = TransparentParameter(pool, n.b);
        // A variable is looked for only on a side that is not itself a parameter. In b * (x - c)
        // the product makes b a Rate of x, and the difference makes c a Location of x.
        int va = pa < 0 ? FirstVariable(pool, n.a) : -1, vb = pb < 0 ? FirstVariable(pool, n.b) : -1;
        switch (n.op) {
            case expr::Op::Add:
            case expr::Op::Subtract:
                assign(pa, Role::Kind::Location, vb);
                assign(pb, Role::Kind::Location, va);
                break;
            case expr::Op::Multiply:
                assign(pa, Role::Kind::Rate, vb);
                assign(pb, Role::Kind::Rate, va);
                break;
            // Only the divisor gets a role: x / b makes b a Scale, while b / x leaves b as it was.
            case expr::Op::Divide: assign(pb, Role::Kind::Scale, va); break;
            default: break;
        }
    }
    return roles;
}

// An even subsample of the cases, for searching on large data: the search only has to find the
// right basin, and the final fit uses every case.
struct Subsample {
    // problem reads from these vectors through raw pointers, so they must stay alive and unchanged
    // as long as it is used. Being declared last, it is destroyed first.
    std::vector<std::vector<double>> columns;
    std::vector<double> y;
    std::unique_ptr<Problem> problem;
};

std::unique_ptr<Subsample> MakeSubsample(const Problem& full, std::size_t m) {
    auto s = std::make_unique<Subsample>();
    const std::size_t n = full.NumCases();
    s->columns.resize(full.columns().size());
    std::vector<const double*> ptrs(full.columns().size(), nullptr);
    for (std::size_t k = 0; k < m; ++k) {
        // Takes the first and the last case and spreads the rest evenly: n = 9 and m = 5 pick
        // cases 0, 2, 4, 6 and 8. m must be at least 2, or the division is by zero.
        std::size_t i = k * (n - 1) / (m - 1);
        for (std::size_t c = 0; c < ptrs.size(); ++c)
            if (full.columns()[c]) s->columns[c].push_back(full.columns()[c][i]);
        s->y.push_back(full.y()[i]);
    }
    // Pointers are taken only after the vectors are filled, since push_back may move their
    // storage. Columns without data stay null, so column indices match those of the full problem.
    for (std::size_t c = 0; c < ptrs.size(); ++c)
        if (full.columns()[c]) ptrs[c] = s->columns[c].data();
    s->problem = std::make_unique<Problem>(full.model(), ptrs, s->y.data(), m);
    return s;
}

}  // namespace

SearchResult SearchStartValues(const Problem& full, const SearchOptions& opt) {
    constexpr std::size_t kSearchCases = 4000;
    std::unique_ptr<Subsample> sub;
    // 8000 cases are still used whole; from 8001 on, the search works on 4000.
    if (full.NumCases() > 2 * kSearchCases) sub = MakeSubsample(full, kSearchCases);
    const Problem& problem = sub ? *sub->problem : full;
    SearchResult result;
    const CompiledModel& model = problem.model();
    const int np = problem.NumParams();
    auto held = [&](int p) { return !opt.held.empty() && opt.held[static_cast<std::size_t>(p)]; };

    // Linear parameters are solved for, unless the user fixed their start.
    std::vector<bool> linear(static_cast<std::size_t>(np));
    // A linear parameter with a fixed start is treated as nonlinear, so that its value is set
    // through alpha and not solved for.
    for (int p = 0; p < np; ++p)
        linear[static_cast<std::size_t>(p)] = model.linear[static_cast<std::size_t>(p)] && !held(p);
    VarproProblem reduced(problem, linear, 1e-7);
    const auto& nonlinear = reduced.nonlinear();
    result.linear_params = static_cast<int>(reduced.linear().size());
    for (int p : nonlinear)
        if (!held(p)) ++result.searched_params;

    // scales is a compact list to draw from at random, while by_column keeps the original column
    // numbers that the roles refer to.
    std::vector<ColumnScale> scales, by_column(problem.columns().size());
    for (std::size_t c = 0; c < problem.columns().size(); ++c) {
        if (!problem.columns()[c]) continue;
        const double* col = problem.columns()[c];
        ColumnScale s;
        s.lo = std::numeric_limits<double>::infinity();
        s.hi = -s.lo;
        double m = 0;
        for (std::size_t i = 0; i < problem.NumCases(); ++i) {
            s.lo = std::min(s.lo, col[i]);
            s.hi = std::max(s.hi, col[i]);
            m = std::max(m, std::fabs(col[i]));
        }
        s.magnitude = m > 0 && std::isfinite(m) ? m : 1.0;
        // A constant column has no width. The substitute range of -1 to 1 keeps it from causing a
        // division by zero in the Rate draws or a width of zero in the Scale draws.
        if (!(s.lo < s.hi)) s.lo = -1, s.hi = 1;
        scales.push_back(s);
        by_column[c] = s;
    }
    const std::vector<Role> roles = InferRoles(model.pool, model.function, np);
    // A stand-alone default entry keeps the modulo by scales.size() below from dividing by zero.
    if (scales.empty()) scales.push_back(ColumnScale{-1, 1, 1});

    Random rng(opt.seed);
    const LmOptions& lm = opt.lm;
    auto sample = [&](int p) -> double {
        // u picks the branch of the mixture, and fresh draws supply the value within it.
        double u = rng.Uniform();
        if (lm.has_bounds) {
            double lo = lm.lower, hi = lm.upper;
            if (u < 0.5 || !(hi > 0 && lo >= 0)) return rng.Uniform(lo, hi);
            // A logarithmic draw cannot start at 0, so the lower end is raised to a millionth of
            // the upper one: bounds 0 and 100 are sampled from 1e-4 to 100.
            double bottom = std::max(lo, hi * 1e-6);
            return std::exp(rng.Uniform(std::log(bottom), std::log(hi)));
        }
        const Role& role = roles[static_cast<std::size_t>(p)];
        if (role.kind != Role::Kind::Generic && rng.Uniform() < 0.6) {
            const ColumnScale& c = by_column[static_cast<std::size_t>(role.column)];
            double range = c.hi - c.lo;
            switch (role.kind) {
                case Role::Kind::Location: return rng.Uniform(c.lo, c.hi);
                // For a column spanning 10 units, the rate has a size between 0.001 and about 3.2;
                // the scale case below gives 0.1 to 1000 divided by 10, that is 0.1 to 100.
                case Role::Kind::Rate: return rng.Sign() * std::pow(10.0, rng.Uniform(-2, 1.5)) / range;
                default: return rng.Sign() * std::pow(10.0, rng.Uniform(-2, 1)) * range;
            }
        }
        const ColumnScale& s = scales[static_cast<std::size_t>(rng.Next() % scales.size())];
        // With a centre, 15 percent of these draws fall within a factor of ten of it, one in ten
        // of them with the sign flipped. Without one, that share goes to the wide decade draw
        // below.
        if (opt.centre.size() == np && u < 0.15) {
            double c = opt.centre(p);
            if (c == 0) return rng.Sign() * std::pow(10.0, rng.Uniform(-3, 1));
            return c * std::pow(10.0, rng.Uniform(-1, 1)) * (rng.Uniform() < 0.1 ? -1.0 : 1.0);
        }
        if (u < 0.40) return rng.Sign() * std::pow(10.0, rng.Uniform(-4, 4));
        if (u < 0.65) return rng.Sign() * std::pow(10.0, rng.Uniform(-2, 2)) / s.magnitude;
        if (u < 0.85) return rng.Sign() * std::pow(10.0, rng.Uniform(-2, 2)) * s.magnitude;
        return rng.Uniform(s.lo, s.hi);
    };

    const int k = result.searched_params;
    // Two searched parameters get 1100 trials; the cap of 6000 takes effect from 15 on. With
    // nothing to search, a single evaluation is enough.
    const int budget = k == 0 ? 1 : std::min(6000, 300 + 400 * k);
    const std::size_t keep = static_cast<std::size_t>(std::max(1, opt.refine) * 3);
    std::vector<Candidate> best;
    Eigen::VectorXd alpha(static_cast<Eigen::Index>(nonlinear.size()));
    for (int s = 0; s < budget; ++s) {
        // Values are drawn on the first pass too, although the searched ones are then replaced by
        // the centre if it has np entries, or by 1 if not.
        for (std::size_t j = 0; j < nonlinear.size(); ++j) {
            int p = nonlinear[j];
            alpha(static_cast<Eigen::Index>(j)) = held(p) ? opt.held_values(p) : sample(p);
        }
        // The first trial points are the plain ones: all 1, and the centre itself.
        if (s == 0 && k > 0)
            for (std::size_t j = 0; j < nonlinear.size(); ++j)
                if (!held(nonlinear[j]))
                    alpha(static_cast<Eigen::Index>(j)) = opt.centre.size() == np ? opt.centre(nonlinear[j]) : 1.0;
        if (lm.has_bounds)
            for (Eigen::Index j = 0; j < alpha.size(); ++j) alpha(j) = std::min(std::max(alpha(j), lm.lower), lm.upper);
        double ssr = reduced.Ssr(alpha.data());
        ++result.sampled;
        if (!std::isfinite(ssr)) continue;
        // A point counts as a duplicate when each coordinate lies within 0.1 percent of a kept
        // candidate's, as 2.001 does for 2. Near copies would otherwise crowd other basins out of
        // the short list.
        bool duplicate = false;
        for (const Candidate& c : best)
            if (((c.alpha - alpha).array().abs() <= 1e-3 * c.alpha.array().abs()).all()) duplicate = true;
        if (duplicate) continue;
        // best stays sorted by sum, so its last entry is the one a new point has to beat once the
        // list is full.
        if (best.size() < keep || ssr < best.back().ssr) {
            best.push_back({ssr, alpha});
            std::sort(best.begin(), best.end(), [](const Candidate& a, const Candidate& b) { return a.ssr < b.ssr; });
            if (best.size() > keep) best.pop_back();
        }
    }
    if (best.empty()) return result;

    // Coordinate scans: each searched parameter in turn over a grid (around its value, over its
    // role's range, and over the decades), the others held. A sum of bumps gets each bump placed
    // by these one-dimensional scans where joint sampling rarely hits all at once.
    auto grid = [&](int p, double v) {
        // Around a nonzero v this covers v / 100 to 100 v in quarter decades, and apart from v the
        // sizes 1e-4 to 1e4 in half decades, with both signs.
        std::vector<double> g;
        for (int e = -8; e <= 8; ++e) {
            double f = std::pow(10.0, e / 4.0);
            if (v != 0) g.push_back(v * f), g.push_back(-v * f);
            g.push_back(std::pow(10.0, e / 2.0)), g.push_back(-std::pow(10.0, e / 2.0));
        }
        const Role& role = roles[static_cast<std::size_t>(p)];
        if (role.kind != Role::Kind::Generic) {
            const ColumnScale& c = by_column[static_cast<std::size_t>(role.column)];
            double range = c.hi - c.lo;
            for (int step = 0; step <= 24; ++step) {
                double t = step / 24.0;
                if (role.kind == Role::Kind::Location)
                    g.push_back(c.lo + t * range);
                else if (role.kind == Role::Kind::Rate)
                    g.push_back(std::pow(10.0, -2 + 3.5 * t) / range),
                        g.push_back(-std::pow(10.0, -2 + 3.5 * t) / range);
                else
                    g.push_back(std::pow(10.0, -2 + 3 * t) * range), g.push_back(-std::pow(10.0, -2 + 3 * t) * range);
            }
        }
        if (lm.has_bounds) {
            // Clamping can yield the same value many times over, so 17 evenly spaced points, both
            // bounds included, are added to cover the inside of the interval.
            for (double& x : g) x = std::min(std::max(x, lm.lower), lm.upper);
            for (int step = 0; step <= 16; ++step) g.push_back(lm.lower + (lm.upper - lm.lower) * step / 16.0);
        }
        return g;
    };
    if (k > 0) {
        for (std::size_t c = 0; c < best.size() && static_cast<int>(c) < opt.refine; ++c) {
            Candidate& cand = best[c];
            // The second sweep lets parameters scanned early respond to changes made to later
            // ones.
            for (int sweep = 0; sweep < 2; ++sweep) {
                for (std::size_t j = 0; j < nonlinear.size(); ++j) {
                    int p = nonlinear[j];
                    if (held(p)) continue;
                    Eigen::VectorXd trial = cand.alpha;
                    // The grid is built once, around the value held before the scan. Improvements
                    // found along the way change cand but do not shift the remaining grid points.
                    for (double v : grid(p, cand.alpha(static_cast<Eigen::Index>(j)))) {
                        trial(static_cast<Eigen::Index>(j)) = v;
                        double ssr = reduced.Ssr(trial.data());
                        ++result.sampled;
                        // The comparison is false for NaN, so points where the model fails are
                        // passed over.
                        if (ssr < cand.ssr) {
                            cand.ssr = ssr;
                            cand.alpha(static_cast<Eigen::Index>(j)) = v;
                        }
                    }
                }
            }
        }
        // Two bumps placed and sized together: a location and a scale of one variable each, for
        // two such pairs, jointly over a grid, from the best candidate. Where two peaks overlap,
        // one broad bump fits better than either narrow one alone, so scans of one parameter (or
        // one bump) at a time never leave the broad fit; only the joint placement finds the pair.
        std::vector<std::pair<std::size_t, std::size_t>> pairs;
        // Each location is paired with each scale of its column, since the roles do not tell which
        // belong to the same bump. Locations b, d and scales c, e give four pairs, of which only
        // (b, c) with (d, e) and (b, e) with (d, c) share no parameter and get scanned.
        for (std::size_t a = 0; a < nonlinear.size(); ++a)
            for (std::size_t b = 0; b < nonlinear.size(); ++b) {
                const Role& ra = roles[static_cast<std::size_t>(nonlinear[a])];
                const Role& rb = roles[static_cast<std::size_t>(nonlinear[b])];
                if (!held(nonlinear[a]) && !held(nonlinear[b]) && ra.kind == Role::Kind::Location &&
                    rb.kind == Role::Kind::Scale && ra.column == rb.column)
                    pairs.emplace_back(a, b);
            }
        if (pairs.size() >= 2 && !lm.has_bounds) {
            for (std::size_t c = 0; c < best.size() && c < 1; ++c) {
                Candidate& cand = best[c];
                int scans = 0;  // at most a few pairs of bumps: each scan is 5,250 trial points
                for (std::size_t u = 0; u < pairs.size(); ++u)
                    for (std::size_t v = u + 1; v < pairs.size(); ++v) {
                        auto [la, sa] = pairs[u];
                        auto [lb, sb] = pairs[v];
                        // The counter is reached only by combinations without a shared parameter,
                        // so skipped ones do not use up the limit of six.
                        if (la == lb || sa == sb || ++scans > 6) continue;
                        const ColumnScale& col =
                            by_column[static_cast<std::size_t>(roles[static_cast<std::size_t>(nonlinear[la])].column)];
                        const double range = col.hi - col.lo;
                        const double widths[] = {0.03, 0.06, 0.1, 0.2, 0.4};
                        Eigen::VectorXd trial = cand.alpha;
                        // 21 positions taken two at a time give 210 placements, times 25 width
                        // combinations. Starting j above i keeps the two locations apart.
                        for (int i = 0; i <= 20; ++i)
                            for (int j = i + 1; j <= 20; ++j)
                                for (double wa : widths)
                                    for (double wb : widths) {
                                        trial(static_cast<Eigen::Index>(la)) = col.lo + range * i / 20.0;
                                        trial(static_cast<Eigen::Index>(lb)) = col.lo + range * j / 20.0;
                                        trial(static_cast<Eigen::Index>(sa)) = range * wa;
                                        trial(static_cast<Eigen::Index>(sb)) = range * wb;
                                        double ssr = reduced.Ssr(trial.data());
                                        ++result.sampled;
                                        if (ssr < cand.ssr) {
                                            cand.ssr = ssr;
                                            cand.alpha = trial;
                                        }
                                    }
                    }
            }
            // The scans lowered sums in place, so the order is restored before the leading
            // candidates are taken for refinement.
            std::sort(best.begin(), best.end(), [](const Candidate& a, const Candidate& b) { return a.ssr < b.ssr; });
        }
    }

    // Refine the best few on the reduced problem and keep the best outcome.
    LmOptions refine = lm;
    refine.keep_history = false;
    refine.polish_iterations = 0;
    refine.geodesic_acceleration = false;
    std::vector<Candidate> refined;
    for (std::size_t c = 0; c < best.size() && static_cast<int>(c) < opt.refine; ++c) {
        LmResult r;
        // With no nonlinear parameters there is nothing to iterate on, and the linear solution
        // already made for this candidate stands.
        if (nonlinear.empty()) {
            r.theta = best[c].alpha;
            r.ssr = best[c].ssr;
        } else {
            r = LevenbergMarquardt(reduced, best[c].alpha, refine);
        }
        ++result.refined;
        // A finite fit may serve as a start even if it did not converge, while the list of minima
        // takes converged ones only.
        if (std::isfinite(r.ssr)) refined.push_back({r.ssr, r.theta});
        if (std::isfinite(r.ssr) && (nonlinear.empty() || r.converged)) {
            Eigen::VectorXd theta;
            if (reduced.Expand(r.theta.data(), &theta)) {
                // Refinement works on the whole of alpha, held entries included, so the given
                // values are put back.
                for (int p = 0; p < np; ++p)
                    if (held(p)) theta(p) = opt.held_values(p);
                bool same = false;
                // Minima are told apart by their sums alone: 100 and 100.00005 count as the same
                // one, whatever their parameters are.
                for (const SearchMinimum& m : result.minima)
                    if (std::fabs(m.ssr - r.ssr) <= 1e-6 * std::max(m.ssr, r.ssr)) same = true;
                if (!same) result.minima.push_back({r.ssr, theta});
            }
        }
    }
    std::sort(result.minima.begin(), result.minima.end(),
              [](const SearchMinimum& a, const SearchMinimum& b) { return a.ssr < b.ssr; });
    std::sort(refined.begin(), refined.end(), [](const Candidate& a, const Candidate& b) { return a.ssr < b.ssr; });
    // Between minima equally good (a periodic model: b and b + 2 pi / step fit alike), the one
    // with the smallest nonlinear parameters comes first, not whichever the sampling met first.
    if (!refined.empty()) {
        std::size_t pick = 0;
        for (std::size_t c = 1; c < refined.size(); ++c)
            if (refined[c].ssr <= refined[0].ssr * (1 + 1e-9) + 1e-300 &&
                refined[c].alpha.norm() < refined[pick].alpha.norm())
                pick = c;
        // Brings the picked entry to the front and keeps the order of the others: with pick = 2,
        // A, B, C becomes C, A, B.
        std::rotate(refined.begin(), refined.begin() + static_cast<std::ptrdiff_t>(pick),
                    refined.begin() + static_cast<std::ptrdiff_t>(pick) + 1);
    }
    bool first = true;
    for (const Candidate& c : refined) {
        Eigen::VectorXd theta;
        // Candidates whose linear parameters cannot be recovered are skipped, so the next one that
        // expands becomes the main result. If none does, found stays false.
        if (!reduced.Expand(c.alpha.data(), &theta)) continue;
        for (int p = 0; p < np; ++p)
            if (held(p)) theta(p) = opt.held_values(p);
        if (first) {
            result.found = true;
            result.theta = theta;
            result.ssr = c.ssr;
            first = false;
        } else {
            result.alternatives.push_back(theta);
        }
    }
    return result;
}

}  // namespace curvax::solve
