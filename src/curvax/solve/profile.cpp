/*
 * Finds how far each requested parameter can move down and up from its estimate before the
 * refitted residual sum of squares reaches the level set by the t quantile. ProfileLikelihood
 * makes one task per side, and worker threads claim the tasks. A SideSearch steps outward until
 * the level is bracketed, then closes in on it. Each trial distance goes through Z, which refits
 * the other parameters through HeldParameter and keeps finite results as starting points for later
 * trials. Results go into one slot per task and are merged after the threads are joined.
 */
#include "solve/profile.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>

#include "solve/levenberg_marquardt.h"
#include "solve/thread_pool.h"

namespace curvax::solve {

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

constexpr double kInf = std::numeric_limits<double>::infinity();

// The problem with parameter j held at a value; the others are free, in their order.
class HeldParameter : public LeastSquares {
public:
    // full must already carry the held value at index j. With 3 parameters and j = 1, order_ is
    // {0, 2}, so t(1) stands for parameter 2.
    HeldParameter(const Problem& problem, int j, const VectorXd& full) : p_(problem), full_(full) {
        for (int k = 0; k < problem.NumParams(); ++k)
            if (k != j) order_.push_back(k);
    }
    int NumParams() const override { return static_cast<int>(order_.size()); }
    double Ssr(const double* t) const override {
        Expand(t);
        return p_.Ssr(full_.data());
    }
    bool Linearize(const double* t, MatrixXd* r_aug, double* ssr) const override {
        Expand(t);
        return p_.LinearizeColumns(full_.data(), &order_, r_aug, ssr);
    }
    double SsrAndLinearize(const double* t, MatrixXd* r_aug, bool* linearized, MatrixXd* curvature,
                           bool* curvature_ok) const override {
        (void)curvature;
        Expand(t);
        double ssr = 0;
        *linearized = p_.LinearizeColumns(full_.data(), &order_, r_aug, &ssr);
        // No curvature is computed here, and the flag tells the caller not to read that matrix.
        if (curvature_ok) *curvature_ok = false;
        return std::isfinite(ssr) ? ssr : kInf;
    }
    double DataScale() const override { return p_.DataScale(); }
    std::size_t evaluations() const override { return p_.evaluations(); }
    std::size_t NumCases() const override { return p_.NumCases(); }

    VectorXd Reduce(const VectorXd& full) const {
        VectorXd t(NumParams());
        for (int k = 0; k < NumParams(); ++k) t(k) = full(order_[static_cast<std::size_t>(k)]);
        return t;
    }
    VectorXd Full(const VectorXd& t) const {
        Expand(t.data());
        return full_;
    }

private:
    // Writes only the positions in order_, so full_(j) keeps the held value for the object's whole
    // life. Even the const evaluations overwrite full_, so one object must not be used by two
    // threads at once.
    void Expand(const double* t) const {
        for (std::size_t k = 0; k < order_.size(); ++k) full_(order_[k]) = t[k];
    }
    const Problem& p_;
    std::vector<int> order_;
    mutable VectorXd full_;
};

// One side (sigma = +1 upper, -1 lower) of one parameter's profile.
class SideSearch {
public:
    SideSearch(const Problem& problem, const ProfileRequest& req, int j, int sigma)
        : p_(problem), req_(req), j_(j), sigma_(sigma) {
        const int np = static_cast<int>(req.theta.size());
        // The max keeps a slightly negative variance from turning into NaN. A zero se_ makes Run
        // give the side up as open instead of stepping by zero.
        se_ = std::sqrt(std::max(0.0, req.covariance(j, j)));
        // d theta / d delta along the linear approximation of the profile trace.
        slope_ = VectorXd::Zero(np);
        // Cov_kj / Cov_jj, signed by the direction of the search: with Cov_kj = 2, Cov_jj = 4 and
        // sigma = -1, parameter k changes by -0.5 for each unit moved outward.
        for (int k = 0; k < np; ++k) slope_(k) = se_ > 0 ? sigma * req.covariance(k, j) / (se_ * se_) : 0.0;
        slope_(j) = sigma;
        // The estimate itself is the first solved point, so the nearest-point lookup in Z never
        // meets an empty list.
        points_.push_back({0, 0, req.theta});
    }

