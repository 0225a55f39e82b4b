// Files compiled into the program: a table ending with a null name.
#pragma once

#include <cstddef>
#include <string_view>

namespace sorvane::web {

struct Embarque {
  const char* nom;  // path inside the folder, "/"-separated
  const unsigned char* octets;
  std::size_t taille;
};

// The console's folder: the page, its scripts, sheets, icons and fonts.
extern const Embarque kConsole[];

// The file of that name in the console's folder; none when absent.
const Embarque* fichierConsole(std::string_view nom);

}  // namespace sorvane::web
