#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "command/command_file.h"
#include "expr/parser.h"
#include "solve/levenberg_marquardt.h"
#include "solve/model.h"
#include "tests/nist_problems.h"

namespace curvax {
namespace {

using testing::NistProblem;

std::string NistDir() { return std::string(KELDAR_SHARED_DIR) + "/nist"; }

struct Outcome {
    double min_lre_est = 0, min_lre_se = 0;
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
    Eigen::VectorXd x0((Eigen::Index)cf.parameters.size());
    for (std::size_t k = 0; k < cf.parameters.size(); ++k) x0((Eigen::Index)k) = cf.parameters[k].start;
    solve::LmOptions opt;
    opt.tolerance = cf.tolerance;
    opt.max_iterations = cf.iterations;
    auto r = solve::LevenbergMarquardt(problem, x0, opt);
    o.iterations = r.iterations;
    o.status = solve::StopReasonName(r.reason);
    // Standard errors from R of J.
    Eigen::Index np = (Eigen::Index)cf.parameters.size();
    Eigen::MatrixXd rj = r.r_aug.topLeftCorner(np, np);
    Eigen::MatrixXd rinv = rj.triangularView<Eigen::Upper>().solve(Eigen::MatrixXd::Identity(np, np));
    double ssr = r.ssr;
    double sumy2 = 0;
    for (std::size_t i = 0; i < cf.data.NumCases(); ++i) sumy2 += problem.y()[i] * problem.y()[i];
    if (ssr < 1e-14 * sumy2) ssr = problem.ExtendedSsr(r.theta.data());
    Eigen::MatrixXd cov = rinv * rinv.transpose() * (ssr / double(cf.data.NumCases() - np));
    if (getenv("NIST_DEBUG") && p.name == getenv("NIST_DEBUG")) {
        std::printf("ext ssr %.12e\n", ssr);
        std::printf("ssr %.12e certified %.12e  evals %d detail %s\n", r.ssr, p.certified_ssr, r.evaluations, r.detail.c_str());
        for (Eigen::Index k = 0; k < np; ++k)
            std::printf("  %s %.12e (%.12e) lre %.1f  se %.10e (%.10e)\n", p.parameters[k].c_str(), r.theta(k), p.certified[k],
                        testing::LogRelativeError(r.theta(k), p.certified[(std::size_t)k]), std::sqrt(cov(k,k)), p.certified_se[k]);
    }
    o.min_lre_est = 11;
    o.min_lre_se = 11;
    for (Eigen::Index k = 0; k < np; ++k) {
        o.min_lre_est = std::min(o.min_lre_est, testing::LogRelativeError(r.theta(k), p.certified[(std::size_t)k]));
        o.min_lre_se = std::min(o.min_lre_se, testing::LogRelativeError(std::sqrt(cov(k, k)), p.certified_se[(std::size_t)k]));
    }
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
        for (int s = 0; s < 2; ++s) {
            Outcome o = FitDirect(p, s);
            bool ok = o.min_lre_est >= 6 && o.min_lre_se >= 4;
            good += ok;
            std::printf("%-10s start %d  est %5.1f  se %5.1f  iter %4d  %s%s\n", name.c_str(), s + 1, o.min_lre_est,
                        o.min_lre_se, o.iterations, o.status.c_str(), ok ? "" : "   <-- FAIL");
        }
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("solved %d of 54 in %.3f s\n", good, secs);
}

}  // namespace
}  // namespace curvax
