// Plots as data: the binned point sets against the points themselves, and the text plot's
// size and legend.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>

#include "plot/plot_data.h"
#include "plot/text_plot.h"
#include "stats/fit_statistics.h"

namespace curvax::plot {
namespace {

// Rounds normal draws to multiples of 0.02: 0.137 * 50 = 6.85 becomes 7, then 0.14. The same seed
// repeats the same values, so a failure can be reproduced.
std::vector<double> Values(std::size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    std::vector<double> v(n);
    for (double& e : v) e = std::round(normal(rng) * 50) / 50;  // ties on purpose
    return v;
}

// The expected points are built the plain way, by sorting everything and pairing each value with
// its normal quantile. The cloud gets the values unsorted and must arrive at identical cells.
TEST(PlotCloud, NormalProbabilityCellsAreThoseOfTheSortedPoints) {
    const std::vector<double> v = Values(70001, 7);  // more than one chunk
    std::vector<double> sorted = v, q(v.size());
    std::sort(sorted.begin(), sorted.end());
    const double n = static_cast<double>(v.size());
    // The index is 0-based, so the first of n = 3 points gets 0.625 / 3.25, about 0.19, and the
    // middle one exactly 0.5. The fraction stays strictly between 0 and 1, which keeps the
    // quantile finite.
    for (std::size_t i = 0; i < v.size(); ++i)
        q[i] = stats::NormalQuantile((static_cast<double>(i) + 0.625) / (n + 0.25));
    // The callback fills out from its start with the values b up to, but not including, e.
    auto cloud = MakeNormalProbabilityCloud(v.size(), [&](std::size_t b, std::size_t e, double* out) {
        std::copy(v.begin() + static_cast<long>(b), v.begin() + static_cast<long>(e), out);
    });
    double xlo, xhi, ylo, yhi;
    ASSERT_TRUE(cloud->Range(&xlo, &xhi, &ylo, &yhi));
    // Exact comparison is meant: the ends must come from the same formula and the same data, with
    // no rounding between.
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
        // The output arrays start at 0 for each chunk, hence i - b: with b = 500, x[500] goes to
        // px[0].
        for (std::size_t i = b; i < e; ++i) px[i - b] = x[i], py[i - b] = y[i];
    });
    double xlo, xhi, ylo, yhi;
    ASSERT_TRUE(cloud->Range(&xlo, &xhi, &ylo, &yhi));
    EXPECT_EQ(xlo, *std::min_element(x.begin(), x.end()));
    EXPECT_EQ(yhi, *std::max_element(y.begin(), y.end()));
    // The y axis runs downwards, from 3 to -3, as for rows counted from the top. Values beyond 3
    // in size lie off the grid, so both ways must also agree on those.
    const GridAxis gx{-3, 3, 69}, gy{3, -3, 18};
    EXPECT_EQ(cloud->Bin(gx, gy), BinPoints(x, y, gx, gy));
}

// The branch-free cell and row indices the plots bin with in one pass are GridAxis::Cell and
// NormalRowSlot: on both grid directions, cell edges, the ends, outside, infinities and NaN.
TEST(PlotCloud, BranchFreeIndicesAreThoseOfCellAndRowSlot) {
    const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
    std::vector<double> v = {0,  1,     -1,    0.5, 2.5,  3.5, 4.5,   -2.5,  9.999,
                             10, 10.01, -10.3, inf, -inf, nan, 1e300, -1e300};
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(-12, 12);
    for (int i = 0; i < 2000; ++i) v.push_back(u(rng));
    for (const GridAxis& gx : {GridAxis{-10, 10, 9}, GridAxis{10, -10, 9}})
        for (const GridAxis& gy : {GridAxis{5, -5, 7}, GridAxis{-5, 5, 7}}) {
            const GridAxis::Mapper mx(gx), my(gy);
            // Cells of a 9 by 7 grid are numbered 0 to 62, so 63 can stand for outside without
            // clashing with a real one.
            const int outside = gx.cells * gy.cells, none = gy.cells + 2;
            for (std::size_t i = 0; i < v.size(); ++i) {
                // There are 17 + 2000 = 2017 values, and 7 shares no factor with 2017, so y also
                // runs through each value once, in another order. The special values thus turn up
                // on both axes, mostly paired with ordinary ones.
                const double x = v[i], y = v[(i * 7 + 3) % v.size()];
                const int c = gx.Cell(x), r = gy.Cell(y);
                // Cells are numbered row by row: row 2, column 4 of 9 columns is 2 * 9 + 4 = 22.
                // One coordinate off the grid is enough to make the point outside.
                EXPECT_EQ(CellIndex(mx, my, gx.cells, outside, x, y), c >= 0 && r >= 0 ? r * gx.cells + c : outside)
                    << x << ", " << y;
                // A NaN is given its own slot here rather than passed to NormalRowSlot;
                // NormalRowIndex must return that slot by itself.
                const int slot = std::isnan(y) ? none : static_cast<int>(NormalRowSlot(my, gy.cells, y));
                EXPECT_EQ(NormalRowIndex(my, gy.cells, none, y), slot) << y;
            }
        }
}

