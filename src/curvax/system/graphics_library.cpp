// The drawing library (cairo, and fontconfig, which it loads) taken into the process only when an
// image is drawn. Linked in, it and the twenty libraries it needs are loaded and bound at every
// start, some 3 ms, while most runs draw no image at all (PRINT asks for one). So curvax is not
// linked against them: the functions of theirs that it calls are defined here, each of which finds
// the library's own on its first call (dlopen, dlsym) and hands on to it. The plot code calls them
// as it would call the library; one that is not here fails to link, and joins the list below.
#include <cairo.h>
#include <dlfcn.h>
#include <fontconfig/fontconfig.h>

#include <atomic>
#include <stdexcept>
#include <string>

namespace {

std::atomic<bool> g_loaded{false};

void* Library(const char* name) {
    void* library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!library) throw std::runtime_error(std::string("the drawing library ") + name + " cannot be loaded");
    return library;
}

void* Cairo() {
    static void* library = [] {
        void* l = Library("libcairo.so.2");
        g_loaded = true;
        return l;
    }();
    return library;
}

template <class F>
F Find(void* library, const char* name) {
    void* f = dlsym(library, name);
    if (!f) throw std::runtime_error(std::string("the drawing library has no ") + name);
    return reinterpret_cast<F>(f);
}

}  // namespace

// Each function: its own pointer, found once, then called with the arguments as they came.
#define CURVAX_CAIRO(ret, name, params, args)                          \
    ret name params {                                                  \
        static const auto f = Find<decltype(&::name)>(Cairo(), #name); \
        return f args;                                                 \
    }

extern "C" {
CURVAX_CAIRO(cairo_surface_t*, cairo_image_surface_create, (cairo_format_t format, int width, int height),
             (format, width, height))
CURVAX_CAIRO(void, cairo_surface_destroy, (cairo_surface_t * surface), (surface))
CURVAX_CAIRO(cairo_status_t, cairo_surface_status, (cairo_surface_t * surface), (surface))
CURVAX_CAIRO(cairo_status_t, cairo_surface_write_to_png_stream,
             (cairo_surface_t * surface, cairo_write_func_t write_func, void* closure), (surface, write_func, closure))
CURVAX_CAIRO(const char*, cairo_status_to_string, (cairo_status_t status), (status))
CURVAX_CAIRO(cairo_t*, cairo_create, (cairo_surface_t * target), (target))
CURVAX_CAIRO(void, cairo_destroy, (cairo_t * cr), (cr))
CURVAX_CAIRO(void, cairo_save, (cairo_t * cr), (cr))
CURVAX_CAIRO(void, cairo_restore, (cairo_t * cr), (cr))
CURVAX_CAIRO(void, cairo_translate, (cairo_t * cr, double tx, double ty), (cr, tx, ty))
CURVAX_CAIRO(void, cairo_rotate, (cairo_t * cr, double angle), (cr, angle))
CURVAX_CAIRO(void, cairo_set_source_rgb, (cairo_t * cr, double red, double green, double blue), (cr, red, green, blue))
CURVAX_CAIRO(void, cairo_set_source_rgba, (cairo_t * cr, double red, double green, double blue, double alpha),
             (cr, red, green, blue, alpha))
CURVAX_CAIRO(void, cairo_set_line_width, (cairo_t * cr, double width), (cr, width))
CURVAX_CAIRO(void, cairo_set_line_cap, (cairo_t * cr, cairo_line_cap_t line_cap), (cr, line_cap))
CURVAX_CAIRO(void, cairo_set_line_join, (cairo_t * cr, cairo_line_join_t line_join), (cr, line_join))
CURVAX_CAIRO(void, cairo_move_to, (cairo_t * cr, double x, double y), (cr, x, y))
CURVAX_CAIRO(void, cairo_line_to, (cairo_t * cr, double x, double y), (cr, x, y))
CURVAX_CAIRO(void, cairo_new_sub_path, (cairo_t * cr), (cr))
CURVAX_CAIRO(void, cairo_arc, (cairo_t * cr, double xc, double yc, double radius, double angle1, double angle2),
             (cr, xc, yc, radius, angle1, angle2))
CURVAX_CAIRO(void, cairo_rectangle, (cairo_t * cr, double x, double y, double width, double height),
             (cr, x, y, width, height))
CURVAX_CAIRO(void, cairo_stroke, (cairo_t * cr), (cr))
CURVAX_CAIRO(void, cairo_stroke_preserve, (cairo_t * cr), (cr))
CURVAX_CAIRO(void, cairo_fill, (cairo_t * cr), (cr))
CURVAX_CAIRO(void, cairo_paint, (cairo_t * cr), (cr))
CURVAX_CAIRO(void, cairo_clip, (cairo_t * cr), (cr))
CURVAX_CAIRO(void, cairo_select_font_face,
             (cairo_t * cr, const char* family, cairo_font_slant_t slant, cairo_font_weight_t weight),
             (cr, family, slant, weight))
CURVAX_CAIRO(void, cairo_set_font_size, (cairo_t * cr, double size), (cr, size))
CURVAX_CAIRO(void, cairo_show_text, (cairo_t * cr, const char* utf8), (cr, utf8))
CURVAX_CAIRO(void, cairo_text_extents, (cairo_t * cr, const char* utf8, cairo_text_extents_t* extents),
             (cr, utf8, extents))

// The font caches are given back only where the library was ever loaded.
void cairo_debug_reset_static_data(void) {
    if (!g_loaded) return;
    static const auto f = Find<decltype(&::cairo_debug_reset_static_data)>(Cairo(), "cairo_debug_reset_static_data");
    f();
}

void FcFini(void) {
    if (!g_loaded) return;
    // Loaded with cairo, which needs it: this finds the same copy.
    static const auto f = Find<decltype(&::FcFini)>(Library("libfontconfig.so.1"), "FcFini");
    f();
}
}
