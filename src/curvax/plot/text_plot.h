// A plot drawn as text for the listing and the terminal: 79 columns of CP437 (box-drawing axes,
// small dots for the grid, bullets for the curve, "*" for a point and a digit or "#" where
// several fall in one cell), with a legend that explains every mark the plot shows.
#pragma once

#include <string>
#include <vector>

#include "plot/plot_data.h"

namespace curvax::plot {

inline constexpr int kTextWidth = 79;
// The lines a plot may take: a 25-row screen less the row of the prompt under it.
inline constexpr int kTextLines = 24;

// At most `max_lines` lines (the plot's rows give way to the title, the labels and the legend).
std::vector<std::string> RenderText(const PlotData& plot, int max_lines = kTextLines);

// The grid of cells RenderText bins the plot's clouds on (columns x, rows y), so that the
// clouds of several plots can be binned beforehand in one pass; false when nothing is finite.
bool TextGrid(const PlotData& plot, GridAxis* x, GridAxis* y, int max_lines = kTextLines);

}  // namespace curvax::plot
