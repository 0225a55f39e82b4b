// Reading files of the share without moving their last-access date, so that
// inventory, fingerprints, hashes and extraction leave people's use visible.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "erreur/erreur.h"
#include "plateforme/plateforme.h"

namespace sorvane::lecture {

// Opens a regular file for reading with O_NOATIME (falling back to an ordinary
// read-only open when the system refuses it), never following a final link and
// never blocking on a FIFO. A path that is not a regular file is refused.
Resultat<plateforme::Descripteur> Ouvrir(const std::string& chemin);

// The whole content of a regular file, read through Ouvrir.
Resultat<std::vector<std::uint8_t>> Lire(const std::string& chemin);

}  // namespace sorvane::lecture
