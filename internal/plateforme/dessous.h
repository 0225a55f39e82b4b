// Opening a place below an analysed root without ever following a link under
// it: the root is opened as the system resolves it, then every folder below it
// relative to its parent with O_NOFOLLOW, one descriptor at a time, so that a
// tree swapped for a link after the walk is refused and paths longer than
// PATH_MAX open too.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <utility>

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

// Folders opened as OuvrirDossierDe opens them, kept for the next entries of the
// same folder, and the folders above them, so that reading many files walks each
// folder once. At most `max` folders stay open, the least recently used closed first; a cache serves one thread and lives as long as
// one piece of work (a folder renamed meanwhile is still the one opened).
class Dossiers {
 public:
  explicit Dossiers(std::size_t max = 32) : max_(max < 1 ? 1 : max) {}

  // The open folder holding `chemin` (owned by the cache, valid until its next
  // call) and the entry's last name, with the checks of OuvrirDossierDe.
  Resultat<std::pair<int, std::string>> DossierDe(std::string_view racine, std::string_view chemin);

 private:
  struct Ouvert {
    std::string racine, dossier;
    Descripteur d;
  };
  std::size_t max_;
  std::deque<Ouvert> ouverts_;  // the most recently used first
  Place hors_;                  // a place opened without being kept
};

}  // namespace sorvane::plateforme
