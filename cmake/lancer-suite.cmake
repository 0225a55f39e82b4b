# Runs the tests of PROGRAMME that FILTRE names, its output shown as it comes, and ends
# as it ended. When it succeeded with every test skipped, says so on a line of its own,
# which the test's SKIP_REGULAR_EXPRESSION reads (never on a failure).
execute_process(COMMAND "${PROGRAMME}" "--gtest_filter=${FILTRE}"
                RESULT_VARIABLE _code OUTPUT_VARIABLE _sortie ECHO_OUTPUT_VARIABLE)
if(NOT _code EQUAL 0)
  message(FATAL_ERROR "${FILTRE} : fin en erreur (${_code})")
endif()
if(_sortie MATCHES "\\[  PASSED  \\] 0 tests\\." AND _sortie MATCHES "\\[  SKIPPED \\]")
  message("@@ suite sautée @@")
endif()
