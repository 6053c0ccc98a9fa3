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
    for (int k = 0; k < nf; ++k)
        gp(k) = g(fz.free_set[static_cast<std::size_t>(fz.ipvt[static_cast<std::size_t>(k)])]);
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

LmResult LevenbergMarquardt(const LeastSquares& problem, const VectorXd& start, const LmOptions& opt) {
    const int np = problem.NumParams();
    const std::size_t evaluations_before = problem.evaluations();
    LmResult res;
    VectorXd x = start;
    auto clamp = [&](VectorXd& v) {
        bool changed = false;
        if (!opt.has_bounds) return false;
        for (int j = 0; j < np; ++j) {
            double c = std::min(std::max(v(j), opt.lower), opt.upper);
            if (c != v(j)) changed = true;
            v(j) = c;
        }
        return changed;
    };
    clamp(x);
    const double perfect_ssr = (16 * kEps) * (16 * kEps) * problem.DataScale();
    const std::size_t max_evaluations = static_cast<std::size_t>(std::max(200, 20 * (opt.max_iterations + 1)));

    double ssr = problem.Ssr(x.data());
    auto record = [&](int iteration, double lambda, double step) {
        if (!opt.keep_history) return;
        res.history.push_back({iteration, ssr, lambda, step, x});
    };
    auto finish = [&](StopReason reason, std::string detail) {
        res.reason = reason;
        res.detail = std::move(detail);
    };
    res.theta = x;
    res.ssr = ssr;
    if (!std::isfinite(ssr)) {
        finish(StopReason::BadStartValues, "the model is not finite at the start values");
        res.evaluations = static_cast<int>(problem.evaluations() - evaluations_before);
        return res;
    }
    record(0, 0, 0);

    double fnorm = std::sqrt(ssr);
    VectorXd diag = VectorXd::Ones(np);
    double delta = 0, xnorm = 0, par = 0;
    bool initialized = false;
    int iter = 0;
    bool stop = false;
    MatrixXd ra;
    bool ra_at_x = false;

    if (ssr <= perfect_ssr) {
        finish(StopReason::PerfectFit, "the residuals are zero to rounding at the start values");
        res.converged = true;
        stop = true;
    }

    Factorization fz;
    auto bump_evaluations_exceeded = [&] { return problem.evaluations() - evaluations_before >= max_evaluations; };

    while (!stop) {
        double ssr_lin;
        if (!problem.Linearize(x.data(), &ra, &ssr_lin)) {
            finish(StopReason::NoProgress, "the derivatives are not finite at the current estimates");
            ra_at_x = false;
            break;
        }
        ra_at_x = true;
        Factorize(ra, x, opt, &fz);
        const int nf = static_cast<int>(fz.free_set.size());
        if (nf == 0) {
            res.converged = true;
            finish(StopReason::AtBound, "every parameter is held at a bound");
            break;
        }
        MatrixXd& r = fz.r;
        const std::vector<int>& ipvt = fz.ipvt;
        const VectorXd& qtf = fz.qtf;
        const VectorXd& acnorm = fz.acnorm;
        const VectorXd& c = fz.c;

        if (!initialized) {
            initialized = true;
            for (int j = 0; j < np; ++j) diag(j) = acnorm(j) == 0 ? 1.0 : acnorm(j);
            xnorm = diag.cwiseProduct(x).norm();
            delta = opt.initial_factor * xnorm;
            if (delta == 0) delta = opt.initial_factor;
        }

        // Scaled gradient: the largest cosine between r and a column of J.
        double gnorm = 0;
        if (fnorm != 0) {
            for (int j = 0; j < nf; ++j) {
                int l = ipvt[static_cast<std::size_t>(j)];
                double al = acnorm(fz.free_set[static_cast<std::size_t>(l)]);
                if (al == 0) continue;
                double sum = 0;
                for (int i = 0; i <= j; ++i) sum += r(i, j) * (qtf(i) / fnorm);
                gnorm = std::max(gnorm, std::fabs(sum / al));
            }
        }
        if (gnorm <= kEps) {
            res.converged = true;
            finish(StopReason::Converged, "the gradient is zero to machine precision");
            break;
        }
        for (int j = 0; j < np; ++j) diag(j) = std::max(diag(j), acnorm(j));
        VectorXd diag_free(nf);
        for (int k = 0; k < nf; ++k) diag_free(k) = diag(fz.free_set[static_cast<std::size_t>(k)]);

        double ratio = 0;
        do {
            VectorXd pf(nf), sdiag(nf);
            par = LmPar(r, ipvt, diag_free, qtf, delta, par, pf, sdiag);
            VectorXd p = VectorXd::Zero(np);
            for (int k = 0; k < nf; ++k) p(fz.free_set[static_cast<std::size_t>(k)]) = -pf(k);
            // A refused acceleration leaves the plain step: rejecting the step as well made the
            // trust region collapse on curved valleys (Bennett5).
            bool accelerated = false, acceleration_refused = false;
            if (opt.geodesic_acceleration && problem.HasSecondDerivatives() &&
                AccelerationStep(problem, x, par, diag_free, fz, &p, &acceleration_refused))
                accelerated = true;
            VectorXd xt = x + p;
            bool clamped = clamp(xt) || accelerated;
            VectorXd peff = xt - x;
            double pnorm = diag.cwiseProduct(peff).norm();
            if (iter == 0) delta = std::min(delta, pnorm);

            double ssr1 = problem.Ssr(xt.data());
            double fnorm1 = std::isfinite(ssr1) ? std::sqrt(ssr1) : std::numeric_limits<double>::infinity();
            double actred = -1;
            if (0.1 * fnorm1 < fnorm) actred = 1 - (fnorm1 / fnorm) * (fnorm1 / fnorm);

            double prered, dirder;
            if (!clamped) {
                // ||J p||^2 + 2 par ||D p||^2, relative to ||r||^2 (MINPACK's form, free of cancellation)
                VectorXd wa3 = VectorXd::Zero(nf);
                for (int j = 0; j < nf; ++j) {
                    double t = -pf(ipvt[static_cast<std::size_t>(j)]);
                    for (int i = 0; i <= j; ++i) wa3(i) += r(i, j) * t;
                }
                double temp1 = wa3.norm() / fnorm;
                double temp2 = std::sqrt(par) * pnorm / fnorm;
                prered = temp1 * temp1 + 2 * temp2 * temp2;
                dirder = -(temp1 * temp1 + temp2 * temp2);
            } else {
                // ||r||^2 - ||r + J p||^2 = -(2 r'Jp + ||Jp||^2), with [J r] = Q [R_J c]
                VectorXd v = ra.leftCols(np) * peff;
                double cv = c.dot(v), vv = v.squaredNorm();
                prered = -(2 * cv + vv) / (fnorm * fnorm);
                dirder = cv / (fnorm * fnorm);
            }
            ratio = prered != 0 ? actred / prered : 0;

            if (ratio <= 0.25) {
                double temp = actred >= 0 ? 0.5 : 0.5 * dirder / (dirder + 0.5 * actred);
                if (!(0.1 * fnorm1 < fnorm) || !(temp >= 0.1)) temp = 0.1;
                delta = temp * std::min(delta, pnorm / 0.1);
                par = par / temp;
            } else if (par == 0 || ratio >= 0.75) {
                delta = pnorm / 0.5;
                par = 0.5 * par;
            }

            if (ratio >= 1e-4) {
                x = xt;
                ssr = ssr1;
                fnorm = fnorm1;
                xnorm = diag.cwiseProduct(x).norm();
                ++iter;
                ra_at_x = false;
                record(iter, par, pnorm);
                if (ssr <= perfect_ssr) {
                    res.converged = true;
                    finish(StopReason::PerfectFit, "the residuals are zero to rounding");
                    stop = true;
                    break;
                }
            }

            const double tol = opt.tolerance;
            bool ftest = std::fabs(actred) <= tol && prered <= tol && 0.5 * ratio <= 1;
            bool xtest = delta <= tol * xnorm;
            bool at_precision = (std::fabs(actred) <= kEps && prered <= kEps && 0.5 * ratio <= 1) ||
                                delta <= kEps * xnorm || gnorm <= kEps;
            if (ftest || xtest || at_precision) {
                res.converged = true;
                finish(StopReason::Converged,
                       ftest ? "the relative reduction of the residual sum of squares is below the tolerance"
                             : (xtest ? "the relative change of the estimates is below the tolerance"
                                      : "no further reduction is possible at machine precision"));
                stop = true;
                break;
            }
            if (iter >= opt.max_iterations) {
                finish(StopReason::IterationLimit, "the iteration limit was reached");
                stop = true;
                break;
            }
            if (bump_evaluations_exceeded()) {
                finish(StopReason::NoProgress, "too many trial steps failed to reduce the residual sum of squares");
                stop = true;
                break;
            }
        } while (ratio < 1e-4);
    }

    // Polish: converged already, so take Newton steps toward machine precision. With J P = Q R
    // and S = sum r_i f_i'' (exact second derivatives), the Newton step H d = -J'r with
    // H = J'J + S is computed as d = P R^-1 z, (I + R^-T P'S P R^-1) z = -Q'r, which keeps the
    // conditioning of J rather than squaring it; S = 0 gives the Gauss-Newton step. Near the
    // minimum the quadratic model is exact to rounding, while the measured reduction is lost in
    // the rounding of the sum of squares, so a step is kept unless it makes the sum clearly
    // worse. This settles estimates that the sum of squares hardly depends on, and converges
    // quadratically also where large residuals make Gauss-Newton converge only linearly.
    if (res.converged && res.reason == StopReason::Converged && opt.polish_iterations > 0) {
        double last_step = std::numeric_limits<double>::infinity();
        bool newton = true;
        VectorXd resid(problem.HasSecondDerivatives() ? static_cast<Eigen::Index>(problem.NumCases()) : 0);
        for (int k = 0; k < opt.polish_iterations && iter < opt.max_iterations; ++k) {
            double ssr_lin;
            if (!ra_at_x) {
                if (!problem.Linearize(x.data(), &ra, &ssr_lin)) break;
                ra_at_x = true;
            }
            Factorize(ra, x, opt, &fz);
            const int nf = static_cast<int>(fz.free_set.size());
            if (nf == 0) break;
            VectorXd z = -fz.qtf;
            bool full_rank = true;
            for (int j = 0; j < nf; ++j)
                if (!(std::fabs(fz.r(j, j)) > 0)) full_rank = false;
            if (!full_rank) break;
            auto rt = fz.r.triangularView<Eigen::Upper>();
            if (newton && nf == np && problem.HasSecondDerivatives()) {
                MatrixXd curvature;
                if (problem.Residuals(x.data(), resid.data()) &&
                    problem.ResidualCurvature(x.data(), resid.data(), &curvature)) {
                    MatrixXd sp(nf, nf);
                    for (int a = 0; a < nf; ++a)
                        for (int b = 0; b < nf; ++b)
                            sp(a, b) = curvature(fz.ipvt[static_cast<std::size_t>(a)], fz.ipvt[static_cast<std::size_t>(b)]);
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
            VectorXd xt = x;
            for (int j = 0; j < nf; ++j)
                xt(fz.free_set[static_cast<std::size_t>(fz.ipvt[static_cast<std::size_t>(j)])]) += dp(j);
            clamp(xt);
            double step = diag.cwiseProduct(xt - x).norm();
            if (step == 0 || !std::isfinite(step)) break;
            if (k > 0 && !(step < 0.5 * last_step)) break;  // no longer converging: rounding level
            // Rounding in f moves the sum of squares by up to about 2 eps sqrt(SSR sum y^2).
            double ssr1 = problem.Ssr(xt.data());
            double noise = 8 * kEps * std::sqrt(ssr * problem.DataScale()) + 64 * kEps * ssr;
            if (!(ssr1 <= ssr + noise)) break;
            x = xt;
            ssr = ssr1;
            ++iter;
            ra_at_x = false;
            record(iter, 0, step);
            last_step = step;
            if (step <= 4 * kEps * diag.cwiseProduct(x).norm()) break;
        }
    }

    res.theta = x;
    res.ssr = ssr;
    res.iterations = iter;
    if (!ra_at_x) {
        double ssr_lin;
        res.r_aug_valid = problem.Linearize(x.data(), &ra, &ssr_lin);
    } else {
        res.r_aug_valid = true;
    }
    res.r_aug = ra;
    res.at_bound.assign(static_cast<std::size_t>(np), false);
    bool any_at_bound = false;
    if (opt.has_bounds)
        for (int j = 0; j < np; ++j)
            if (x(j) <= opt.lower || x(j) >= opt.upper) res.at_bound[static_cast<std::size_t>(j)] = any_at_bound = true;
    if (res.converged && any_at_bound && res.reason == StopReason::Converged) res.reason = StopReason::AtBound;
    res.evaluations = static_cast<int>(problem.evaluations() - evaluations_before);
    return res;
}

}  // namespace curvax::solve
