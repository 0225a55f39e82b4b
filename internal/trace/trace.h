// Tracking gives every file of a share one identity across analyses: during the
// walk it compares what it sees with what the index knows of each folder, lays
// tokens and fingerprints; at the close it recognises renamed, moved, copied and
// returning files, and declares the rest vanished.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "erreur/erreur.h"
#include "model/model.h"
#include "scan/scan.h"
#include "store/store.h"

namespace sorvane::trace {

// What one tracked analysis does.
struct Options {
  std::string Racine;        // the analysed root, canonical
  bool Jeton = false;        // lay tokens on files that have none
  bool Incremental = false;  // files known unchanged are only marked seen
};

// The summary of one tracked analysis.
struct Bilan {
  std::int64_t Analyse = 0;
  bool Premier = false;  // no file of the index lay under the root when it opened
  std::int64_t Nouveaux = 0, Modifies = 0, Identiques = 0, Inchanges = 0;
  std::int64_t Renommes = 0, Deplaces = 0, Disparus = 0, Revenus = 0, Copies = 0;
  std::int64_t JetonsPoses = 0, EchecsJeton = 0;
  int Illisibles = 0;
  std::int64_t Requalifies = 0;

  // One French line for people.
  std::string String() const;
};

// What the close ends with: the counters reached, and the error that stopped it.
struct Cloture {
  Bilan bilan;
  Resultat<void> resultat;
};

// A new token: 16 random bytes as 32 lower-case hexadecimal characters.
std::string NouveauJeton();

// The SHA-256 of the decimal size, ":" and at most the first and last 64 KiB of
// the content, in lower-case hexadecimal; empty when the file cannot be read.
// The file is opened as lecture::Ouvrir does, below `racine` when one is given.
std::string EmpreinteRapide(const std::string& chemin, const std::string& racine = {});
// The same, the file's folder taken from (and kept in) a cache of open folders.
std::string EmpreinteRapide(const std::string& chemin, const std::string& racine, plateforme::Dossiers& dossiers);
// The same for a file already open for reading, read from its start whatever its position.
std::string EmpreinteDe(int fd);

// One tracked analysis, from Commencer to Clore; called by a single thread and not
// reused. On an index in a file, each batch's rows are written by a thread of the
// tracker's own while the walk goes on with the next batch and its reads; the
// batches are written and committed in the order they came, and every call that
// needs them written (ValiderLots, FinirMarche, Clore, a lifted read-only
// attribute's note) waits for them first.
class Suivi : public scan::Ecrivain {
 public:
  // The index's list of lifted read-only attributes, as the token writer's guard.
  // `avant`, when given, runs before each note: the note must be durable before
  // the attribute is lifted, so what is open on the connection is committed first.
  class GardeIndex : public scan::Garde {
   public:
    explicit GardeIndex(const store::Store& s, std::function<Resultat<void>()> avant = {})
        : s_(s), avant_(std::move(avant)) {}
    Resultat<void> Noter(const std::string& chemin) override {
      if (avant_)
        if (auto r = avant_(); !r) return r;
      return s_.NoterLectureSeule(chemin);
    }
    Resultat<void> Remise(const std::string& chemin) override { return s_.LectureSeuleRemise(chemin); }

   private:
    const store::Store& s_;
    std::function<Resultat<void>()> avant_;
  };

