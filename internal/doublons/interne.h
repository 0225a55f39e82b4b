// The hashing machinery of the duplicate search, shared by its search and tests.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "erreur/erreur.h"
#include "store/store.h"

namespace sorvane::doublons {

// One hashing result passed from a reader back to the search.
struct Sortie {
  store::FichierCourt f;
  std::string h;       // SHA-256, lower-case hexadecimal
  std::int64_t o = 0;  // bytes read
  bool e = false;      // reading failed
};

// What one parallel hashing did.
struct Comptes {
  std::int64_t Relus = 0, Octets = 0, Erreurs = 0;
};

// The SHA-256 of the file's first `limite` bytes (the whole file when 0 or less),
// read through lecture::Ouvrir, with the number of bytes read.
::sorvane::Resultat<std::pair<std::string, std::int64_t>> empreinte(const std::string& chemin, std::int64_t limite);

// Hashes the files with `lecteurs` reader threads fed through an unbuffered queue,
// at most one file in flight per reader; each successful result goes to `recevoir`
// on the calling thread, its hash already stored as the file's SHA. Stops feeding
// when the context is cancelled. Fails only when no reader can be started.
::sorvane::Resultat<Comptes> empreintes(std::stop_token contexte, const std::vector<store::FichierCourt>& fichiers,
                                        std::int64_t limite, int lecteurs,
                                        const std::function<void(store::FichierCourt&&)>& recevoir);

}  // namespace sorvane::doublons
