// The NIST StRD nonlinear regression problems, each written as a command file (full-precision
// data, delimited) and run through the whole program path: from both certified start vectors,
// and without start values. Prints the table of digits reached (log relative error).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "app/session.h"
#include "tests/nist_problems.h"

namespace curvax {
namespace {

using testing::NistProblem;

std::string NistDir() { return std::string(KELDAR_TEST_DATA_DIR) + "/nist"; }

struct Outcome {
    double lre_estimate = 0, lre_se = 0, lre_ssr = 0;
    int iterations = 0;
    std::string status;
    double ms = 0;
};

// start: 0 or 1 for the certified start vectors, -1 for none.
Outcome RunProblem(const NistProblem& p, int start) {
    Outcome o;
    app::SessionOptions options;
    options.write_files = false;
    auto t0 = std::chrono::steady_clock::now();
    app::SessionResult r = app::RunSession(testing::NistCommandFile(p, start), options);
    o.ms = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() * 1e3;
    if (r.fits.size() != 1 || !r.fits[0].has_estimates) {
        o.status = "no estimates";
        return o;
    }
    const app::FitReport& fit = r.fits[0];
    o.iterations = fit.outcome.result.iterations;
    o.status = solve::StopReasonName(fit.reason);
    std::vector<double> est, se;
    for (const auto& ps : fit.stats.params) {
        est.push_back(ps.estimate);
        se.push_back(ps.se);
    }
    // From a start vector the labels are fixed; without one, interchangeable terms may come
    // out in another order (the data cannot tell them apart), so they are matched.
    NistProblem strict = p;
    if (start >= 0) strict.blocks.clear(), strict.sign_free.clear(), strict.sign_flips.clear();
    o.lre_estimate = testing::MinLreUpToSymmetry(strict, est, p.certified);
    strict.sign_flips.clear();
    o.lre_se = testing::MinLreUpToSymmetry(strict, se, p.certified_se);
    o.lre_ssr = testing::LogRelativeError(fit.stats.ssr, p.certified_ssr);
    return o;
}

std::vector<NistProblem> LoadAll() {
    std::vector<NistProblem> all;
    for (const auto& name : testing::NistProblemNames()) {
        NistProblem p;
        std::string err;
        EXPECT_TRUE(testing::LoadNistProblem(NistDir(), name, &p, &err)) << err;
        all.push_back(p);
    }
    return all;
}

bool Solved(const Outcome& o) { return o.lre_estimate >= 6 && o.lre_se >= 4; }

void PrintRow(const std::string& name, const char* start, const Outcome& o) {
    std::printf("%-9s %-6s %6.1f %6.1f %6.1f %6d  %-18s %8.2f%s\n", name.c_str(), start, o.lre_estimate, o.lre_se,
                o.lre_ssr, o.iterations, o.status.c_str(), o.ms, Solved(o) ? "" : "  <-- below 6/4 digits");
}

TEST(Nist, BothCertifiedStartsReachSixDigitsEstimatesAndFourStandardErrors) {
    ASSERT_TRUE(std::filesystem::exists(NistDir())) << "no NIST data at " << NistDir();
    std::printf("\nDigits reached (log relative error, 11 = all certified digits)\n");
    std::printf("%-9s %-6s %6s %6s %6s %6s  %-18s %8s\n", "problem", "start", "estim.", "s.e.", "SSR", "iter", "status",
                "ms");
    int solved = 0;
    double total_ms = 0;
    for (const NistProblem& p : LoadAll()) {
        for (int s = 0; s < 2; ++s) {
            Outcome o = RunProblem(p, s);
            PrintRow(p.name, s == 0 ? "1" : "2", o);
            total_ms += o.ms;
            solved += Solved(o);
            EXPECT_GE(o.lre_estimate, 6) << p.name << " start " << s + 1;
            EXPECT_GE(o.lre_se, 4) << p.name << " start " << s + 1;
        }
    }
    std::printf("%d of 54 fits reach 6 digits in the estimates and 4 in the standard errors (%.0f ms in all)\n", solved,
                total_ms);
}

TEST(Nist, WithoutStartValuesAllTwentySevenAreSolved) {
    ASSERT_TRUE(std::filesystem::exists(NistDir())) << "no NIST data at " << NistDir();
    std::printf("\nWithout start values (interchangeable terms matched)\n");
    int solved = 0;
    for (const NistProblem& p : LoadAll()) {
        Outcome o = RunProblem(p, -1);
        PrintRow(p.name, "none", o);
        solved += Solved(o);
        EXPECT_GE(o.lre_estimate, 6) << p.name << " without start values";
        EXPECT_GE(o.lre_se, 4) << p.name << " without start values";
    }
    std::printf("%d of 27 problems solved without start values\n", solved);
    EXPECT_EQ(solved, 27);
}

}  // namespace
}  // namespace curvax
