#include "solve/levenberg_marquardt.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace curvax::solve {

const char* StopReasonName(StopReason reason) {
    switch (reason) {
        case StopReason::Converged: return "converged";
        case StopReason::IterationLimit: return "iteration limit";
        case StopReason::NoProgress: return "no progress";
        case StopReason::Singular: return "singular";
        case StopReason::PerfectFit: return "perfect fit";
        case StopReason::BadStartValues: return "bad start values";
        case StopReason::AtBound: return "parameter at bound";
    }
    return "?";
}

namespace {

constexpr double kEps = std::numeric_limits<double>::epsilon();
constexpr double kDwarf = std::numeric_limits<double>::min();

using Eigen::MatrixXd;
using Eigen::VectorXd;

// Solves  min || [R; sqrt(par) D] P' x - [qtb; 0] ||  by Givens rotations, given R of J P = Q R
// (upper triangle of r). On return the strict lower triangle of r holds S' with
//   P' (J'J + D D) P = S' S,
// sdiag the diagonal of S; the upper triangle and the diagonal of r are kept (MINPACK qrsolv).
void QrSolve(MatrixXd& r, const std::vector<int>& ipvt, const VectorXd& diag, const VectorXd& qtb, VectorXd& x,
             VectorXd& sdiag) {
    const int n = static_cast<int>(r.cols());
    VectorXd wa(n);
    for (int j = 0; j < n; ++j) {
        for (int i = j; i < n; ++i) r(i, j) = r(j, i);
        x(j) = r(j, j);
        wa(j) = qtb(j);
    }
    for (int j = 0; j < n; ++j) {
        const int l = ipvt[static_cast<std::size_t>(j)];
        if (diag(l) != 0) {
            for (int k = j; k < n; ++k) sdiag(k) = 0;
            sdiag(j) = diag(l);
            double qtbpj = 0;
            for (int k = j; k < n; ++k) {
                if (sdiag(k) == 0) continue;
                double cs, sn;
                if (std::fabs(r(k, k)) < std::fabs(sdiag(k))) {
                    double cotan = r(k, k) / sdiag(k);
                    sn = 0.5 / std::sqrt(0.25 + 0.25 * cotan * cotan);
                    cs = sn * cotan;
                } else {
                    double tn = sdiag(k) / r(k, k);
                    cs = 0.5 / std::sqrt(0.25 + 0.25 * tn * tn);
                    sn = cs * tn;
                }
                r(k, k) = cs * r(k, k) + sn * sdiag(k);
                double temp = cs * wa(k) + sn * qtbpj;
                qtbpj = -sn * wa(k) + cs * qtbpj;
                wa(k) = temp;
                for (int i = k + 1; i < n; ++i) {
                    temp = cs * r(i, k) + sn * sdiag(i);
                    sdiag(i) = -sn * r(i, k) + cs * sdiag(i);
                    r(i, k) = temp;
                }
            }
        }
        sdiag(j) = r(j, j);
        r(j, j) = x(j);
    }
    int nsing = n;
    for (int j = 0; j < n; ++j) {
        if (sdiag(j) == 0 && nsing == n) nsing = j;
        if (nsing < n) wa(j) = 0;
    }
    for (int j = nsing - 1; j >= 0; --j) {
        double sum = 0;
        for (int i = j + 1; i < nsing; ++i) sum += r(i, j) * wa(i);
        wa(j) = (wa(j) - sum) / sdiag(j);
    }
    for (int j = 0; j < n; ++j) x(ipvt[static_cast<std::size_t>(j)]) = wa(j);
}

// The Levenberg-Marquardt parameter: par = 0 when the Gauss-Newton step lies inside the trust
// region, otherwise par > 0 with | ||D x|| - delta | <= 0.1 delta, where x solves
//   (J'J + par D D) x = J' r,
// found by Newton's method on phi(par) = ||D x(par)|| - delta (MINPACK lmpar).
double LmPar(MatrixXd& r, const std::vector<int>& ipvt, const VectorXd& diag, const VectorXd& qtb, double delta,
             double par, VectorXd& x, VectorXd& sdiag) {
    const int n = static_cast<int>(r.cols());
    VectorXd wa1(n), wa2(n);
    int nsing = n;
    for (int j = 0; j < n; ++j) {
        wa1(j) = qtb(j);
        if (r(j, j) == 0 && nsing == n) nsing = j;
        if (nsing < n) wa1(j) = 0;
    }
    for (int j = nsing - 1; j >= 0; --j) {
        wa1(j) /= r(j, j);
        double temp = wa1(j);
        for (int i = 0; i < j; ++i) wa1(i) -= r(i, j) * temp;
    }
    for (int j = 0; j < n; ++j) x(ipvt[static_cast<std::size_t>(j)]) = wa1(j);

    for (int j = 0; j < n; ++j) wa2(j) = diag(j) * x(j);
    double dxnorm = wa2.norm();
    double fp = dxnorm - delta;
    if (fp <= 0.1 * delta) return 0.0;

    // Lower bound parl from the Newton step at par = 0 (only when R is nonsingular).
    double parl = 0;
    if (nsing >= n) {
        for (int j = 0; j < n; ++j) {
            int l = ipvt[static_cast<std::size_t>(j)];
            wa1(j) = diag(l) * (wa2(l) / dxnorm);
        }
        for (int j = 0; j < n; ++j) {
            double sum = 0;
            for (int i = 0; i < j; ++i) sum += r(i, j) * wa1(i);
            wa1(j) = (wa1(j) - sum) / r(j, j);
        }
        double temp = wa1.norm();
        parl = ((fp / delta) / temp) / temp;
    }
    // Upper bound paru from the scaled gradient.
    for (int j = 0; j < n; ++j) {
        double sum = 0;
        for (int i = 0; i <= j; ++i) sum += r(i, j) * qtb(i);
        wa1(j) = sum / diag(ipvt[static_cast<std::size_t>(j)]);
    }
    double gnorm = wa1.norm();
    double paru = gnorm / delta;
    if (paru == 0) paru = kDwarf / std::min(delta, 0.1);

    par = std::max(par, parl);
    par = std::min(par, paru);
    if (par == 0) par = gnorm / dxnorm;

    for (int iter = 1;; ++iter) {
        if (par == 0) par = std::max(kDwarf, 0.001 * paru);
        double temp = std::sqrt(par);
        for (int j = 0; j < n; ++j) wa1(j) = temp * diag(j);
        QrSolve(r, ipvt, wa1, qtb, x, sdiag);
        for (int j = 0; j < n; ++j) wa2(j) = diag(j) * x(j);
        dxnorm = wa2.norm();
        temp = fp;
        fp = dxnorm - delta;
        if (std::fabs(fp) <= 0.1 * delta || (parl == 0 && fp <= temp && temp < 0) || iter == 10) break;
        // Newton correction.
        for (int j = 0; j < n; ++j) {
            int l = ipvt[static_cast<std::size_t>(j)];
            wa1(j) = diag(l) * (wa2(l) / dxnorm);
        }
        for (int j = 0; j < n; ++j) {
            wa1(j) /= sdiag(j);
            double t = wa1(j);
            for (int i = j + 1; i < n; ++i) wa1(i) -= r(i, j) * t;
        }
        temp = wa1.norm();
        double parc = ((fp / delta) / temp) / temp;
        if (fp > 0) parl = std::max(parl, par);
        if (fp < 0) paru = std::min(paru, par);
        par = std::max(parl, par + parc);
    }
    return par;
}

// The linear model at the current estimates, restricted to the parameters that are free for
// this step: R and the pivots of the free columns of J, Q'r, and the column norms of J.
struct Factorization {
    std::vector<int> free_set;
    MatrixXd r;
    std::vector<int> ipvt;
    VectorXd qtf;
    VectorXd acnorm;
    VectorXd c;  // last column of R of [J r]: ||c|| = ||r||
};

void Factorize(const MatrixXd& ra, const VectorXd& x, const LmOptions& opt, Factorization* f) {
    const int np = static_cast<int>(x.size());
    f->acnorm.resize(np);
    for (int j = 0; j < np; ++j) f->acnorm(j) = ra.col(j).norm();
    f->c = ra.col(np);
    const VectorXd grad = ra.leftCols(np).transpose() * f->c;  // J'r
    // Held at a bound for this step: at the bound with the descent direction pointing outward.
    f->free_set.clear();
    for (int j = 0; j < np; ++j) {
        bool held = opt.has_bounds && ((x(j) <= opt.lower && grad(j) > 0) || (x(j) >= opt.upper && grad(j) < 0));
        if (!held) f->free_set.push_back(j);
    }
    const int nf = static_cast<int>(f->free_set.size());
    f->ipvt.assign(static_cast<std::size_t>(nf), 0);
    if (nf == 0) return;
    MatrixXd m(np + 1, nf);
    for (int k = 0; k < nf; ++k) m.col(k) = ra.col(f->free_set[static_cast<std::size_t>(k)]);
    Eigen::ColPivHouseholderQR<MatrixXd> qr(m);
    f->r = qr.matrixQR().topRows(nf).triangularView<Eigen::Upper>();
    for (int k = 0; k < nf; ++k) f->ipvt[static_cast<std::size_t>(k)] = qr.colsPermutation().indices()(k);
    f->qtf = (qr.householderQ().adjoint() * f->c).head(nf);
}

// Adds the geodesic acceleration a/2 to the step *p (see LmOptions). False, with *refused set,
// when the acceleration is too large against the step for the second-order model to hold.
bool AccelerationStep(const LeastSquares& problem, const VectorXd& x, double par, const VectorXd& diag_free,
                      const Factorization& fz, VectorXd* p, bool* refused) {
    const int np = static_cast<int>(x.size());
    const int nf = static_cast<int>(fz.free_set.size());
    VectorXd g(np);
    if (!problem.CurvatureGradient(x.data(), p->data(), g.data())) return false;
    for (int j = 0; j < nf; ++j)
        if (fz.r(j, j) == 0) return false;
    // (R'R + par D D) a = -g in pivoted coordinates: w = R^-T (-P'g), then the damped solve.
    VectorXd gp(nf);
    for (int k = 0; k < nf; ++k) gp(k) = g(fz.free_set[static_cast<std::size_t>(fz.ipvt[static_cast<std::size_t>(k)])]);
    VectorXd w = fz.r.triangularView<Eigen::Upper>().transpose().solve(-gp);
    MatrixXd r = fz.r;
    VectorXd a(nf), sdiag(nf);
    QrSolve(r, fz.ipvt, std::sqrt(par) * diag_free, w, a, sdiag);
    double vnorm = 0, anorm = 0;
    for (int k = 0; k < nf; ++k) {
        int j = fz.free_set[static_cast<std::size_t>(k)];
        vnorm += diag_free(k) * diag_free(k) * (*p)(j) * (*p)(j);
        anorm += diag_free(k) * diag_free(k) * a(k) * a(k);
    }
    if (!std::isfinite(anorm) || 2 * std::sqrt(anorm) > 0.75 * std::sqrt(vnorm)) {
        *refused = 2 * std::sqrt(anorm) > 0.75 * std::sqrt(vnorm);
        return false;
    }
    for (int k = 0; k < nf; ++k) (*p)(fz.free_set[static_cast<std::size_t>(k)]) += 0.5 * a(k);
    return true;
}

}  // namespace

