// A plot drawn as text for the listing: 79 columns of CP437 (box-drawing axes, small dots for
// the grid, bullets for the curve, "*" for a point and a digit where several fall in one cell).
#pragma once

#include <string>
#include <vector>

#include "plot/plot_data.h"

namespace curvax::plot {

inline constexpr int kTextWidth = 79;

std::vector<std::string> RenderText(const PlotData& plot, int rows = 20);

}  // namespace curvax::plot
