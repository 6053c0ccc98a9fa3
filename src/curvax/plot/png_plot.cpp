#include "plot/png_plot.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cmath>

namespace curvax::plot {

bool WritePng(const PlotData& p, const std::string& path, int dpi, double width_inches, std::string* error) {
    const int width = std::max(64, static_cast<int>(std::lround(width_inches * dpi)));
    const int height = std::max(48, static_cast<int>(std::lround(width_inches * 0.75 * dpi)));
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        *error = "cannot create an image of " + std::to_string(width) + " x " + std::to_string(height) + " pixels";
        cairo_surface_destroy(surface);
        return false;
    }
    cairo_t* cr = cairo_create(surface);
    const double pt = dpi / 72.0;  // one typographic point in pixels
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 9 * pt);

    double xlo = 0, xhi = 1, ylo = 0, yhi = 1;
    bool any = DataRange(p, true, &xlo, &xhi) && DataRange(p, false, &ylo, &yhi);
    Axis xa = NiceAxis(xlo, xhi, 6), ya = NiceAxis(ylo, yhi, 5);
    const double left = 60 * pt, right = width - 14 * pt, top = (p.title.empty() ? 14 : 28) * pt,
                 bottom = height - 42 * pt;
    auto X = [&](double x) { return left + (x - xa.lo) / (xa.hi - xa.lo) * (right - left); };
    auto Y = [&](double y) { return bottom - (y - ya.lo) / (ya.hi - ya.lo) * (bottom - top); };
    auto text = [&](const std::string& s, double x, double y, double align_x) {
        cairo_text_extents_t e;
        cairo_text_extents(cr, s.c_str(), &e);
        cairo_move_to(cr, x - align_x * e.width - e.x_bearing, y);
        cairo_show_text(cr, s.c_str());
    };

    if (!p.title.empty()) {
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_set_font_size(cr, 11 * pt);
        text(p.title, (left + right) / 2, 17 * pt, 0.5);
        cairo_set_font_size(cr, 9 * pt);
    }
    if (any) {
        cairo_set_line_width(cr, 0.5 * pt);
        for (double t : ya.ticks) {
            if (p.grid) {
                cairo_set_source_rgb(cr, 0.85, 0.85, 0.85);
                cairo_move_to(cr, left, Y(t));
                cairo_line_to(cr, right, Y(t));
                cairo_stroke(cr);
            }
            cairo_set_source_rgb(cr, 0, 0, 0);
            text(TickLabel(t, ya.step, 10), left - 5 * pt, Y(t) + 3 * pt, 1.0);
        }
        for (double t : xa.ticks) {
            if (p.grid) {
                cairo_set_source_rgb(cr, 0.85, 0.85, 0.85);
                cairo_move_to(cr, X(t), top);
                cairo_line_to(cr, X(t), bottom);
                cairo_stroke(cr);
            }
            cairo_set_source_rgb(cr, 0, 0, 0);
            text(TickLabel(t, xa.step, 10), X(t), bottom + 13 * pt, 0.5);
        }
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_set_line_width(cr, 0.8 * pt);
        cairo_rectangle(cr, left, top, right - left, bottom - top);
        cairo_stroke(cr);

        cairo_save(cr);
        cairo_rectangle(cr, left, top, right - left, bottom - top);
        cairo_clip(cr);
        if (p.zero_line) {
            cairo_set_source_rgb(cr, 0.4, 0.4, 0.4);
            cairo_set_line_width(cr, 0.6 * pt);
            cairo_move_to(cr, left, Y(0));
            cairo_line_to(cr, right, Y(0));
            cairo_stroke(cr);
        }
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
            cairo_stroke(cr);
        };
        cairo_set_line_width(cr, 1.0 * pt);
        cairo_set_source_rgb(cr, 0.5, 0.5, 0.5);
        polyline(p.lx, p.ly);
        cairo_set_source_rgb(cr, 0.8, 0.1, 0.1);
        cairo_set_line_width(cr, 1.2 * pt);
        polyline(p.cx, p.cy);
        for (std::size_t k = 0; k < p.fx.size(); ++k) {
            if (!std::isfinite(p.fx[k]) || !std::isfinite(p.fy[k])) continue;
            double cx = X(p.fx[k]), cy = Y(p.fy[k]), r = 2 * pt;
            cairo_move_to(cr, cx - r, cy);
            cairo_line_to(cr, cx + r, cy);
            cairo_move_to(cr, cx, cy - r);
            cairo_line_to(cr, cx, cy + r);
        }
        cairo_stroke(cr);
        cairo_set_source_rgb(cr, 0.3, 0.3, 0.8);
        cairo_set_line_width(cr, 0.6 * pt);
        for (std::size_t k = 0; k < p.sx.size(); ++k) {
            cairo_move_to(cr, X(p.sx[k]), Y(p.sy0[k]));
            cairo_line_to(cr, X(p.sx[k]), Y(p.sy1[k]));
            cairo_stroke(cr);
        }
        cairo_set_source_rgb(cr, 0.05, 0.2, 0.6);
        const double radius = std::max(1.0, 1.8 * pt);
        for (std::size_t k = 0; k < p.px.size(); ++k) {
            if (!std::isfinite(p.px[k]) || !std::isfinite(p.py[k])) continue;
            cairo_new_sub_path(cr);
            cairo_arc(cr, X(p.px[k]), Y(p.py[k]), radius, 0, 2 * M_PI);
        }
        cairo_fill(cr);
        cairo_restore(cr);
    }
    cairo_set_source_rgb(cr, 0, 0, 0);
    if (!p.x_label.empty()) text(p.x_label, (left + right) / 2, height - 12 * pt, 0.5);
    if (!p.y_label.empty()) {
        cairo_save(cr);
        cairo_translate(cr, 14 * pt, (top + bottom) / 2);
        cairo_rotate(cr, -M_PI / 2);
        text(p.y_label, 0, 0, 0.5);
        cairo_restore(cr);
    }
    cairo_destroy(cr);
    cairo_status_t status = cairo_surface_write_to_png(surface, path.c_str());
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
        *error = cairo_status_to_string(status);
        return false;
    }
    return true;
}

void ReleaseFontCaches() {
    cairo_debug_reset_static_data();
    FcFini();
}

}  // namespace curvax::plot