    ProfileSide Run() {
        ProfileSide side;
        const double t = req_.t_quantile;
        const double tol = 1e-6 * std::max(1.0, t);
        const double hat = req_.theta(j_);
        double dmax = kInf;
        // Room left before the bound on this side. An estimate on or beyond the bound gives 0, and
        // the side is reported open at once.
        if (req_.has_bounds) dmax = std::max(0.0, sigma_ > 0 ? req_.upper - hat : hat - req_.lower);
        auto done = [&](double delta) {
            side.limit = hat + sigma_ * delta;
            return side;
        };
        auto open = [&](bool at_bound, double z) {
            side.open = true;
            side.open_at_bound = at_bound;
            side.tau_reached = z;
            return side;
        };
        if (dmax <= 0) return open(true, 0);
        if (!(se_ > 0) || !std::isfinite(se_)) return open(false, 0);

        // Outward from the estimate until |tau| passes the level: secant steps aimed a little
        // beyond it, at most four times as far each time.
        double lo_d = 0, lo_z = 0, hi_d = 0, hi_z = 0;
        bool bracketed = false;
        // The first trial is the Wald distance, cut short where the bound is nearer.
        double delta = std::min(t * se_, dmax);
        for (int it = 0; it < 60; ++it) {
            double z = Z(delta);
            if (std::fabs(z - t) <= tol) return done(delta);
            // A non-finite model gives z = +infinity, which also lands here and closes the
            // bracket.
            if (z > t) {
                hi_d = delta, hi_z = z;
                bracketed = true;
                break;
            }
            double next = 2 * delta;
            // Secant through the last two points. With t = 2 and z = 1.6 at delta = 2, after (0,
            // 0), next is about 2 + 0.4 * 2 / 1.6 = 2.5. If z did not rise, the distance is
            // doubled instead.
            if (z > lo_z) next = delta + (t + 0.5 * tol - z) * (delta - lo_d) / (z - lo_z);
            lo_d = delta, lo_z = z;
            if (delta >= dmax) return open(true, z);
            // A profile that flattens out below the level would be followed forever, so the search
            // stops at 1e8 standard errors.
            if (delta > 1e8 * se_) return open(false, z);
            if (!(next > delta)) next = 2 * delta;
            delta = std::min({next, 4 * delta, dmax});
        }
        if (!bracketed) return open(false, lo_z);

        // Between a point below the level and one above it: regula falsi with the Illinois
        // modification (the end kept twice running has its function value halved); bisection
        // while the far end is where the model is not finite.
        double flo = lo_z - t, fhi = hi_z - t;
        int kept = 0;
        double d = hi_d;
        for (int it = 0; it < 80; ++it) {
            if (hi_d - lo_d <= 1e-12 * std::max(std::fabs(hat), se_)) break;
            // With -0.4 at distance 2 and 0.6 at distance 3, the next trial is 2.4. Halving an
            // infinite fhi leaves it infinite, so bisection goes on until the upper end is finite.
            d = std::isfinite(fhi) ? lo_d - flo * (hi_d - lo_d) / (fhi - flo) : 0.5 * (lo_d + hi_d);
            if (!(d > lo_d && d < hi_d)) d = 0.5 * (lo_d + hi_d);
            double f = Z(d) - t;
            if (std::fabs(f) <= tol) return done(d);
            if (f < 0) {
                // kept is negative while the lower end is the one being replaced and positive
                // while the upper end is. A repeat in the same direction halves the value at the
                // stationary end, which pulls the next trial towards it.
                lo_d = d, flo = f;
                if (kept < 0) fhi *= 0.5;
                kept = kept < 0 ? kept - 1 : -1;
            } else {
                hi_d = d, fhi = f;
                if (kept > 0) flo *= 0.5;
                kept = kept > 0 ? kept + 1 : 1;
            }
        }
        // Reached when the bracket has shrunk to rounding size or the steps ran out; the last
        // trial distance is then the limit.
        return done(d);
    }

