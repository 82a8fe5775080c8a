// Small files of /proc, /sys and the like, read whole.
#pragma once

#include <string>

// The whole of a small file into *out; false with errno when it cannot be
// opened or read.
bool platform_read_file(const std::string& path, std::string* out);
