// Timings of curvax's own fitting, in process, for bench/curvax/run.sh:
//   curvax_bench gen N FILE      writes N cases of y = 2.5 exp(-0.35 x) + 0.5 + noise as x,y lines
//   curvax_bench exp FILE        fits y = a*exp(-b*x)+c from a=1, b=0.1, c=0; prints seconds
//   curvax_bench nist DIR        fits the 54 NIST problems (both starts); prints seconds
//   curvax_bench profile FILE    the exp fit, then the profile-likelihood limits of its three
//                                parameters; prints the seconds of each, fit first
// Times are the best of several repetitions of the fit alone (data read and model compiled
// beforehand), the same share of the work that the peers' timings cover.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/session.h"
#include "command/command_file.h"
#include "expr/parser.h"
#include "solve/fit_driver.h"
#include "solve/model.h"
#include "solve/problem.h"
#include "solve/profile.h"
#include "stats/fit_statistics.h"
#include "tests/nist_problems.h"

using namespace curvax;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A prepared fit: the command file parsed, the model compiled, the data in columns.
struct Prepared {
    // The parsed text owns the data. cols and lows hold raw pointers into these columns, so cf
    // must not change once Prepare has filled them.
    command::CommandFile cf;
    solve::CompiledModel model;
    // One entry per variable, in the order of the VARIABLES line, with null at the dependent one.
    std::vector<const double*> cols;
    std::vector<const float*> lows;
    std::unique_ptr<solve::Problem> problem;
    solve::FitRequest req;
};

// Fills p from the text of a command file: parse, compile the formula, build the Problem on
// pointers into p->cf, then set up starts, limits and the total sum of squares. After false, p is
// only partly filled and must not be fitted.
bool Prepare(const std::string& content, Prepared* p) {
    p->cf = command::ParseCommandFile(content);
    if (p->cf.HasFatal()) {
        std::fprintf(stderr, "command file: %s\n", p->cf.diagnostics[0].message.c_str());
        return false;
    }
    const auto& cf = p->cf;
    // Matches names without regard to case and searches variables before parameters, so a name in
    // both lists counts as a variable. The index is the position in its list: with parameters a,
    // b, c, either "b" or "B" gives parameter 1. An unmatched name returns a default Symbol.
    auto resolve = [&](std::string_view name) {
        std::string u = expr::UpperCase(name);
        for (std::size_t k = 0; k < cf.variables.size(); ++k)
            if (expr::UpperCase(cf.variables[k]) == u)
                return expr::Symbol{expr::Symbol::Kind::Variable, static_cast<int>(k), 0};
        for (std::size_t k = 0; k < cf.parameters.size(); ++k)
            if (expr::UpperCase(cf.parameters[k].name) == u)
                return expr::Symbol{expr::Symbol::Kind::Parameter, static_cast<int>(k), 0};
        return expr::Symbol{};
    };
    const int np = static_cast<int>(cf.parameters.size());
    if (!solve::BuildModel(cf.function_text, resolve, np, static_cast<int>(cf.variables.size()), &p->model).ok)
        return false;
    for (std::size_t v = 0; v < cf.variables.size(); ++v) {
        // The dependent variable gets a null entry instead of being left out, so that positions in
        // cols still agree with the variable indices that resolve put into the model. With x,y and
        // y dependent, cols is {x data, null}.
        bool x = static_cast<int>(v) != cf.dependent_column;
        p->cols.push_back(x ? cf.data.columns[v].data() : nullptr);
        p->lows.push_back(x ? cf.data.lows[v].data() : nullptr);
    }
    const auto& y = cf.data.columns[static_cast<std::size_t>(cf.dependent_column)];
    p->problem = std::make_unique<solve::Problem>(p->model, p->cols, y.data(), y.size());
    p->problem->SetLowParts(p->lows, cf.data.lows[static_cast<std::size_t>(cf.dependent_column)].data());
    p->req.start.resize(np);
    for (int k = 0; k < np; ++k) {
        p->req.start(k) = cf.parameters[static_cast<std::size_t>(k)].start;
        p->req.has_start.push_back(cf.parameters[static_cast<std::size_t>(k)].has_start);
    }
    p->req.lm.tolerance = cf.tolerance;
    p->req.lm.max_iterations = cf.iterations;
    // The total sum of squares about the mean: y = 1, 2, 3 has mean 2 and adds 1 + 0 + 1 = 2.
    // Profile hands it on to ComputeStatistics.
    double mean = 0;
    for (double v : y) mean += v;
    mean /= static_cast<double>(y.size());
    for (double v : y) p->req.sst += (v - mean) * (v - mean);
    return true;
}

// Spreads x evenly from 0 up to but not including 20: N = 4 gives 0, 5, 10, 15. Returns 1 if the
// file can't be opened or closed properly.
int Generate(long n, const char* path) {
    std::FILE* f = std::fopen(path, "w");
    if (!f) return 1;
    // The fixed seed makes the noise repeatable from run to run, so timings are taken on the same
    // data.
    std::uint64_t state = 12345;
    // A linear congruential generator that relies on unsigned 64-bit wraparound. The shift by 11
    // keeps the upper 53 bits, as many as a double holds exactly, and the added 0.5 keeps the
    // result above 0, so the logarithm taken of it below stays finite.
    auto uniform = [&] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return (static_cast<double>(state >> 11) + 0.5) * 0x1.0p-53;
    };
    for (long i = 0; i < n; ++i) {
        double x = 20.0 * static_cast<double>(i) / static_cast<double>(n);
        // The Box-Muller transform: two uniform draws give one normal deviate of mean 0 and
        // variance 1, scaled below to a standard deviation of 0.05.
        double noise = std::sqrt(-2 * std::log(uniform())) * std::cos(2 * M_PI * uniform());
        // Seventeen significant digits let the reader recover exactly the same double.
        std::fprintf(f, "%.17g,%.17g\n", x, 2.5 * std::exp(-0.35 * x) + 0.5 + 0.05 * noise);
    }
    // Output is buffered, so a full disk may show up only when the last bytes are flushed here.
    return std::fclose(f) == 0 ? 0 : 1;
}