int NumericalRank(const MatrixXd& r_aug, double tolerance) {
    const Eigen::Index np = r_aug.cols() - 1;
    if (np <= 0) return 0;
    MatrixXd rj = r_aug.topLeftCorner(np, np);
    for (Eigen::Index j = 0; j < np; ++j) {
        double norm = rj.col(j).norm();
        if (norm > 0) rj.col(j) /= norm;
    }
    Eigen::JacobiSVD<MatrixXd> svd(rj);
    const VectorXd& sv = svd.singularValues();
    int rank = 0;
    for (Eigen::Index k = 0; k < sv.size(); ++k)
        if (sv(k) > 0 && sv(k) > tolerance * sv(0)) ++rank;
    return rank;
}

bool IsPerfectFit(double ssr, const LeastSquares& problem) {
    return ssr <= (16 * kEps) * (16 * kEps) * problem.DataScale();
}

namespace {

// One run of the solver: its state, and each stage of an iteration as a step of its own.
//
// The outer loop linearizes at the current estimates (R of [J r], then the factorization of
// the free columns); the inner loop computes a step for the current trust region, compares the
// actual with the predicted reduction, updates the radius and accepts or rejects the step, and
// applies the stopping tests, until a step is accepted or the fit stops. The formulas follow
// MINPACK's lmder (J. J. More, B. S. Garbow and K. E. Hillstrom, "User Guide for MINPACK-1",
// Argonne National Laboratory report ANL-80-74, 1980, and More 1978, cited at LmPar).
class Solver {
public:
    Solver(const LeastSquares& problem, const VectorXd& start, const LmOptions& opt)
        : problem_(problem),
          opt_(opt),
          np_(problem.NumParams()),
          evaluations_before_(problem.evaluations()),
          perfect_ssr_((16 * kEps) * (16 * kEps) * problem.DataScale()),
          max_evaluations_(static_cast<std::size_t>(std::max(200, 20 * (opt.max_iterations + 1)))),
          x_(start),
          diag_(VectorXd::Ones(problem.NumParams())) {}

