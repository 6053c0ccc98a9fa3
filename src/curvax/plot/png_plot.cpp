/*
 * Draws one plot as a PNG picture with cairo, with every distance scaled from one text size. The
 * layout works inward from the edges: the legend is wrapped into lines first, because their number
 * fixes the bottom of the plot; the y tick labels then fix its left side, and the x ticks are
 * chosen for the width that remains. Only then are ticks, marks, curves and labels drawn, later
 * ones over earlier ones. The finished image is encoded in memory and handed to the file writer.
 * Font caches outlive a picture and are released by a separate call.
 */
#include "plot/png_plot.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "listing/listing.h"
#include "system/files.h"

namespace curvax::plot {

namespace {

struct Rgb {
    double r, g, b;
};
// Colour components run from 0 to 1, as cairo takes them. The curve colour also serves the fitted
// points, and the line colour both the reference line and the zero line.
constexpr Rgb kPointColour{0.05, 0.2, 0.6};
constexpr Rgb kCurveColour{0.8, 0.1, 0.1};
constexpr Rgb kSegmentColour{0.3, 0.3, 0.8};
constexpr Rgb kLineColour{0.45, 0.45, 0.45};

// A thin wrapper that borrows the cairo context: it neither references nor destroys it, so it must
// not be used after cairo_destroy.
class Painter {
public:
    explicit Painter(cairo_t* cr) : cr_(cr) {}
    void Colour(Rgb c, double alpha = 1) { cairo_set_source_rgba(cr_, c.r, c.g, c.b, alpha); }
    void Font(double px) { cairo_set_font_size(cr_, px); }
    // Measured at the font size now set, so Font must be called before the text is measured. The
    // advance is used rather than the inked width, so blanks at the end count too.
    double Width(const std::string& s) const {
        cairo_text_extents_t e;
        cairo_text_extents(cr_, s.c_str(), &e);
        return e.x_advance;
    }
    // Text with its baseline at y, aligned on x by align_x (0 left, 0.5 centre, 1 right).
    void Text(const std::string& s, double x, double y, double align_x) {
        cairo_move_to(cr_, x - align_x * Width(s), y);
        cairo_show_text(cr_, s.c_str());
    }
    cairo_t* cr() const { return cr_; }

private:
    cairo_t* cr_;
};

// None is for the second and later lines of a wrapped legend label: no sample is drawn, but its
// room is kept so that the text lines up.
enum class Mark { Point, Curve, Fitted, Segment, Line, Zero, None };

struct LegendEntry {
    Mark mark;
    std::string label;
};

// The words of `text` in lines of at most `width` (a word wider than that has a line of its own).
std::vector<std::string> WrapWords(const Painter& paint, const std::string& text, double width) {
    std::vector<std::string> lines;
    std::string line;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t j = text.find(' ', i);
        if (j == std::string::npos) j = text.size();
        std::string word = text.substr(i, j - i);
        std::string longer = line.empty() ? word : line + " " + word;
        // The test for a non-empty line lets a word that is too wide stand alone instead of
        // pushing an empty line before it.
        if (!line.empty() && paint.Width(longer) > width) {
            lines.push_back(line);
            line = word;
        } else {
            line = longer;
        }
        // Steps over one blank only. A second blank in a row gives an empty word, which adds its
        // blank back to the line, so runs inside a line survive. Empty text gives no lines at all.
        i = j + 1;
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

}  // namespace

// Returns false with *error set when the image cannot be created or encoded; after that the result
// is that of the file writer. error must not be null, and width_inches must be above zero since it
// is a divisor below.
bool WritePng(const PlotData& p, const std::string& path, int dpi, double width_inches, std::string* error) {
    // The height is three quarters of the width: 4 inches at 150 dpi give 600 x 450 pixels. The
    // lower bounds keep a tiny request from producing an empty image.
    const int width = std::max(64, static_cast<int>(std::lround(width_inches * dpi)));
    const int height = std::max(48, static_cast<int>(std::lround(width_inches * 0.75 * dpi)));
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    // cairo reports failure through the surface's status rather than a null pointer, and even a
    // failed surface is given to cairo_surface_destroy.
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        *error = "cannot create an image of " + std::to_string(width) + " x " + std::to_string(height) + " pixels";
        cairo_surface_destroy(surface);
        return false;
    }
    cairo_t* cr = cairo_create(surface);
    Painter paint(cr);
    // Everything is measured in u, the size of the text: 6 points on a 2-inch picture, growing
    // with the width to about 9 points at 8 inches (and at most 10 on larger ones).
    const double pt = width / (width_inches * 72.0);
    // pt is the number of pixels in a point. For 4 inches and 600 pixels it is 600 / 288 = 2.08,
    // and u is 7.2 points, or 15 pixels.
    const double u = std::clamp(5.0 + 0.55 * width_inches, 6.0, 10.0) * pt;
    // A new RGB24 surface starts out black, so the white background has to be painted before
    // anything else.
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    paint.Font(u);

