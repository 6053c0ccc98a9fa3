// One plot as data, shared by the text renderer (79 columns of CP437 in the listing and on the
// terminal) and the PNG renderer: points, an optional curve, optional vertical segments (the
// residual of each point), an optional horizontal zero line and an optional reference line.
// A large set of points comes as a PointCloud instead of one value each: the renderers ask it
// for its range and for the number of points in each cell of their grid, so that a plot of
// millions of cases costs a pass or two over them and no copy.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace curvax::plot {

// One axis of a grid of cells: the cell of v is lround((v - from) / (to - from) * (cells - 1)),
// so that `from` lies in the middle of cell 0 and `to` in the middle of the last (to < from
// runs the cells the other way, as text rows do from the top).
struct GridAxis {
    double from = 0, to = 1;
    int cells = 1;
    // The cell of v, or -1 outside the grid.
    int Cell(double v) const { return Mapper(*this).Cell(v); }
    // The same with the division done once, for many values.
    struct Mapper {
        explicit Mapper(const GridAxis& a) : from(a.from), scale((a.cells - 1) / (a.to - a.from)), top(a.cells - 0.5) {}
        // Where v falls in cell units (cell k from k - 0.5 to k + 0.5).
        double Position(double v) const { return (v - from) * scale; }
        int Cell(double v) const {
            double t = Position(v);
            if (!(t > -0.5 && t < top)) return -1;
            return static_cast<int>(t + 0.5);  // t + 0.5 > 0: truncation rounds half up, as lround
        }
        double from, scale, top;
    };
};

class PointCloud {
public:
    virtual ~PointCloud() = default;
    virtual std::size_t size() const = 0;
    // The range of the finite points; false when there are none.
    virtual bool Range(double* xlo, double* xhi, double* ylo, double* yhi) const = 0;
    // The number of points in each cell: counts[row * x.cells + col] for the cell (x.Cell(px),
    // y.Cell(py)); points outside the grid are not counted.
    virtual std::vector<std::uint32_t> Bin(const GridAxis& x, const GridAxis& y) const = 0;
};

// Points made chunk by chunk: fill(begin, end, x, y) writes points begin..end-1 to x[0..] and
// y[0..]. Chunks are filled in parallel, so fill must be safe to call from several threads.
using ChunkFill = std::function<void(std::size_t begin, std::size_t end, double* x, double* y)>;
std::shared_ptr<const PointCloud> MakeCloud(std::size_t n, ChunkFill fill);
// The same when the range of the finite points is known (no pass to find it).
struct CloudRange {
    double xlo, xhi, ylo, yhi;
};
std::shared_ptr<const PointCloud> MakeCloud(std::size_t n, ChunkFill fill, CloudRange range);

// The normal probability plot of n values without sorting them: the point of the value of rank
// i (from 0) is (NormalQuantile((i + 0.625) / (n + 0.25)), value). values(begin, end, v) writes
// the values begin..end-1, in any order. Binned exactly: the cells and counts are those of the
// sorted points.
using ValueFill = std::function<void(std::size_t begin, std::size_t end, double* v)>;
std::shared_ptr<const PointCloud> MakeNormalProbabilityCloud(std::size_t n, ValueFill values);
// The same when the smallest and the largest value are known.
std::shared_ptr<const PointCloud> MakeNormalProbabilityCloud(std::size_t n, ValueFill values, double lo, double hi);

// Counts made beforehand on one grid (in one pass over the cases with those of other plots):
// Bin on exactly that grid gives them, on any other it asks `points`, which also gives the range.
std::shared_ptr<const PointCloud> WithCounts(std::shared_ptr<const PointCloud> points, const GridAxis& x,
                                             const GridAxis& y, std::vector<std::uint32_t> counts);

// The normal probability plot binned from the values' rows: NormalRowSlot gives the slot of a
// value on the rows y (0 before the first row in y's order, 1..y.cells the rows, y.cells + 1
// after; NaN none), and NormalCountsFromRows makes the cells of the n points from the number of
// values in each slot, as the normal probability cloud's Bin does.
std::size_t NormalRowSlot(const GridAxis::Mapper& y, int cells, double v);

// Branch-free forms of the two, for loops over many points (no branch to mispredict): the cell of (x, y)
// as the index row * w + column, `outside` where GridAxis::Cell gives -1 for either; and
// NormalRowSlot of v, `none` where v is NaN.
inline int CellIndex(const GridAxis::Mapper& mx, const GridAxis::Mapper& my, int w, int outside, double x, double y) {
    const double tx = mx.Position(x), ty = my.Position(y);
    const bool in = tx > -0.5 && tx < mx.top && ty > -0.5 && ty < my.top;
    const int c = static_cast<int>((in ? tx : 0.0) + 0.5), r = static_cast<int>((in ? ty : 0.0) + 0.5);
    return in ? r * w + c : outside;
}
inline int NormalRowIndex(const GridAxis::Mapper& my, int cells, int none, double v) {
    const double t = my.Position(v);
    const bool mid = t > -0.5 && t < my.top;
    const int slot = mid ? static_cast<int>((mid ? t : 0.0) + 0.5) + 1 : (t > -0.5 ? cells + 1 : 0);
    return std::isnan(v) ? none : slot;
}
std::vector<std::uint32_t> NormalCountsFromRows(std::size_t n, const std::vector<std::size_t>& slots, const GridAxis& x,
                                                const GridAxis& y);

struct PlotData {
    std::string title;
    std::string x_label, y_label;
    // What each kind of mark stands for, in the legend under the plot; a mark without a label
    // is not explained.
    std::string point_label, curve_label, fitted_label, segment_label, line_label;
    std::string note;                                // a line of its own under the legend, if any
    std::vector<double> px, py;                      // points
    std::shared_ptr<const PointCloud> cloud;         // more points, binned
    std::vector<double> cx, cy;                      // curve, in order of x
    std::vector<double> fx, fy;                      // fitted points (where no curve can be drawn)
    std::shared_ptr<const PointCloud> fitted_cloud;  // more fitted points, binned
    std::vector<double> sx, sy0, sy1;                // vertical segments from (sx, sy0) to (sx, sy1)
    std::vector<double> lx, ly;                      // reference line, a polyline
    bool grid = false;
    bool zero_line = false;

    std::size_t NumPoints() const { return px.size() + (cloud ? cloud->size() : 0); }
};

struct Axis {
    double lo = 0, hi = 1, step = 1;
    std::vector<double> ticks;
};

// Round tick marks (1, 2 or 5 times a power of ten) covering lo..hi with about `target` ticks.
Axis NiceAxis(double lo, double hi, int target);

// A tick label of at most `width` characters.
std::string TickLabel(double v, double step, int width);

// The range of all plotted values on one axis (x: true, y: false); false when nothing finite.
bool DataRange(const PlotData& plot, bool x, double* lo, double* hi);

// counts of the points of px, py on the grid (the small-set counterpart of PointCloud::Bin).
std::vector<std::uint32_t> BinPoints(const std::vector<double>& px, const std::vector<double>& py, const GridAxis& x,
                                     const GridAxis& y);

}  // namespace curvax::plot
