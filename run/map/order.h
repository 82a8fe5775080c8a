// The map in measured order (order.cc): the CPUs put side by side as the
// bands found join them, so that groups the reported topology hides (a
// virtual machine's host cores behind one L3) show as blocks.
#pragma once

#include <vector>

#include "run/map/model.h"

// The blocks of every band level: the pairs of each band (outliers left
// out) join their CPUs at the level of the band's slowest time, and each
// level holds the joins of the faster ones too; finest first, one level a
// distinct way of splitting the CPUs.
std::vector<kaltor_map_block_level> kaltor_map_band_levels(const kaltor_map_matrix& m,
                                                           const kaltor_map_findings& f);

// Matrix indices in measured order: the blocks of the coarsest level by
// their first index, each in the blocks of the next finer level the same
// way, and so on; within the finest block, the present order.
std::vector<int> kaltor_map_measured_order(const std::vector<kaltor_map_block_level>& levels,
                                           int n);

// m with its CPUs in order (indices into m), its figures and blocks with them.
kaltor_map_matrix kaltor_map_reordered(const kaltor_map_matrix& m, const std::vector<int>& order);

// m in measured order: its levels found, the CPUs reordered, order and
// blocks set.
kaltor_map_matrix kaltor_map_in_measured_order(const kaltor_map_matrix& m,
                                               const kaltor_map_findings& f);
