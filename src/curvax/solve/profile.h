// Profile-likelihood confidence limits (D. M. Bates and D. G. Watts, "Nonlinear Regression
// Analysis and Its Applications", Wiley 1988, section 6.1): for parameter j the profile t
// statistic is
//   tau(theta_j) = sign(theta_j - theta_j^) sqrt(S(theta_j) - S^) / s,
// S(theta_j) the residual sum of squares minimised over the other parameters with theta_j held,
// S^ the least residual sum of squares and s the residual standard error. The limits at a
// confidence level are where |tau| equals the t quantile with the residual degrees of freedom.
// Unlike the linear approximation (Wald: estimate -/+ t se) they follow the curvature of the
// model and stay inside the CONSTRAIN bounds. A side is open when |tau| does not reach the
// quantile before a bound, or at all.
//
// Each side is found by a safeguarded secant search on tau, started at the Wald limit; each
// S(theta_j) comes from the Levenberg-Marquardt fit of the other parameters, started from the
// linear prediction theta^_k + (Cov_kj / Cov_jj)(theta_j - theta_j^) at the nearest point
// already solved. On large data the profile is nearly straight, so a side costs two or three
// passes over the data. The sides run in parallel.
#pragma once

#include <Eigen/Dense>
#include <vector>

#include "solve/problem.h"

namespace curvax::solve {

struct ProfileRequest {
    Eigen::VectorXd theta;       // the estimates
    double ssr = 0;              // their residual sum of squares
    double s = 0;                // residual standard error
    double t_quantile = 0;       // the level |tau| must reach
    Eigen::MatrixXd covariance;  // of the estimates, for the first step and the predictions
    std::vector<bool> wanted;    // the parameters to profile (the others get computed = false)
    bool has_bounds = false;
    double lower = 0, upper = 0;
    double tolerance = 1e-10;  // of the fit, for the fits of the other parameters
};

struct ProfileSide {
    double limit = 0;
    bool open = false;
    bool open_at_bound = false;  // open because a CONSTRAIN bound came first
    double tau_reached = 0;      // |tau| at the farthest point tried, when open
};

struct ProfileInterval {
    bool computed = false;
    ProfileSide lower, upper;
    // The profile passed through a smaller residual sum of squares than the fit's: the
    // estimates are not the least-squares minimum.
    bool found_smaller = false;
    double smaller_ssr = 0;
    Eigen::VectorXd smaller_theta;
};

// One interval per parameter. Threads: one per side, up to the machine's cores, each evaluating
// over the data with its share of them.
std::vector<ProfileInterval> ProfileLikelihood(const Problem& problem, const ProfileRequest& request);

}  // namespace curvax::solve
