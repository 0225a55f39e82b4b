// The hashing machinery of the duplicate search, shared by its search and tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "erreur/erreur.h"
#include "plateforme/dessous.h"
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
// read through lecture::Ouvrir, with the number of bytes read. With a cache, the
// file's folders are taken from it.
::sorvane::Resultat<std::pair<std::string, std::int64_t>> empreinte(const std::string& chemin, std::int64_t limite,
                                                                     plateforme::Dossiers* dossiers = nullptr);

// A fixed pool of reader threads for the length of one search, each keeping the
// folders it last read open. It is handed one list of files at a time, one file
// in flight per reader, and gives the results back on the calling thread alone
// once the list is done; the calling thread may do other work meanwhile.
class Lecteurs {
 public:
  // Starts up to n readers (at least one when the system allows any).
  explicit Lecteurs(int n);
  // Waits for the list handed out, if any, then stops the readers.
  ~Lecteurs();
  Lecteurs(const Lecteurs&) = delete;
  Lecteurs& operator=(const Lecteurs&) = delete;

  // The number of readers running.
  int taille() const;

  // Hands the readers the files to hash on their first `limite` bytes (whole when
  // 0) and returns at once; the list must stay as it is until recueillir. No more
  // files are handed out once the context is cancelled. Fails only without any reader.
  ::sorvane::Resultat<void> lancer(std::stop_token contexte, const std::vector<store::FichierCourt>& fichiers,
                                   std::int64_t limite);
  // Waits until the list handed out is done and gives each successful result to
  // `recevoir`, its hash already stored as the file's SHA; nothing without a list.
  Comptes recueillir(const std::function<void(store::FichierCourt&&)>& recevoir);

  // lancer, then recueillir.
  ::sorvane::Resultat<Comptes> empreintes(std::stop_token contexte, const std::vector<store::FichierCourt>& fichiers,
                                          std::int64_t limite,
                                          const std::function<void(store::FichierCourt&&)>& recevoir);

 private:
  struct Etat;
  std::unique_ptr<Etat> etat_;
};

}  // namespace sorvane::doublons
