# Long end-to-end runs of the I/O-cache, shared-memory and synchronization
# methods (every CPU, two CPUs, tones, ordinary user, interrupted runs, time
# limit). They load every CPU, so they run alone.
if(TARGET test_mp_sync_e2e)
  add_test(NAME classic_e2e COMMAND test_mp_sync_e2e)
  set_tests_properties(classic_e2e PROPERTIES
    ENVIRONMENT KALTOR_LONG=1
    TIMEOUT 900
    LABELS long
    RUN_SERIAL TRUE)
endif()
