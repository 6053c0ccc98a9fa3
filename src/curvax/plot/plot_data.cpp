#include "plot/plot_data.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace curvax::plot {

Axis NiceAxis(double lo, double hi, int target) {
    Axis a;
    if (!std::isfinite(lo) || !std::isfinite(hi)) lo = 0, hi = 1;
    if (lo > hi) std::swap(lo, hi);
    if (hi - lo <= std::fabs(hi) * 1e-12 || hi == lo) {
        double pad = lo == 0 ? 1.0 : std::fabs(lo) * 0.1;
        lo -= pad;
        hi += pad;
    }
    double raw = (hi - lo) / std::max(1, target);
    double mag = std::pow(10.0, std::floor(std::log10(raw)));
    double step = mag;
    for (double m : {1.0, 2.0, 5.0, 10.0}) {
        step = m * mag;
        if (step >= raw) break;
    }
    a.step = step;
    a.lo = std::floor(lo / step + 1e-9) * step;
    a.hi = std::ceil(hi / step - 1e-9) * step;
    if (a.hi <= a.lo) a.hi = a.lo + step;
    for (int k = 0;; ++k) {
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
    if (mag != 0 && (mag >= 1e6 || mag < 1e-3)) {
        for (int digits = 3; digits >= 0; --digits) {
            std::snprintf(buf, sizeof buf, "%.*E", digits, v);
            if (static_cast<int>(std::string(buf).size()) <= width) break;
        }
        return buf;
    }
    int decimals = step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
    for (int d = std::min(decimals, 6); d >= 0; --d) {
        std::snprintf(buf, sizeof buf, "%.*f", d, v);
        if (static_cast<int>(std::string(buf).size()) <= width) return buf;
    }
    std::snprintf(buf, sizeof buf, "%.1E", v);
    return buf;
}

bool DataRange(const PlotData& p, bool x, double* lo, double* hi) {
    double a = std::numeric_limits<double>::infinity(), b = -a;
    auto take = [&](const std::vector<double>& v) {
        for (double e : v)
            if (std::isfinite(e)) a = std::min(a, e), b = std::max(b, e);
    };
    if (x) {
        take(p.px), take(p.cx), take(p.fx), take(p.sx), take(p.lx);
    } else {
        take(p.py), take(p.cy), take(p.fy), take(p.sy0), take(p.sy1), take(p.ly);
        if (p.zero_line) a = std::min(a, 0.0), b = std::max(b, 0.0);
    }
    if (!(a <= b)) return false;
    *lo = a;
    *hi = b;
    return true;
}

}  // namespace curvax::plot
