// The map's heat map (svg.cc).
#pragma once

#include <string>

#include "run/map/model.h"

// The heat map as an SVG document: CPUs in topology order on both axes, a
// cell per ordered pair, a colour scale with its legend in ns, outliers
// outlined, the host and date in the title.
std::string kaltor_map_svg(const kaltor_map_matrix& m, const kaltor_map_findings& f,
                           const char* host, const char* date);
