/*
 * Draws a plot into a grid of character cells and returns it as lines of text. The layout comes
 * first: it fixes the axes and gives the plot the rows left over by the title, labels, note and
 * the longest legend. Marks are then written into two parallel grids, one of characters and one of
 * layers, where the layer decides which mark stays visible. The printed legend is built last, from
 * the marks that survived. TextGrid uses the same layout, so counts binned beforehand on its axes
 * match the cells drawn here.
 */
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
// The column at kLabelWidth holds the vertical axis, so the plot starts one further on: 79 - 11
// leaves 68 columns.
constexpr int kPlotLeft = kLabelWidth + 1;
constexpr int kPlotWidth = kTextWidth - kPlotLeft;

// The order is the drawing priority: a later value covers an earlier one, so a point hides a
// segment, and a segment hides a curve.
enum Layer { kEmpty, kGrid, kLine, kCurve, kSegment, kPoint };

// The legend: one entry for each kind of mark shown, wrapped to the width, entries kept whole.
std::vector<std::string> WrapLegend(const std::vector<std::string>& entries) {
    std::vector<std::string> lines;
    std::string line;
    for (const std::string& e : entries) {
        // The 3 is the blank separator. An entry wider than the whole line is not cut; it gets a
        // line of its own.
        if (!line.empty() && line.size() + 3 + e.size() > static_cast<std::size_t>(kTextWidth)) {
            lines.push_back(line);
            line.clear();
        }
        line += (line.empty() ? "" : "   ") + e;
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

// Filled in twice: with everything that could appear, to reserve legend lines, and with what is
// really visible, to print them.
struct Marks {
    bool points = false, crowded = false, full = false, curve = false, fitted = false, segments = false, line = false,
         zero = false, grid = false;
};

// The curve, the fitted values and the line share one character, so only their labels tell them
// apart; without a label they get no entry.
std::vector<std::string> Legend(const PlotData& p, const Marks& m) {
    std::vector<std::string> e;
    if (m.points) e.push_back("* " + (p.point_label.empty() ? std::string("a point") : p.point_label));
    if (m.crowded) e.push_back(m.full ? "2-9 or # (10 or more): cases in one cell" : "2-9: cases in one cell");
    if (m.curve && !p.curve_label.empty()) e.push_back(std::string(1, kCurveDot) + " " + p.curve_label);
    if (m.fitted && !p.fitted_label.empty()) e.push_back(std::string(1, kCurveDot) + " " + p.fitted_label);
    if (m.line && !p.line_label.empty()) e.push_back(std::string(1, kCurveDot) + " " + p.line_label);
    if (m.segments)
        e.push_back(std::string(1, kVertical) + " " + (p.segment_label.empty() ? "residual" : p.segment_label));
    if (m.zero) e.push_back(std::string(1, kHorizontal) + " zero");
    if (m.grid) e.push_back(std::string(1, kGridDot) + " grid at the tick marks");
    return WrapLegend(e);
}

// The axes and the grid of a plot: the plot's rows are what the lines around it leave, with
// room for the longest legend it can have.
struct Layout {
    Axis xa, ya;
    int h = 0, w = 0;
    GridAxis gx, gy;
};

// Returns false, leaving the layout unset, when either axis has no usable range.
bool MakeLayout(const PlotData& p, int max_lines, Layout* l) {
    double xlo, xhi, ylo, yhi;
    if (!DataRange(p, true, &xlo, &xhi) || !DataRange(p, false, &ylo, &yhi)) return false;
    l->xa = NiceAxis(xlo, xhi, 6), l->ya = NiceAxis(ylo, yhi, 5);
    // The real legend depends on the drawn cells, and these on the number of rows, so the rows are
    // settled with the longest legend instead.
    Marks all;
    all.points = all.crowded = all.full = all.curve = all.fitted = all.line = true;
    all.segments = !p.sx.empty();
    all.zero = p.zero_line;
    all.grid = p.grid;
    // The 2 stands for the axis line and its tick labels. With a title, both axis labels, a
    // two-line legend and no note this is 7, which leaves 17 of 24 lines for the plot.
    const int around = !p.title.empty() + !p.y_label.empty() + 2 + !p.x_label.empty() +
                       static_cast<int>(Legend(p, all).size()) + !p.note.empty();
    // The plot keeps at least five rows, however small max_lines is.
    l->h = std::max(5, max_lines - around), l->w = kPlotWidth;
    // The y axis runs from high to low because row 0 is the top, as in row_of.
    l->gx = GridAxis{l->xa.lo, l->xa.hi, l->w}, l->gy = GridAxis{l->ya.hi, l->ya.lo, l->h};
    return true;
}

}  // namespace

// Pass the same max_lines as to RenderText: it sets the number of rows, and so the y grid. On
// false, x and y are left as they were.
bool TextGrid(const PlotData& p, GridAxis* x, GridAxis* y, int max_lines) {
    Layout l;
    if (!MakeLayout(p, max_lines, &l)) return false;
    *x = l.gx, *y = l.gy;
    return true;
}

std::vector<std::string> RenderText(const PlotData& p, int max_lines) {
    std::vector<std::string> out;
    if (!p.title.empty()) out.push_back(p.title);
    Layout layout;
    if (!MakeLayout(p, max_lines, &layout)) {
        out.push_back("(nothing to plot: no finite values)");
        return out;
    }
    const Axis &xa = layout.xa, &ya = layout.ya;
    const int h = layout.h, w = layout.w;
    const GridAxis gx = layout.gx, gy = layout.gy;
    // Scaling by w - 1 puts the low end in column 0 and the high end in the last column. On an
    // axis from 0 to 10 with 68 columns, x = 5 gives 33.5, rounded to column 34.
    auto col_of = [&](double x) { return static_cast<int>(std::lround((x - xa.lo) / (xa.hi - xa.lo) * (w - 1))); };
    auto row_of = [&](double y) { return static_cast<int>(std::lround((ya.hi - y) / (ya.hi - ya.lo) * (h - 1))); };
    std::vector<std::string> cell(static_cast<std::size_t>(h), std::string(static_cast<std::size_t>(w), ' '));
    std::vector<std::vector<int>> layer(static_cast<std::size_t>(h),
                                        std::vector<int>(static_cast<std::size_t>(w), kEmpty));
    auto put = [&](int r, int c, char ch, int lay) {
        if (r < 0 || r >= h || c < 0 || c >= w) return;
        auto ur = static_cast<std::size_t>(r), uc = static_cast<std::size_t>(c);
        // An equal layer is overwritten, so within one layer the mark drawn last wins.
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
        // A prev of -1 means the column before had no value, so nothing is joined across a gap.
        int prev = -1, prev_row = 0;
        for (int c = 0; c < w; ++c) {
            double x = xa.lo + (xa.hi - xa.lo) * c / (w - 1);
            // Half a column of slack lets a segment that falls between two column centres still be
            // drawn. With columns 1 apart, one from 3.2 to 3.4 is caught by column 3, and t is
            // clamped to 0.
            double half = (xa.hi - xa.lo) / (w - 1) / 2;
            // Interpolate on the segment that contains x.
            bool found = false;
            double y = 0;
            for (std::size_t k = 0; k + 1 < xs.size(); ++k) {
                double x0 = xs[k], x1 = xs[k + 1];
                if (!std::isfinite(ys[k]) || !std::isfinite(ys[k + 1])) continue;
                // The first matching segment wins, and one that runs backwards in x is passed
                // over.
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
                // The jump is split between the two columns. From row 2 to row 7 mid is 4: rows 3
                // and 4 go in the previous column, 5 and 6 in this one.
                int mid = (prev_row + r) / 2;
                for (int rr = prev_row + step; rr != r; rr += step)
                    put(rr, (step > 0 ? rr <= mid : rr >= mid) ? c - 1 : c, ch, lay);
            }
            put(r, c, ch, lay);
            prev = c;
            prev_row = r;
        }
    };
    // Drawn after the zero line on the same layer, so its dots replace the dashes where they meet.
    if (p.lx.size() >= 2) polyline(p.lx, p.ly, kCurveDot, kLine);
    if (p.cx.size() >= 2) polyline(p.cx, p.cy, kCurveDot, kCurve);
    for (std::size_t k = 0; k < p.fx.size(); ++k)
        if (std::isfinite(p.fx[k]) && std::isfinite(p.fy[k])) put(row_of(p.fy[k]), col_of(p.fx[k]), kCurveDot, kCurve);
    if (p.fitted_cloud) {
        std::vector<std::uint32_t> f = p.fitted_cloud->Bin(gx, gy);
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c)
                if (f[static_cast<std::size_t>(r * w + c)]) put(r, c, kCurveDot, kCurve);
    }
    for (std::size_t k = 0; k < p.sx.size(); ++k) {
        if (!std::isfinite(p.sx[k]) || !std::isfinite(p.sy0[k]) || !std::isfinite(p.sy1[k])) continue;
        int c = col_of(p.sx[k]), r0 = row_of(p.sy0[k]), r1 = row_of(p.sy1[k]);
        if (r0 > r1) std::swap(r0, r1);
        // Both end cells are left out, so rows 3 to 6 fill only 4 and 5, and neighbouring rows
        // draw nothing.
        for (int r = r0 + 1; r < r1; ++r) put(r, c, kVertical, kSegment);
    }
    // Points and cloud are summed before anything is drawn, because the character depends on the
    // cell's total.
    std::vector<std::uint32_t> count(static_cast<std::size_t>(h * w), 0);
    for (std::size_t k = 0; k < p.px.size(); ++k) {
        if (!std::isfinite(p.px[k]) || !std::isfinite(p.py[k])) continue;
        int r = row_of(p.py[k]), c = col_of(p.px[k]);
        // This indexes count directly, without the bounds check in put, so it needs its own.
        if (r < 0 || r >= h || c < 0 || c >= w) continue;
        ++count[static_cast<std::size_t>(r * w + c)];
    }
    if (p.cloud) {
        std::vector<std::uint32_t> more = p.cloud->Bin(gx, gy);
        for (std::size_t k = 0; k < count.size(); ++k) count[k] += more[k];
    }
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            std::uint32_t n = count[static_cast<std::size_t>(r * w + c)];
            if (n) put(r, c, n == 1 ? '*' : (n <= 9 ? static_cast<char>('0' + n) : '#'), kPoint);
        }

    // The marks that are left to be seen, for the legend.
    Marks seen;
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            auto ur = static_cast<std::size_t>(r), uc = static_cast<std::size_t>(c);
            char ch = cell[ur][uc];
            switch (layer[ur][uc]) {
                case kPoint:
                    seen.points = true;
                    if (ch != '*') seen.crowded = true;
                    if (ch == '#') seen.full = true;
                    break;
                // The layer does not record which of the two drew the cell, so the presence of a
                // curve decides.
                case kCurve: (p.cx.size() >= 2 ? seen.curve : seen.fitted) = true; break;
                // Both marks share this layer, and the character tells them apart.
                case kLine: (ch == kHorizontal ? seen.zero : seen.line) = true; break;
                case kSegment: seen.segments = true; break;
                case kGrid: seen.grid = true; break;
                default: break;
            }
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
            // Right-aligned to end in column 8, with a blank before the axis: "2.5" fills columns
            // 6 to 8. A label longer than 9 characters would wrap the unsigned subtraction.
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
        // Keeps a centred label inside the line: "100" under the last column would start at 77 and
        // is moved to 76.
        start = std::max(0, std::min(start, kTextWidth - static_cast<int>(label.size())));
        // At least one blank must separate labels. If the last one ended in column 20, the next
        // may start at 22 but not at 21; a skipped label still keeps its tick mark.
        if (start <= last_end + 1) continue;
        labels.replace(static_cast<std::size_t>(start), label.size(), label);
        last_end = start + static_cast<int>(label.size()) - 1;
    }
    while (!labels.empty() && labels.back() == ' ') labels.pop_back();
    out.push_back(axis);
    out.push_back(labels);
    if (!p.x_label.empty()) {
        // Centred under the plot columns, not the whole line; a label wider than the plot can push
        // the start down to 0.
        int start = kPlotLeft + (w - static_cast<int>(p.x_label.size())) / 2;
        out.push_back(std::string(static_cast<std::size_t>(std::max(0, start)), ' ') + p.x_label);
    }
    for (const std::string& l : Legend(p, seen)) out.push_back(l);
    if (!p.note.empty()) out.push_back(p.note);
    return out;
}

}  // namespace curvax::plot
