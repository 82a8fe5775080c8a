# make install and cmake --install of the built tree into temporary
# directories (tests/install_check.sh): the binary and the manual page.
add_test(NAME kaltor_install
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/install_check.sh ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
set_tests_properties(kaltor_install PROPERTIES TIMEOUT 120 LABELS unit)
