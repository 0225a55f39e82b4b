# Compiles the SQLite amalgamation once into the cache folder beside its source
# (run with cmake -P): SORTIE names the static library, its name keyed by the
# compiler and the flags, so that every build folder of the machine links the
# same file. Nothing happens when SORTIE is already there; a build running beside
# this one may make it too, hence the private temporary folder and the rename.
#   -DCC=<compiler> -DAR=<ar> -DSOURCE=<sqlite3.c> -DSORTIE=<lib.a> -DOPTIONS=<flags, ';'-separated>
if(EXISTS "${SORTIE}")
  return()
endif()
get_filename_component(_dossier "${SORTIE}" DIRECTORY)
string(RANDOM LENGTH 12 _alea)
set(_tmp "${_dossier}/.construction-${_alea}")
file(MAKE_DIRECTORY "${_tmp}")
execute_process(COMMAND "${CC}" ${OPTIONS} -c "${SOURCE}" -o "${_tmp}/sqlite3.o" RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  file(REMOVE_RECURSE "${_tmp}")
  message(FATAL_ERROR "compilation de ${SOURCE} impossible (code ${_rc})")
endif()
execute_process(COMMAND "${AR}" qc "${_tmp}/libsqlite3.a" "${_tmp}/sqlite3.o" RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  file(REMOVE_RECURSE "${_tmp}")
  message(FATAL_ERROR "archive de ${_tmp}/sqlite3.o impossible (code ${_rc})")
endif()
file(RENAME "${_tmp}/libsqlite3.a" "${SORTIE}")
file(REMOVE_RECURSE "${_tmp}")
