// Variable projection (Golub and Pereyra, 1973; the Jacobian of Kaufman, 1975): for a model
// affine in some parameters c, f = f0(a) + G(a) c, the linear parameters are eliminated,
// c(a) = argmin ||f0 + G c - y||, and only the nonlinear ones a are iterated on, over
//   r(a) = P_perp (f0(a) - y),  J(a) = P_perp df/da at (a, c(a)),
// with P_perp the projection away from the columns of G. Both come from one QR of
// [G  df/da  r]: its trailing block is R of [P_perp df/da, r]. The reduced problem has fewer
// unknowns and far fewer narrow valleys, so it converges from starts where the full one crawls.
#pragma once

#include <Eigen/Dense>
#include <vector>

#include "solve/problem.h"

namespace curvax::solve {

class VarproProblem : public LeastSquares {
public:
    // linear[p]: parameter p enters the model linearly (see expr::LinearParameters).
    // threshold: singular values of the linear columns below it (relative) are dropped. A search
    // uses a strict one, so that nearly collinear terms with huge opposite coefficients (two
    // peaks on top of each other) do not pass for a good fit.
    VarproProblem(const Problem& full, const std::vector<bool>& linear, double threshold = 1e-13);

    int NumParams() const override { return static_cast<int>(nonlinear_.size()); }
    double Ssr(const double* alpha) const override;
    bool Linearize(const double* alpha, Eigen::MatrixXd* r_aug, double* ssr) const override;
    double DataScale() const override { return full_.DataScale(); }
    std::size_t evaluations() const override { return full_.evaluations(); }
    std::size_t NumCases() const override { return full_.NumCases(); }

    // The full parameter vector for alpha, the linear parameters at their best values.
    bool Expand(const double* alpha, Eigen::VectorXd* theta, double* ssr = nullptr) const;
    // The nonlinear part of a full parameter vector.
    Eigen::VectorXd Restrict(const Eigen::VectorXd& theta) const;

    const std::vector<int>& nonlinear() const { return nonlinear_; }
    const std::vector<int>& linear() const { return linear_; }

private:
    const Problem& full_;
    std::vector<int> linear_, nonlinear_, order_;  // order_: linear first, then nonlinear
    double threshold_;
};

}  // namespace curvax::solve