  // True when the index knows this file with the same size and modification second.
  bool Connu(const std::string& chemin, std::int64_t taille, std::int64_t modifie);
  // Records an entry the walk could not read.
  void SurErreur(const std::string& chemin);
  // Reads the rights of a folder whose files are coming, on the walk's descriptor,
  // once per analysis, for the batch that takes its first file.
  void DroitsDe(int fd, const std::string& dossier);
  // Compares, stamps and records one batch of walked files.
  Resultat<void> EnregistrerFichiers(const std::vector<model::Fichier>& fichiers) override;
  // The same, the files moved to the writer's thread instead of copied.
  Resultat<void> PrendreFichiers(std::vector<model::Fichier>& fichiers) override;
  // Reconciles what the walk did not see again, closes the analysis record.
  Cloture Clore(bool accesFiable);
  // Writes and commits the walked batches not committed yet (the batches of a
  // quarter of a second share one commit; a failed batch rolls back its group);
  // Clore begins with it. A batch's failure is given back here, or by the next batch.
  Resultat<void> ValiderLots();
  // Ends the walk: commits its batches, then makes again the file table's indexes
  // that a first walk into an empty table left aside. Clore begins with it.
  Resultat<void> FinirMarche();
  // Commits what is left open and makes the indexes left aside again, best effort:
  // a run stopped before its close keeps its batches (the next opening of the
  // index makes again what this leaves missing).
  ~Suivi() override;

  // What a walked file needs read from the share before it is compared, and what
  // the reads gave (suivi.cpp).
  struct Lecture;
  // One batch between its comparison and reads and its writes (suivi.cpp).
  struct Travail;

  const Bilan& bilan() const { return b_; }
  const Options& options() const { return o_; }

 private:
  friend Resultat<std::unique_ptr<Suivi>> Commencer(const store::Store& s, const std::string& racine, bool jeton,
                                                    bool incremental);
  Suivi(const store::Store& s, Options o);
  // Hands a batch over: written here, or kept apart by `garder` for the writer's thread.
  Resultat<void> remettre(const std::vector<model::Fichier>& fichiers,
                          const std::function<void(std::vector<model::Fichier>&)>& garder);
  // A batch compared with the index's known files and its files read, on the walk's thread.
  Resultat<void> preparer(Travail& t);
  // A prepared batch's rows written in the open group of batches, on the writer's thread.
  Resultat<void> ecrire(Travail& t);
  // Commits the open group of batches, on the thread that writes them.
  Resultat<void> validerIci();
  // The writer's thread: the batches handed over, in order, and the commits asked for.
  void ecrivain(std::stop_token arret);
  // Waits until the writer has nothing in hand; its first failure, kept.
  Resultat<void> attendreEcrivain(std::unique_lock<std::mutex>& verrou);
  // Commits what is open on the connection before a lifted read-only attribute is noted.
  Resultat<void> avantNote() {
    if (auto r = ValiderLots(); !r) return r;
    return groupeOuvert_ ? groupeOuvert_() : Resultat<void>{};
  }

  using Dossier = std::map<std::string, store::Connu, std::less<>>;
  // What the index knew of a folder when first needed (at most 256 folders kept);
  // the index's error when it cannot be read.
  Resultat<const Dossier*> connus(const std::string& dossier);
  // Reads a folder's rights once per analysis, into the batch's list of (folder, JSON) to store.
  void releverDroits(const std::string& dossier, std::vector<std::pair<std::string, std::string>>& releves);
  // The reads of one walked file, on `dossiers`, the token laid with `garde`; none
  // on a reader thread, where a read-only file's token is left for the batch's thread.
  void lire(const model::Fichier& f, Lecture& l, plateforme::Dossiers& dossiers, scan::Garde* garde) const;
  // Of `offerts`, the rows under the root not seen again that hold a walked file's token,
  // the one that alone holds it and whose path is gone, unless `pris` has it: where
  // the file moved from (taken out of `offerts` then).
  Resultat<std::optional<store::Trace>> parti(std::vector<store::Trace>& offerts,
                                              const std::set<std::int64_t>& pris);
  // True when the path lies at or under an entry the walk could not read.
  bool illisible(const std::string& chemin) const;
  mutable std::mutex illisiblesMutex_;  // the walk adds to `illisibles_` while the writer reads it
  // Gives back their identity to vanished files that came back with their token.
  Resultat<void> revenus();
  // Recognises or declares vanished every row not seen again.
  Resultat<void> rapprocher();
  // The new row that is the same file as t, with the reason it was recognised by.
  Resultat<std::optional<std::pair<store::Trace, std::string>>> retrouver(const store::Trace& t);
  // The single candidate left by fingerprint then by name; none when not one.
  std::optional<store::Trace> departager(std::vector<store::Trace> candidats, bool parJeton, const store::Trace& t);
  // Accepts a match on size and date alone when it is unambiguous.
  Resultat<std::optional<store::Trace>> sansEmpreinte(const std::vector<store::Trace>& candidats,
                                                      const store::Trace& t);
  // Separates files that carry another file's token.
  Resultat<void> copies();
  Resultat<void> copie1(const store::Trace& copie, const std::string& jeton, const std::string& original);
  // The quick fingerprint of each row, its path read below the root; the rows are moved into the answer.
  std::vector<std::pair<store::Trace, std::string>> empreintesDe(std::vector<store::Trace>& lignes);
  // Fingerprints the files that share size and date with another, for the next analysis.
  Resultat<void> empreintesDesSosies();

