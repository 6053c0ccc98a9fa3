// A plot written as a PNG image (cairo): `width_inches` wide at `dpi` dots per inch, three
// quarters as high, with the same content as the text plot.
#pragma once

#include <string>

#include "plot/plot_data.h"

namespace curvax::plot {

// False, with *error set, when the file cannot be written.
bool WritePng(const PlotData& plot, const std::string& path, int dpi, double width_inches, std::string* error);

// Frees the font caches that cairo and fontconfig keep for the life of the process; call once
// at exit, so that a leak checker sees a clean end.
void ReleaseFontCaches();

}  // namespace curvax::plot