    LmResult Run() {
        if (!Begin()) return res_;
        while (!stop_) {
            if (!Linearize()) break;
            if (fz_.free_set.empty()) {
                res_.converged = true;
                Finish(StopReason::AtBound, "every parameter is held at a bound");
                break;
            }
            InitializeScaling();
            const double gnorm = ScaledGradient();
            if (gnorm <= kEps) {
                res_.converged = true;
                Finish(StopReason::Converged, "the gradient is zero to machine precision");
                break;
            }
            for (int j = 0; j < np_; ++j) diag_(j) = std::max(diag_(j), fz_.acnorm(j));
            const int nf = static_cast<int>(fz_.free_set.size());
            VectorXd diag_free(nf);
            for (int k = 0; k < nf; ++k) diag_free(k) = diag_(fz_.free_set[static_cast<std::size_t>(k)]);
            Trial trial;
            do {
                trial = ComputeStep(diag_free);
                UpdateRadius(trial);
                if (trial.ratio >= 1e-4)
                    StepAccepted(trial);
                else
                    StepRejected(trial);
                if (stop_ || StoppingTests(trial, gnorm)) break;
            } while (trial.ratio < 1e-4);
        }
        if (res_.converged && res_.reason == StopReason::Converged && opt_.polish_iterations > 0) NewtonPolish();
        return Conclude();
    }

private:
    // A trial step and what it did: x_t = x + p (projected onto the bounds), its scaled length
    // ||D p||, the actual and predicted relative reductions of ||r||^2 and their ratio.
    struct Trial {
        VectorXd xt;
        double pnorm = 0, ssr = 0, fnorm = 0;
        double actred = -1, prered = 0, dirder = 0, ratio = 0;
        MatrixXd ra;  // R of [J r] at xt, when linearized
        bool linearized = false;
    };