    bool found_smaller = false;
    double smaller_ssr = kInf;
    VectorXd smaller_theta;

private:
    struct Point {
        double delta, z;
        VectorXd theta;  // the fit of the other parameters there
    };

    // |tau| with theta_j at estimate + sigma delta; +infinity where the model is not finite.
    double Z(double delta) {
        const int np = static_cast<int>(req_.theta.size());
        const Point* near = &points_.front();
        for (const Point& q : points_)
            if (std::fabs(q.delta - delta) < std::fabs(near->delta - delta)) near = &q;
        VectorXd start = near->theta + slope_ * (delta - near->delta);
        start(j_) = req_.theta(j_) + sigma_ * delta;
        // Adding a distance equal to dmax back to the estimate can round to just past the bound,
        // so the held value is clamped as well.
        if (req_.has_bounds) start(j_) = std::min(std::max(start(j_), req_.lower), req_.upper);
        auto clamp = [&](VectorXd& v) {
            if (!req_.has_bounds) return;
            for (int k = 0; k < np; ++k)
                if (k != j_) v(k) = std::min(std::max(v(k), req_.lower), req_.upper);
        };
        clamp(start);
        double ssr = kInf;
        VectorXd theta = start;
        if (np == 1) {
            ssr = p_.Ssr(start.data());
        } else {
            HeldParameter held(p_, j_, start);
            VectorXd x0 = held.Reduce(start);
            const int m = held.NumParams();
            // From a good prediction (large data: the profile trace is nearly straight) one
            // linearization gives S: the Gauss-Newton minimum of the linear model, accepted when
            // the step it takes reduces the sum by less than 1e-3 s^2.
            MatrixXd ra;
            double ssr0;
            bool quick = false;
            if (held.Linearize(x0.data(), &ra, &ssr0)) {
                // ra is the triangular factor R with the transformed residuals as its last column.
                // The squared norm of q is the drop in the sum that a Gauss-Newton step promises,
                // and ra(m, m) squared is what remains.
                VectorXd q = ra.col(m).head(m);
                bool full_rank = true;
                for (int k = 0; k < m; ++k)
                    if (!(std::fabs(ra(k, k)) > 0)) full_rank = false;
                if (full_rank && q.squaredNorm() <= 1e-3 * req_.s * req_.s) {
                    VectorXd x1 = x0 - ra.topLeftCorner(m, m).triangularView<Eigen::Upper>().solve(q);
                    bool inside = true;
                    if (req_.has_bounds)
                        for (int k = 0; k < m; ++k)
                            if (x1(k) < req_.lower || x1(k) > req_.upper) inside = false;
                    // A step that leaves the bounds is not clipped, because ra(m, m) would no
                    // longer be the sum at the clipped point; the full fit takes over.
                    if (inside && x1.allFinite()) {
                        ssr = ra(m, m) * ra(m, m);
                        theta = held.Full(x1);
                        quick = true;
                    }
                }
            }
            if (!quick) {
                LmOptions o;
                o.tolerance = std::max(req_.tolerance, 1e-12);
                o.max_iterations = 200;
                o.polish_iterations = 0;
                o.has_bounds = req_.has_bounds;
                o.lower = req_.lower;
                o.upper = req_.upper;
                LmResult r = LevenbergMarquardt(held, x0, o);
                if (std::isfinite(r.ssr)) {
                    ssr = r.ssr;
                    theta = held.Full(r.theta);
                }
            }
        }
        // Returns before the point is stored, so a failed fit is never used as a start.
        if (!std::isfinite(ssr)) return kInf;
        // The relative margin of 1e-9 keeps rounding noise from being reported as a better fit.
        if (ssr < req_.ssr * (1 - 1e-9) && ssr < smaller_ssr) {
            found_smaller = true;
            smaller_ssr = ssr;
            smaller_theta = theta;
        }
        // With a least sum of 100, s = 2 and a refitted sum of 116, z = sqrt(16) / 2 = 2. Sums at
        // or below the estimate's count as 0, which keeps the root real.
        double z = ssr > req_.ssr ? std::sqrt(ssr - req_.ssr) / req_.s : 0.0;
        points_.push_back({delta, z, theta});
        return z;
    }

