// The version of kaltor, as --version, the usage and the run record show it.
#pragma once

#ifndef KALTOR_VERSION
#define KALTOR_VERSION "1.0.0"
#endif