    bool Clamp(VectorXd& v) const {
        bool changed = false;
        if (!opt_.has_bounds) return false;
        for (int j = 0; j < np_; ++j) {
            double c = std::min(std::max(v(j), opt_.lower), opt_.upper);
            if (c != v(j)) changed = true;
            v(j) = c;
        }
        return changed;
    }

    void Record(int iteration, double lambda, double step) {
        if (!opt_.keep_history) return;
        res_.history.push_back({iteration, ssr_, lambda, step, x_});
    }

    void Finish(StopReason reason, std::string detail) {
        res_.reason = reason;
        res_.detail = std::move(detail);
    }

    // The start, inside the bounds: false when the model is not finite there.
    bool Begin() {
        Clamp(x_);
        ssr_ = problem_.Ssr(x_.data());
        res_.theta = x_;
        res_.ssr = ssr_;
        if (!std::isfinite(ssr_)) {
            Finish(StopReason::BadStartValues, "the model is not finite at the start values");
            res_.evaluations = static_cast<int>(problem_.evaluations() - evaluations_before_);
            return false;
        }
        Record(0, 0, 0);
        fnorm_ = std::sqrt(ssr_);
        if (ssr_ <= perfect_ssr_) {
            Finish(StopReason::PerfectFit, "the residuals are zero to rounding at the start values");
            res_.converged = true;
            stop_ = true;
        }
        return true;
    }

