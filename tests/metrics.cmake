# The metrics file of --metrics-file against Prometheus's own tools, each in
# a lane of two CPUs like the long runs: promtool check metrics on the file
# of a default run, and node_exporter's textfile collector serving the file
# of a failed run on a loopback port. Each is skipped, with its reason,
# where Debian's package (prometheus, prometheus-node-exporter) is not
# installed: tools/install-deps --tests installs them where it can.
find_program(KALTOR_PYTHON3 python3)
if(KALTOR_PYTHON3)
  kaltor_long_test(Metrics.PromtoolChecksADefaultRun 3 120
    ${KALTOR_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/metrics_prometheus_test.py promtool
    $<TARGET_FILE:kaltor>)
  kaltor_long_test(Metrics.NodeExporterServesAFailedRun 2 120
    ${KALTOR_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/metrics_prometheus_test.py node-exporter
    $<TARGET_FILE:kaltor>)
endif()
