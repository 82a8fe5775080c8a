# The full cross-call class end to end: the signal tournament and the two
# munmap cases, their workers' timer shortened to 5 s through the test seam
# (kaltor_main in a child of the test), on two CPUs, as root and as an
# ordinary user. Each run takes about 15 s and loads the CPUs it uses, so
# each has a pair lane of its own.
add_executable(xcall_long_run ${CMAKE_CURRENT_SOURCE_DIR}/test_mp_xcall_e2e.cc)
target_link_libraries(xcall_long_run PRIVATE kaltor_lib GTest::gtest GTest::gtest_main)
target_compile_definitions(xcall_long_run PRIVATE
  KALTOR_XCALL_LONG_RUN=1
  KALTOR_BINARY="$<TARGET_FILE:kaltor>"
  KALTOR_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/fixtures")
add_dependencies(xcall_long_run kaltor)

kaltor_long_test(xcall_long_run_two_cpus_root 1 300
  $<TARGET_FILE:xcall_long_run> --gtest_filter=XcallLongRun.CpuXCallOnTwoCpus)
kaltor_long_test(xcall_long_run_two_cpus_ordinary_user 2 300
  $<TARGET_FILE:xcall_long_run> --gtest_filter=XcallLongRun.CpuXCallOnTwoCpusAsAnOrdinaryUser)

# The read case's TLB shootdowns depend on the companion threads getting
# their CPUs, which other work on them (a real-time signal pair above all)
# can prevent: this check has a lane to itself, never beside a signal pair.
kaltor_long_test(xcall_tlb_shootdowns_two_cpus 3 120
  $<TARGET_FILE:test_mp_xcall_munmap> --gtest_filter=XcallMunmapTlb.*)
set_tests_properties(xcall_tlb_shootdowns_two_cpus PROPERTIES
  ENVIRONMENT KALTOR_XCALL_SERIAL=1 LABELS unit)