    const Problem& p_;
    const ProfileRequest& req_;
    int j_, sigma_;
    double se_ = 0;
    VectorXd slope_;
    std::vector<Point> points_;
};

}  // namespace

std::vector<ProfileInterval> ProfileLikelihood(const Problem& problem, const ProfileRequest& req) {
    const int np = static_cast<int>(req.theta.size());
    std::vector<ProfileInterval> out(static_cast<std::size_t>(np));
    // Without a positive s or a finite level there is no scale for tau, so each interval stays at
    // computed = false.
    if (!(req.s > 0) || !std::isfinite(req.t_quantile)) return out;
    struct Task {
        int j, sigma;
    };
    std::vector<Task> tasks;
    for (int j = 0; j < np; ++j)
        if (j < static_cast<int>(req.wanted.size()) && req.wanted[static_cast<std::size_t>(j)]) {
            out[static_cast<std::size_t>(j)].computed = true;
            tasks.push_back({j, -1});
            tasks.push_back({j, +1});
        }
    if (tasks.empty()) return out;

    const unsigned cores = SharedThreadPool().size();
    const unsigned threads = std::max(1u, std::min<unsigned>(cores, static_cast<unsigned>(tasks.size())));
    // Small data is evaluated in one piece; large data shares the cores among the sides.
    const unsigned per_thread = problem.NumCases() < 32768 ? 1u : std::max(1u, cores / threads);
    struct Found {
        ProfileSide side;
        bool smaller = false;
        double smaller_ssr = kInf;
        VectorXd smaller_theta;
    };
    // Sized before the threads start and indexed by task. The atomic counter hands out each index
    // once, so no two workers write the same slot and no lock is needed.
    std::vector<Found> found(tasks.size());
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        // Declared before the Problem that points to it, so it is destroyed after it.
        ThreadPool pool(per_thread);  // takes the threads it can get
        Problem mine(problem.model(), problem.columns(), problem.y(), problem.NumCases(), &pool);
        for (std::size_t k; (k = next.fetch_add(1)) < tasks.size();) {
            SideSearch search(mine, req, tasks[k].j, tasks[k].sigma);
            found[k].side = search.Run();
            found[k].smaller = search.found_smaller;
            found[k].smaller_ssr = search.smaller_ssr;
            found[k].smaller_theta = search.smaller_theta;
        }
    };
    std::vector<std::thread> pool;
    // Where no more threads can be started (a limit on processes or address space), the sides
    // left are searched by the threads already running.
    try {
        // Starts at 1 because the calling thread also runs work().
        for (unsigned k = 1; k < threads; ++k) pool.emplace_back(work);
    } catch (const std::system_error&) {
    }
    work();
    for (auto& th : pool) th.join();

    for (std::size_t k = 0; k < tasks.size(); ++k) {
        ProfileInterval& iv = out[static_cast<std::size_t>(tasks[k].j)];
        const Found& f = found[k];
        (tasks[k].sigma < 0 ? iv.lower : iv.upper) = f.side;
        // Both sides may have met a smaller sum; the interval keeps the lower of the two.
        if (f.smaller && (!iv.found_smaller || f.smaller_ssr < iv.smaller_ssr)) {
            iv.found_smaller = true;
            iv.smaller_ssr = f.smaller_ssr;
            iv.smaller_theta = f.smaller_theta;
        }
    }
    return out;
}

}  // namespace curvax::solve
