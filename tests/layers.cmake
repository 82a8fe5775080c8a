# The run layer's calls go one way: no two of its files include or call each
# other, no circle among them, and nothing below run/ includes it (from the
# sources' includes and the library's object files).
find_program(KALTOR_PYTHON3_LAYERS python3)
if(KALTOR_PYTHON3_LAYERS)
  add_test(NAME ToolsRunLayers.OneWay
    COMMAND ${KALTOR_PYTHON3_LAYERS} ${CMAKE_SOURCE_DIR}/tools/check-run-layers ${CMAKE_SOURCE_DIR}
            ${CMAKE_BINARY_DIR}/CMakeFiles/kaltor_lib.dir)
  set_tests_properties(ToolsRunLayers.OneWay PROPERTIES TIMEOUT 60 LABELS unit)
endif()
