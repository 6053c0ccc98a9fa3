// The least-squares problem over the data: residuals r = f(x; theta) - y and their linearization.
// The solver never sees the Jacobian itself, only R of the QR factorization of [J r], built block
// by block (each block of rows folded into the running R by Householder QR), in chunks of cases
// that run in parallel on large data and are combined in chunk order, so results do not depend
// on the number of threads.
#pragma once

#include <Eigen/Dense>
#include <cstddef>
#include <vector>

#include "solve/model.h"
#include "solve/thread_pool.h"

namespace curvax::solve {

class Problem {
public:
    // columns[c]: data column c over the cases (null for columns the model does not read).
    Problem(const CompiledModel& model, std::vector<const double*> columns, const double* y, std::size_t num_cases,
            ThreadPool* pool = nullptr);

    int NumParams() const { return model_.num_params; }
    std::size_t NumCases() const { return n_; }
    const CompiledModel& model() const { return model_; }
    const double* y() const { return y_; }
    const std::vector<const double*>& columns() const { return columns_; }

    // Residual sum of squares; +infinity when a residual is not finite. r (optional) gets the residuals.
    double Ssr(const double* theta, double* r = nullptr) const;

    // R of [J r] ((P+1) x (P+1), upper triangular) and the residual sum of squares; false when a
    // value or derivative is not finite.
    bool Linearize(const double* theta, Eigen::MatrixXd* r_aug, double* ssr) const;

    // Values (n) and, when jac is not null, the Jacobian (n x P, column-major).
    void Evaluate(const double* theta, double* f, double* jac) const;

    // S = sum_i r_i d2f_i/dtheta2 (P x P), the part of the Hessian of SSR/2 that J'J leaves out.
    bool ResidualCurvature(const double* theta, const double* r, Eigen::MatrixXd* s) const;

    // The rounding errors of the data (decimal value - double), per column and for y; optional.
    void SetLowParts(std::vector<const double*> column_lows, const double* y_low) {
        column_lows_ = std::move(column_lows);
        y_low_ = y_low;
    }

    // Residual sum of squares with f evaluated in extended precision on the data as written
    // (slow; for residuals so small that double rounding of f or of the data would swamp them).
    double ExtendedSsr(const double* theta) const;

    // Number of model evaluations (value or value and derivatives) so far.
    std::size_t evaluations() const { return evaluations_; }

private:
    static constexpr std::size_t kChunk = 16384;
    static constexpr std::size_t kRowsPerQr = 512;

    std::size_t NumChunks() const { return (n_ + kChunk - 1) / kChunk; }
    void ForChunks(const std::function<void(std::size_t, std::size_t, std::size_t)>& fn) const;

    const CompiledModel& model_;
    std::vector<const double*> columns_;
    const double* y_;
    std::vector<const double*> column_lows_;
    const double* y_low_ = nullptr;
    std::size_t n_;
    ThreadPool* pool_;
    mutable std::size_t evaluations_ = 0;
};

}  // namespace curvax::solve
