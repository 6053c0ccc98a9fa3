// A plot written as a PNG image (cairo): `width_inches` wide at `dpi` dots per inch, three
// quarters as high, with the same content as the text plot. Text, margins, marks and lines scale
// with the width, so that a picture from 2 to 8 inches wide reads well at its printed size; many
// points (10,000 or more) are drawn as cells shaded by their number, under the fitted curve.
#pragma once

#include <string>

#include "plot/plot_data.h"

namespace curvax::plot {

// From this many points on, a PNG shows cells shaded by the number of points in them.
inline constexpr std::size_t kDensePoints = 10000;

// False, with *error set, when the file cannot be written.
bool WritePng(const PlotData& plot, const std::string& path, int dpi, double width_inches, std::string* error);

// Frees the font caches that cairo and fontconfig keep for the life of the process; call once
// at exit, so that a leak checker sees a clean end.
void ReleaseFontCaches();

}  // namespace curvax::plot
