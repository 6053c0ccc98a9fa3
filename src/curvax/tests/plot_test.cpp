// Plots as data: the binned point sets against the points themselves, and the text plot's
// size and legend.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "plot/plot_data.h"
#include "plot/text_plot.h"
#include "stats/fit_statistics.h"

namespace curvax::plot {
namespace {

std::vector<double> Values(std::size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    std::vector<double> v(n);
    for (double& e : v) e = std::round(normal(rng) * 50) / 50;  // ties on purpose
    return v;
}

TEST(PlotCloud, NormalProbabilityCellsAreThoseOfTheSortedPoints) {
    const std::vector<double> v = Values(70001, 7);  // more than one chunk
    std::vector<double> sorted = v, q(v.size());
    std::sort(sorted.begin(), sorted.end());
    const double n = static_cast<double>(v.size());
    for (std::size_t i = 0; i < v.size(); ++i)
        q[i] = stats::NormalQuantile((static_cast<double>(i) + 0.625) / (n + 0.25));
    auto cloud = MakeNormalProbabilityCloud(v.size(), [&](std::size_t b, std::size_t e, double* out) {
        std::copy(v.begin() + static_cast<long>(b), v.begin() + static_cast<long>(e), out);
    });
    double xlo, xhi, ylo, yhi;
    ASSERT_TRUE(cloud->Range(&xlo, &xhi, &ylo, &yhi));
    EXPECT_EQ(xlo, q.front());
    EXPECT_EQ(xhi, q.back());
    EXPECT_EQ(ylo, sorted.front());
    EXPECT_EQ(yhi, sorted.back());
    // Grids as the text plot uses them (rows from the top), as the images do, and one that
    // leaves the tails outside.
    for (auto [gx, gy] : {std::pair<GridAxis, GridAxis>{{-5, 5, 68}, {4, -4, 17}},
                          {{-6, 6, 900}, {-5, 5, 700}},
                          {{-1, 1.5, 33}, {-0.7, 2, 9}}}) {
        EXPECT_EQ(cloud->Bin(gx, gy), BinPoints(q, sorted, gx, gy));
    }
}

TEST(PlotCloud, ChunksGiveTheCellsAndRangeOfThePoints) {
    const std::vector<double> x = Values(100000, 1), y = Values(100000, 2);
    auto cloud = MakeCloud(x.size(), [&](std::size_t b, std::size_t e, double* px, double* py) {
        for (std::size_t i = b; i < e; ++i) px[i - b] = x[i], py[i - b] = y[i];
    });
    double xlo, xhi, ylo, yhi;
    ASSERT_TRUE(cloud->Range(&xlo, &xhi, &ylo, &yhi));
    EXPECT_EQ(xlo, *std::min_element(x.begin(), x.end()));
    EXPECT_EQ(yhi, *std::max_element(y.begin(), y.end()));
    const GridAxis gx{-3, 3, 69}, gy{3, -3, 18};
    EXPECT_EQ(cloud->Bin(gx, gy), BinPoints(x, y, gx, gy));
}

TEST(TextPlot, TheWholePlotFitsTheScreenAndExplainsItsMarks) {
    PlotData p;
    p.title = "Data and fitted curve: a rather long title of the plot";
    p.x_label = "x";
    p.y_label = "y";
    p.point_label = "observed";
    p.curve_label = "fitted curve";
    p.segment_label = "residual";
    p.grid = true;
    p.zero_line = true;
    p.note = "a note";
    for (int i = 0; i < 3000; ++i) {
        double x = i / 300.0;
        p.px.push_back(x);
        p.py.push_back(std::sin(x) + (i % 7 - 3) * 0.2);
    }
    // One case far off the curve shows its residual.
    p.px.push_back(4.7), p.py.push_back(1.9);
    p.sx = {4.7}, p.sy0 = {1.9}, p.sy1 = {std::sin(4.7)};
    for (int i = 0; i <= 100; ++i) p.cx.push_back(i / 10.0), p.cy.push_back(std::sin(i / 10.0));
    std::vector<std::string> lines = RenderText(p);
    EXPECT_LE(lines.size(), static_cast<std::size_t>(kTextLines));
    EXPECT_EQ(lines.front(), p.title);
    EXPECT_EQ(lines.back(), "a note");
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    EXPECT_NE(text.find("#"), std::string::npos);
    EXPECT_NE(text.find("2-9 or # (10 or more): cases in one cell"), std::string::npos) << text;
    for (const char* entry : {"* observed", "\xB3 residual", "\xC4 zero", "\xFA grid at the tick marks"})
        EXPECT_NE(text.find(entry), std::string::npos) << entry << "\n" << text;
    for (const auto& l : lines) EXPECT_LE(l.size(), static_cast<std::size_t>(kTextWidth)) << l;
    // The points hide the curve everywhere: it is not in the legend.
    EXPECT_EQ(text.find("\xF9 fitted curve"), std::string::npos) << text;

    // Fewer marks, a shorter legend: a single case in each cell needs no word on crowding.
    PlotData q;
    q.title = "t";
    q.point_label = "residual";
    q.px = {1, 2, 3};
    q.py = {1, 3, 2};
    lines = RenderText(q);
    EXPECT_EQ(lines.back(), "* residual");
}

}  // namespace
}  // namespace curvax::plot
