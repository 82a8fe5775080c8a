# The systemd unit of a burn-in that outlives its resets: systemd-analyze
# verify, and its condition on the state file (skipped with its reason
# where systemd-analyze is not installed).
add_test(NAME SystemdUnit.BurninVerifies
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/systemd_unit_test.sh
          ${CMAKE_SOURCE_DIR}/contrib/systemd/kaltor-burnin.service)
set_tests_properties(SystemdUnit.BurninVerifies PROPERTIES
  TIMEOUT 90 LABELS unit SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
