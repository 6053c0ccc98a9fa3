// Golden listings: the fit section of whole runs, compared line for line with the files in
// tests/golden/. CURVAX_UPDATE_GOLDEN=1 rewrites the files from the run (then read the diff).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/session.h"
#include "command/command_file.h"
#include "listing/sections.h"

namespace curvax::app {
namespace {

std::string GoldenPath(const std::string& name) {
    return std::string(KELDAR_SOURCE_DIR) + "/src/curvax/tests/golden/" + name;
}

// From "The fit" to the end of the fit's sections (the listing's last line left out).
std::string FitSection(const SessionResult& r) {
    std::string s;
    bool in = false;
    for (const auto& line : r.listing) {
        if (line == "The fit" || line.rfind("Fit 1 of", 0) == 0) in = true;
        if (line == "End of the CURVAX listing.") break;
        if (in) s += line + "\n";
    }
    return s;
}

void ExpectGolden(const std::string& name, const std::string& command_file) {
    SessionOptions o;
    o.write_files = false;
    SessionResult r = RunSession(command_file, o);
    std::string got = FitSection(r);
    for (const auto& line : r.listing) EXPECT_LE(line.size(), 79u) << line;
    if (std::getenv("CURVAX_UPDATE_GOLDEN")) {
        std::ofstream(GoldenPath(name), std::ios::binary) << got;
        return;
    }
    std::ifstream in(GoldenPath(name), std::ios::binary);
    ASSERT_TRUE(in) << GoldenPath(name);
    std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, want) << name;
}

// The parameter table with numbers that fill their fields: an estimate of 1e15 with a standard
// error of 1e3, one of 1e-9 and one of -1 known to 1e-9, so that t runs from 1 to 1e9.
TEST(GoldenListing, TinyAndHugeNumbersKeepTheirColumns) {
    std::ostringstream data;
    data.precision(17);
    for (int i = 0; i < 12; ++i) {
        double x = i, wobble = (i % 3 == 0 ? 1 : -0.5) * ((i % 2) ? 1 : -1);
        data << x << "," << 1.234567890123e15 + 2.5e3 * wobble << "," << -1 + 1e-9 * wobble + 3e-9 * x << ","
             << 3.3e-9 * x + 1e-9 * wobble << "\n";
    }
    const std::string vars = "VARIABLES x,big,near,small\n";
    ExpectGolden("table_huge.lst", vars + "PARAMETERS A=1E15,B=0\nFUNCTION big = A + B*x\nDATA\n" + data.str());
    ExpectGolden("table_near.lst", vars + "PARAMETERS A=-0.5,B=0\nFUNCTION near = A + B*x\nDATA\n" + data.str());
    ExpectGolden("table_small.lst", vars + "PARAMETERS A=0,B=1E-9\nFUNCTION small = A + B*x\nDATA\n" + data.str());
}

// A parameter held at its CONSTRAIN bound.
TEST(GoldenListing, ParameterAtItsBound) {
    std::ostringstream data;
    data.precision(17);
    for (int i = 0; i < 40; ++i) {
        double x = 0.25 * i;
        data << x << "," << 3 * std::exp(-0.7 * x) + 0.5 + 0.01 * std::sin(7.0 * i) << "\n";
    }
    ExpectGolden("table_bound.lst", "VARIABLES x,y\nPARAMETERS a=1,b=0.1,c=0\nFUNCTION y = a*exp(-b*x)+c\n"
                                    "CONSTRAIN 0,2.5\nDATA\n" +
                                        data.str());
}

// Statuses that must not claim more than the fit shows: a perfect fit that other values fit as
// well (a steep step through a step in the data: any midpoint in the gap fits), and a model
// that fits worse than the mean of y (no F, and a warning).
TEST(GoldenListing, HonestStatuses) {
    std::string step = "VARIABLES x,y\nPARAMETERS k=1,m=5\nFUNCTION y = 1/(1+exp(-k*(x-m)))\nDATA\n";
    for (int i = 1; i <= 10; ++i) step += std::to_string(i) + "," + (i <= 5 ? "0" : "1") + "\n";
    ExpectGolden("status_perfect_undetermined.lst", step);
    ExpectGolden("status_worse_than_mean.lst", "VARIABLES x,y\nPARAMETERS a=1,b=0\nFUNCTION y = a*x + b*x^2\nDATA\n"
                                               "1,100\n2,101\n3,99\n4,100.5\n5,99.5\n6,100\n");
}

// A search that reached more than one minimum says so, with the next best and how far it is.
TEST(GoldenListing, SeveralMinimaAreReported) {
    command::CommandFile cf = command::ParseCommandFile("VARIABLES x,y\nPARAMETERS a,m\nFUNCTION y = a*exp(-(x-m)^2)\n"
                                                        "DATA\n1,2\n2,3\n3,4\n");
    FitReport rep;
    rep.has_estimates = true;
    rep.reason = solve::StopReason::Converged;
    rep.outcome.searched = true;
    rep.outcome.result.converged = true;
    rep.outcome.result.reason = solve::StopReason::Converged;
    rep.outcome.start = Eigen::Vector2d(1, 2);
    rep.outcome.search_minima = {{2.0, Eigen::Vector2d(1, 2)}, {2.5, Eigen::Vector2d(0.9, 6)}};
    rep.stats.params.resize(2);
    listing::Listing out;
    listing::FitSummary(out, cf, rep);
    std::string text;
    for (const auto& l : out.lines()) text += l + " ";
    std::string words;
    for (char c : text)
        if (!(c == ' ' && !words.empty() && words.back() == ' ')) words += c;
    EXPECT_NE(words.find("The search reached 2 distinct minima; the fit started from the best. The next best has a "
                         "residual sum of squares 25.0% higher on the cases the search used, at a = 0.9 and m = 6."),
              std::string::npos)
        << words;
    EXPECT_NE(words.find("not one known to be the least there is"), std::string::npos);
}

}  // namespace
}  // namespace curvax::app
