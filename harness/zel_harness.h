// Harness internals that the harness's own tests use: where output goes,
// the output level and format, and text formatting without I/O.
#pragma once

#include <cstdarg>
#include <cstddef>

enum zel_level {
  ZEL_LEVEL_QUIET = 0,    // -q: errors (types 1 and 2) and the final line
  ZEL_LEVEL_DEFAULT = 1,  // types 1, 2, 3, 4, 6 and the final line
  ZEL_LEVEL_VERBOSE = 2,  // -v: also markers (7) and the harness's notices
  ZEL_LEVEL_DEBUG = 3,    // -d: also debug text (8)
};

// Point the harness output at fd (default 1); returns the previous fd.
int zel_set_output_fd(int fd);
void zel_set_level(zel_level level);
zel_level zel_get_level();
void zel_set_json(bool json);
// Whether the output is JSON lines (-j), and the fd it goes to.
bool zel_json_output();
int zel_output_fd();

// Format the text of a message (number 0: the first value is the format)
// into buf; never fails, always terminated. Returns the text length.
size_t zel_format_text(char* buf, size_t size, int number, va_list ap);
size_t zel_format_text_n(char* buf, size_t size, int number, ...);

// Build the output record of one message (plain line or JSON object, with
// the final newline) into buf. Returns its length. Async-signal-safe.
size_t zel_build_record(char* buf, size_t size, int code, int type, const char* name, int number,
                        const char* text);

// Whether a message of this type is shown at the current level.
bool zel_type_visible(int type);

// Forget the state of an earlier test_init in this process (tests only):
// the main pid becomes this process, the clock restarts, the ending claim,
// the exit hooks and the time limit are cleared.
void zel_reset_for_test();

// Number of threads whose func_name slot is registered now.
int zel_registered_threads();
