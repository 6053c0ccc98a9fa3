#include "solve/derivative_check.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace curvax::solve {

DerivativeCheck CheckDerivatives(const Problem& full, const Eigen::VectorXd& theta) {
    DerivativeCheck check;
    const int np = full.NumParams();
    const std::size_t n = full.NumCases();
    const std::size_t m = std::min<std::size_t>(n, 400);
    if (m == 0) return check;
    // Evenly spread cases, copied out so that the check costs the same on any amount of data.
    std::vector<std::vector<double>> cols(full.columns().size());
    std::vector<const double*> ptrs(full.columns().size(), nullptr);
    std::vector<double> y(m);
    for (std::size_t k = 0; k < m; ++k) {
        std::size_t i = m == n ? k : k * (n - 1) / (m - 1);
        for (std::size_t c = 0; c < cols.size(); ++c)
            if (full.columns()[c]) cols[c].push_back(full.columns()[c][i]);
        y[k] = full.y()[i];
    }
    for (std::size_t c = 0; c < cols.size(); ++c)
        if (full.columns()[c]) ptrs[c] = cols[c].data();
    Problem sub(full.model(), ptrs, y.data(), m);

    Eigen::VectorXd f(static_cast<Eigen::Index>(m)), fp(static_cast<Eigen::Index>(m)), fm(static_cast<Eigen::Index>(m));
    Eigen::MatrixXd jac(static_cast<Eigen::Index>(m), np);
    sub.Evaluate(theta.data(), f.data(), jac.data());
    if (!f.allFinite() || !jac.allFinite()) return check;
    check.done = true;
    check.cases = static_cast<int>(m);
    check.worst.assign(static_cast<std::size_t>(np), 0.0);

    // The difference quotient and its rounding noise: f is known to about eps |f|, so the
    // quotient to about 2 eps max|f| / span. Where that noise swamps the derivative (a large
    // constant term, f = 1e15 + b x), the quotient says nothing and cannot disagree.
    const double eps = std::numeric_limits<double>::epsilon();
    auto central = [&](int j, double h, Eigen::VectorXd* d, Eigen::VectorXd* noise) {
        Eigen::VectorXd tp = theta, tm = theta;
        tp(j) += h;
        tm(j) -= h;
        double span = tp(j) - tm(j);  // the step actually taken, after rounding
        sub.Evaluate(tp.data(), fp.data(), nullptr);
        sub.Evaluate(tm.data(), fm.data(), nullptr);
        *d = (fp - fm) / span;
        *noise = (2 * eps / span) * fp.cwiseAbs().cwiseMax(fm.cwiseAbs()).cwiseMax(f.cwiseAbs());
    };
    for (int j = 0; j < np; ++j) {
        double h = 6e-6 * std::max(std::fabs(theta(j)), 1e-3);
        Eigen::VectorXd d1, d2, noise1, noise2;
        central(j, h, &d1, &noise1);
        central(j, h / 4, &d2, &noise2);
        double scale = 0;
        for (Eigen::Index i = 0; i < jac.rows(); ++i)
            if (std::isfinite(d1(i))) scale = std::max({scale, std::fabs(jac(i, j)), std::fabs(d1(i))});
        if (scale == 0) continue;
        double worst = 0;
        for (Eigen::Index i = 0; i < jac.rows(); ++i) {
            if (!std::isfinite(d1(i)) || !std::isfinite(d2(i))) continue;
            double e1 = std::max(0.0, std::fabs(jac(i, j) - d1(i)) - 8 * noise1(i));
            double e2 = std::max(0.0, std::fabs(jac(i, j) - d2(i)) - 8 * noise2(i));
            double e = std::min(e1, e2) / scale;
            worst = std::max(worst, e);
        }
        check.worst[static_cast<std::size_t>(j)] = worst;
        if (worst > 1e-3) check.mismatched.push_back(j);
    }
    return check;
}

}  // namespace curvax::solve
