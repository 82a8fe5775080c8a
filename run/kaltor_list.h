// The reference side of the command line: --version, --help, and -l/--list,
// the test matrix as it would run here (classes, methods, cases, and what
// each method needs: CPUs, root, time).
#pragma once

// Registers the long options --version, --help and -l/--list with the
// harness. kaltor_main calls it before test_init.
void kaltor_list_options_init();

// Whether --version or -l/--list was given (set while test_init reads the
// command line). The option processor acts on them once the sub-options are
// read: --version first, then the listing, both ending the run with 0.
bool kaltor_version_requested();
bool kaltor_list_requested();

// "kaltor 1.0.0", one plain line.
void kaltor_print_version();

// The listing of the matrix, built from mp_tstmatrix and each method's case
// table, with the needs of each method on the current selection (type 6
// lines, every level). Runs nothing.
void kaltor_list_matrix();

// What a method needs, from the table of known methods.
struct kaltor_method_needs {
  const char* method;  // the method node's name
  int min_cpus;        // CPUs it needs at least
  const char* cpus;    // how it uses them
  const char* root;    // what it needs from root (or a limit), or how it does without
  const char* time;    // its run time, as measured
  // Expected seconds of the method on n selected CPUs; negative: not known.
  double (*seconds)(int n);
  // Whether seconds follows the selection (the signal method's stages, the
  // munmap method's fixed cases); false: a figure measured on the machine
  // of KALTOR_LIST_MEASURED_CPUS CPUs, not scaled.
  bool scaled;
};
// The CPUs of the machine the fixed times were measured on.
constexpr int KALTOR_LIST_MEASURED_CPUS = 15;
// The needs of the method named method, or null when the table has none.
const kaltor_method_needs* kaltor_method_needs_of(const char* method);
// Expected seconds of the method on n CPUs; negative when not known.
double kaltor_expected_seconds(const char* method, int n);
// Expected seconds of one pass of the selected methods on the selected
// CPUs, and in *cases the test cases of those methods; negative when the
// time of a selected method is not known.
double kaltor_expected_selection_seconds(int* cases);

// For tests: neither --version nor -l given.
void kaltor_list_reset_for_test();