  const store::Store& s_;
  Options o_;
  Bilan b_;
  bool lireJetons_ = false;
  std::unordered_map<std::string, Dossier> cache_;
  const Dossier aucun_;  // what a first pass knows of every folder
  std::set<std::string> illisibles_;
  // The folders whose rights were read, by a 128-bit digest of their path: a
  // deep tree's paths, each as long as its depth, are not all kept.
  struct Condense {
    std::size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& c) const { return c.first; }
  };
  std::unordered_set<std::pair<std::uint64_t, std::uint64_t>, Condense> droitsVus_;
  std::string dernierDossier_;  // the folder of the previous file, rights already handled
  std::vector<std::pair<std::string, std::string>> droitsLus_;  // read by DroitsDe, for the next batch
  bool droitsParLaMarche_ = false;  // the walk tells of each folder (DroitsDe)
  std::vector<std::int64_t> touches_;
  // The indexes left aside for this first walk, made again when it ends.
  std::vector<store::IndexDiffere> differes_;
  std::set<std::pair<std::int64_t, std::int64_t>> partis_;
  GardeIndex garde_;
  // Commits the close's open group, while one may be open.
  std::function<Resultat<void>()> groupeOuvert_;
  // The transaction of the batches written and not committed yet, open since `lotsDepuis_`.
  std::optional<store::Transaction> lots_;
  std::chrono::steady_clock::time_point lotsDepuis_;
  std::string lotsPremier_;      // the first file of those batches, which name them in errors
  std::int64_t lotsFichiers_ = 0;  // and how many files they hold
  // The folders of the files whose token or content is read, kept open: a
  // folder's files mostly follow each other.
  plateforme::Dossiers dossiers_;
  // The same for the other threads that read a batch's files, one each.
  std::vector<plateforme::Dossiers> dossiersLecteurs_;
  // The last folder of a row's former path looked at by `parti`, and whether it was gone.
  std::string dossierParti_;
  bool dossierPartiAbsent_ = false;
  // The writer's side: the batch handed over and not taken yet, whether it is
  // writing or committing, a commit asked for, its first failure. Without a file
  // (no reader connection beside the writer's) batches are written by the walk's thread.
  bool parallele_ = false;
  std::mutex ecrivainMutex_;
  std::condition_variable ecrivainSignal_;
  std::unique_ptr<Travail> enAttente_;
  bool occupe_ = false, validerDemande_ = false;
  Resultat<void> echecEcrivain_;
  std::jthread fil_;  // last: stopped and joined before the rest goes
};

// Starts tracking an analysis of `racine` (canonical): opens its record and puts
// back the read-only attributes an earlier run left lifted. Tokens are never laid
// on a test copy.
Resultat<std::unique_ptr<Suivi>> Commencer(const store::Store& s, const std::string& racine, bool jeton,
                                           bool incremental);

// Puts back the read-only attributes left lifted by an earlier run, forgetting each
// one put back or whose file is gone.
Resultat<void> remettreLecturesSeules(const store::Store& s);

}  // namespace sorvane::trace
