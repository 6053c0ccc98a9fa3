#include "plot/text_plot.h"

#include <algorithm>
#include <cmath>

namespace curvax::plot {

namespace {

// clang-format off
constexpr char kVertical   = '\xB3';  // │
constexpr char kHorizontal = '\xC4';  // ─
constexpr char kCorner     = '\xC0';  // └
constexpr char kTickLeft   = '\xB4';  // ┤
constexpr char kTickUp     = '\xC1';  // ┴
constexpr char kGridDot    = '\xFA';  // ·
constexpr char kCurveDot   = '\xF9';  // ∙
// clang-format on

constexpr int kLabelWidth = 10;
constexpr int kPlotLeft = kLabelWidth + 1;
constexpr int kPlotWidth = kTextWidth - kPlotLeft;

enum Layer { kEmpty, kGrid, kLine, kCurve, kSegment, kPoint };

}  // namespace

std::vector<std::string> RenderText(const PlotData& p, int rows) {
    std::vector<std::string> out;
    if (!p.title.empty()) out.push_back(p.title);
    double xlo, xhi, ylo, yhi;
    if (!DataRange(p, true, &xlo, &xhi) || !DataRange(p, false, &ylo, &yhi)) {
        out.push_back("(nothing to plot: no finite values)");
        return out;
    }
    Axis xa = NiceAxis(xlo, xhi, 6), ya = NiceAxis(ylo, yhi, 5);
    const int h = std::max(5, rows), w = kPlotWidth;
    auto col_of = [&](double x) {
        return static_cast<int>(std::lround((x - xa.lo) / (xa.hi - xa.lo) * (w - 1)));
    };
    auto row_of = [&](double y) {
        return static_cast<int>(std::lround((ya.hi - y) / (ya.hi - ya.lo) * (h - 1)));
    };
    std::vector<std::string> cell(static_cast<std::size_t>(h), std::string(static_cast<std::size_t>(w), ' '));
    std::vector<std::vector<int>> layer(static_cast<std::size_t>(h), std::vector<int>(static_cast<std::size_t>(w), kEmpty));
    std::vector<std::vector<int>> count(static_cast<std::size_t>(h), std::vector<int>(static_cast<std::size_t>(w), 0));
    auto put = [&](int r, int c, char ch, int lay) {
        if (r < 0 || r >= h || c < 0 || c >= w) return;
        auto ur = static_cast<std::size_t>(r), uc = static_cast<std::size_t>(c);
        if (layer[ur][uc] > lay) return;
        layer[ur][uc] = lay;
        cell[ur][uc] = ch;
    };

    if (p.grid) {
        for (double t : ya.ticks)
            for (int c = 0; c < w; ++c) put(row_of(t), c, kGridDot, kGrid);
        for (double t : xa.ticks)
            for (int r = 0; r < h; ++r) put(r, col_of(t), kGridDot, kGrid);
    }
    if (p.zero_line && ya.lo <= 0 && ya.hi >= 0)
        for (int c = 0; c < w; ++c) put(row_of(0), c, kHorizontal, kLine);

    // A polyline through the columns it spans, gaps between columns filled vertically.
    auto polyline = [&](const std::vector<double>& xs, const std::vector<double>& ys, char ch, int lay) {
        int prev = -1, prev_row = 0;
        for (int c = 0; c < w; ++c) {
            double x = xa.lo + (xa.hi - xa.lo) * c / (w - 1);
            double half = (xa.hi - xa.lo) / (w - 1) / 2;
            // Interpolate on the segment that contains x.
            bool found = false;
            double y = 0;
            for (std::size_t k = 0; k + 1 < xs.size(); ++k) {
                double x0 = xs[k], x1 = xs[k + 1];
                if (!std::isfinite(ys[k]) || !std::isfinite(ys[k + 1])) continue;
                if ((x >= x0 - half && x <= x1 + half) && x1 >= x0) {
                    double t = x1 > x0 ? std::min(1.0, std::max(0.0, (x - x0) / (x1 - x0))) : 0.0;
                    y = ys[k] + t * (ys[k + 1] - ys[k]);
                    found = true;
                    break;
                }
            }
            if (!found) {
                prev = -1;
                continue;
            }
            int r = row_of(y);
            if (prev >= 0 && std::abs(r - prev_row) > 1) {
                int step = r > prev_row ? 1 : -1;
                int mid = (prev_row + r) / 2;
                for (int rr = prev_row + step; rr != r; rr += step) put(rr, (step > 0 ? rr <= mid : rr >= mid) ? c - 1 : c, ch, lay);
            }
            put(r, c, ch, lay);
            prev = c;
            prev_row = r;
        }
    };
    if (p.lx.size() >= 2) polyline(p.lx, p.ly, kCurveDot, kLine);
    if (p.cx.size() >= 2) polyline(p.cx, p.cy, kCurveDot, kCurve);
    for (std::size_t k = 0; k < p.fx.size(); ++k)
        if (std::isfinite(p.fx[k]) && std::isfinite(p.fy[k])) put(row_of(p.fy[k]), col_of(p.fx[k]), kCurveDot, kCurve);
    for (std::size_t k = 0; k < p.sx.size(); ++k) {
        if (!std::isfinite(p.sx[k]) || !std::isfinite(p.sy0[k]) || !std::isfinite(p.sy1[k])) continue;
        int c = col_of(p.sx[k]), r0 = row_of(p.sy0[k]), r1 = row_of(p.sy1[k]);
        if (r0 > r1) std::swap(r0, r1);
        for (int r = r0 + 1; r < r1; ++r) put(r, c, kVertical, kSegment);
    }
    for (std::size_t k = 0; k < p.px.size(); ++k) {
        if (!std::isfinite(p.px[k]) || !std::isfinite(p.py[k])) continue;
        int r = row_of(p.py[k]), c = col_of(p.px[k]);
        if (r < 0 || r >= h || c < 0 || c >= w) continue;
        int n = ++count[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)];
        put(r, c, n == 1 ? '*' : (n <= 9 ? static_cast<char>('0' + n) : '#'), kPoint);
    }

