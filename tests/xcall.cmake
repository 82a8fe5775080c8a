# The full cross-call class end to end: two munmap cases of two minutes each
# plus the signal tournament, on CPUs 0 and 1, as root and as an ordinary
# user. Each run takes over four minutes and loads the CPUs it uses.
add_executable(xcall_long_run ${CMAKE_CURRENT_SOURCE_DIR}/test_mp_xcall_e2e.cc)
target_link_libraries(xcall_long_run PRIVATE kaltor_lib GTest::gtest GTest::gtest_main)
target_compile_definitions(xcall_long_run PRIVATE
  KALTOR_XCALL_LONG_RUN=1
  KALTOR_BINARY="$<TARGET_FILE:kaltor>"
  KALTOR_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/fixtures")
add_dependencies(xcall_long_run kaltor)

add_test(NAME xcall_long_run_root
  COMMAND xcall_long_run --gtest_filter=XcallLongRun.CpuXCallOnTwoCpus)
add_test(NAME xcall_long_run_ordinary_user
  COMMAND xcall_long_run --gtest_filter=XcallLongRun.CpuXCallOnTwoCpusAsAnOrdinaryUser)
set_tests_properties(xcall_long_run_root xcall_long_run_ordinary_user PROPERTIES
  TIMEOUT 600 LABELS long RUN_SERIAL TRUE)

# The read case's TLB shootdowns depend on the companion threads getting
# their CPUs, which a concurrent test (a real-time signal pair) can prevent:
# this check runs alone.
add_test(NAME xcall_tlb_shootdowns
  COMMAND test_mp_xcall_munmap --gtest_filter=XcallMunmapTlb.*)
set_tests_properties(xcall_tlb_shootdowns PROPERTIES
  ENVIRONMENT KALTOR_XCALL_SERIAL=1 TIMEOUT 60 LABELS unit RUN_SERIAL TRUE)
