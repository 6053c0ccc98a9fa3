#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "command/command_file.h"
#include "expr/parser.h"
#include "solve/fit_driver.h"
#include "solve/levenberg_marquardt.h"
#include "solve/model.h"
#include "tests/nist_problems.h"

namespace curvax {
namespace {

using testing::NistProblem;

std::string NistDir() { return std::string(KELDAR_SHARED_DIR) + "/nist"; }

struct Outcome {
    double min_lre_est = 0, min_lre_se = 0, lre_ssr = 0;
    int iterations = 0;
    std::string status;
};

Outcome FitDirect(const NistProblem& p, int start) {
    Outcome o;
    command::CommandFile cf = command::ParseCommandFile(testing::NistCommandFile(p, start));
    if (cf.HasFatal()) {
        o.status = "parse error: " + cf.diagnostics[0].message;
        return o;
    }
    solve::CompiledModel model;
    auto resolve = [&](std::string_view name) {
        std::string u = expr::UpperCase(name);
        for (std::size_t k = 0; k < cf.variables.size(); ++k)
            if (expr::UpperCase(cf.variables[k]) == u) return expr::Symbol{expr::Symbol::Kind::Variable, (int)k, 0};
        for (std::size_t k = 0; k < cf.parameters.size(); ++k)
            if (expr::UpperCase(cf.parameters[k].name) == u) return expr::Symbol{expr::Symbol::Kind::Parameter, (int)k, 0};
        return expr::Symbol{};
    };
    auto b = solve::BuildModel(cf.function_text, resolve, (int)cf.parameters.size(), (int)cf.variables.size(), &model);
    if (!b.ok) {
        o.status = "model error: " + b.error;
        return o;
    }
    std::vector<const double*> cols;
    for (auto& c : cf.data.columns) cols.push_back(c.data());
    solve::Problem problem(model, cols, cf.data.columns[(std::size_t)cf.dependent_column].data(), cf.data.NumCases());
    std::vector<const double*> lows;
    for (auto& c : cf.data.lows) lows.push_back(c.data());
    problem.SetLowParts(lows, cf.data.lows[(std::size_t)cf.dependent_column].data());
    solve::FitRequest req;
    req.start.resize((Eigen::Index)cf.parameters.size());
    for (std::size_t k = 0; k < cf.parameters.size(); ++k) {
        req.start((Eigen::Index)k) = cf.parameters[k].start;
        req.has_start.push_back(cf.parameters[k].has_start);
    }
    req.lm.tolerance = cf.tolerance;
    req.lm.max_iterations = cf.iterations;
    req.lm.geodesic_acceleration = getenv("GEO") != nullptr;
    if (getenv("SEED")) req.seed = std::strtoull(getenv("SEED"), nullptr, 10);
    double mean = 0;
    for (std::size_t i = 0; i < cf.data.NumCases(); ++i) mean += problem.y()[i];
    mean /= double(cf.data.NumCases());
    for (std::size_t i = 0; i < cf.data.NumCases(); ++i) req.sst += (problem.y()[i] - mean) * (problem.y()[i] - mean);
    auto outcome = solve::Fit(problem, req);
    const auto& r = outcome.result;
    if (getenv("NIST_NOTES")) for (auto& n : outcome.notes) std::printf("   note: %s\n", n.c_str());
    o.iterations = r.iterations;
    o.status = solve::StopReasonName(r.reason);
    // Standard errors from R of J.
    Eigen::Index np = (Eigen::Index)cf.parameters.size();
    Eigen::MatrixXd rj = r.r_aug.topLeftCorner(np, np);
    Eigen::MatrixXd rinv = rj.triangularView<Eigen::Upper>().solve(Eigen::MatrixXd::Identity(np, np));
    double ssr = r.ssr;
    double sumy2 = 0;
    for (std::size_t i = 0; i < cf.data.NumCases(); ++i) sumy2 += problem.y()[i] * problem.y()[i];
    (void)sumy2;
    Eigen::MatrixXd cov = rinv * rinv.transpose() * (ssr / double(cf.data.NumCases() - np));
    if (getenv("NIST_DEBUG") && p.name == getenv("NIST_DEBUG")) {
        std::printf("ext ssr %.12e\n", ssr);
        std::printf("ssr %.12e certified %.12e  evals %d detail %s\n", r.ssr, p.certified_ssr, r.evaluations, r.detail.c_str());
        for (Eigen::Index k = 0; k < np; ++k)
            std::printf("  %s %.12e (%.12e) lre %.1f  se %.10e (%.10e)\n", p.parameters[k].c_str(), r.theta(k), p.certified[k],
                        testing::LogRelativeError(r.theta(k), p.certified[(std::size_t)k]), std::sqrt(cov(k,k)), p.certified_se[k]);
    }
    o.lre_ssr = testing::LogRelativeError(ssr, p.certified_ssr);
    std::vector<double> est, se;
    for (Eigen::Index k = 0; k < np; ++k) {
        est.push_back(r.theta(k));
        se.push_back(std::sqrt(cov(k, k)));
    }
    testing::NistProblem strict = p;
    if (start >= 0) strict.blocks.clear(), strict.sign_free.clear(), strict.sign_flips.clear();
    o.min_lre_est = testing::MinLreUpToSymmetry(strict, est, p.certified);
    strict.sign_flips.clear();
    o.min_lre_se = testing::MinLreUpToSymmetry(strict, se, p.certified_se);
    return o;
}

TEST(NistDirect, AllProblems) {
    if (!std::filesystem::exists(NistDir())) GTEST_SKIP() << "no NIST data at " << NistDir();
    int good = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (const auto& name : testing::NistProblemNames()) {
        NistProblem p;
        std::string err;
        ASSERT_TRUE(testing::LoadNistProblem(NistDir(), name, &p, &err)) << err;
        for (int s = getenv("NIST_NOSTART") ? -1 : 0; s < (getenv("NIST_NOSTART") ? 0 : 2); ++s) {
            auto t1 = std::chrono::steady_clock::now();
            Outcome o = FitDirect(p, s);
            double ms = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count() * 1e3;
            bool ok = o.min_lre_est >= 6 && o.min_lre_se >= 4;
            good += ok;
            std::printf("%-10s start %d  est %5.1f  se %5.1f  ssr %5.1f iter %4d %7.2fms %s%s\n", name.c_str(), s + 1, o.min_lre_est,
                        o.min_lre_se, o.lre_ssr, o.iterations, ms, o.status.c_str(), ok ? "" : "   <-- FAIL");
        }
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("solved %d of 54 in %.3f s\n", good, secs);
}

}  // namespace
}  // namespace curvax