std::string Slurp(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

int Exponential(const char* path) {
    // The data lines are appended straight after DATA, so the file needs no header of its own.
    std::string content = "VARIABLES x,y\nPARAMETERS a=1,b=0.1,c=0\nFUNCTION y = a*exp(-b*x)+c\nTOLERANCE 1E-10\n"
                          "ITERATIONS 200\nDATA\n" +
                          Slurp(path);
    Prepared p;
    if (!Prepare(content, &p)) return 1;
    // Larger than any real timing, so the first repetition replaces it.
    double best = 1e300;
    solve::FitOutcome out;
    for (int rep = 0; rep < 7; ++rep) {
        auto t0 = Clock::now();
        out = solve::Fit(*p.problem, p.req);
        best = std::min(best, Seconds(t0));
    }
    const auto& r = out.result;
    // The details go to stderr and come from the last repetition; stdout carries nothing but the
    // best time.
    std::fprintf(stderr, "curvax: %s after %d iterations, a=%.10g b=%.10g c=%.10g ssr=%.10g\n",
                 solve::StopReasonName(r.reason), r.iterations, r.theta(0), r.theta(1), r.theta(2), r.ssr);
    std::printf("%.6f\n", best);
    return 0;
}

// Times two stages separately in each repetition. The two minima are kept independently, so they
// may come from different repetitions.
int Profile(const char* path) {
    std::string content = "VARIABLES x,y\nPARAMETERS a=1,b=0.1,c=0\nFUNCTION y = a*exp(-b*x)+c\nTOLERANCE 1E-10\n"
                          "ITERATIONS 200\nDATA\n" +
                          Slurp(path);
    Prepared p;
    if (!Prepare(content, &p)) return 1;
    double best_fit = 1e300, best_profile = 1e300;
    std::vector<solve::ProfileInterval> limits;
    for (int rep = 0; rep < 5; ++rep) {
        auto t0 = Clock::now();
        solve::FitOutcome out = solve::Fit(*p.problem, p.req);
        best_fit = std::min(best_fit, Seconds(t0));
        const auto& r = out.result;
        stats::FitStatistics st = stats::ComputeStatistics(r.r_aug, r.theta, r.ssr, p.problem->NumCases(), p.req.sst, 0,
                                                           95, r.at_bound);
        // The clock restarts here so that the statistics, which the profile needs as input, count
        // in neither timing.
        t0 = Clock::now();
        solve::ProfileRequest pr;
        pr.theta = r.theta;
        // This evaluation at the fitted parameters lies inside the profile's time, as does filling
        // the rest of the request.
        pr.ssr = p.problem->Ssr(r.theta.data());
        pr.s = st.s;
        pr.t_quantile = st.t_crit;
        pr.covariance = st.covariance;
        // One flag for each of a, b and c, asking for the limits of all three.
        pr.wanted.assign(3, true);
        limits = solve::ProfileLikelihood(*p.problem, pr);
        best_profile = std::min(best_profile, Seconds(t0));
    }
    for (int j = 0; j < 3; ++j)
        std::fprintf(stderr, "curvax: profile %d (%.10g, %.10g)\n", j, limits[static_cast<std::size_t>(j)].lower.limit,
                     limits[static_cast<std::size_t>(j)].upper.limit);
    std::printf("%.6f %.6f\n", best_fit, best_profile);
    return 0;
}

// Prepares every fit before the clock starts; each timing then covers one pass over the whole set,
// not a single problem.
int Nist(const char* dir) {
    std::vector<Prepared> fits;
    // Room for 27 problems with two starts each. While the count stays within it, emplace_back
    // never moves a Prepared, and addresses inside it that Prepare handed out stay valid.
    fits.reserve(54);
    for (const auto& name : testing::NistProblemNames()) {
        testing::NistProblem problem;
        std::string err;
        if (!testing::LoadNistProblem(dir, name, &problem, &err)) {
            std::fprintf(stderr, "%s\n", err.c_str());
            return 1;
        }
        for (int s = 0; s < 2; ++s) {
            fits.emplace_back();
            if (!Prepare(testing::NistCommandFile(problem, s), &fits.back())) return 1;
        }
    }
    double best = 1e300;
    int ok = 0;
    for (int rep = 0; rep < 7; ++rep) {
        auto t0 = Clock::now();
        // Reset in each repetition, so the count printed is that of the last pass and not a sum
        // over seven.
        ok = 0;
        for (auto& p : fits) ok += solve::Fit(*p.problem, p.req).result.converged;
        best = std::min(best, Seconds(t0));
    }
    std::fprintf(stderr, "curvax: %d of %zu NIST fits converged\n", ok, fits.size());
    std::printf("%.6f\n", best);
    return 0;
}

}  // namespace

// Exit status 2 means a wrong mode or number of arguments, 1 a failed run.
int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "gen" && argc == 4) return Generate(std::atol(argv[2]), argv[3]);
    if (mode == "exp" && argc == 3) return Exponential(argv[2]);
    if (mode == "nist" && argc == 3) return Nist(argv[2]);
    if (mode == "profile" && argc == 3) return Profile(argv[2]);
    std::fprintf(stderr, "usage: curvax_bench gen N FILE | exp FILE | nist DIR | profile FILE\n");
    return 2;
}
