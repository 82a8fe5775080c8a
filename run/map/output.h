// The map's text and record (output.cc).
#pragma once

#include <string>

#include "run/map/model.h"

// The text matrix, the groups, the outliers and the notices as report
// lines (the matrix and groups at the default level, outliers and notices
// as notices).
void kaltor_map_print(const kaltor_map_matrix& m, const kaltor_map_findings& f);
// The map record of -j (host, cpus, ns, spread_ns, groups, outliers,
// notices, order), written whole however many CPUs it has.
void kaltor_map_write_record(const kaltor_map_matrix& m, const kaltor_map_findings& f,
                             const char* host);
// JSON texts of the record's fields, for the record and for tests.
std::string kaltor_map_json_cpus(const kaltor_map_matrix& m);
std::string kaltor_map_json_matrix(const kaltor_map_matrix& m, bool spread);
std::string kaltor_map_json_groups(const kaltor_map_findings& f);
std::string kaltor_map_json_outliers(const kaltor_map_matrix& m, const kaltor_map_findings& f);
std::string kaltor_map_json_notices(const kaltor_map_findings& f);