    // R of [J r] at x and the factorization of the columns free for this step. R is at hand
    // when the pass over the data that evaluated the accepted step made it too; it counts as an
    // evaluation all the same, so that the limit on evaluations stops the fit where it did.
    bool Linearize() {
        double ssr_lin;
        if (ra_at_x_) {
            ++reused_;
        } else if (!problem_.Linearize(x_.data(), &ra_, &ssr_lin)) {
            Finish(StopReason::NoProgress, "the derivatives are not finite at the current estimates");
            ra_at_x_ = false;
            return false;
        }
        ra_at_x_ = true;
        Factorize(ra_, x_, opt_, &fz_);
        return true;
    }

    // On the first iteration: D from the column norms of J, and the first trust region
    // delta = factor ||D x|| (lmder with mode 1).
    void InitializeScaling() {
        if (initialized_) return;
        initialized_ = true;
        for (int j = 0; j < np_; ++j) diag_(j) = fz_.acnorm(j) == 0 ? 1.0 : fz_.acnorm(j);
        xnorm_ = diag_.cwiseProduct(x_).norm();
        delta_ = opt_.initial_factor * xnorm_;
        if (delta_ == 0) delta_ = opt_.initial_factor;
    }

    // The largest cosine between r and a column of J (lmder's gnorm, the gtol test).
    double ScaledGradient() const {
        double gnorm = 0;
        if (fnorm_ == 0) return 0;
        const int nf = static_cast<int>(fz_.free_set.size());
        for (int j = 0; j < nf; ++j) {
            int l = fz_.ipvt[static_cast<std::size_t>(j)];
            double al = fz_.acnorm(fz_.free_set[static_cast<std::size_t>(l)]);
            if (al == 0) continue;
            double sum = 0;
            for (int i = 0; i <= j; ++i) sum += fz_.r(i, j) * (fz_.qtf(i) / fnorm_);
            gnorm = std::max(gnorm, std::fabs(sum / al));
        }
        return gnorm;
    }

