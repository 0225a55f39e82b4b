// The few threads that do the per-file work of a group of moves (opening,
// copying, hashing, reading back, laying metadata, renaming, erasing) while
// every index write stays with the caller. Each thread, the caller's included,
// has its own post: the folders it keeps open, which serve one thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "archive/deplacement.h"
#include "erreur/erreur.h"
#include "plateforme/dessous.h"

namespace sorvane::archive {

// At most this many threads work on a group, the caller's included.
inline constexpr std::size_t kFilsMax = 4;
// The descriptors one post may keep open: its sources' folders (and the one
// last opened without being kept) and its targets' folders.
inline constexpr std::size_t kDossiersSources = 32;
inline constexpr std::size_t kDescripteursParPoste = kDossiersSources + 1 + 16;

// The threads `voulu` asks for (0: as many as the machine has processors),
// within 1 and kFilsMax.
std::size_t filsVoulus(int voulu);

class Equipe {
 public:
  // What one thread keeps between its tasks.
  struct Poste {
    plateforme::Dossiers sources{kDossiersSources};
    DossiersCibles cibles;
  };

  // `fils` threads in all, the caller's included; those that cannot be
  // started leave their share to the others.
  explicit Equipe(std::size_t fils);
  ~Equipe();
  Equipe(const Equipe&) = delete;
  Equipe& operator=(const Equipe&) = delete;

  // The threads that work, the caller's included.
  std::size_t taille() const;
  // Runs tache(n, poste) for every n below `nombre`, spread over the threads
  // and the caller's, and returns once all are done. A task that throws gives
  // its number and the failure in French; the others go on.
  std::vector<std::pair<std::size_t, Erreur>> executer(std::size_t nombre,
                                                        const std::function<void(std::size_t, Poste&)>& tache);

 private:
  struct Etat;
  std::unique_ptr<Etat> etat_;
};

}  // namespace sorvane::archive
