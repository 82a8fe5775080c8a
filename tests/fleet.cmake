# Many machines at once: contrib/kaltor-merge and contrib/kaltor-report on
# the fixture fleets (unit), their shared reader on damaged and appended
# records files, both tools on seeded random mutations of the fixtures'
# records (the same verdict for every host, no traceback), the report's
# page in headless Chromium (label browser: skipped, with its reason, where
# no Chromium can be had), and the Ansible playbook against this machine
# (label ansible: it installs ansible-core in a virtual environment in the
# build tree, and skips with its reason where it cannot).
find_program(KALTOR_PYTHON3 python3)
if(KALTOR_PYTHON3)
  add_test(NAME FleetMerge.ThreeHosts
    COMMAND ${KALTOR_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/fleet_merge_test.py
            ${CMAKE_SOURCE_DIR}/contrib/kaltor-merge ${CMAKE_CURRENT_SOURCE_DIR}/fixtures)
  set_tests_properties(FleetMerge.ThreeHosts PROPERTIES TIMEOUT 120 LABELS unit)
  add_test(NAME FleetReport.Page
    COMMAND ${KALTOR_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/fleet_report_test.py
            ${CMAKE_SOURCE_DIR}/contrib/kaltor-report ${CMAKE_CURRENT_SOURCE_DIR}/fixtures)
  set_tests_properties(FleetReport.Page PROPERTIES TIMEOUT 120 LABELS unit)
  add_test(NAME FleetRecords.DamagedAndAppendedFiles
    COMMAND ${KALTOR_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/fleet_records_test.py
            ${CMAKE_SOURCE_DIR}/contrib ${CMAKE_CURRENT_SOURCE_DIR}/fixtures)
  set_tests_properties(FleetRecords.DamagedAndAppendedFiles PROPERTIES TIMEOUT 120 LABELS unit)
  add_test(NAME FleetTools.SameVerdictsOnAnyFile
    COMMAND ${KALTOR_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/fleet_robust_test.py
            ${CMAKE_SOURCE_DIR}/contrib/kaltor-merge ${CMAKE_SOURCE_DIR}/contrib/kaltor-report
            ${CMAKE_CURRENT_SOURCE_DIR}/fixtures)
  set_tests_properties(FleetTools.SameVerdictsOnAnyFile PROPERTIES TIMEOUT 120 LABELS unit)
  # Records the built kaltor writes (two short methods with the map, and an
  # inject=shm run) through both tools: a run of the binary, in a lane of
  # two CPUs like the long runs.
  kaltor_long_test(FleetTools.RecordsOfTheBuiltKaltor 1 300
    ${KALTOR_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/fleet_real_records_test.py $<TARGET_FILE:kaltor>
    ${CMAKE_SOURCE_DIR}/contrib/kaltor-merge ${CMAKE_SOURCE_DIR}/contrib/kaltor-report)
  add_test(NAME FleetReport.Browser
    COMMAND ${KALTOR_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/fleet_report_browser_test.py
            ${CMAKE_SOURCE_DIR}/contrib/kaltor-report ${CMAKE_CURRENT_SOURCE_DIR}/fixtures
            ${CMAKE_CURRENT_BINARY_DIR}/report-browser)
  set_tests_properties(FleetReport.Browser PROPERTIES TIMEOUT 180 LABELS browser
    SKIP_RETURN_CODE 77)
else()
  foreach(t FleetMerge.ThreeHosts FleetReport.Page FleetRecords.DamagedAndAppendedFiles
            FleetTools.SameVerdictsOnAnyFile FleetReport.Browser)
    add_test(NAME ${t}
      COMMAND ${CMAKE_COMMAND} -E echo "[  SKIPPED ] python3 not found: tools/install-deps --tests installs it")
    set_tests_properties(${t} PROPERTIES TIMEOUT 10 LABELS unit
      SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
  endforeach()
  set_tests_properties(FleetReport.Browser PROPERTIES LABELS browser)
endif()

# In a lane of two CPUs like the long runs, with a label of its own.
kaltor_long_test(FleetAnsible.Localhost 2 900
  bash ${CMAKE_CURRENT_SOURCE_DIR}/fleet_ansible_test.sh ${CMAKE_SOURCE_DIR}
  ${CMAKE_BINARY_DIR} $<TARGET_FILE:kaltor>)
set_tests_properties(FleetAnsible.Localhost PROPERTIES LABELS ansible)

# The hardware check of the kernel log: a record that reaches it during a
# short run fails the run with status 4. Against a file that stands in for
# /dev/kmsg (KALTOR_TEST_KMSG), and against the machine's real log only when
# asked (KALTOR_TEST_REAL_KMSG=1, as root; alone, so that no other run of the
# suite reads that record): on a machine under burn-in a fake machine-check
# line is an alert for every monitor that reads the log.
kaltor_long_test(HwcheckKmsg.RecordInTheLogFailsTheRun 1 180
  bash ${CMAKE_CURRENT_SOURCE_DIR}/hwcheck_kmsg_test.sh $<TARGET_FILE:kaltor> fixture)
add_test(NAME HwcheckKmsg.InjectedRecordFailsTheRun
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/hwcheck_kmsg_test.sh $<TARGET_FILE:kaltor> real)
set_tests_properties(HwcheckKmsg.InjectedRecordFailsTheRun PROPERTIES
  TIMEOUT 180 LABELS long RUN_SERIAL TRUE SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")

# No test writes into, or reads, the machine's kernel log unless asked:
# every line of the tests that names /dev/kmsg is in a file that guards it.
add_test(NAME ToolsKmsgGuard.TestsLeaveTheKernelLogAlone
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/kmsg_guard_test.sh ${CMAKE_SOURCE_DIR})
set_tests_properties(ToolsKmsgGuard.TestsLeaveTheKernelLogAlone PROPERTIES TIMEOUT 30 LABELS unit)

# The Slurm recipe of doc/reference.md, run as written with stand-in sbatch and srun
# that play its steps on this machine (one node, a lane of two CPUs).
kaltor_long_test(SlurmRecipe.RunsAsWritten 3 300
  bash ${CMAKE_CURRENT_SOURCE_DIR}/slurm_recipe_test.sh ${CMAKE_SOURCE_DIR} $<TARGET_FILE:kaltor>)