    const std::size_t n_points = p.NumPoints();
    // Decides between single discs and shaded cells, and with that the legend's wording and the
    // white edge round the curve.
    const bool dense = n_points >= kDensePoints;
    std::vector<LegendEntry> legend;
    if (n_points) {
        std::string label = p.point_label.empty() ? "a point" : p.point_label;
        if (dense) label += " (darker: more cases)";
        legend.push_back({Mark::Point, label});
    }
    // A curve or reference line needs two points before it gets a legend entry, the same condition
    // under which it is drawn below.
    if (p.cx.size() >= 2 && !p.curve_label.empty()) legend.push_back({Mark::Curve, p.curve_label});
    if ((!p.fx.empty() || p.fitted_cloud) && !p.fitted_label.empty()) legend.push_back({Mark::Fitted, p.fitted_label});
    if (p.lx.size() >= 2 && !p.line_label.empty()) legend.push_back({Mark::Line, p.line_label});
    if (!p.sx.empty()) legend.push_back({Mark::Segment, p.segment_label.empty() ? "residual" : p.segment_label});
    if (p.zero_line) legend.push_back({Mark::Zero, "zero"});

    // The legend's lines under the x label: entries side by side while they fit, a label too
    // long for a line of its own wrapped at its blanks.
    const double margin = 0.6 * u, key = 1.6 * u, gap = 1.0 * u;
    {
        // Each wrapped piece becomes an entry of its own, and only the first keeps the mark. At u
        // = 15 in a 600 pixel picture a piece may be 600 - 3.2 * 15 = 552 pixels wide.
        std::vector<LegendEntry> wrapped;
        for (const LegendEntry& e : legend) {
            std::vector<std::string> parts = WrapWords(paint, e.label, width - 2 * margin - key - 0.4 * u);
            for (std::size_t k = 0; k < parts.size(); ++k) wrapped.push_back({k == 0 ? e.mark : Mark::None, parts[k]});
        }
        legend = std::move(wrapped);
    }
    std::vector<std::vector<std::size_t>> legend_lines;
    {
        double x = margin;
        for (std::size_t k = 0; k < legend.size(); ++k) {
            double w = key + 0.4 * u + paint.Width(legend[k].label);
            // A continuation piece starts a new line even if it would fit, so it falls under the
            // start of its label. The entry after it may still share its line.
            if (legend_lines.empty() || legend[k].mark == Mark::None ||
                (x + w > width - margin && !legend_lines.back().empty())) {
                legend_lines.emplace_back();
                x = margin;
            }
            legend_lines.back().push_back(k);
            x += w + gap;
        }
    }
    double title_size = 1.15 * u;
    if (!p.title.empty()) {
        paint.Font(title_size);
        double w = paint.Width(p.title);
        // Shrinks the title in proportion to its excess width; the 0.97 leaves a little room
        // because text width need not scale exactly with size. A title 1000 pixels wide with room
        // for 582 goes from 17.25 to about 9.7 pixels.
        if (w > width - 2 * margin) title_size *= 0.97 * (width - 2 * margin) / w;
        paint.Font(u);
    }
    const double line_h = 1.25 * u;
    const double top = p.title.empty() ? margin : margin + 1.4 * title_size;
    // Reserves, from the lower edge up, the margin, the legend, the x label and 1.5 u for ticks
    // and their labels. The baselines computed after the frame is drawn use the same line height,
    // so a change here must be matched there.
    const double bottom = height - margin - line_h * static_cast<double>(legend_lines.size()) -
                          (p.x_label.empty() ? 0 : line_h) - 1.5 * u;
    const double tick_len = 0.35 * u;

