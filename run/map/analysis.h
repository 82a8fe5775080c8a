// The map's analysis (analysis.cc): the pairs grouped by what they share,
// the bands of each group, the pairs far from their band, and notices.
#pragma once

#include "run/map/model.h"

kaltor_map_findings kaltor_map_analyse(const kaltor_map_matrix& m);
