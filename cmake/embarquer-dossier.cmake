# Writes files compiled into the program as C++ arrays into SORTIE (generated
# source), in the namespace ESPACE:
# - with LISTE (one "name<TAB>path" a line): the files' bytes and a table of
#   their names, bytes and sizes named SYMBOLE, of the type web::Embarque
#   (name, data, size), ending with a null name;
# - with ENTREE (one file): its bytes named SYMBOLE and their count named TAILLE.
# Each array ends with one zero byte beyond the file's size, so an empty file
# still makes a valid array.

# The bytes of a file as the initialiser of an array, and their count.
function(octets_de chemin tableau taille)
  file(READ "${chemin}" _hex HEX)
  string(LENGTH "${_hex}" _n)
  math(EXPR _octets "${_n} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _t "${_hex}")
  string(REGEX REPLACE "((0x..,){24})" "\\1\n" _t "${_t}")
  set(${tableau} "{\n${_t}0x00}" PARENT_SCOPE)
  set(${taille} ${_octets} PARENT_SCOPE)
endfunction()

set(_entete "// Generated at build time from the embedded files; do not edit.\n#include <cstddef>\n")
if(DEFINED LISTE)
  file(STRINGS "${LISTE}" _lignes)
  set(_tableaux "")
  set(_table "")
  set(_i 0)
  foreach(_ligne IN LISTS _lignes)
    string(REPLACE "\t" ";" _champs "${_ligne}")
    list(GET _champs 0 _nom)
    list(GET _champs 1 _chemin)
    octets_de("${_chemin}" _tableau _octets)
    string(APPEND _tableaux "static const unsigned char k${_i}[] = ${_tableau};\n")
    string(APPEND _table "  {\"${_nom}\", k${_i}, ${_octets}},\n")
    math(EXPR _i "${_i} + 1")
  endforeach()
  set(_corps "${_tableaux}\nextern const web::Embarque ${SYMBOLE}[] = {\n${_table}  {nullptr, nullptr, 0}};\n")
  string(APPEND _entete "\n#include \"web/embarque.h\"\n")
else()
  octets_de("${ENTREE}" _tableau _octets)
  set(_corps "extern const unsigned char ${SYMBOLE}[] = ${_tableau};\nextern const std::size_t ${TAILLE} = ${_octets};\n")
endif()
file(WRITE "${SORTIE}.tmp" "${_entete}\nnamespace ${ESPACE} {\n${_corps}}  // namespace ${ESPACE}\n")
file(RENAME "${SORTIE}.tmp" "${SORTIE}")