    double xlo = 0, xhi = 1, ylo = 0, yhi = 1;
    // When either axis has no finite value, ticks, marks and frame are skipped, but the title,
    // labels and legend are still drawn. The axes are worked out regardless, since the layout
    // needs them.
    bool any = DataRange(p, true, &xlo, &xhi) && DataRange(p, false, &ylo, &yhi);
    // One tick for each 2.5 u of height, kept between 2 and 6: a plot 348 pixels high at u = 15
    // would have room for 9 and asks for 6.
    Axis ya = NiceAxis(ylo, yhi, std::clamp(static_cast<int>((bottom - top) / (2.5 * u)), 2, 6));
    double label_w = 0;
    for (double t : ya.ticks) label_w = std::max(label_w, paint.Width(TickLabel(t, ya.step, 10)));
    const double left = margin + (p.y_label.empty() ? 0 : line_h) + label_w + 0.3 * u + tick_len;
    double right = width - margin;
    Axis xa;
    // Tries fewer ticks until the labels fit side by side with a gap of u. The end labels may each
    // overhang by half a width, hence the extra `widest`: 7 labels of 40 pixels at u = 15 need 7 *
    // 55 = 385, so a plot at least 345 wide. A target of 2 is accepted in any case, which ends the
    // loop.
    for (int target = 7;; --target) {
        xa = NiceAxis(xlo, xhi, target);
        double widest = 0;
        for (double t : xa.ticks) widest = std::max(widest, paint.Width(TickLabel(t, xa.step, 10)));
        // Leaves room for half of the widest label, as one centred on a tick at the right end
        // sticks out past the frame.
        right = width - std::max(margin, widest / 2 + 0.2 * u);
        if (target <= 2 || static_cast<double>(xa.ticks.size()) * (widest + u) <= right - left + widest) break;
    }
    auto X = [&](double x) { return left + (x - xa.lo) / (xa.hi - xa.lo) * (right - left); };
    // Subtracts from the bottom because cairo's y grows downwards.
    auto Y = [&](double y) { return bottom - (y - ya.lo) / (ya.hi - ya.lo) * (bottom - top); };