    // The Levenberg-Marquardt step for the current radius (LmPar), with the geodesic
    // acceleration when asked for (Transtrum and Sethna 2012), projected onto the bounds; the
    // model evaluated there, and the actual against the predicted reduction.
    Trial ComputeStep(const VectorXd& diag_free) {
        Trial t;
        const int nf = static_cast<int>(fz_.free_set.size());
        MatrixXd& r = fz_.r;
        VectorXd pf(nf), sdiag(nf);
        par_ = LmPar(r, fz_.ipvt, diag_free, fz_.qtf, delta_, par_, pf, sdiag);
        VectorXd p = VectorXd::Zero(np_);
        for (int k = 0; k < nf; ++k) p(fz_.free_set[static_cast<std::size_t>(k)]) = -pf(k);
        // A refused acceleration leaves the plain step: rejecting the step as well made the
        // trust region collapse on curved valleys (Bennett5).
        bool accelerated = false, acceleration_refused = false;
        if (opt_.geodesic_acceleration && problem_.HasSecondDerivatives() &&
            AccelerationStep(problem_, x_, par_, diag_free, fz_, &p, &acceleration_refused))
            accelerated = true;
        t.xt = x_ + p;
        bool clamped = Clamp(t.xt) || accelerated;
        VectorXd peff = t.xt - x_;
        t.pnorm = diag_.cwiseProduct(peff).norm();
        // On the first iteration the radius is no larger than the first step.
        if (iter_ == 0) delta_ = std::min(delta_, t.pnorm);

        // After an accepted step the next is likely accepted too: its pass over the data makes
        // the linearization there as well (the sum of squares is the same either way).
        if (speculate_)
            t.ssr = problem_.SsrAndLinearize(t.xt.data(), &t.ra, &t.linearized);
        else
            t.ssr = problem_.Ssr(t.xt.data());
        t.fnorm = std::isfinite(t.ssr) ? std::sqrt(t.ssr) : std::numeric_limits<double>::infinity();
        if (0.1 * t.fnorm < fnorm_) t.actred = 1 - (t.fnorm / fnorm_) * (t.fnorm / fnorm_);

        if (!clamped) {
            // ||J p||^2 + 2 par ||D p||^2, relative to ||r||^2 (MINPACK's form, free of
            // cancellation), and the directional derivative for the radius reduction.
            VectorXd wa3 = VectorXd::Zero(nf);
            for (int j = 0; j < nf; ++j) {
                double v = -pf(fz_.ipvt[static_cast<std::size_t>(j)]);
                for (int i = 0; i <= j; ++i) wa3(i) += r(i, j) * v;
            }
            double temp1 = wa3.norm() / fnorm_;
            double temp2 = std::sqrt(par_) * t.pnorm / fnorm_;
            t.prered = temp1 * temp1 + 2 * temp2 * temp2;
            t.dirder = -(temp1 * temp1 + temp2 * temp2);
        } else {
            // The step that was taken is not the one LmPar solved for: ||r||^2 - ||r + J p||^2
            // = -(2 r'Jp + ||Jp||^2), with [J r] = Q [R_J c].
            VectorXd v = ra_.leftCols(np_) * peff;
            double cv = fz_.c.dot(v), vv = v.squaredNorm();
            t.prered = -(2 * cv + vv) / (fnorm_ * fnorm_);
            t.dirder = cv / (fnorm_ * fnorm_);
        }
        t.ratio = t.prered != 0 ? t.actred / t.prered : 0;
        return t;
    }

    // The trust region after a trial (lmder): shrunk when the ratio is at most 0.25, by the
    // factor from the quadratic through the actual reduction (at least 0.1); doubled around the
    // step when the ratio is at least 0.75 or the step was Gauss-Newton (par = 0).
    void UpdateRadius(const Trial& t) {
        if (t.ratio <= 0.25) {
            double temp = t.actred >= 0 ? 0.5 : 0.5 * t.dirder / (t.dirder + 0.5 * t.actred);
            if (!(0.1 * t.fnorm < fnorm_) || !(temp >= 0.1)) temp = 0.1;
            delta_ = temp * std::min(delta_, t.pnorm / 0.1);
            par_ = par_ / temp;
        } else if (par_ == 0 || t.ratio >= 0.75) {
            delta_ = t.pnorm / 0.5;
            par_ = 0.5 * par_;
        }
    }

    // A successful step (ratio >= 1e-4): the estimates move; a sum of squares zero to rounding
    // ends the fit as a perfect fit.
    void StepAccepted(Trial& t) {
        x_ = t.xt;
        ssr_ = t.ssr;
        fnorm_ = t.fnorm;
        xnorm_ = diag_.cwiseProduct(x_).norm();
        ++iter_;
        ra_at_x_ = t.linearized;
        if (t.linearized) ra_.swap(t.ra);
        speculate_ = true;
        Record(iter_, par_, t.pnorm);
        if (ssr_ <= perfect_ssr_) {
            res_.converged = true;
            Finish(StopReason::PerfectFit, "the residuals are zero to rounding");
            stop_ = true;
        }
    }

    // An unsuccessful step: the estimates stay; the smaller radius (UpdateRadius) is tried next
    // with the same linearization.
    void StepRejected(const Trial&) {
        ++rejected_;
        speculate_ = false;
    }

