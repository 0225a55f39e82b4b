// Opening a place below an analysed root without ever following a link under
// it: the root is opened as the system resolves it, then every folder below it
// relative to its parent with O_NOFOLLOW, one descriptor at a time, so that a
// tree swapped for a link after the walk is refused and paths longer than
// PATH_MAX open too.
#pragma once

#include <string>
#include <string_view>

#include "erreur/erreur.h"
#include "plateforme/plateforme.h"

namespace sorvane::plateforme {

// An open folder (O_PATH) and the name of an entry inside it.
struct Place {
  Descripteur dossier;
  std::string nom;
};

// The folder that holds `chemin`, open, and the entry's last name. With a root,
// `chemin` must lie below it (".." refused) and no folder between the root and
// the entry may be a symbolic link: one met fails with ELOOP and says so. Without
// a root (empty), the folder part of `chemin` is opened as the system resolves it.
// The entry itself is not looked at.
Resultat<Place> OuvrirDossierDe(std::string_view racine, std::string_view chemin);

}  // namespace sorvane::plateforme
