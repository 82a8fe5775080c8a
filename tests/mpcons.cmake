# The memory-consistency method end to end (the built binary, on two CPUs and
# on every CPU, plain and with every mode at once) and the ThreadSanitizer
# run of the framework. They load the CPUs they run on, so they run alone.
set(MPCONS_ALL_MODES "mpcons_tone=AtomicMode+ByteMode+PrefetchMode+ReverseMode+ImmediateMode")

add_test(NAME mpcons_e2e_two_cpus
  COMMAND $<TARGET_FILE:kaltor> -t 1200 -o M=0+1,method=ECacheCoherency)
add_test(NAME mpcons_e2e_two_cpus_all_modes
  COMMAND $<TARGET_FILE:kaltor> -t 1200 -o M=0+1,method=ECacheCoherency,${MPCONS_ALL_MODES})
add_test(NAME mpcons_e2e_all_cpus
  COMMAND $<TARGET_FILE:kaltor> -t 1200 -o method=ECacheCoherency)
add_test(NAME mpcons_e2e_all_cpus_all_modes
  COMMAND $<TARGET_FILE:kaltor> -t 1200 -o method=ECacheCoherency,${MPCONS_ALL_MODES})
set_tests_properties(mpcons_e2e_two_cpus mpcons_e2e_two_cpus_all_modes
  mpcons_e2e_all_cpus mpcons_e2e_all_cpus_all_modes PROPERTIES
  PASS_REGULAR_EXPRESSION "kaltor: passed, exit status 0"
  FAIL_REGULAR_EXPRESSION "RUN-ERROR|ERROR +61[0-9][0-9]|failed, exit status"
  TIMEOUT 1300
  LABELS long
  RUN_SERIAL TRUE)

# The ThreadSanitizer build lives under this build tree; it is configured
# and built by the test itself, so the first run takes a few minutes.
if(NOT KALTOR_TSAN)
  add_test(NAME mpcons_tsan
    COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/run_tsan.sh ${CMAKE_SOURCE_DIR}
            ${CMAKE_BINARY_DIR}/build-tsan)
  set_tests_properties(mpcons_tsan PROPERTIES
    PASS_REGULAR_EXPRESSION "ThreadSanitizer: no reports"
    FAIL_REGULAR_EXPRESSION "WARNING: ThreadSanitizer"
    TIMEOUT 2400
    LABELS "tsan;long"
    RUN_SERIAL TRUE)
endif()
