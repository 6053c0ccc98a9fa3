// Golden listings: the fit section of whole runs, compared line for line with the files in
// tests/golden/. CURVAX_UPDATE_GOLDEN=1 rewrites the files from the run (then read the diff).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/session.h"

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
                                    "CONSTRAIN 0,2.5\nDATA\n" + data.str());
}

}  // namespace
}  // namespace curvax::app
