// The option processor: the sub-option string of -o into the enable
// bytes, the tone, the selection and the options record, and the defaults
// after it (kaltor_options.cc). It calls the listing (kaltor_list.h) and
// the injection (kaltor_inject.h) for their items; neither calls it back.
#pragma once

#include "mp_testmatrix.h"
#include "mputil.h"

extern unsigned char mp_tstenable;  // the tone
extern int num_class_enabled;       // classes named in method= (or by inject=)
extern int mp_glbldata_inited;

extern const char* kaltor_usage_msg;
int kaltor_process_args(char* suboptions);
int kaltor_routine_usage();
void kaltor_opt_init();
int kaltor_get_cpumask(char* value);
int kaltor_get_testmethod(char* value);
int kaltor_get_testtone(char* value);
int kaltor_get_mpcons_testtone(char* value);
// Reads a decimal integer option value into *field; 1 for a missing value
// or one with anything but digits: a debug line, and a report that names
// the item (names[index], the sub-option table and the item's index).
int kaltor_get_intopt(char* value, int* field, char* const* names = nullptr, int index = -1);

// ---------------------------------------------------------------------------
// Test hook (no command-line option reaches it).
// Puts back the option and selection state as it is before any option
// processing (enable bytes, tone, options record, selection).
void kaltor_reset_options_for_test();
