# The self-test of the built program: every fault injection in its own run,
# each of which must end failed with its detector's report. One on a pair of
# CPUs (lane 3), one on every CPU of the wide lane.
kaltor_long_test(selftest_two_cpus 3 900 $<TARGET_FILE:kaltor> --selftest)
kaltor_long_test(selftest_every_cpu 0 1800 $<TARGET_FILE:kaltor> --selftest)