    if (!p.y_label.empty()) out.push_back(p.y_label);
    std::vector<int> label_rows;
    for (double t : ya.ticks) label_rows.push_back(row_of(t));
    for (int r = 0; r < h; ++r) {
        std::string line(static_cast<std::size_t>(kPlotLeft), ' ');
        bool tick = false;
        for (std::size_t k = 0; k < ya.ticks.size(); ++k) {
            if (label_rows[k] != r) continue;
            tick = true;
            std::string label = TickLabel(ya.ticks[k], ya.step, kLabelWidth - 1);
            line.replace(static_cast<std::size_t>(kLabelWidth - 1) - label.size(), label.size(), label);
        }
        line[static_cast<std::size_t>(kLabelWidth)] = tick ? kTickLeft : kVertical;
        line += cell[static_cast<std::size_t>(r)];
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out.push_back(line);
    }
    std::string axis(static_cast<std::size_t>(kLabelWidth), ' ');
    axis += kCorner;
    axis += std::string(static_cast<std::size_t>(w), kHorizontal);
    std::string labels(static_cast<std::size_t>(kTextWidth), ' ');
    int last_end = -1;
    for (double t : xa.ticks) {
        int c = col_of(t);
        axis[static_cast<std::size_t>(kPlotLeft + c)] = kTickUp;
        std::string label = TickLabel(t, xa.step, 9);
        int start = kPlotLeft + c - static_cast<int>(label.size()) / 2;
        start = std::max(0, std::min(start, kTextWidth - static_cast<int>(label.size())));
        if (start <= last_end + 1) continue;
        labels.replace(static_cast<std::size_t>(start), label.size(), label);
        last_end = start + static_cast<int>(label.size()) - 1;
    }
    while (!labels.empty() && labels.back() == ' ') labels.pop_back();
    out.push_back(axis);
    out.push_back(labels);
    if (!p.x_label.empty()) {
        int start = kPlotLeft + (w - static_cast<int>(p.x_label.size())) / 2;
        out.push_back(std::string(static_cast<std::size_t>(std::max(0, start)), ' ') + p.x_label);
    }
    if (!p.legend.empty()) out.push_back(p.legend);
    return out;
}

}  // namespace curvax::plot