    // The tests of lmder after each trial: the relative reduction of the sum of squares (ftol),
    // the relative size of the trust region against the estimates (xtol), machine precision;
    // then the iteration limit and the number of model evaluations. True when the fit stops.
    bool StoppingTests(const Trial& t, double gnorm) {
        const double tol = opt_.tolerance;
        bool ftest = std::fabs(t.actred) <= tol && t.prered <= tol && 0.5 * t.ratio <= 1;
        bool xtest = delta_ <= tol * xnorm_;
        bool at_precision = (std::fabs(t.actred) <= kEps && t.prered <= kEps && 0.5 * t.ratio <= 1) ||
                            delta_ <= kEps * xnorm_ || gnorm <= kEps;
        if (ftest || xtest || at_precision) {
            res_.converged = true;
            Finish(StopReason::Converged,
                   ftest ? "the relative reduction of the residual sum of squares is below the tolerance"
                         : (xtest ? "the relative change of the estimates is below the tolerance"
                                  : "no further reduction is possible at machine precision"));
            stop_ = true;
            return true;
        }
        if (iter_ >= opt_.max_iterations) {
            Finish(StopReason::IterationLimit, "the iteration limit was reached");
            stop_ = true;
            return true;
        }
        if (problem_.evaluations() - evaluations_before_ + reused_ >= max_evaluations_) {
            Finish(StopReason::NoProgress, "too many trial steps failed to reduce the residual sum of squares");
            stop_ = true;
            return true;
        }
        return false;
    }

    // Converged already: Newton steps toward machine precision. With J P = Q R and
    // S = sum r_i f_i'' (exact second derivatives), the Newton step H d = -J'r with H = J'J + S
    // (the Hessian of ||r||^2 / 2; J. Nocedal and S. J. Wright, "Numerical Optimization", 2nd
    // ed., Springer 2006, section 10.3) is computed as d = P R^-1 z,
    // (I + R^-T P'S P R^-1) z = -Q'r, which keeps the conditioning of J rather than squaring
    // it; S = 0 gives the Gauss-Newton step. Near the minimum the quadratic model is exact to
    // rounding, while the measured reduction is lost in the rounding of the sum of squares, so a
    // step is kept unless it makes the sum clearly worse. This settles estimates that the sum of
    // squares hardly depends on, and converges quadratically also where large residuals make
    // Gauss-Newton converge only linearly.
    void NewtonPolish() {
        double last_step = std::numeric_limits<double>::infinity();
        bool newton = true;
        for (int k = 0; k < opt_.polish_iterations && iter_ < opt_.max_iterations; ++k) {
            double ssr_lin;
            if (!ra_at_x_) {
                if (!problem_.Linearize(x_.data(), &ra_, &ssr_lin)) break;
                ra_at_x_ = true;
            }
            Factorize(ra_, x_, opt_, &fz_);
            const int nf = static_cast<int>(fz_.free_set.size());
            if (nf == 0) break;
            VectorXd z = -fz_.qtf;
            bool full_rank = true;
            for (int j = 0; j < nf; ++j)
                if (!(std::fabs(fz_.r(j, j)) > 0)) full_rank = false;
            if (!full_rank) break;
            auto rt = fz_.r.triangularView<Eigen::Upper>();
            if (newton && nf == np_ && problem_.HasSecondDerivatives()) {
                if (!curvature_at_x_) {
                    // The residuals and S from one pass (the residuals at x are finite: the
                    // sum of squares there is).
                    curvature_ok_ = problem_.ResidualCurvature(x_.data(), nullptr, &curvature_);
                    curvature_at_x_ = true;
                }
                if (curvature_ok_) {
                    const MatrixXd& curvature = curvature_;
                    MatrixXd sp(nf, nf);
                    for (int a = 0; a < nf; ++a)
                        for (int b = 0; b < nf; ++b)
                            sp(a, b) = curvature(fz_.ipvt[static_cast<std::size_t>(a)],
                                                 fz_.ipvt[static_cast<std::size_t>(b)]);
                    // W = R^-T Sp R^-1, from two triangular solves.
                    MatrixXd w = rt.transpose().solve(sp);
                    w = rt.transpose().solve(w.transpose()).eval();
                    MatrixXd m = MatrixXd::Identity(nf, nf) + 0.5 * (w + w.transpose());
                    Eigen::LLT<MatrixXd> llt(m);
                    if (llt.info() == Eigen::Success && m.allFinite())
                        z = llt.solve(z);
                    else
                        newton = false;  // not a minimum of the quadratic model: Gauss-Newton only
                } else {
                    newton = false;
                }
            }
            VectorXd dp = rt.solve(z);
            VectorXd xt = x_;
            for (int j = 0; j < nf; ++j)
                xt(fz_.free_set[static_cast<std::size_t>(fz_.ipvt[static_cast<std::size_t>(j)])]) += dp(j);
            Clamp(xt);
            double step = diag_.cwiseProduct(xt - x_).norm();
            if (step == 0 || !std::isfinite(step)) break;
            if (k > 0 && !(step < 0.5 * last_step)) break;  // no longer converging: rounding level
            // The trial's pass makes the linearization there (and S while Newton steps go on),
            // for the next step or the statistics once the step is kept.
            // Rounding in f moves the sum of squares by up to about 2 eps sqrt(SSR sum y^2).
            const bool want_curvature = newton && problem_.HasSecondDerivatives();
            MatrixXd ra_t, curvature_t;
            bool linearized = false, curvature_ok = false;
            double ssr1 = problem_.SsrAndLinearize(xt.data(), &ra_t, &linearized,
                                                   want_curvature ? &curvature_t : nullptr, &curvature_ok);
            double noise = 8 * kEps * std::sqrt(ssr_ * problem_.DataScale()) + 64 * kEps * ssr_;
            if (!(ssr1 <= ssr_ + noise)) break;
            x_ = xt;
            ssr_ = ssr1;
            ++iter_;
            ra_at_x_ = linearized;
            if (linearized) ra_.swap(ra_t);
            curvature_at_x_ = want_curvature;
            curvature_ok_ = curvature_ok;
            if (want_curvature) curvature_.swap(curvature_t);
            Record(iter_, 0, step);
            last_step = step;
            if (step <= 4 * kEps * diag_.cwiseProduct(x_).norm()) break;
        }
    }

