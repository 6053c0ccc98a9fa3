// Statistics of a least-squares fit from R of [J r] at the estimates. The covariance of the
// estimates is s^2 (J'J)^-1, computed from the SVD of the column-scaled R, never from J'J
// itself, so that its accuracy follows the conditioning of J rather than its square. A
// singular value below kRankTolerance times the largest makes the problem rank-deficient; the
// parameters with weight in such directions are the ones the data cannot determine, and the
// covariance is then the pseudo-inverse over the directions that remain.
#pragma once

#include <Eigen/Dense>
#include <cstddef>
#include <vector>

namespace curvax::stats {

inline constexpr double kRankTolerance = 1e-11;
inline constexpr double kIllConditioned = 1e8;
inline constexpr double kHighCorrelation = 0.99;

struct ParameterStats {
    double estimate = 0;
    double se = 0;
    double t = 0;
    double p = 1;
    double lower = 0, upper = 0;
    bool determined = true;  // false: in a direction the data do not determine
    bool at_bound = false;
};

struct FitStatistics {
    std::size_t n = 0;
    int num_params = 0;
    int df = 0;
    double ssr = 0, sst = 0, mean_y = 0;
    double s2 = 0, s = 0;  // residual variance and standard error
    double r2 = 0, adj_r2 = 0;
    bool has_f = false;
    double f = 0, f_p = 1;
    // The model fits worse than the mean of y (ssr > sst): no F is given, and R-squared is
    // negative.
    bool worse_than_mean = false;
    double confidence = 95;
    double t_crit = 0;
    bool has_inference = false;  // df > 0: standard errors, t, p and intervals exist
    std::vector<ParameterStats> params;
    Eigen::MatrixXd covariance, correlation;
    double condition = 1;  // of the column-scaled Jacobian
    int rank = 0;
    std::vector<int> undetermined;                       // parameters, in order
    std::vector<std::pair<int, int>> high_correlations;  // pairs above kHighCorrelation
    // Per-case variance of a fitted value is s2 * ||W j_i||^2, j_i the case's gradient.
    Eigen::MatrixXd w;
};

// r_aug: R of [J r] at theta ((P+1) x (P+1)); sst: sum of squares of y about its mean.
FitStatistics ComputeStatistics(const Eigen::MatrixXd& r_aug, const Eigen::VectorXd& theta, double ssr, std::size_t n,
                                double sst, double mean_y, double confidence, const std::vector<bool>& at_bound);

// Two-sided p-value of a t statistic and the t quantile for a two-sided confidence level.
double TwoSidedP(double t, int df);
double TQuantile(double confidence_percent, int df);

// Standard normal quantile (for normal probability plots).
double NormalQuantile(double p);

}  // namespace curvax::stats