    // The lower bounds in pixels keep lines and points visible when a small picture makes u small.
    const double thin = std::max(1.0, 0.06 * u), frame = std::max(1.0, 0.09 * u), curve_w = std::max(1.5, 0.2 * u);
    const double radius = std::max(1.0, 0.22 * u);
    if (!p.title.empty()) {
        cairo_set_source_rgb(cr, 0, 0, 0);
        paint.Font(title_size);
        paint.Text(p.title, width / 2.0, margin + title_size, 0.5);
        paint.Font(u);
    }
    if (any) {
        cairo_set_line_width(cr, thin);
        for (double t : ya.ticks) {
            if (p.grid) {
                cairo_set_source_rgb(cr, 0.85, 0.85, 0.85);
                cairo_move_to(cr, left, Y(t));
                cairo_line_to(cr, right, Y(t));
                cairo_stroke(cr);
            }
            cairo_set_source_rgb(cr, 0, 0, 0);
            cairo_move_to(cr, left - tick_len, Y(t));
            cairo_line_to(cr, left, Y(t));
            cairo_stroke(cr);
            paint.Text(TickLabel(t, ya.step, 10), left - tick_len - 0.3 * u, Y(t) + 0.35 * u, 1.0);
        }
        // Far enough left that the first label is always drawn. Later ones are compared with the
        // last label drawn, not the last tick, so a skipped label makes room for the next.
        double last_end = -1e300;
        for (double t : xa.ticks) {
            if (p.grid) {
                cairo_set_source_rgb(cr, 0.85, 0.85, 0.85);
                cairo_move_to(cr, X(t), top);
                cairo_line_to(cr, X(t), bottom);
                cairo_stroke(cr);
            }
            cairo_set_source_rgb(cr, 0, 0, 0);
            cairo_move_to(cr, X(t), bottom);
            cairo_line_to(cr, X(t), bottom + tick_len);
            cairo_stroke(cr);
            std::string label = TickLabel(t, xa.step, 10);
            double w = paint.Width(label);
            if (X(t) - w / 2 < last_end + 0.5 * u) continue;  // no room: the label is left out
            paint.Text(label, X(t), bottom + tick_len + 1.0 * u, 0.5);
            last_end = X(t) + w / 2;
        }

        // From here to the restore, drawing is confined to the plot's rectangle: it cuts off a
        // zero line outside the y range, the overhanging halves of edge cells, and discs that
        // cross the frame.
        cairo_save(cr);
        cairo_rectangle(cr, left, top, right - left, bottom - top);
        cairo_clip(cr);
        if (p.zero_line) {
            paint.Colour(kLineColour);
            cairo_set_line_width(cr, thin);
            cairo_move_to(cr, left, Y(0));
            cairo_line_to(cr, right, Y(0));
            cairo_stroke(cr);
        }
        // The reference line under the points, the points under the curve.
        if (p.lx.size() >= 2) {
            paint.Colour(kLineColour);
            cairo_set_line_width(cr, 0.7 * curve_w);
            cairo_move_to(cr, X(p.lx[0]), Y(p.ly[0]));
            for (std::size_t k = 1; k < p.lx.size(); ++k) cairo_line_to(cr, X(p.lx[k]), Y(p.ly[k]));
            cairo_stroke(cr);
        }
        if (dense) {
            // Cells about a third of the text high, shaded from light (one case) to full.
            const double cell = std::max(1.0, 0.3 * u);
            // The first and last cells are centred on the edges, so nx cells span nx - 1 cell
            // widths: 500 pixels at 4.5 a cell give ceil(111.1) + 1 = 113 cells, each 500 / 112 =
            // 4.46 wide. At least 2 keeps the divisor nx - 1 from being zero.
            const int nx = std::max(2, static_cast<int>(std::ceil((right - left) / cell)) + 1);
            const int ny = std::max(2, static_cast<int>(std::ceil((bottom - top) / cell)) + 1);
            const GridAxis gx{xa.lo, xa.hi, nx}, gy{ya.lo, ya.hi, ny};
            // Single points and the cloud are binned on the same grid in the same row * nx +
            // column order, so their counts can be added cell by cell.
            std::vector<std::uint32_t> counts = BinPoints(p.px, p.py, gx, gy);
            if (p.cloud) {
                std::vector<std::uint32_t> more = p.cloud->Bin(gx, gy);
                for (std::size_t k = 0; k < counts.size(); ++k) counts[k] += more[k];
            }
            std::uint32_t most = 1;
            for (std::uint32_t c : counts) most = std::max(most, c);
            const double cw = (right - left) / (nx - 1), ch = (bottom - top) / (ny - 1);
            // Shades by the logarithm of the count, so that sparse cells stay visible beside
            // crowded ones. With most = 99, a cell of 1 gets 0.25 + 0.75 * 0.15 = 0.36 opacity, a
            // cell of 9 gets 0.625 and the fullest gets 1. When no cell holds more than one point,
            // all are drawn at full strength.
            const double scale = std::log1p(static_cast<double>(most));
            for (int r = 0; r < ny; ++r)
                for (int c = 0; c < nx; ++c) {
                    std::uint32_t k = counts[static_cast<std::size_t>(r) * static_cast<std::size_t>(nx) +
                                             static_cast<std::size_t>(c)];
                    if (!k) continue;
                    double shade = most > 1 ? std::log1p(static_cast<double>(k)) / scale : 1.0;
                    paint.Colour(kPointColour, 0.25 + 0.75 * shade);
                    // Row 0 is the lowest, since gy runs from ya.lo upwards; the rectangle's y is
                    // its upper edge, hence r + 0.5.
                    cairo_rectangle(cr, left + (c - 0.5) * cw, bottom - (r + 0.5) * ch, cw, ch);
                    cairo_fill(cr);
                }
        } else {
            // Each disc is filled by itself, so overlapping translucent discs add up to a darker
            // spot; one fill for the whole path would lose that.
            paint.Colour(kPointColour, n_points > 500 ? 0.5 : 0.85);
            for (std::size_t k = 0; k < p.px.size(); ++k) {
                if (!std::isfinite(p.px[k]) || !std::isfinite(p.py[k])) continue;
                cairo_new_sub_path(cr);
                cairo_arc(cr, X(p.px[k]), Y(p.py[k]), radius, 0, 2 * M_PI);
                cairo_fill(cr);
            }
        }
        // All segments go into one path with one stroke, so crossing segments do not darken each
        // other. A segment with an end that is not finite is left out.
        paint.Colour(kSegmentColour, 0.8);
        cairo_set_line_width(cr, thin);
        for (std::size_t k = 0; k < p.sx.size(); ++k) {
            if (!std::isfinite(p.sx[k]) || !std::isfinite(p.sy0[k]) || !std::isfinite(p.sy1[k])) continue;
            cairo_move_to(cr, X(p.sx[k]), Y(p.sy0[k]));
            cairo_line_to(cr, X(p.sx[k]), Y(p.sy1[k]));
        }
        cairo_stroke(cr);
        // Adds to the current path without stroking it. A value that is not finite lifts the pen,
        // so the line breaks there instead of bridging the gap: finite, NaN, finite, finite draws
        // only the last stretch.
        auto polyline = [&](const std::vector<double>& xs, const std::vector<double>& ys) {
            bool pen = false;
            for (std::size_t k = 0; k < xs.size(); ++k) {
                if (!std::isfinite(xs[k]) || !std::isfinite(ys[k])) {
                    pen = false;
                    continue;
                }
                if (pen)
                    cairo_line_to(cr, X(xs[k]), Y(ys[k]));
                else
                    cairo_move_to(cr, X(xs[k]), Y(ys[k]));
                pen = true;
            }
        };
        // Lines over the points; over dense points a white edge keeps them apart.
        cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
        // Strokes the same path twice, first wide and white, then in colour. The preserving stroke
        // keeps the path for the second pass; a curve 3 pixels wide gets an edge of 1.8 on either
        // side.
        auto haloed = [&](const std::vector<double>& xs, const std::vector<double>& ys, Rgb colour, double w) {
            if (xs.size() < 2) return;
            polyline(xs, ys);
            if (dense) {
                cairo_set_source_rgba(cr, 1, 1, 1, 0.9);
                cairo_set_line_width(cr, w * 2.2);
                cairo_stroke_preserve(cr);
            }
            paint.Colour(colour);
            cairo_set_line_width(cr, w);
            cairo_stroke(cr);
        };
        haloed(p.cx, p.cy, kCurveColour, curve_w);
        auto cross = [&](double cx, double cy, double r) {
            cairo_move_to(cr, cx - r, cy);
            cairo_line_to(cr, cx + r, cy);
            cairo_move_to(cr, cx, cy - r);
            cairo_line_to(cr, cx, cy + r);
        };
        paint.Colour(kCurveColour);
        cairo_set_line_width(cr, thin * 1.5);
        for (std::size_t k = 0; k < p.fx.size(); ++k)
            if (std::isfinite(p.fx[k]) && std::isfinite(p.fy[k])) cross(X(p.fx[k]), Y(p.fy[k]), radius * 1.2);
        cairo_stroke(cr);
        // Any cell with a fitted point is filled alike, however many it holds. The colour is still
        // that set for the crosses above, so nothing may change the source in between.
        if (p.fitted_cloud) {
            const double cell = std::max(1.0, 0.3 * u);
            const int nx = std::max(2, static_cast<int>(std::ceil((right - left) / cell)) + 1);
            const int ny = std::max(2, static_cast<int>(std::ceil((bottom - top) / cell)) + 1);
            std::vector<std::uint32_t> counts = p.fitted_cloud->Bin({xa.lo, xa.hi, nx}, {ya.lo, ya.hi, ny});
            const double cw = (right - left) / (nx - 1), ch = (bottom - top) / (ny - 1);
            for (int r = 0; r < ny; ++r)
                for (int c = 0; c < nx; ++c)
                    if (counts[static_cast<std::size_t>(r) * static_cast<std::size_t>(nx) +
                               static_cast<std::size_t>(c)])
                        cairo_rectangle(cr, left + (c - 0.5) * cw, bottom - (r + 0.5) * ch, cw, ch);
            cairo_fill(cr);
        }
        // Lifts the clip before the frame is drawn; otherwise the outer half of the frame's line
        // would be cut away.
        cairo_restore(cr);
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_set_line_width(cr, frame);
        cairo_rectangle(cr, left, top, right - left, bottom - top);
        cairo_stroke(cr);
    }
    cairo_set_source_rgb(cr, 0, 0, 0);
    // The baseline one line below the tick labels. It belongs to the x label if there is one,
    // otherwise to the first legend line.
    double y = bottom + tick_len + 1.0 * u + line_h;
    // An axis label longer than its side of the plot is set smaller.
    auto fitted_font = [&](const std::string& s, double room) {
        double w = paint.Width(s);
        paint.Font(w > room ? u * 0.97 * room / w : u);
    };
    if (!p.x_label.empty()) {
        fitted_font(p.x_label, width - 2 * margin);
        // Centred under the plot but kept inside the margins: a label 500 wide in a 600 pixel
        // picture with margin 9 has its centre held between 259 and 341. The font fitted just
        // before keeps the lower bound from passing the upper, which std::clamp requires.
        paint.Text(p.x_label,
                   std::clamp((left + right) / 2, margin + paint.Width(p.x_label) / 2,
                              width - margin - paint.Width(p.x_label) / 2),
                   y, 0.5);
        paint.Font(u);
        y += line_h;
    }
    if (!p.y_label.empty()) {
        cairo_save(cr);
        fitted_font(p.y_label, bottom - top);
        // Moves the origin to the middle of the left side and turns a quarter anticlockwise, so
        // that the label reads upwards. The restore undoes both.
        cairo_translate(cr, margin + 0.85 * u, (top + bottom) / 2);
        cairo_rotate(cr, -M_PI / 2);
        paint.Text(p.y_label, 0, 0, 0.5);
        paint.Font(u);
        cairo_restore(cr);
    }
    for (const auto& line : legend_lines) {
        // mid lies a little above the baseline, so that samples are level with the middle of the
        // letters.
        double x = margin, mid = y - 0.35 * u;
        for (std::size_t k : line) {
            const LegendEntry& e = legend[k];
            switch (e.mark) {
                case Mark::None: break;
                case Mark::Point:
                    paint.Colour(kPointColour, dense ? 0.6 : 0.85);
                    cairo_new_sub_path(cr);
                    cairo_arc(cr, x + key / 2, mid, radius, 0, 2 * M_PI);
                    cairo_fill(cr);
                    break;
                case Mark::Fitted:
                    paint.Colour(kCurveColour);
                    cairo_set_line_width(cr, thin * 1.5);
                    cairo_move_to(cr, x + key / 2 - radius * 1.2, mid);
                    cairo_line_to(cr, x + key / 2 + radius * 1.2, mid);
                    cairo_move_to(cr, x + key / 2, mid - radius * 1.2);
                    cairo_line_to(cr, x + key / 2, mid + radius * 1.2);
                    cairo_stroke(cr);
                    break;
                case Mark::Segment:
                    paint.Colour(kSegmentColour);
                    cairo_set_line_width(cr, thin);
                    cairo_move_to(cr, x + key / 2, mid - 0.45 * u);
                    cairo_line_to(cr, x + key / 2, mid + 0.45 * u);
                    cairo_stroke(cr);
                    break;
                case Mark::Curve:
                case Mark::Line:
                case Mark::Zero:
                    paint.Colour(e.mark == Mark::Curve ? kCurveColour : kLineColour);
                    cairo_set_line_width(cr, e.mark == Mark::Curve  ? curve_w
                                             : e.mark == Mark::Line ? 0.7 * curve_w
                                                                    : thin);
                    cairo_move_to(cr, x, mid);
                    cairo_line_to(cr, x + key, mid);
                    cairo_stroke(cr);
                    break;
            }
            cairo_set_source_rgb(cr, 0, 0, 0);
            paint.Text(e.label, x + key + 0.4 * u, y, 0);
            // Must advance by the same amounts as the layout above, or entries would run past the
            // width they were fitted to.
            x += key + 0.4 * u + paint.Width(e.label) + gap;
        }
        y += line_h;
    }
    cairo_destroy(cr);
    // Encoded in memory, then written as a new file: the image's name is the program's choice.
    std::string bytes;
    // Captures nothing, so that it converts to the plain function pointer cairo expects; the
    // string arrives through the closure argument. It is called repeatedly, with a piece of the
    // file each time.
    auto append = [](void* closure, const unsigned char* data, unsigned int length) {
        static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
    };
    cairo_status_t status = cairo_surface_write_to_png_stream(surface, append, &bytes);
    // Released before the status is looked at, so both outcomes free it. The status is a plain
    // value and stays usable.
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
        *error = cairo_status_to_string(status);
        return false;
    }
    return system::WriteFileAnew(path, bytes, error);
}

// The order matters: cairo's cached fonts hold fontconfig objects, so they go before fontconfig is
// shut down. No cairo object may still be in use, which is why main calls this after the session
// has ended.
void ReleaseFontCaches() {
    cairo_debug_reset_static_data();
    FcFini();
}

}  // namespace curvax::plot
