# ThreadSanitizer runs of the memory-consistency framework and cases. One
# sanitizer build tree under this build tree, built once by a setup entry
# that both runs require.
if(NOT KALTOR_TSAN)
  set(kaltor_tsan_tree ${CMAKE_BINARY_DIR}/build-tsan)
  # The build is a compile: it shares the wide lane with the unit tests.
  add_test(NAME tsan_build
    COMMAND $<TARGET_FILE:kaltor_cpu_lane> ${KALTOR_LANES} 0 --
            sh ${CMAKE_CURRENT_SOURCE_DIR}/run_tsan.sh build ${CMAKE_SOURCE_DIR} ${kaltor_tsan_tree})
  set_tests_properties(tsan_build PROPERTIES
    FIXTURES_SETUP kaltor_tsan_tree TIMEOUT 1200 LABELS "tsan;long" COST 200)
  # The framework's run takes two CPUs (a pair lane); the cases' run takes a
  # third for its surplus worker (the wide lane).
  foreach(part framework cases)
    set(lane 3)
    if(part STREQUAL cases)
      set(lane 0)
    endif()
    kaltor_long_test(mpcons_tsan_${part} ${lane} 1200
      sh ${CMAKE_CURRENT_SOURCE_DIR}/run_tsan.sh ${part} ${kaltor_tsan_tree})
    set_tests_properties(mpcons_tsan_${part} PROPERTIES
      FIXTURES_REQUIRED kaltor_tsan_tree
      PASS_REGULAR_EXPRESSION "ThreadSanitizer: no reports"
      FAIL_REGULAR_EXPRESSION "WARNING: ThreadSanitizer"
      LABELS "tsan;long")
  endforeach()
endif()
