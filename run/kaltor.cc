// kaltor: the driver. Binds the program to the harness, builds the test
// matrix, has the sub-option string processed (kaltor_options.cc), runs the
// matrix through the long run (one pass, or the passes of --duration) and
// the map, and cleans up. The jobs below it are handed what they need: the
// long run the function that runs one pass, the self-test the one that runs
// kaltor again.
#include "run/kaltor.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "kaltor_msg.h"
#include "platform.h"
#include "run/kaltor_inject.h"
#include "run/kaltor_list.h"
#include "run/kaltor_version.h"
#include "run/longrun/longrun.h"
#include "run/machine/busy.h"
#include "run/machine/hwcheck.h"
#include "run/map/map.h"
#include "run/records/results.h"

// ---------------------------------------------------------------------------
// Driver state.

namespace {
int kaltor_cleanup_op(int arg) { kaltor_cleanup(arg); }

// A run of the self-test: kaltor again in its child, with the options as
// before any processing, so that the run reads its own string.
int selftest_run_main(int argc, char** argv) {
  kaltor_reset_options_for_test();
  return kaltor_main(argc, argv);
}

// Whether the map is the whole run: --map with no --duration, no class and
// no injection in -o.
bool map_alone() {
  return kaltor_map_requested() && kaltor_longrun_opts.duration_s <= 0 &&
         num_class_enabled == 0 && kaltor_inject_current() == nullptr;
}

// What the map found, for the run's metrics file: its pairs and the
// median of every band of every group.
void tell_records_the_map() {
  kaltor_map_findings f;
  int pairs = 0, measured = 0;
  if (!kaltor_map_last(&f, &pairs, &measured)) return;
  kaltor_results_set_map(pairs, measured, static_cast<int>(f.outliers.size()));
  for (const kaltor_map_group& g : f.groups)
    for (size_t b = 0; b < g.bands.size(); b++)
      kaltor_results_add_map_band(kaltor_map_share_names[g.share], static_cast<int>(b) + 1,
                                  g.bands[b].median, g.bands[b].pairs);
}

// The run of --map alone: the map, the hardware check, and the end of the
// process with the map's status (or the hardware check's).
[[noreturn]] void map_run_alone() {
  kaltor_results_withdraw();
  const mp_glbldata_t* g = mp_glbldatap;
  kaltor_busy_check(g->selected_ids, g->num_selected);
  const int status = kaltor_map_run();
  tell_records_the_map();
  test_exit(kaltor_hwcheck_end(status));
}
}  // namespace

mp_node mp_tstmatrix = {
    .name = "kaltor",
    .run = {.test = kaltor_run},
    .children = {.nodes = mp_classes},
    .nchildren = MP_NUM_CLASSES,
    .cleanup = kaltor_cleanup_op,
    .data = &mp_glbldata,
};

// ---------------------------------------------------------------------------
// Entry point.

