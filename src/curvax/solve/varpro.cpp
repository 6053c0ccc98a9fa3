/*
 * Splits a model's parameters into linear and nonlinear ones and shows a solver only the latter.
 * Expand is the core: it puts the nonlinear values into a full vector, solves for the linear ones
 * from a triangular factor, and reports the sum of squares. Ssr turns its failures into infinity,
 * and Linearize calls it first, then factors the full Jacobian at the completed point. The full
 * problem is held by reference and must outlive this object.
 */
#include "solve/varpro.h"

#include <cmath>
#include <limits>

namespace curvax::solve {

VarproProblem::VarproProblem(const Problem& full, const std::vector<bool>& linear, double threshold)
    : full_(full), threshold_(threshold) {
    for (int p = 0; p < full.NumParams(); ++p) {
        if (linear[static_cast<std::size_t>(p)])
            linear_.push_back(p);
        else
            nonlinear_.push_back(p);
    }
    // Linear columns must come first in the QR, so that the trailing block is what remains after
    // projecting them out.
    order_ = linear_;
    order_.insert(order_.end(), nonlinear_.begin(), nonlinear_.end());
}

Eigen::VectorXd VarproProblem::Restrict(const Eigen::VectorXd& theta) const {
    Eigen::VectorXd alpha(static_cast<Eigen::Index>(nonlinear_.size()));
    for (std::size_t k = 0; k < nonlinear_.size(); ++k) alpha(static_cast<Eigen::Index>(k)) = theta(nonlinear_[k]);
    return alpha;
}

bool VarproProblem::Expand(const double* alpha, Eigen::VectorXd* theta, double* ssr) const {
    const Eigen::Index nl = static_cast<Eigen::Index>(linear_.size());
    theta->setZero(full_.NumParams());
    for (std::size_t k = 0; k < nonlinear_.size(); ++k) (*theta)(nonlinear_[k]) = alpha[k];
    if (nl == 0) {
        double s = full_.Ssr(theta->data());
        if (ssr) *ssr = s;
        return std::isfinite(s);
    }
    // At c = 0 the residual is f0 - y; R of [G, f0 - y] gives the best c by a small solve.
    Eigen::MatrixXd r;
    double ssr0;
    if (!full_.LinearizeColumns(theta->data(), &linear_, &r, &ssr0)) return false;
    Eigen::MatrixXd rgg = r.topLeftCorner(nl, nl);
    Eigen::VectorXd rgr = r.col(nl).head(nl);
    // A pseudo-inverse keeps c finite when columns of G coincide for this alpha; on columns
    // scaled to unit length, so that the threshold judges collinearity, not units (1 and x^3).
    Eigen::VectorXd scale(nl);
    for (Eigen::Index j = 0; j < nl; ++j) {
        double norm = rgg.col(j).norm();
        scale(j) = norm > 0 ? norm : 1.0;
    }
    Eigen::JacobiSVD<Eigen::MatrixXd> svd(rgg * scale.cwiseInverse().asDiagonal(),
                                          Eigen::ComputeFullU | Eigen::ComputeFullV);
    svd.setThreshold(threshold_);
    // The minus comes from minimising ||Rgg c + rgr||, and dividing by scale undoes the column
    // scaling: with Rgg = 4 and rgr = -8, the scaled solve gives -8 and c = 8 / 4 = 2.
    Eigen::VectorXd c = -(svd.solve(rgr).array() / scale.array()).matrix();
    if (!c.allFinite()) return false;
    for (Eigen::Index k = 0; k < nl; ++k) (*theta)(linear_[static_cast<std::size_t>(k)]) = c(k);
    if (ssr) {
        // rho is the residual that no choice of c can remove; the other term matters when the
        // threshold has dropped directions.
        double rho = r(nl, nl);
        *ssr = (rgg * c + rgr).squaredNorm() + rho * rho;
    }
    return true;
}

double VarproProblem::Ssr(const double* alpha) const {
    Eigen::VectorXd theta;
    double ssr;
    if (!Expand(alpha, &theta, &ssr) || !std::isfinite(ssr)) return std::numeric_limits<double>::infinity();
    return ssr;
}

bool VarproProblem::Linearize(const double* alpha, Eigen::MatrixXd* r_aug, double* ssr) const {
    Eigen::VectorXd theta;
    if (!Expand(alpha, &theta)) return false;
    Eigen::MatrixXd r;
    if (!full_.LinearizeColumns(theta.data(), &order_, &r, ssr)) return false;
    // With 2 linear and 3 nonlinear parameters r is 6 x 6 and the block kept is the last 4 x 4.
    const Eigen::Index m = static_cast<Eigen::Index>(nonlinear_.size()) + 1;
    *r_aug = r.bottomRightCorner(m, m);
    return true;
}

}  // namespace curvax::solve
