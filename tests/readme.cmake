# Every example command of the README, run as written on two CPUs of the
# lane (a burn-in example of two minutes among them: one pass, about four).
kaltor_long_test(ReadmeExamples.RunAsWritten 1 1500
  bash ${CMAKE_CURRENT_SOURCE_DIR}/readme_examples_test.sh ${CMAKE_SOURCE_DIR} $<TARGET_FILE:kaltor>)
# Among the longest tests of its lane: started early, not last.
set_tests_properties(ReadmeExamples.RunAsWritten PROPERTIES COST 250)
