// The resume of moves a stop left half done: each open intent is settled from
// what is on disk. A move is finished only when the copy in place is provably
// the file, given up when nothing moved or the place holds another file, and
// left open with a message when nothing can be decided. Nothing is deleted on
// a doubt, except the partial copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/manifeste.h"
#include "erreur/erreur.h"
#include "model/model.h"

namespace sorvane::archive {

// One move the resume finished.
struct Fait {
  std::string Sens;
  std::int64_t LotID = 0;
  std::int64_t FichierID = 0;
  std::int64_t Octets = 0;  // the recorded size, 0 when the index no longer holds the file
};

// What the resume settled.
struct Reprise {
  std::vector<Fait> Faits;            // in intent order
  std::int64_t Abandonnees = 0;
  std::vector<std::string> Messages;  // one per intent left open, in intent order

  struct Terminees_ {
    std::vector<std::int64_t> Fichiers;
    std::int64_t Nombre = 0;
    std::int64_t Octets = 0;
  };
  // The files of a lot whose move in that direction was finished.
  Terminees_ Terminees(const std::string& sens, std::int64_t lot) const;
};

// The outcome of one intent: "abandon", "archivé", "restitué" or the reason it
// stays open; an error only when the index or a manifest failed.
struct Issue {
  std::string texte;
  std::optional<Erreur> erreur;
};

// Settles every open intent; on an index error stops there and gives what
// was settled before it with the error. A test copy resumes nothing.
Reprise Reprendre(const Repreneur& r, std::optional<Erreur>& erreur);

// Settles one intent.
Issue reprendreUne(const Journaliseur& j, const std::optional<model::Fichier>& f, Retours* retours,
                   const model::Intention& i, Env* env = nullptr);

// The last steps of an archiving whose copy sits complete at the target.
Resultat<void> finirArchivage(const Journaliseur& j, const std::optional<model::Fichier>& f,
                              const std::string& empreinte, const model::Intention& i, Env* env = nullptr);

// The last steps of a restoring: the own stub removed, the returns line (looked
// up first when resuming), the intent closed.
Resultat<void> finirRestitution(const Journaliseur& j, const std::optional<model::Fichier>& f, bool reprise,
                                Retours* retours, const model::Intention& i);

// Whether a manifest or returns file holds a line whose first cell is
// `reference` and, when colonne >= 0, whose cell `colonne` is `valeur`.
Resultat<bool> csvContient(const std::string& chemin, const std::string& reference, int colonne,
                           const std::string& valeur);

// Whether a regular file is at the path (a link, a folder or nothing: no).
bool present(const std::string& chemin);

}  // namespace sorvane::archive
