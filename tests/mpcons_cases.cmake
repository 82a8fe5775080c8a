# Long end-to-end runs of the seventeen memory-consistency cases through the
# built kaltor: two CPUs and every CPU, plain and with all five mpcons tones,
# a 64 MiB test memory, and the default run. The two-CPU runs go in a pair
# lane, the every-CPU runs in the wide lane; kaltor's own -t limit ends a hang
# first, with status 124.
foreach(entry TwoCpusPlain:3 TwoCpusAllTones:3 TwoCpus64MiB:3 DefaultRunOnTwoCpusPasses:3
              AllCpusPlain:0 AllCpusAllTones:0 AllCpus64MiB:0 DefaultRunPasses:0)
  string(REPLACE ":" ";" parts ${entry})
  list(GET parts 0 name)
  list(GET parts 1 lane)
  kaltor_long_test(mpcons_cases_e2e_${name} ${lane} 1800
    $<TARGET_FILE:test_mpcons_cases_e2e> --gtest_filter=MpconsCasesE2E.${name})
  set_tests_properties(mpcons_cases_e2e_${name} PROPERTIES ENVIRONMENT KALTOR_LONG=1)
endforeach()
