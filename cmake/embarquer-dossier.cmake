# Writes the files listed in LISTE (one "name<TAB>path" a line) as C++ arrays
# into SORTIE, with a table of their names, bytes and sizes named SYMBOLE in the
# namespace ESPACE, of the type web::Embarque (name, data, size).
file(STRINGS "${LISTE}" _lignes)
set(_tableaux "")
set(_table "")
set(_i 0)
foreach(_ligne IN LISTS _lignes)
  string(REPLACE "\t" ";" _champs "${_ligne}")
  list(GET _champs 0 _nom)
  list(GET _champs 1 _chemin)
  file(READ "${_chemin}" _hex HEX)
  string(LENGTH "${_hex}" _n)
  math(EXPR _octets "${_n} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _tableau "${_hex}")
  string(REGEX REPLACE "((0x..,){24})" "\\1\n" _tableau "${_tableau}")
  string(APPEND _tableaux "static const unsigned char k${_i}[] = {\n${_tableau}0x00};\n")
  string(APPEND _table "  {\"${_nom}\", k${_i}, ${_octets}},\n")
  math(EXPR _i "${_i} + 1")
endforeach()
file(WRITE "${SORTIE}.tmp" "// Generated at build time from the embedded folder; do not edit.\n"
  "#include <cstddef>\n\n#include \"web/embarque.h\"\n\nnamespace ${ESPACE} {\n"
  "${_tableaux}\nextern const web::Embarque ${SYMBOLE}[] = {\n${_table}  {nullptr, nullptr, 0}};\n}  // namespace ${ESPACE}\n")
file(RENAME "${SORTIE}.tmp" "${SORTIE}")
