# Every example command of the README, run as written on two CPUs of the
# lane (the burn-in example listed as written, then run as one pass of 1 s
# cases: about a minute in all).
kaltor_long_test(ReadmeExamples.RunAsWritten 1 600
  bash ${CMAKE_CURRENT_SOURCE_DIR}/readme_examples_test.sh ${CMAKE_SOURCE_DIR} $<TARGET_FILE:kaltor>)
