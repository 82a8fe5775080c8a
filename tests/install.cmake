# make install and cmake --install of the built tree into temporary
# directories (tests/install_check.sh): the stripped binary, the manual
# page, and the fleet tools run from where they are installed.
add_test(NAME kaltor_install
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/install_check.sh ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
set_tests_properties(kaltor_install PROPERTIES TIMEOUT 120 LABELS unit)
