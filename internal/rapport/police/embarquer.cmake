# Writes the bytes of ENTREE as a C++ array into SORTIE (the report's typeface).
file(READ "${ENTREE}" _hex HEX)
string(LENGTH "${_hex}" _n)
math(EXPR _octets "${_n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _tableau "${_hex}")
string(REGEX REPLACE "((0x..,){24})" "\\1\n" _tableau "${_tableau}")
file(WRITE "${SORTIE}.tmp" "// Generated from the Geist WOFF2 file at build time; do not edit.\n"
  "#include <cstddef>\n\nnamespace sorvane::rapport {\n"
  "extern const unsigned char kPoliceGeist[] = {\n${_tableau}\n};\n"
  "extern const std::size_t kTaillePoliceGeist = ${_octets};\n}  // namespace sorvane::rapport\n")
file(RENAME "${SORTIE}.tmp" "${SORTIE}")
