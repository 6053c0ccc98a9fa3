// One plot as data, shared by the text renderer (79 columns of CP437 in the listing and on the
// terminal) and the PNG renderer: points, an optional curve, optional vertical segments (the
// residual of each point), an optional horizontal zero line and an optional reference line.
#pragma once

#include <string>
#include <vector>

namespace curvax::plot {

struct PlotData {
    std::string title;
    std::string x_label, y_label;
    std::string legend;  // one line under the plot, e.g. "* observed   fitted"
    std::vector<double> px, py;         // points
    std::vector<double> cx, cy;         // curve, in order of x
    std::vector<double> fx, fy;         // fitted points (where no curve can be drawn)
    std::vector<double> sx, sy0, sy1;   // vertical segments from (sx, sy0) to (sx, sy1)
    std::vector<double> lx, ly;         // reference line, a polyline
    bool grid = false;
    bool zero_line = false;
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

}  // namespace curvax::plot
