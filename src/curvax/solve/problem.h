// The least-squares problem over the data: residuals r = f(x; theta) - y and their linearization.
// The solver never sees the Jacobian itself, only R of the QR factorization of [J r], built block
// by block (each block of rows folded into the running R by Householder QR), in chunks of cases
// that run in parallel on large data and are combined in chunk order, so results do not depend
// on the number of threads.
#pragma once

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <vector>

#include "solve/model.h"
#include "solve/thread_pool.h"

namespace curvax::solve {

// What the Levenberg-Marquardt solver needs of a least-squares problem.
class LeastSquares {
public:
    virtual ~LeastSquares() = default;
    virtual int NumParams() const = 0;
    // Residual sum of squares; +infinity when it is not finite.
    virtual double Ssr(const double* theta) const = 0;
    // R of [J r] ((P+1) x (P+1)) and the residual sum of squares; false when not finite.
    virtual bool Linearize(const double* theta, Eigen::MatrixXd* r_aug, double* ssr) const = 0;
    // Sum of y^2: the scale against which a residual sum of squares is zero to rounding.
    virtual double DataScale() const = 0;
    virtual std::size_t evaluations() const = 0;
    // Exact second derivatives, for Newton polishing and geodesic acceleration.
    virtual bool HasSecondDerivatives() const { return false; }
    virtual std::size_t NumCases() const = 0;
    virtual bool Residuals(const double* theta, double* r) const {
        (void)theta, (void)r;
        return false;
    }
    virtual bool ResidualCurvature(const double* theta, const double* r, Eigen::MatrixXd* s) const {
        (void)theta, (void)r, (void)s;
        return false;
    }
    virtual bool CurvatureGradient(const double* theta, const double* v, double* g) const {
        (void)theta, (void)v, (void)g;
        return false;
    }
    // A trial point's residual sum of squares (as Ssr gives it) together with what the solver
    // needs there once the point is accepted, from the same pass over the data: R of [J r]
    // (*linearized: whether it is finite) and, when `curvature` is not null, S = sum r_i f_i''
    // (*curvature_ok: whether it is finite). Problems that cannot do this in one pass give the
    // sum alone (*linearized = false), and the solver linearizes later as it would have.
    virtual double SsrAndLinearize(const double* theta, Eigen::MatrixXd* r_aug, bool* linearized,
                                   Eigen::MatrixXd* curvature = nullptr, bool* curvature_ok = nullptr) const {
        (void)r_aug, (void)curvature;
        *linearized = false;
        if (curvature_ok) *curvature_ok = false;
        return Ssr(theta);
    }
};

class Problem : public LeastSquares {
public:
    // columns[c]: data column c over the cases (null for columns the model does not read).
    Problem(const CompiledModel& model, std::vector<const double*> columns, const double* y, std::size_t num_cases,
            ThreadPool* pool = nullptr);

    int NumParams() const override { return model_.num_params; }
    std::size_t NumCases() const override { return n_; }
    double DataScale() const override;
    bool HasSecondDerivatives() const override { return true; }
    const CompiledModel& model() const { return model_; }
    const double* y() const { return y_; }
    const std::vector<const double*>& columns() const { return columns_; }

    // Residual sum of squares; +infinity when a residual is not finite. r (optional) gets the residuals.
    double Ssr(const double* theta, double* r) const { return SumOfSquares(theta, r, false); }
    // The same sum, with f (optional) getting the model's values themselves: the fitted values at
    // theta, exactly as Evaluate gives them.
    // visit (optional) runs for each chunk of cases as soon as its values are written, on the
    // thread that wrote them, while they are in cache: visit(chunk, begin, end), chunk from 0 to
    // NumChunks() - 1 (0 alone for one chunk); chunks run in parallel.
    using ChunkVisitor = std::function<void(std::size_t chunk, std::size_t begin, std::size_t end)>;
    double FittedSsr(const double* theta, double* f, const ChunkVisitor* visit = nullptr) const {
        return SumOfSquares(theta, f, true, visit);
    }
    // The number of chunks the cases are evaluated in, at least one.
    std::size_t NumChunks() const { return std::max<std::size_t>(1, (n_ + kChunk - 1) / kChunk); }
    // The sum alone; the last point asked for is remembered, so that the check of the start
    // values and the solver's first evaluation there make one pass over the data, not two.
    double Ssr(const double* theta) const override;
    bool Residuals(const double* theta, double* r) const override { return std::isfinite(Ssr(theta, r)); }

