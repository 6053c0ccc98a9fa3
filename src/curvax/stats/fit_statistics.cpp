/*
 * Turns the triangular factor of a finished fit into its summary statistics, with the tail
 * probabilities and quantiles behind them. ComputeStatistics first fills the goodness-of-fit
 * figures, then takes an SVD of the column-scaled factor for rank, condition and undetermined
 * parameters, and from it builds W, the covariance, standard errors, t tests, correlations and F.
 * The Boost distributions run under a policy that ignores domain, overflow and evaluation errors,
 * returning values instead of throwing.
 */
#include "stats/fit_statistics.h"

#include <boost/math/distributions/fisher_f.hpp>
#include <boost/math/distributions/normal.hpp>
#include <boost/math/distributions/students_t.hpp>
#include <cmath>
#include <limits>

namespace curvax::stats {

namespace {
using Policy =
    boost::math::policies::policy<boost::math::policies::domain_error<boost::math::policies::ignore_error>,
                                  boost::math::policies::overflow_error<boost::math::policies::ignore_error>,
                                  boost::math::policies::evaluation_error<boost::math::policies::ignore_error>>;
}

double TwoSidedP(double t, int df) {
    if (df <= 0 || std::isnan(t)) return std::numeric_limits<double>::quiet_NaN();
    if (std::isinf(t)) return 0.0;
    boost::math::students_t_distribution<double, Policy> dist(df);
    // The complement computes the upper tail directly; 1 - cdf would lose its digits for large t.
    return 2 * boost::math::cdf(boost::math::complement(dist, std::fabs(t)));
}

double TQuantile(double confidence_percent, int df) {
    if (df <= 0) return std::numeric_limits<double>::quiet_NaN();
    boost::math::students_t_distribution<double, Policy> dist(df);
    // For 95 percent this leaves 0.025 in each tail.
    double tail = (1 - confidence_percent / 100) / 2;
    return boost::math::quantile(boost::math::complement(dist, tail));
}

double NormalQuantile(double p) {
    boost::math::normal_distribution<double, Policy> dist(0, 1);
    return boost::math::quantile(dist, p);
}

FitStatistics ComputeStatistics(const Eigen::MatrixXd& r_aug, const Eigen::VectorXd& theta, double ssr, std::size_t n,
                                double sst, double mean_y, double confidence, const std::vector<bool>& at_bound) {
    FitStatistics st;
    const int np = static_cast<int>(theta.size());
    st.n = n;
    st.num_params = np;
    st.df = static_cast<int>(n) - np;
    st.ssr = ssr;
    st.sst = sst;
    st.mean_y = mean_y;
    st.confidence = confidence;
    st.params.resize(static_cast<std::size_t>(np));
    for (int j = 0; j < np; ++j) {
        st.params[static_cast<std::size_t>(j)].estimate = theta(j);
        st.params[static_cast<std::size_t>(j)].at_bound = j < static_cast<int>(at_bound.size()) &&
                                                          at_bound[static_cast<std::size_t>(j)];
    }
    if (sst > 0) {
        st.r2 = 1 - ssr / sst;
        // With n = 11, 3 parameters and R-squared 0.9, df is 8 and this gives 1 - 0.1 * 10 / 8 =
        // 0.875.
        st.adj_r2 = st.df > 0 && n > 1 ? 1 - (1 - st.r2) * static_cast<double>(n - 1) / st.df : st.r2;
    } else {
        // Without spread in y the ratio has no meaning: 1 for an exact fit, otherwise 0.
        st.r2 = st.adj_r2 = ssr == 0 ? 1.0 : 0.0;
    }
    if (st.df > 0) {
        st.s2 = ssr / st.df;
        st.s = std::sqrt(st.s2);
    }

    // SVD of R_J D^-1, D the column norms: J'J = D V S^2 V' D.
    Eigen::MatrixXd rj = r_aug.topLeftCorner(np, np);
    Eigen::VectorXd d(np);
    for (int j = 0; j < np; ++j) {
        double norm = rj.col(j).norm();
        // A zero column keeps scale 1, avoiding a division by zero; it then shows up as a zero
        // singular value.
        d(j) = norm > 0 ? norm : 1.0;
    }
    Eigen::MatrixXd scaled = rj * d.cwiseInverse().asDiagonal();
    Eigen::JacobiSVD<Eigen::MatrixXd> svd(scaled, Eigen::ComputeFullU | Eigen::ComputeFullV);
    const Eigen::VectorXd& sv = svd.singularValues();
    const Eigen::MatrixXd& v = svd.matrixV();
    // Eigen sorts singular values in decreasing order, so the first is the largest and the first
    // st.rank are the ones kept.
    double smax = sv.size() ? sv(0) : 0;
    st.rank = 0;
    for (int k = 0; k < sv.size(); ++k)
        if (sv(k) > kRankTolerance * smax && sv(k) > 0) ++st.rank;
    double smin = sv.size() ? sv(sv.size() - 1) : 0;
    st.condition = smin > 0 ? smax / smin : std::numeric_limits<double>::infinity();
    std::vector<bool> undetermined(static_cast<std::size_t>(np), false);
    // Columns of V past the rank span the dropped directions. Two identical columns of J give
    // weights of 0.707 in size there, so both parameters are marked; weights up to 0.1 are passed
    // over.
    for (int k = st.rank; k < np; ++k)
        for (int j = 0; j < np; ++j)
            if (std::fabs(v(j, k)) > 0.1) undetermined[static_cast<std::size_t>(j)] = true;
    for (int j = 0; j < np; ++j)
        if (undetermined[static_cast<std::size_t>(j)]) {
            st.undetermined.push_back(j);
            st.params[static_cast<std::size_t>(j)].determined = false;
        }

    // W = S_r^-1 V_r' D^-1, so that (J'J)^+ = W'W.
    st.w.resize(st.rank, np);
    for (int k = 0; k < st.rank; ++k)
        for (int j = 0; j < np; ++j) st.w(k, j) = v(j, k) / (sv(k) * d(j));
    Eigen::MatrixXd unscaled = st.w.transpose() * st.w;

    st.has_inference = st.df > 0;
    st.worse_than_mean = sst > 0 && ssr > sst;
    // With df at or below zero the covariance stays empty and the parameters keep their default
    // se, t and p.
    if (!st.has_inference) return st;
    st.covariance = st.s2 * unscaled;
    st.correlation = Eigen::MatrixXd::Identity(np, np);
    st.t_crit = TQuantile(confidence, st.df);
    for (int j = 0; j < np; ++j) {
        ParameterStats& ps = st.params[static_cast<std::size_t>(j)];
        ps.se = std::sqrt(std::max(0.0, st.covariance(j, j)));
        // With a zero standard error, t is 0 for a zero estimate and otherwise infinite with the
        // estimate's sign, which TwoSidedP turns into p = 0.
        ps.t = ps.se > 0 ? ps.estimate / ps.se : (ps.estimate == 0 ? 0 : std::copysign(INFINITY, ps.estimate));
        ps.p = ps.se > 0 || ps.estimate != 0 ? TwoSidedP(ps.t, st.df) : 1.0;
        ps.lower = ps.estimate - st.t_crit * ps.se;
        ps.upper = ps.estimate + st.t_crit * ps.se;
    }
    for (int a = 0; a < np; ++a)
        for (int b = 0; b < np; ++b) {
            if (a == b) continue;
            double sa = st.params[static_cast<std::size_t>(a)].se, sb = st.params[static_cast<std::size_t>(b)].se;
            double c = sa > 0 && sb > 0 ? st.covariance(a, b) / (sa * sb) : 0.0;
            // Rounding can push the ratio slightly past 1 in size.
            st.correlation(a, b) = std::max(-1.0, std::min(1.0, c));
            if (a < b && std::fabs(st.correlation(a, b)) > kHighCorrelation) st.high_correlations.emplace_back(a, b);
        }
    st.worse_than_mean = sst > 0 && ssr > sst;
    if (np >= 2 && sst > 0 && ssr > 0 && st.df > 0 && !st.worse_than_mean) {
        st.has_f = true;
        // With sst = 100, ssr = 20, 3 parameters and df = 10, s2 is 2 and F is (80 / 2) / 2 = 20.
        st.f = ((sst - ssr) / (np - 1)) / st.s2;
        if (st.f > 0) {
            boost::math::fisher_f_distribution<double, Policy> fd(np - 1, st.df);
            st.f_p = boost::math::cdf(boost::math::complement(fd, st.f));
        } else {
            st.f_p = 1;
        }
    }
    return st;
}

}  // namespace curvax::stats
