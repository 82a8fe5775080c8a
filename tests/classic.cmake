# Long end-to-end runs of the I/O-cache, shared-memory and synchronization
# methods (every CPU, two CPUs, tones, ordinary user, interrupted runs, time
# limit). Each is its own entry so that the two-CPU run goes in a pair lane
# and the others in the wide lane.
foreach(entry EveryCpuPasses:0 TwoCpusPass:3 TonesPass:0 TwiceInARow:0
              OrdinaryUserRunsSharedMemoryAndIoCache:0 InterruptedRunsLeaveNothing:0
              TimeLimitLeavesNothing:0)
  string(REPLACE ":" ";" parts ${entry})
  list(GET parts 0 name)
  list(GET parts 1 lane)
  kaltor_long_test(classic_e2e_${name} ${lane} 900
    $<TARGET_FILE:test_mp_sync_e2e> --gtest_filter=ClassicE2E.${name})
  set_tests_properties(classic_e2e_${name} PROPERTIES ENVIRONMENT KALTOR_LONG=1)
endforeach()
