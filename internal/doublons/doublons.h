// The duplicate search: files of the inventory whose contents are identical,
// found by reading as little as possible (only sizes held by several files, their
// first 4096 bytes first, whole files only while they still agree) with a fixed
// pool of readers, and recorded as duplicate groups in the index.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "erreur/erreur.h"
#include "store/doublons.h"

namespace sorvane::doublons {

// The outcome of a search; on an error or an interruption, the counts reached.
struct Resultat {
  std::int64_t Candidats = 0;    // files of every size shared by at least two files
  std::int64_t Relus = 0;        // successful hashings (a file hashed twice counts twice)
  std::int64_t OctetsLus = 0;    // bytes read for hashing
  std::int64_t Groupes = 0;      // groups recorded
  std::int64_t EnTrop = 0;       // per group, its files minus one
  std::int64_t Recuperable = 0;  // per group, (files - 1) x size
  std::int64_t Erreurs = 0;      // hashings that failed

  // "Groupes … · En trop … · Récupérable … · Relus …", then " · Erreurs …" when some failed.
  std::string String() const;
};

// What a search reports: a phase, a count done and a total (0 when unknown).
using Progression = std::function<void(std::string_view phase, std::int64_t fait, std::int64_t total)>;

// A search's end: the counts and the error that stopped it, if any.
struct Fin {
  Resultat resultat;
  ::sorvane::Resultat<void> erreur;
};

// Forgets every previous group, then hashes the files of each shared size of at
// least `tailleMin` bytes with `lecteurs` readers (4 below 1) and records each set of
// identical files as a group, written to the index by a thread of the search while
// the readers read (the caller must not hold the index's connection meanwhile). A
// cancelled search stops between sizes, or stops feeding the readers, and ends
// without error; the groups recorded stay, and only they are counted.
Fin Chercher(std::stop_token contexte, const store::IndexDoublons& s, int lecteurs, std::int64_t tailleMin,
             const Progression& progres);

}  // namespace sorvane::doublons
