# Long end-to-end runs of the I/O-cache, shared-memory and synchronization
# methods (every CPU, two CPUs, tones, ordinary user, interrupted runs, time
# limit). Each is its own entry so that the two-CPU run goes in a pair lane
# and the others in the wide lane.
kaltor_long_gtests(classic_e2e test_mp_sync_e2e ClassicE2E 900
  EveryCpuPasses:0 TwoCpusPass:3 TonesPass:0 TwiceInARow:0
  OrdinaryUserRunsSharedMemoryAndIoCache:0 InterruptedRunsLeaveNothing:0
  TimeLimitLeavesNothing:0)
