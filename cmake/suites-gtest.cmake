# sorvane_suites_gtest(cible LABELS ... WORKING_DIRECTORY ...): one ctest test per test
# suite of a gtest program, "<Suite>.* (<cible>)", run as --gtest_filter=<Suite>.*.
# A sanitized test program costs a fraction of a second of CPU to start and to check
# for leaks at its end; one process per suite rather than per test saves most of it.
# The suites are listed after each link (cmake/lister-suites.cmake), as
# gtest_discover_tests does for single tests.
function(sorvane_suites_gtest cible)
  cmake_parse_arguments(S "" "WORKING_DIRECTORY" "LABELS" ${ARGN})
  if(NOT S_WORKING_DIRECTORY)
    set(S_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  set(_liste "${CMAKE_CURRENT_BINARY_DIR}/${cible}_suites.cmake")
  set(_entree "${CMAKE_CURRENT_BINARY_DIR}/${cible}_suites_inclure.cmake")
  string(REPLACE ";" "|" _etiquettes "${S_LABELS}")
  add_custom_command(TARGET ${cible} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DPROGRAMME=$<TARGET_FILE:${cible}> -DCIBLE=${cible} -DSORTIE=${_liste}
            -DETIQUETTES=${_etiquettes} -DDOSSIER=${S_WORKING_DIRECTORY}
            -DLANCEUR=${PROJECT_SOURCE_DIR}/cmake/lancer-suite.cmake
            -P ${PROJECT_SOURCE_DIR}/cmake/lister-suites.cmake
    BYPRODUCTS ${_liste}
    VERBATIM)
  # Until the program is built, one failing test says so, as gtest_discover_tests does.
  file(WRITE ${_entree}
    "if(EXISTS \"${_liste}\")\n"
    "  include(\"${_liste}\")\n"
    "else()\n"
    "  add_test(${cible}_NOT_BUILT ${cible}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_entree})
endfunction()
