# Long end-to-end runs of the seventeen memory-consistency cases through the
# built kaltor: two CPUs and every CPU, plain and with all five mpcons tones,
# a 64 MiB test memory, and the default run. They load every CPU (some for
# many minutes on a busy machine), so each runs alone, with the label "long"
# and a bound well above its usual time; kaltor's own -t limit ends a hang
# first, with status 124.
if(TARGET test_mpcons_cases_e2e)
  foreach(name TwoCpusPlain TwoCpusAllTones AllCpusPlain AllCpusAllTones TwoCpus64MiB
               AllCpus64MiB DefaultRunPasses DefaultRunOnTwoCpusPasses)
    add_test(NAME mpcons_cases_e2e_${name}
      COMMAND test_mpcons_cases_e2e --gtest_filter=MpconsCasesE2E.${name})
    set_tests_properties(mpcons_cases_e2e_${name} PROPERTIES
      ENVIRONMENT KALTOR_LONG=1
      TIMEOUT 1800
      LABELS long
      RUN_SERIAL TRUE)
  endforeach()
endif()

# ThreadSanitizer run of the cases' own tests (the framework's run covers the
# whole method on two CPUs; this one adds the restore, list, private-region
# and surplus-worker tests). Shares the framework's ThreadSanitizer tree.
if(NOT KALTOR_TSAN)
  add_test(NAME mpcons_cases_tsan
    COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/run_tsan_cases.sh ${CMAKE_SOURCE_DIR}
            ${CMAKE_BINARY_DIR}/build-tsan)
  set_tests_properties(mpcons_cases_tsan PROPERTIES
    PASS_REGULAR_EXPRESSION "ThreadSanitizer: no reports"
    FAIL_REGULAR_EXPRESSION "WARNING: ThreadSanitizer"
    TIMEOUT 2400
    LABELS "tsan;long"
    RUN_SERIAL TRUE)
endif()