    // R of [J r] ((P+1) x (P+1), upper triangular) and the residual sum of squares; false when a
    // value or derivative is not finite.
    bool Linearize(const double* theta, Eigen::MatrixXd* r_aug, double* ssr) const override {
        return LinearizeColumns(theta, nullptr, r_aug, ssr);
    }
    // The same for the columns of J in `order` (parameter numbers; all, in order, when null),
    // followed by r: R is (m+1) x (m+1) for m = order->size().
    bool LinearizeColumns(const double* theta, const std::vector<int>* order, Eigen::MatrixXd* r_aug,
                          double* ssr) const {
        return LinearizePass(theta, order, r_aug, ssr, nullptr);
    }
    double SsrAndLinearize(const double* theta, Eigen::MatrixXd* r_aug, bool* linearized,
                           Eigen::MatrixXd* curvature = nullptr, bool* curvature_ok = nullptr) const override;

    // Values (n) and, when jac is not null, the Jacobian (n x P, column-major).
    void Evaluate(const double* theta, double* f, double* jac) const;

    // S = sum_i r_i d2f_i/dtheta2 (P x P), the part of the Hessian of SSR/2 that J'J leaves out;
    // r null: the residuals at theta, computed in the same pass.
    bool ResidualCurvature(const double* theta, const double* r, Eigen::MatrixXd* s) const override;

    // The rounding errors of the data (decimal value - double) in units of each value's last
    // place (command::LowUnits), per column and for y; optional.
    void SetLowParts(std::vector<const float*> column_lows, const float* y_low) {
        column_lows_ = std::move(column_lows);
        y_low_ = y_low;
    }

    // g = J' r_vv with r_vv_i = v' f_i'' v, the second directional derivative of the residuals
    // along v (exact, from the second derivatives): for geodesic acceleration.
    bool CurvatureGradient(const double* theta, const double* v, double* g) const override;

    // Residual sum of squares with f evaluated in extended precision on the data as written
    // (slow; for residuals so small that double rounding of f or of the data would swamp them).
    double ExtendedSsr(const double* theta) const;
    // The residuals behind ExtendedSsr, rounded to double (they are small, so this is exact enough).
    void ExtendedResiduals(const double* theta, double* r) const;

    // Number of model evaluations (value or value and derivatives) so far.
    std::size_t evaluations() const override { return evaluations_; }

private:
    static constexpr std::size_t kChunk = 16384;
    static constexpr std::size_t kRowsPerQr = 512;
    // How a block of rows is folded into R. Data of one chunk (the NIST problems, most fits
    // people make) use Eigen's Householder QR, with whose rounding their results were settled;
    // larger data the same reflections in plain loops (solve/householder.h), several times
    // faster, whose sums are rounded in another order: the estimates agree to rounding.

    double SumOfSquares(const double* theta, double* out, bool fitted, const ChunkVisitor* visit = nullptr) const;
    // R of [J r] for the columns in `order` and the sum of squares; with `curvature` not null
    // also S (P x P) over the same residuals. False when R or the sum is not finite.
    bool LinearizePass(const double* theta, const std::vector<int>* order, Eigen::MatrixXd* r_aug, double* ssr,
                       Eigen::MatrixXd* curvature) const;
    // S from the per-chunk sums of each pair (j <= k, row by row), in chunk order.
    void SumCurvature(const std::vector<double>& partial, std::size_t chunks, Eigen::MatrixXd* s) const;
    void ForChunks(const std::function<void(std::size_t, std::size_t, std::size_t)>& fn) const;

    const CompiledModel& model_;
    std::vector<const double*> columns_;
    const double* y_;
    std::vector<const float*> column_lows_;
    const float* y_low_ = nullptr;
    std::size_t n_;
    ThreadPool* pool_;
    mutable std::size_t evaluations_ = 0;
    // The last Ssr asked for (one point) and the sum of y^2, once computed.
    mutable std::vector<double> last_theta_;
    mutable double last_ssr_ = 0;
    mutable double data_scale_ = -1;
};

}  // namespace curvax::solve