// Counts binned beforehand stand for the cloud on exactly the grid the text plot asks for
// (TextGrid), and only there.
TEST(PlotCloud, CountsMadeBeforehandAreUsedOnTheTextGridOnly) {
    // Records the grids it is asked for, two entries for each Bin call, so the size of asked shows
    // whether a request reached it. It is mutable because Bin is const.
    struct Spy : PointCloud {
        mutable std::vector<GridAxis> asked;
        std::size_t size() const override { return 3; }
        bool Range(double* xlo, double* xhi, double* ylo, double* yhi) const override {
            *xlo = 0, *xhi = 7, *ylo = -1, *yhi = 2;
            return true;
        }
        std::vector<std::uint32_t> Bin(const GridAxis& x, const GridAxis& y) const override {
            asked.push_back(x), asked.push_back(y);
            return std::vector<std::uint32_t>(static_cast<std::size_t>(x.cells * y.cells), 0);
        }
    };
    auto spy = std::make_shared<Spy>();
    PlotData d;
    d.title = "t";
    d.x_label = "x", d.y_label = "y", d.point_label = "p";
    d.cloud = spy;
    GridAxis gx, gy;
    ASSERT_TRUE(TextGrid(d, &gx, &gy));
    RenderText(d);
    // Two entries mean that rendering binned the cloud exactly once.
    ASSERT_EQ(spy->asked.size(), 2u);
    for (int k = 0; k < 2; ++k) {
        const GridAxis& want = k == 0 ? gx : gy;
        EXPECT_EQ(spy->asked[static_cast<std::size_t>(k)].from, want.from);
        EXPECT_EQ(spy->asked[static_cast<std::size_t>(k)].to, want.to);
        EXPECT_EQ(spy->asked[static_cast<std::size_t>(k)].cells, want.cells);
    }
    std::vector<std::uint32_t> counts(static_cast<std::size_t>(gx.cells * gy.cells), 0);
    // The spy returns only zeros, so a single cell that is not zero shows whose counts came back.
    counts[5] = 12;
    auto counted = WithCounts(spy, gx, gy, counts);
    EXPECT_EQ(counted->Bin(gx, gy), counts);
    // Still two entries: the matching grid was answered from the stored counts without asking the
    // spy.
    EXPECT_EQ(spy->asked.size(), 2u);
    GridAxis other = gx;
    // One column more is enough to make the grid differ, so the request must go through to the spy
    // and add two entries.
    other.cells += 1;
    EXPECT_EQ(counted->Bin(other, gy).size(), static_cast<std::size_t>(other.cells * gy.cells));
    EXPECT_EQ(spy->asked.size(), 4u);
    d.cloud = counted;
    EXPECT_NE(RenderText(d), std::vector<std::string>{});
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
        // The offsets cycle through seven levels from -0.6 to 0.6; i = 6, for example, gives 3 *
        // 0.2. So many cases on a text grid crowd some cells to 10 or more, which the "#" check
        // below needs.
        p.py.push_back(std::sin(x) + (i % 7 - 3) * 0.2);
    }
    // One case far off the curve shows its residual.
    p.px.push_back(4.7), p.py.push_back(1.9);
    // The segment runs from the case at 1.9 to the curve at sin(4.7), about -1, long enough to be
    // seen.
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
    // The marks are single bytes, so size() counts screen columns.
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
    // Without a note the legend comes last, and it holds only the one mark in use.
    EXPECT_EQ(lines.back(), "* residual");
}

}  // namespace
}  // namespace curvax::plot
