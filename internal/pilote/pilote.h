// The driver of every long operation: each runs under the index lock, after the
// moves a crash interrupted are resumed, and reports its progress. This part
// holds that first step, the analysis run of a share and the duplicate search.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive.h"
#include "archive/reprise.h"
#include "doublons/doublons.h"
#include "erreur/erreur.h"
#include "extract/extract.h"
#include "rules/rules.h"
#include "model/model.h"
#include "scan/scan.h"
#include "store/store.h"
#include "taches/taches.h"
#include "trace/trace.h"

namespace sorvane::pilote {

// The progress function every operation receives; may be empty (nothing reported).
using Rapporteur = std::function<void(const taches::Avancement&)>;

// What an analysis does.
struct OptionsAnalyse {
  std::string Racine;            // as the user gave it; required
  std::int64_t TailleMin = 0;    // smaller files are not inventoried
  bool Blanc = false;            // walk and count, write nothing
  bool Jeton = false;            // lay a token on every file that has none (never on a test copy)
  bool Incremental = false;      // known unchanged files keep the dates and owner the index has
  std::vector<std::string> Exclus;  // folders not to walk
};

// What an analysis found.
struct ResultatAnalyse {
  std::int64_t Fichiers = 0;
  std::int64_t Dossiers = 0;
  std::int64_t Erreurs = 0;
  std::int64_t Octets = 0;
  bool AccesFiable = false;
  std::chrono::nanoseconds Duree{0};  // time spent in the walk
  trace::Bilan Suivi;                 // empty after a dry count
  std::vector<scan::Illisible> Illisibles;  // the first unreadable entries, with their cause

  // One line for people.
  std::string String() const;
};

// An analysis's end: what was reached, and the error that stopped it.
struct FinAnalyse {
  ResultatAnalyse resultat;
  Resultat<void> erreur;
};

// The receiver of a dry count: drops every batch.
class Neant : public scan::Ecrivain {
 public:
  Resultat<void> EnregistrerFichiers(const std::vector<model::Fichier>&) override { return {}; }
};

// The index lock of an operation and what the resume of interrupted moves settled.
struct Tenue {
  taches::Verrou Verrou;
  archive::Reprise Reprise;
};

// Takes the index lock for an operation described by `quoi` (none for an index in
// memory) and resumes the interrupted moves (never on a test copy); the lock is
// given back when the returned value goes. On failure nothing is held.
Resultat<Tenue> tenirEtReprendre(const store::Store& s, std::string_view quoi);

// Walks a share into the index with the tracking of moved and vanished files, then
// judges last-access dates and journals the run. Always runs to its end: the stop
// token is not consulted.
FinAnalyse Analyser(std::stop_token contexte, const store::Store& s, const Rapporteur& rapporteur,
                    const OptionsAnalyse& o);

// ---- Qualification run -------------------------------------------------------

// What a qualification run does; defaults applied at its start.
struct OptionsQualification {
  std::string Cle;             // Dov key; empty: the local classifier decides
  std::string URL;             // Dov endpoint; empty: the client's default
  rules::Politique Politique;  // a threshold of 0 stands for the built-in policy
  int Extrait = 0;             // extract size in bytes, 4000 when below 1
  int Parallele = 0;           // files prepared and calls made at once, 8 when below 1
  int Groupe = 0;              // files gathered before a batch is processed, 2000 when below 1
  bool Incremental = false;    // nothing to qualify is no error
  model::Temps Maintenant = 0; // reference date of the no-stake step, now when 0
  bool Complet = false;        // every file asked again, without memory
};

struct ResultatQualification {
  std::int64_t Vus = 0, Dossiers = 0, Qualifies = 0, Sensibles = 0, NonExtraits = 0, Echecs = 0, IbanSeul = 0;
  std::int64_t Rattaches = 0;
  std::string Moteur;
  std::chrono::nanoseconds Duree{0};
  int Appels = 0;
  std::int64_t Jetons = 0;
  bool Plafond = false;
  std::map<std::string, int> Sources;
  std::int64_t Repris = 0;
  // The ids of the files processed, for the search upkeep.
  std::vector<std::int64_t> Traites;

