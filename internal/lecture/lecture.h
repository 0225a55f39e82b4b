// Reading files of the share without moving their last-access date, so that
// inventory, fingerprints, hashes and extraction leave people's use visible.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "erreur/erreur.h"
#include "plateforme/dessous.h"
#include "plateforme/plateforme.h"

namespace sorvane::lecture {

// Opens a regular file for reading with O_NOATIME (falling back to an ordinary
// read-only open when the system refuses it). The entry is first looked at
// without being opened for I/O (O_PATH, final link not followed): a link, a
// folder, a FIFO, a terminal or a device is refused before anything reads it.
// With a root (an inventoried file below the analysed root), no folder between
// the root and the file may be a link either, and paths longer than PATH_MAX
// open; without one, the path is read as the user gave it.
Resultat<plateforme::Descripteur> Ouvrir(const std::string& chemin, const std::string& racine = {});

// The same, its folders taken from (and kept in) a cache of open folders.
Resultat<plateforme::Descripteur> Ouvrir(const std::string& chemin, const std::string& racine,
                                         plateforme::Dossiers& dossiers);

// The whole content of a regular file, read through Ouvrir.
Resultat<std::vector<std::uint8_t>> Lire(const std::string& chemin, const std::string& racine = {});

}  // namespace sorvane::lecture