    // The result: the estimates, R of [J r] there for the statistics, which parameters sit at a
    // bound (a converged fit with one there is reported as such), and the evaluations spent.
    LmResult Conclude() {
        res_.theta = x_;
        res_.ssr = ssr_;
        res_.iterations = iter_;
        if (!ra_at_x_) {
            double ssr_lin;
            res_.r_aug_valid = problem_.Linearize(x_.data(), &ra_, &ssr_lin);
        } else {
            res_.r_aug_valid = true;
        }
        res_.r_aug = ra_;
        res_.at_bound.assign(static_cast<std::size_t>(np_), false);
        bool any_at_bound = false;
        if (opt_.has_bounds)
            for (int j = 0; j < np_; ++j)
                if (x_(j) <= opt_.lower || x_(j) >= opt_.upper)
                    res_.at_bound[static_cast<std::size_t>(j)] = any_at_bound = true;
        if (res_.converged && any_at_bound && res_.reason == StopReason::Converged) res_.reason = StopReason::AtBound;
        res_.evaluations = static_cast<int>(problem_.evaluations() - evaluations_before_);
        return res_;
    }

    const LeastSquares& problem_;
    const LmOptions& opt_;
    const int np_;
    const std::size_t evaluations_before_;
    const double perfect_ssr_;
    const std::size_t max_evaluations_;
    LmResult res_;
    VectorXd x_, diag_;
    double ssr_ = 0, fnorm_ = 0;
    double delta_ = 0, xnorm_ = 0, par_ = 0;
    bool initialized_ = false, stop_ = false;
    int iter_ = 0, rejected_ = 0;
    MatrixXd ra_;
    bool ra_at_x_ = false;
    bool speculate_ = true;   // the next trial linearizes too (the last one was accepted)
    std::size_t reused_ = 0;  // linearizations taken from a trial's pass
    // S = sum r_i f_i'' at x for the Newton steps, when a trial's pass made it.
    MatrixXd curvature_;
    bool curvature_at_x_ = false, curvature_ok_ = false;
    Factorization fz_;
};

}  // namespace

LmResult LevenbergMarquardt(const LeastSquares& problem, const VectorXd& start, const LmOptions& opt) {
    return Solver(problem, start, opt).Run();
}

}  // namespace curvax::solve
