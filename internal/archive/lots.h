// The lot entries of the driver: archiving the files of a validated lot,
// restoring them, verifying one archived copy, telling whether a file changed
// since validation, and the simulations that stand in for the moves on a test
// copy of the index. Each file moves under an intent recorded first.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "archive/archive.h"
#include "erreur/erreur.h"
#include "model/model.h"
#include "plateforme/dessous.h"

namespace sorvane::archive {

// The records of a page's moves (the folders their erasures changed flushed,
// every manifest or returns line on disk, then the intents closed), left to
// run on a thread of their own while the run goes on with its next page (the
// index serialises the writes of both). A run keeps one across its pages:
// each page leaves its records here, the next page starts them once its own
// intents are recorded, and the run ends with `finir`, which runs what is
// left. At most one page's records run at a time, and one waits. Their counts
// and first failure are kept here, not in the pages' results.
class Clotures {
 public:
  Clotures();
  // Waits for the records under way and runs those left (their failures lost: call finir).
  ~Clotures();
  Clotures(const Clotures&) = delete;
  Clotures& operator=(const Clotures&) = delete;

  // A page's records: they add what they finish to `bilan` and give their failure.
  using Travail = std::function<std::optional<Erreur>(BilanArchivage& bilan)>;
  // Leaves `travail` to be started later; records left before and not started yet are started first.
  void laisser(Travail travail);
  // Starts the records left, once those under way are over.
  void lancer();
  // Waits for the records under way.
  void attendre();
  // Waits, runs what is left, and gives the first failure.
  std::optional<Erreur> finir();
  // The first failure of the records over so far.
  std::optional<Erreur> erreur() const;
  // What the records over so far finished (moved files and their bytes).
  BilanArchivage bilan() const;
  // Records left or under way, which may add to the counts (the run's thread only).
  bool enSuspens() const { return static_cast<bool>(enAttente_) || enCours_.joinable(); }

 private:
  void executer(Travail& t);
  Travail enAttente_;
  std::jthread enCours_;
  mutable std::mutex m_;  // guards the two below, which the records' thread fills
  BilanArchivage bilan_;
  std::optional<Erreur> erreur_;
};

// Moves the files of a lot to the archive. On an error the counts are those
// reached before it.
BilanArchivage Archiver(const std::vector<model::Fichier>& fichiers, const Journaliseur& j, const model::Lot& lot,
                        const OptionsArchivage& o, std::optional<Erreur>& erreur);

// Brings archived files back to their place (or under AutreRacine).
BilanArchivage Restaurer(const std::vector<model::Fichier>& fichiers, const Journaliseur& j,
                         const OptionsArchivage& o, std::optional<Erreur>& erreur);

// The check of one archived copy: 0 intact, 1 missing or unreadable, 2
// damaged, 3 no hash recorded, 4 back in place.
struct Verification {
  int Code = 0;
  std::string Message;
};
// With `dossiers`, the copies' folders stay open between calls (the copy
// itself is opened once, when it is rehashed).
Verification Verifier(bool rehacher, const model::Fichier& f, const OptionsArchivage& o,
                      plateforme::Dossiers* dossiers = nullptr);

// Whether the file changed (size, or modification time in whole seconds)
// since the index recorded it; false when it is gone or no time is recorded.
bool Change(const model::Fichier& f);

// The moves recorded on a test copy, nothing on disk touched.
BilanArchivage SimulerArchivage(const std::vector<model::Fichier>& fichiers, const Simulateur& s,
                                const model::Lot& lot, const OptionsArchivage& o, std::optional<Erreur>& erreur);
BilanArchivage SimulerRestitution(const std::vector<model::Fichier>& fichiers, const Simulateur& s,
                                  const OptionsArchivage& o, std::optional<Erreur>& erreur);

// Whether the journal is a test copy's.
bool indexDeTest(const Journaliseur& j);
// A file's token: the one on the file when it has one (read on `fd` when it
// is open), else the one recorded; none without tracking.
std::string jetonDe(Suivi* suivi, std::int64_t fichier, const std::string& chemin, int fd = -1);
// One journal line of kind `quoi` per notice; failures ignored.
void noterAvis(const Journaliseur& j, const std::vector<std::string>& avis, std::int64_t fichier, std::int64_t lot,
               const std::string& qui, const std::string& avant, const std::string& apres, const std::string& quoi);
// Whether the file has a recorded hash and an ordinary file at `chemin` has it.
bool revenuIntact(const model::Fichier& f, const std::string& chemin);

}  // namespace sorvane::archive
