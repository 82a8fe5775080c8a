# make install and cmake --install of the built tree into temporary
# directories (tests/install_check.sh): the stripped binary, the manual
# page, and the fleet tools run from where they are installed.
add_test(NAME kaltor_install
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/install_check.sh ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
set_tests_properties(kaltor_install PROPERTIES TIMEOUT 120 LABELS unit)

# The static binary of -DKALTOR_STATIC=ON, linked here from the same library
# the tests use: it has no dynamic section (so it needs no glibc of the
# machine under test) and runs a short case.
add_executable(kaltor_static_check ${CMAKE_SOURCE_DIR}/run/main.cc)
target_link_libraries(kaltor_static_check PRIVATE kaltor_lib)
target_link_options(kaltor_static_check PRIVATE -static)
add_test(NAME kaltor_static_binary
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/static_check.sh $<TARGET_FILE:kaltor_static_check>
          ${CMAKE_CURRENT_SOURCE_DIR}/fixtures)
set_tests_properties(kaltor_static_binary PROPERTIES TIMEOUT 60 LABELS unit
  SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