int kaltor_main(int argc, char** argv) {
  versionid = "%I";
  func_name = "main";
  test_name = "kaltor";
  device_name = "mp";

  kaltor_init();
  kaltor_longrun_init();
  kaltor_inject_init();
  test_modes = 16;
  kaltor_list_options_init();
  kaltor_results_init();
  kaltor_results_set_hardware_reader(kaltor_hwcheck_errors_by_source);
  kaltor_hwcheck_init();
  kaltor_map_init();
  test_init(argc, argv, kaltor_process_args, kaltor_routine_usage, kaltor_usage_msg);
  // The map measures CPUs that nothing else uses: not beside the self-test.
  if (kaltor_map_requested() && kaltor_selftest_requested()) {
    zel_message(2, ZEL_ERROR, test_name, MSG_MAP_SELFTEST);
    test_exit(2);
  }
  // A heat map file that cannot be made is known before anything runs.
  if (kaltor_map_check() != 0) test_exit(2);

  zel_printf(0, ZEL_INFO, nullptr, "Starting kaltor");
  zel_printf(0, ZEL_DEBUG, nullptr, "Starting maintest  pid %d\n", static_cast<int>(getpid()));

  if (mp_glbldata_inited == 0) kaltor_glbldata_init();
  kaltor_opt_init();
  // The state file an earlier run left: what became of that run, and
  // with --resume where its burn-in goes on (a refusal ends the run here).
  kaltor_longrun_prepare();
  kaltor_results_set_run_fields(
      kaltor_longrun_opts.duration_s > 0 ? kaltor_longrun_opts.duration_s : -1,
      kaltor_longrun_opts.keep_going, kaltor_longrun_opts.retest);
  kaltor_results_set_run_id(kaltor_longrun_run_id(), kaltor_longrun_boot());
  // Each case repeats its work for the case time (10 s in a --duration run).
  mp_set_case_time(kaltor_case_time_of_run());
  if (const kaltor_injection* in = kaltor_inject_current())
    kaltor_results_set_injected(in->name, in->fault);
  kaltor_results_start();
  kaltor_longrun_report_previous();
  kaltor_hwcheck_begin();

  zel_printf(0, ZEL_DEBUG, test_name, "Num classes %d tone %x iterations %d coverage %d\n",
             num_class_enabled, static_cast<unsigned>(mp_tstenable), mp_glblopt.count,
             mp_glblopt.coverage);
  zel_printf(0, ZEL_DEBUG, test_name,
             "mpcons: lockbuf %d , atomic %d, byte %d immediate %d\nrandom %d reverse %d "
             "prefetch %d trigger %d offset %d\n",
             mp_glblopt.lock_buf, mp_glblopt.atomic_mode, mp_glblopt.byte_mode,
             mp_glblopt.immediate_enable, mp_glblopt.random_enable, mp_glblopt.reverse,
             mp_glblopt.prefetch_enable, mp_glblopt.trigger_enable, mp_glblopt.offset_enable);
  zel_printf(0, ZEL_DEBUG, test_name,
             "mpcons : tmout iter %d wait count %d num loop %d mem_size %drand seed %d",
             mp_glblopt.num_tmout_iterations, mp_glblopt.cpu_wait_count, mp_glblopt.num_loop,
             mp_glblopt.mem_size, mp_glblopt.rand_seed);

  print_debug();

  // Nothing runs on a machine, or a CPU set, that gives fewer than two CPUs.
  const int refused = kaltor_check_selection();
  if (refused != 0) test_exit(refused);
  kaltor_selftest_if_asked(num_class_enabled, selftest_run_main);
  if (map_alone()) map_run_alone();

  // One pass, or the passes of a --duration run (run/longrun).
  const kaltor_pass_runner runner = {kaltor_run, kaltor_expected_selection_seconds};
  int r = kaltor_longrun_run(runner, mp_test_enable, mp_glblopt.count, mp_glblopt.coverage);
  // The hand-off map as the last step, so that a burn-in ends with a
  // picture of the machine.
  if (kaltor_map_requested() && !kaltor_longrun_interrupted()) {
    zel_message(0, ZEL_INFO, test_name, MSG_MAP_LAST_STEP, mp_glbldatap->num_selected);
    const int m = kaltor_map_run();
    tell_records_the_map();
    if (r == 0) r = m;
  }
  kaltor_report_not_run();
  kaltor_hwcheck_end(r != 0 ? 1 : 0);
  kaltor_longrun_finish(r);  // an interrupted run ends here
  if (r != 0) {
    zel_message(1, ZEL_ERROR, test_name, 8100);
    // The cleanups are not run on this path; test_exit writes the final
    // "failed" line.
    test_exit(1);
  }

  zel_printf(0, ZEL_INFO, nullptr, "kaltor over");
  clean_up();
}

void kaltor_init() { mp_matrix_init(); }

int kaltor_run(unsigned char** enables, int count, int coverage) {
  func_name = "kaltor_run";
  trace_before(0);
  for (int k = 0; k < mp_tstmatrix.nchildren; k++) {
    const mp_node* cls = &mp_tstmatrix.children.nodes[k];
    int r = cls->run.cls(enables[k], count, coverage);
    if (r != 0) {
      zel_message(1, ZEL_ERROR, test_name, 8101, cls->name);
      return r;
    }
  }
  trace_after(0);
  return 0;
}

int kaltor_check_selection() {
  const int n = mp_glbldatap->num_selected;
  if (n >= 2) return 0;
  if (mp_glbldatap->num_cpus < 2)
    zel_message(KALTOR_STATUS_FEW_CPUS, ZEL_SETUP_ERROR, test_name, MSG_FEW_CPUS,
                mp_glbldatap->num_cpus);
  if (n <= 0)
    zel_message(KALTOR_STATUS_FEW_CPUS, ZEL_ERROR, test_name, 8018);
  else
    zel_message(KALTOR_STATUS_FEW_CPUS, ZEL_ERROR, test_name, 8017, n);
  return KALTOR_STATUS_FEW_CPUS;
}

void kaltor_cleanup(int arg) {
  for (int k = 0; k < mp_tstmatrix.nchildren; k++) {
    const mp_node* cls = &mp_tstmatrix.children.nodes[k];
    int r = cls->cleanup(arg);
    if (r != 0) {
      zel_message(r, ZEL_NOTICE, test_name, 4001, cls->name);
      test_exit(r);
    }
  }
  test_exit(kaltor_hwcheck_status());
}

void clean_up() {
  func_name = "clean_up";
  trace_before(0);
  kaltor_cleanup(-1);
}

void kaltor_report_not_run() {
  for (int i = 0; i < mp_num_not_run; i++)
    zel_printf(0, ZEL_INFO, test_name, "Not run: %s: %s", mp_not_run[i].method,
               mp_not_run[i].reason);
}
