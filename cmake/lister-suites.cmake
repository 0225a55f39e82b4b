# Writes SORTIE: one add_test per test suite that PROGRAMME lists, labelled ETIQUETTES
# ("|"-separated), run in DOSSIER through LANCEUR (cmake/lancer-suite.cmake). Its timeout grows with the suite's size; its cost
# (how early ctest starts it when it has no measured times yet) is its number of tests.
execute_process(COMMAND "${PROGRAMME}" --gtest_list_tests
                WORKING_DIRECTORY "${DOSSIER}" TIMEOUT 120
                OUTPUT_VARIABLE _sortie ERROR_VARIABLE _erreurs RESULT_VARIABLE _code)
if(NOT _code EQUAL 0)
  file(REMOVE "${SORTIE}")
  message(FATAL_ERROR "liste des tests de ${PROGRAMME} impossible (${_code}) :\n${_sortie}${_erreurs}")
endif()

string(REPLACE "|" ";" _etiquettes "${ETIQUETTES}")
string(REPLACE ";" "\\;" _sortie "${_sortie}")
string(REPLACE "\n" ";" _lignes "${_sortie}")
set(_suites "")
set(_suite "")
foreach(_l IN LISTS _lignes)
  if(_l MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(_suite "${CMAKE_MATCH_1}")
    if(_suite MATCHES "(^|/)DISABLED_")
      set(_suite "")
    else()
      list(APPEND _suites "${_suite}")
      set("_n_${_suite}" 0)
    endif()
  elseif(_suite AND _l MATCHES "^  ([^ ]+)")
    if(NOT CMAKE_MATCH_1 MATCHES "^DISABLED_")
      math(EXPR "_n_${_suite}" "${_n_${_suite}} + 1")
    endif()
  endif()
endforeach()

set(_texte "")
foreach(_s IN LISTS _suites)
  set(_n "${_n_${_s}}")
  if(_n EQUAL 0)
    continue()
  endif()
  math(EXPR _delai "${_n} * 60")
  if(_delai LESS 300)
    set(_delai 300)
  endif()
  set(_nom "${_s}.* (${CIBLE})")
  string(APPEND _texte
    "add_test([==[${_nom}]==] [==[${CMAKE_COMMAND}]==] [==[-DPROGRAMME=${PROGRAMME}]==] [==[-DFILTRE=${_s}.*]==]"
    " -P [==[${LANCEUR}]==])\n"
    "set_tests_properties([==[${_nom}]==] PROPERTIES LABELS [==[${_etiquettes}]==]"
    " WORKING_DIRECTORY [==[${DOSSIER}]==] TIMEOUT ${_delai} COST ${_n}"
    " SKIP_REGULAR_EXPRESSION [==[@@ suite sautée @@]==])\n")
endforeach()
file(WRITE "${SORTIE}" "${_texte}")
