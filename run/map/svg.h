// The map's heat map (svg.cc).
#pragma once

#include <string>

#include "run/map/model.h"

// The heat map as an SVG document: CPUs in the matrix's order on both axes
// (topology or measured), a cell per ordered pair, a colour scale with its
// legend in ns, outliers outlined, the findings below, the host and date in
// the title; laid out from its content, so that no two of its texts meet
// and none leaves the picture.
std::string kaltor_map_svg(const kaltor_map_matrix& m, const kaltor_map_findings& f,
                           const char* host, const char* date);
