/*
 * Reduces sets of points to counts per grid cell and to ranges, and chooses the axes, ticks and
 * tick labels to draw them with. A cloud keeps a fill function instead of coordinates and calls it
 * chunk by chunk, once over the data for the range if none was given, and again for a Bin that has
 * to count. The chunks are shared out over the thread pool; each task writes to its own partial
 * result, and these are merged afterwards. Normal probability clouds find their cells from a
 * histogram of the values, without sorting them.
 */
#include "plot/plot_data.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "solve/thread_pool.h"
#include "stats/fit_statistics.h"

namespace curvax::plot {

namespace {

// Also the length of the buffers handed to the fill functions, so no chunk may be longer.
constexpr std::size_t kChunk = 1 << 12;

// Runs body(task, begin, end) over n items in chunks, on at most `max_tasks` tasks of the shared
// pool; each task takes every max_tasks-th chunk.
std::size_t ForChunks(std::size_t n, std::size_t max_tasks,
                      const std::function<void(std::size_t, std::size_t, std::size_t)>& body) {
    // Rounded up: 10000 items make 3 chunks, the last one holding 8192 to 9999. With no items
    // there are no chunks, and the single task below does nothing.
    const std::size_t chunks = (n + kChunk - 1) / kChunk;
    solve::ThreadPool& pool = solve::SharedThreadPool();
    const std::size_t tasks = std::max<std::size_t>(
        1, std::min({chunks, max_tasks, static_cast<std::size_t>(pool.size())}));
    // Calls with the same t run one after another, so body may write to a slot of its own per t
    // without a lock. Callers merge the slots as soon as ForChunks returns, which relies on
    // pool.Run waiting for its tasks.
    auto run = [&](std::size_t t) {
        for (std::size_t c = t; c < chunks; c += tasks) body(t, c * kChunk, std::min(n, (c + 1) * kChunk));
    };
    if (tasks == 1)
        run(0);
    else
        pool.Run(tasks, run);
    // The number of tasks used, so that a caller can merge just their partial results.
    return tasks;
}

// Starts as an empty range with lo above hi: the first finite value sets both ends, and merging an
// empty range into another changes nothing.
struct Bounds {
    double lo = std::numeric_limits<double>::infinity(), hi = -std::numeric_limits<double>::infinity();
    void Take(double v) {
        if (std::isfinite(v)) lo = std::min(lo, v), hi = std::max(hi, v);
    }
    void Take(const Bounds& b) { lo = std::min(lo, b.lo), hi = std::max(hi, b.hi); }
    bool Valid() const { return lo <= hi; }
};

// Points whose x and y come from a fill function. The function may run on several threads at once
// and again for each Bin, so it must allow concurrent calls and give the same values each time.
class ChunkCloud : public PointCloud {
public:
    // Takes the range as given and skips the pass over the points.
    ChunkCloud(std::size_t n, ChunkFill fill, const CloudRange& range) : n_(n), fill_(std::move(fill)) {
        x_.lo = range.xlo, x_.hi = range.xhi, y_.lo = range.ylo, y_.hi = range.yhi;
    }
    ChunkCloud(std::size_t n, ChunkFill fill) : n_(n), fill_(std::move(fill)) {
        const std::size_t max_tasks = 64;
        std::vector<Bounds> bx(max_tasks), by(max_tasks);
        ForChunks(n_, max_tasks, [&](std::size_t t, std::size_t begin, std::size_t end) {
            // Kept per thread, so the buffers are allocated once and reused by later chunks.
            thread_local std::vector<double> x, y;
            x.resize(kChunk), y.resize(kChunk);
            fill_(begin, end, x.data(), y.data());
            for (std::size_t i = 0; i < end - begin; ++i)
                if (std::isfinite(x[i]) && std::isfinite(y[i])) bx[t].Take(x[i]), by[t].Take(y[i]);
        });
        // Slots of tasks that did not run are still empty ranges, so merging all 64 is harmless.
        for (std::size_t t = 0; t < max_tasks; ++t) x_.Take(bx[t]), y_.Take(by[t]);
    }
    std::size_t size() const override { return n_; }
    bool Range(double* xlo, double* xhi, double* ylo, double* yhi) const override {
        if (!x_.Valid()) return false;
        *xlo = x_.lo, *xhi = x_.hi, *ylo = y_.lo, *yhi = y_.hi;
        return true;
    }
    std::vector<std::uint32_t> Bin(const GridAxis& gx, const GridAxis& gy) const override {
        const std::size_t cells = static_cast<std::size_t>(gx.cells) * static_cast<std::size_t>(gy.cells);
        // A private grid per task, added up at the end; few tasks when the grid is large.
        const std::size_t max_tasks = cells > (1u << 20) ? 2 : cells > (1u << 16) ? 4 : 16;
        // A grid of 1000 by 1000 cells lies below 1 << 20, so at most 4 tasks run, each with 4 MB
        // of counts.
        std::vector<std::vector<std::uint32_t>> partial(max_tasks);
        const std::size_t tasks = ForChunks(n_, max_tasks, [&](std::size_t t, std::size_t begin, std::size_t end) {
            thread_local std::vector<double> x, y;
            x.resize(kChunk), y.resize(kChunk);
            std::vector<std::uint32_t>& counts = partial[t];
            if (counts.empty()) counts.assign(cells, 0);
            fill_(begin, end, x.data(), y.data());
            const GridAxis::Mapper mx(gx), my(gy);
            const std::size_t stride = static_cast<std::size_t>(gx.cells);
            for (std::size_t i = 0; i < end - begin; ++i) {
                int c = mx.Cell(x[i]), r = my.Cell(y[i]);
                // The bitwise or is negative when either index is, so one test drops points
                // outside the grid in x or y: -1 | 3 is -1.
                if ((c | r) >= 0) ++counts[static_cast<std::size_t>(r) * stride + static_cast<std::size_t>(c)];
            }
        });
        std::vector<std::uint32_t> total = std::move(partial[0]);
        // With no points no task has allocated its grid, and this supplies the zeros.
        total.resize(cells, 0);
        for (std::size_t t = 1; t < tasks; ++t)
            for (std::size_t k = 0; k < partial[t].size(); ++k) total[k] += partial[t][k];
        return total;
    }

private:
    std::size_t n_;
    ChunkFill fill_;
    Bounds x_, y_;
};

// Values plotted against the normal quantiles of their ranks: y is the value, x the quantile. Like
// the fill function above, values_ is called concurrently and must be repeatable.
class NormalCloud : public PointCloud {
public:
    NormalCloud(std::size_t n, ValueFill values, double lo, double hi) : n_(n), values_(std::move(values)) {
        y_.lo = lo, y_.hi = hi;
    }
    NormalCloud(std::size_t n, ValueFill values) : n_(n), values_(std::move(values)) {
        const std::size_t max_tasks = 64;
        std::vector<Bounds> b(max_tasks);
        ForChunks(n_, max_tasks, [&](std::size_t t, std::size_t begin, std::size_t end) {
            thread_local std::vector<double> v;
            v.resize(kChunk);
            values_(begin, end, v.data());
            for (std::size_t i = 0; i < end - begin; ++i) b[t].Take(v[i]);
        });
        for (const Bounds& e : b) y_.Take(e);
    }
    std::size_t size() const override { return n_; }
    // Blom's plotting position for a rank counted from 0, which keeps the argument strictly
    // between 0 and 1. Three values give 0.19, 0.5 and 0.81. NormalCountsFromRows uses the same
    // formula, and the two must agree or the points would not match the range.
    double Quantile(std::size_t rank) const {
        return stats::NormalQuantile((static_cast<double>(rank) + 1 - 0.375) / (static_cast<double>(n_) + 0.25));
    }
    bool Range(double* xlo, double* xhi, double* ylo, double* yhi) const override {
        // The test of n_ matters when the range was given: n_ - 1 would wrap round for an empty
        // cloud.
        if (!y_.Valid() || n_ == 0) return false;
        *xlo = Quantile(0), *xhi = Quantile(n_ - 1), *ylo = y_.lo, *yhi = y_.hi;
        return true;
    }
    // The value of rank r lies in the cell of y that holds the ranks around r: a histogram of the
    // values over the rows (and beyond either end) gives each row its run of ranks.
    std::vector<std::uint32_t> Bin(const GridAxis& gx, const GridAxis& gy) const override {
        const std::size_t ny = static_cast<std::size_t>(gy.cells);
        if (n_ == 0) return std::vector<std::uint32_t>(static_cast<std::size_t>(gx.cells) * ny, 0);
        const GridAxis::Mapper my(gy);
        const std::size_t max_tasks = 16;
        // Two slots more than rows: values off the grid are not drawn, but they take up ranks and
        // so shift the quantiles of those that are.
        std::vector<std::vector<std::size_t>> partial(max_tasks, std::vector<std::size_t>(ny + 2, 0));
        const std::size_t tasks = ForChunks(n_, max_tasks, [&](std::size_t t, std::size_t begin, std::size_t end) {
            thread_local std::vector<double> v;
            v.resize(kChunk);
            values_(begin, end, v.data());
            for (std::size_t i = 0; i < end - begin; ++i)
                if (!std::isnan(v[i])) ++partial[t][NormalRowSlot(my, gy.cells, v[i])];
        });
        std::vector<std::size_t> hist(ny + 2, 0);
        for (std::size_t t = 0; t < tasks; ++t)
            for (std::size_t k = 0; k < ny + 2; ++k) hist[k] += partial[t][k];
        return NormalCountsFromRows(n_, hist, gx, gy);
    }

private:
    std::size_t n_;
    ValueFill values_;
    Bounds y_;
};

// Answers Bin from counts made beforehand when the grid is exactly the one they were made for, and
// otherwise lets the wrapped cloud count again.
class CountedCloud : public PointCloud {
public:
    CountedCloud(std::shared_ptr<const PointCloud> points, const GridAxis& x, const GridAxis& y,
                 std::vector<std::uint32_t> counts)
        : points_(std::move(points)), x_(x), y_(y), counts_(std::move(counts)) {}
    std::size_t size() const override { return points_->size(); }
    bool Range(double* xlo, double* xhi, double* ylo, double* yhi) const override {
        return points_->Range(xlo, xhi, ylo, yhi);
    }
    std::vector<std::uint32_t> Bin(const GridAxis& x, const GridAxis& y) const override {
        auto same = [](const GridAxis& a, const GridAxis& b) {
            return a.from == b.from && a.to == b.to && a.cells == b.cells;
        };
        if (same(x, x_) && same(y, y_)) return counts_;
        return points_->Bin(x, y);
    }

private:
    std::shared_ptr<const PointCloud> points_;
    GridAxis x_, y_;
    std::vector<std::uint32_t> counts_;
};

}  // namespace

// Slot 0 is before the first row, cells + 1 beyond the last, and row k has slot k + 1: a position
// of 2.3 rounds to row 2, slot 3. The negated comparisons send a NaN position to slot 0 before it
// could reach the cast.
std::size_t NormalRowSlot(const GridAxis::Mapper& my, int cells, double v) {
    const double t = my.Position(v);
    if (!(t > -0.5)) return 0;
    if (!(t < my.top)) return static_cast<std::size_t>(cells) + 1;
    return static_cast<std::size_t>(t + 0.5) + 1;
}

// Each column holds the run of ranks whose quantiles fall in it; a cell counts the ranks in both
// its row's run and its column's.
std::vector<std::uint32_t> NormalCountsFromRows(std::size_t n, const std::vector<std::size_t>& hist, const GridAxis& gx,
                                                const GridAxis& gy) {
    const std::size_t nx = static_cast<std::size_t>(gx.cells), ny = static_cast<std::size_t>(gy.cells);
    std::vector<std::uint32_t> counts(nx * ny, 0);
    if (n == 0) return counts;
    const GridAxis::Mapper mx(gx);
    auto quantile = [n](std::size_t rank) {
        return stats::NormalQuantile((static_cast<double>(rank) + 1 - 0.375) / (static_cast<double>(n) + 0.25));
    };
    // Slots in the order of increasing value, with the first rank of each.
    const bool rising = gy.to > gy.from;
    // On a falling axis the slots are taken backwards. For two rows and hist {1, 2, 3, 0}, a
    // rising axis gives first ranks {0, 1, 3, 6}, a falling one {5, 3, 0, 0}.
    std::vector<std::size_t> order(ny + 2), first(ny + 2);
    for (std::size_t k = 0; k < ny + 2; ++k) order[k] = rising ? k : ny + 1 - k;
    std::size_t rank = 0;
    for (std::size_t k : order) first[k] = rank, rank += hist[k];
    const std::size_t total = rank;  // NaN values take no rank
    // Columns: cell of rank r as a non-decreasing key (-1 before, nx after the grid).
    auto key = [&](std::size_t r) -> long {
        double t = mx.Position(quantile(r));
        if (!(t > -0.5)) return -1;
        if (!(t < mx.top)) return static_cast<long>(nx);
        return static_cast<long>(t + 0.5);
    };
    // A binary search, so a column needs about 20 quantiles for a million ranks instead of one per
    // rank. It requires key not to decrease, hence an x axis that rises from left to right.
    // Returns total when no rank reaches c.
    auto first_rank = [&](long c) {  // first r with key(r) >= c
        std::size_t lo = 0, hi = total;
        while (lo < hi) {
            std::size_t mid = lo + (hi - lo) / 2;
            if (key(mid) >= c)
                hi = mid;
            else
                lo = mid + 1;
        }
        return lo;
    };
    std::size_t a = first_rank(0);
    // Index into order of the first slot that can still overlap the column. The start rank a does
    // not decrease, so slots passed over need not be looked at again.
    std::size_t oi = 0;
    for (std::size_t c = 0; c < nx; ++c) {
        std::size_t b = first_rank(static_cast<long>(c) + 1);
        while (oi < order.size() && first[order[oi]] + hist[order[oi]] <= a) ++oi;
        for (std::size_t k = oi; k < order.size() && first[order[k]] < b; ++k) {
            std::size_t s = order[k];
            // The slots beyond either end have ranks but no row to count them in.
            if (s == 0 || s == ny + 1) continue;
            // The overlap of two half-open runs: a column with ranks 2 to 5 and a row with ranks 3
            // to 6, ends excluded, share 3 and 4, so the cell gets 2.
            std::size_t lo = std::max(a, first[s]), hi = std::min(b, first[s] + hist[s]);
            if (hi > lo) counts[(s - 1) * nx + c] += static_cast<std::uint32_t>(hi - lo);
        }
        a = b;
    }
    return counts;
}

// The counts must come from these same points on these axes, row by row with x.cells entries each;
// this is not checked.
std::shared_ptr<const PointCloud> WithCounts(std::shared_ptr<const PointCloud> points, const GridAxis& x,
                                             const GridAxis& y, std::vector<std::uint32_t> counts) {
    return std::make_shared<CountedCloud>(std::move(points), x, y, std::move(counts));
}

// Calls fill over all the points before it returns, to find their range.
std::shared_ptr<const PointCloud> MakeCloud(std::size_t n, ChunkFill fill) {
    return std::make_shared<ChunkCloud>(n, std::move(fill));
}

std::shared_ptr<const PointCloud> MakeCloud(std::size_t n, ChunkFill fill, CloudRange range) {
    return std::make_shared<ChunkCloud>(n, std::move(fill), range);
}

std::shared_ptr<const PointCloud> MakeNormalProbabilityCloud(std::size_t n, ValueFill values) {
    return std::make_shared<NormalCloud>(n, std::move(values));
}

std::shared_ptr<const PointCloud> MakeNormalProbabilityCloud(std::size_t n, ValueFill values, double lo, double hi) {
    return std::make_shared<NormalCloud>(n, std::move(values), lo, hi);
}

// Counts on the calling thread. py must be at least as long as px, whose length sets the loop.
std::vector<std::uint32_t> BinPoints(const std::vector<double>& px, const std::vector<double>& py, const GridAxis& x,
                                     const GridAxis& y) {
    std::vector<std::uint32_t> counts(static_cast<std::size_t>(x.cells) * static_cast<std::size_t>(y.cells), 0);
    for (std::size_t k = 0; k < px.size(); ++k) {
        int c = x.Cell(px[k]), r = y.Cell(py[k]);
        if (c >= 0 && r >= 0)
            ++counts[static_cast<std::size_t>(r) * static_cast<std::size_t>(x.cells) + static_cast<std::size_t>(c)];
    }
    return counts;
}

Axis NiceAxis(double lo, double hi, int target) {
    Axis a;
    if (!std::isfinite(lo) || !std::isfinite(hi)) lo = 0, hi = 1;
    if (lo > hi) std::swap(lo, hi);
    // A range of no width, or one lost in rounding, is widened by a tenth of its lower end, or by
    // 1 at zero: 50 to 50 becomes 45 to 55.
    if (hi - lo <= std::fabs(hi) * 1e-12 || hi == lo) {
        double pad = lo == 0 ? 1.0 : std::fabs(lo) * 0.1;
        lo -= pad;
        hi += pad;
    }
    double raw = (hi - lo) / std::max(1, target);
    double mag = std::pow(10.0, std::floor(std::log10(raw)));
    double step = mag;
    // Takes the first of 1, 2, 5 or 10 times the power of ten that is not below the raw step. For
    // 0.3 to 9.7 and a target of 5, raw is 1.88 and the step 2, which gives an axis from 0 to 10
    // with six ticks.
    for (double m : {1.0, 2.0, 5.0, 10.0}) {
        step = m * mag;
        if (step >= raw) break;
    }
    a.step = step;
    // The small slack keeps a limit that is a multiple of the step, but for rounding, from adding
    // a whole extra step.
    a.lo = std::floor(lo / step + 1e-9) * step;
    a.hi = std::ceil(hi / step - 1e-9) * step;
    if (a.hi <= a.lo) a.hi = a.lo + step;
    for (int k = 0;; ++k) {
        // Computed from k each time rather than by repeated addition, so rounding errors do not
        // build up along the axis.
        double t = a.lo + k * step;
        if (t > a.hi + step * 1e-9) break;
        if (std::fabs(t) < step * 1e-9) t = 0;
        a.ticks.push_back(t);
        if (k > 100) break;
    }
    return a;
}

std::string TickLabel(double v, double step, int width) {
    char buf[64];
    double mag = std::max(std::fabs(v), std::fabs(step));
    // The step counts too, so the zero tick of an axis with steps of 1e6 is written with an
    // exponent like its neighbours.
    if (mag != 0 && (mag >= 1e6 || mag < 1e-3)) {
        for (int digits = 3; digits >= 0; --digits) {
            std::snprintf(buf, sizeof buf, "%.*E", digits, v);
            if (static_cast<int>(std::string(buf).size()) <= width) break;
        }
        return buf;
    }
    // As many decimals as the step needs: 0.05 needs 2 and 0.1 needs 1, where the slack guards
    // against rounding in the logarithm. The loop below then drops decimals until the label fits.
    int decimals = step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
    for (int d = std::min(decimals, 6); d >= 0; --d) {
        std::snprintf(buf, sizeof buf, "%.*f", d, v);
        if (static_cast<int>(std::string(buf).size()) <= width) return buf;
    }
    std::snprintf(buf, sizeof buf, "%.1E", v);
    return buf;
}

// Finds the range over all the series and clouds of one axis, x or y. Returns false and leaves lo
// and hi alone when nothing finite was found.
bool DataRange(const PlotData& p, bool x, double* lo, double* hi) {
    double a = std::numeric_limits<double>::infinity(), b = -a;
    auto take = [&](const std::vector<double>& v) {
        for (double e : v)
            if (std::isfinite(e)) a = std::min(a, e), b = std::max(b, e);
    };
    auto take_cloud = [&](const std::shared_ptr<const PointCloud>& c) {
        double xlo, xhi, ylo, yhi;
        if (!c || !c->Range(&xlo, &xhi, &ylo, &yhi)) return;
        a = std::min(a, x ? xlo : ylo), b = std::max(b, x ? xhi : yhi);
    };
    take_cloud(p.cloud), take_cloud(p.fitted_cloud);
    if (x) {
        take(p.px), take(p.cx), take(p.fx), take(p.sx), take(p.lx);
    } else {
        take(p.py), take(p.cy), take(p.fy), take(p.sy0), take(p.sy1), take(p.ly);
        // This makes the y range valid even with no points at all: it is then 0 to 0.
        if (p.zero_line) a = std::min(a, 0.0), b = std::max(b, 0.0);
    }
    if (!(a <= b)) return false;
    *lo = a;
    *hi = b;
    return true;
}

}  // namespace curvax::plot
