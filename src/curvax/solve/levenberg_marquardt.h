// Levenberg-Marquardt with a scaled trust region, after More's MINPACK formulation (J. J. More,
// "The Levenberg-Marquardt algorithm: implementation and theory", 1978): the step solves
//   min || J p + r ||  subject to  || D p || <= delta,
// with D the running maximum of the Jacobian's column norms (the columns are scaled), and the
// damping parameter found by Newton's method on the secular equation. Everything after the
// model evaluation works on R of the QR factorization of [J r], a (P+1) x (P+1) matrix.
// Bounds: a parameter at a bound whose gradient points outward is held there for the step, and
// a step that leaves the box is projected back onto it. A trial point where the model is not
// finite is a rejected step, not a failure.
#pragma once

#include <Eigen/Dense>
#include <string>
#include <vector>

#include "solve/problem.h"

namespace curvax::solve {

enum class StopReason {
    Converged,
    IterationLimit,
    NoProgress,
    Singular,
    PerfectFit,
    BadStartValues,
    AtBound,
};

const char* StopReasonName(StopReason reason);  // "converged", "iteration limit", ...

struct LmOptions {
    double tolerance = 1e-10;
    int max_iterations = 50;
    bool has_bounds = false;
    double lower = 0, upper = 0;
    bool keep_history = false;
    double initial_factor = 100;  // first trust region: factor * ||D theta||
    int polish_iterations = 8;    // extra iterations after convergence, toward machine precision
    // Geodesic acceleration (Transtrum and Sethna, 2012): each step v gets the second-order
    // correction a/2, (J'J + par D'D) a = -J' r_vv, kept while 2||Da|| <= 0.75 ||Dv||. It follows
    // curved valleys (MGH10, Bennett5) in far fewer steps, at one more pass over the data.
    bool geodesic_acceleration = false;
};

struct LmIteration {
    int iteration = 0;
    double ssr = 0;
    double lambda = 0;  // damping parameter of the accepted step
    double step = 0;    // scaled length of the accepted step
    Eigen::VectorXd theta;
};

struct LmResult {
    Eigen::VectorXd theta;
    double ssr = 0;
    int iterations = 0;   // accepted steps
    int evaluations = 0;  // model evaluations, trial steps included
    StopReason reason = StopReason::NoProgress;
    std::string detail;  // which test stopped the fit
    bool converged = false;
    std::vector<LmIteration> history;
    std::vector<bool> at_bound;
    Eigen::MatrixXd r_aug;  // R of [J r] at theta
    bool r_aug_valid = false;
};

LmResult LevenbergMarquardt(const LeastSquares& problem, const Eigen::VectorXd& start, const LmOptions& options);

// Numerical rank of J from R of [J r]: singular values of the column-scaled R above `tolerance`
// times the largest.
int NumericalRank(const Eigen::MatrixXd& r_aug, double tolerance = 1e-11);

// True when the residual sum of squares is zero to rounding: the data lie on the model.
bool IsPerfectFit(double ssr, const LeastSquares& problem);

}  // namespace curvax::solve
