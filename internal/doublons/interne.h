// The hashing machinery of the duplicate search, shared by its search and tests:
// a fixed pool of readers handed pieces of work, a few sizes compared whole by one
// reader, or a long list of files shared out among all of them.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "erreur/erreur.h"
#include "plateforme/dessous.h"
#include "store/doublons.h"

namespace sorvane::doublons {

// Bytes hashed by the first pass; at or below it, that hash covers the whole file.
inline constexpr std::int64_t kDebut = 4096;

// One hashing result passed from a reader back to the search.
struct Sortie {
  store::FichierCourt f;
  std::string h;       // SHA-256, lower-case hexadecimal
  std::int64_t o = 0;  // bytes read
  bool e = false;      // reading failed
};

// What some hashings did.
struct Comptes {
  std::int64_t Relus = 0, Octets = 0, Erreurs = 0;
  Comptes& operator+=(const Comptes& c) {
    Relus += c.Relus;
    Octets += c.Octets;
    Erreurs += c.Erreurs;
    return *this;
  }
};

// The SHA-256 of the file's first `limite` bytes (the whole file when 0 or less),
// read through lecture::Ouvrir, with the number of bytes read. With a cache, the
// file's folders are taken from it.
::sorvane::Resultat<std::pair<std::string, std::int64_t>> empreinte(const std::string& chemin, std::int64_t limite,
                                                                     plateforme::Dossiers* dossiers = nullptr);

// Orders files by path: a reader's kept folders then serve file after file.
void trierParChemin(std::vector<store::FichierCourt>& fichiers);

// The sets of at least two files of equal SHA, in hash order, each in the order given.
std::vector<std::vector<store::FichierCourt>> regrouper(std::vector<store::FichierCourt>&& fichiers);

// What one reader keeps from one file to the next (defined with the readers).
struct Poste;

// How many readers run and what each keeps open, so that together they hold at
// most half of a limit of open files: fewer readers than asked when even one
// folder and one file each would pass it.
struct Partage {
  std::size_t lecteurs = 1;
  std::size_t dossiers = 1;  // folders each reader keeps open
  std::size_t gardes = 0;    // files each reader keeps open from the first pass to the second
};
Partage partager(std::size_t lecteurs, std::uint64_t limite);

// A piece of work done by one reader; `fait` is set once it has ended, and the
// reader touches it no more.
struct Travail {
  virtual ~Travail() = default;
  // The work itself; the context is checked before each file.
  virtual void faire(Poste& poste, std::stop_token contexte) = 0;
  bool fini() const { return fait.load(std::memory_order_acquire); }
  std::atomic<bool> fait{false};
};

// The files of one size and the sets of identical files found among them, each
// file's content hash as its SHA.
struct Taille {
  std::size_t position = 0;  // in the list of shared sizes
  std::vector<store::FichierCourt> fichiers;
  std::vector<std::vector<store::FichierCourt>> groupes;
};

// A few sizes, each compared by one reader: the first 4096 bytes of its files,
// then whole those that still agree, read again through the descriptor the first
// pass opened while the reader may keep that many open.
struct Comparaison : Travail {
  std::vector<Taille> tailles;
  Comptes comptes;
  bool complete = false;  // false when the context stopped it
  void faire(Poste& poste, std::stop_token contexte) override;
};

class Lecteurs;

// A list of files hashed on their first `limite` bytes (whole when 0), shared out
// among the readers as runs of files of one folder, one piece of work each; the
// list must stay as it is while they read.
class Liste {
 public:
  Liste(const std::vector<store::FichierCourt>& fichiers, std::int64_t limite);
  Liste(const Liste&) = delete;
  Liste& operator=(const Liste&) = delete;

  // Hands every run to the readers and returns at once; nothing once the context is cancelled.
  void lancer(Lecteurs& lecteurs, std::stop_token contexte);
  // True once every run handed out has ended.
  bool finie() const;
  // Gives each successful result to `recevoir`, its hash stored as the file's SHA
  // (files not handed out, the context being cancelled, are left out); once finie.
  Comptes recueillir(const std::function<void(store::FichierCourt&&)>& recevoir);

 private:
  struct Suite : Travail {
    Liste* liste = nullptr;
    std::size_t debut = 0, fin = 0;
    void faire(Poste& poste, std::stop_token contexte) override;
  };
  const std::vector<store::FichierCourt>& fichiers_;
  std::int64_t limite_;
  std::vector<Sortie> sorties_;
  std::vector<char> faits_;  // 1 where the slot holds a result
  std::deque<Suite> suites_;
};

// A fixed pool of reader threads for the length of one search, each keeping the
// folders it last read open. Work is handed out in order, one piece per reader at
// a time (so one file in flight per reader); its results are read by the calling
// thread alone, which may do other work meanwhile.
class Lecteurs {
 public:
  // Starts up to n readers (at least one when the system allows any), fewer when
  // the open-file limit could not hold their descriptors (partager).
  explicit Lecteurs(int n);
  // Drops the work not yet begun, waits for the work under way, then stops the readers.
  ~Lecteurs();
  Lecteurs(const Lecteurs&) = delete;
  Lecteurs& operator=(const Lecteurs&) = delete;

  // The number of readers running.
  int taille() const;

  // Hands out pieces of work, to be done in that order; each must live until it
  // has ended or the pool has.
  void confier(const std::vector<Travail*>& travaux, std::stop_token contexte);
  // Waits until some piece of work has ended since the last call (at once if one has).
  void attendre();

  // Hashes the files on their first `limite` bytes (whole when 0) as one list and
  // gives each successful result to `recevoir`, its hash stored as the file's SHA;
  // no file is handed out once the context is cancelled. Fails only without any reader.
  ::sorvane::Resultat<Comptes> empreintes(std::stop_token contexte, const std::vector<store::FichierCourt>& fichiers,
                                          std::int64_t limite,
                                          const std::function<void(store::FichierCourt&&)>& recevoir);

 private:
  struct Etat;
  std::unique_ptr<Etat> etat_;
};

}  // namespace sorvane::doublons