  // One line for people.
  std::string String() const;
};

struct FinQualification {
  ResultatQualification resultat;
  Resultat<void> erreur;
};

// Qualifies the files waiting in "inventorie" or "extrait", whole folders per batch.
FinQualification Qualifier(std::stop_token contexte, const store::Store& s, const Rapporteur& rapporteur,
                           OptionsQualification o);

// An amount of dollars as people read it: "moins de 0,01 $", "0,04 $".
std::string dollars(double montant);

// Extraction in which a crash of a reader gives an unreadable extract with the
// reason "lecture_impossible" and no error; `racine` as for extract::Extraire.
extract::Extraction ExtraireSansPanique(const std::string& chemin, int limite, const std::string& racine = {});
// The same, the file's folders taken from a worker's cache of open folders.
extract::Extraction ExtraireSansPanique(const std::string& chemin, int limite, const std::string& racine,
                                        plateforme::Dossiers& dossiers);

// Sends back to qualification the qualified files outside lots whose nature came
// from "sans_enjeu", "plafond" or "echec" and could now change their decision.
Resultat<std::int64_t> reprendreReportes(const store::Store& s, model::Temps date, const rules::Politique& p);

// Finds the files of identical content under the index lock ("recherche de doublons")
// and records them as duplicate groups; each progress report of the search comes
// as {Phase, Fait, Total}.
doublons::Fin Doublons(std::stop_token contexte, const store::Store& s, int lecteurs, std::int64_t tailleMin,
                       const Rapporteur& rapporteur);

// ---- Lots: creation, validation, archiving, restoring, verification ----------

// What the index and the files' token streams know, as the archive mover asks it.
class suivi : public archive::Suivi {
 public:
  explicit suivi(const store::Store& s) : s_(s) {}
  // The token and security record the index holds for the file, both empty when none.
  archive::Connaissance Connu(std::int64_t fichier) override;
  // Writes the file's token stream, its times and mode kept.
  Resultat<void> EcrireJeton(const std::string& chemin, const std::string& jeton) override;
  // The file's token, empty when absent or malformed.
  Resultat<std::string> LireJeton(const std::string& chemin) override;
  // The same two on the file already open.
  Resultat<void> EcrireJetonSur(int fd, const std::string& chemin, const std::string& jeton) override;
  Resultat<std::string> LireJetonDe(int fd, const std::string& chemin) override;

 private:
  const store::Store& s_;
};

// A lot operation's end: the lot, and the error met (only the journal's when the lot is set).
struct FinLot {
  model::Lot lot;
  Resultat<void> erreur;
  // The lot is recorded and classed: a failure in erreur is then its journal line's alone.
  bool cree = false;
  // The validation is recorded: a failure in erreur is then its journal line's alone.
  bool valide = false;
};

// Gathers every file decided "archiver" and in no lot into a new lot whose archive
// folder is "Sorvane" under the destination, prepared unless on a test copy.
FinLot CreerLot(const store::Store& s, const std::string& nom, const std::string& destination);

// Records who validates the lot; gives the lot as read before the validation.
FinLot ValiderLot(const store::Store& s, const std::string& lot, const std::string& qui);

// What an archiving run does.
struct OptionsArchiverLot {
  std::string Lot;
  std::string Racine;       // share root kept under the lot's folder; empty: the lot's recorded root
  bool Blanc = false;       // say what would move, move nothing
  bool Marqueur = false;    // leave a stub in place of each moved file
  bool Empreintes = false;  // hash every file while moving it
};

// An archiving or restoring run's end: the counts reached and the error that stopped it.
struct FinArchivage {
  archive::BilanArchivage bilan;
  Resultat<void> erreur;
};

// Moves the lot's files to its archive folder, page by page; files changed since
// the validation go back to qualification.
FinArchivage Archiver(std::stop_token contexte, const store::Store& s, const Rapporteur& rapporteur,
                      const OptionsArchiverLot& o);

// Brings the lot's archived files back, under `racine` when it is given and not the
// recorded root.
FinArchivage RestaurerVers(std::stop_token contexte, const store::Store& s, const std::string& lot,
                           const std::string& qui, const std::string& racine, const Rapporteur& rapporteur);

// What a verification of archived copies found.
struct ResultatVerification {
  std::int64_t Intacts = 0;
  std::int64_t Manquants = 0;
  std::int64_t Abimes = 0;
  std::int64_t SansEmpreinte = 0;
  std::int64_t Revenus = 0;
  std::int64_t EnSuspens = 0;
  std::vector<std::string> Messages;  // the first 30 problems: the file's name, " : " and the message

  // One line for people.
  std::string String() const;
};

struct FinVerification {
  ResultatVerification resultat;
  Resultat<void> erreur;
};

// Checks the archived copies of one lot (`lot` exactly) or of every lot (empty).
FinVerification Verifier(std::stop_token contexte, const store::Store& s, const std::string& lot, bool rehacher,
                         const Rapporteur& rapporteur);

// Gives a decision to files under the index lock; the number of files changed.
Resultat<std::int64_t> Decider(const store::Store& s, const std::vector<std::int64_t>& fichiers,
                               const std::string& decision, const std::string& qui);

}  // namespace sorvane::pilote
