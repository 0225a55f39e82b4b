// The tracking facet of the index: the analysis runs, what they saw of each
// file (sightings, tokens, quick fingerprints), the moves, merges, vanishings and
// returns they recorded, folders' access entries, the read-only attributes
// lifted, and the judgement on last-access dates (analyses.cpp, fichiers_acces.cpp).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "erreur/erreur.h"
#include "model/model.h"
#include "store/noyau.h"

namespace sorvane::store {

// ---- Analysis records and tracking (analyses.cpp)

// One analysis run; times in Unix seconds, 0 for none.
struct Analyse {
  std::int64_t ID = 0;
  std::string Racine;
  model::Temps Debut = 0, Fin = 0;
  bool Incremental = false, Jeton = false;
  std::int64_t Fichiers = 0, Nouveaux = 0, Modifies = 0, Renommes = 0, Deplaces = 0, Disparus = 0, Revenus = 0,
               JetonsPoses = 0, EchecsJeton = 0;
  bool AccesFiable = false;
};

// One file row as tracking sees it.
struct Trace {
  std::int64_t ID = 0;
  std::string Chemin, Dossier, Nom;
  std::int64_t Taille = 0, Modifie = 0;
  std::string Jeton, Empreinte;
  model::Etat Etat_;
  std::int64_t LotID = 0, PremVue = 0;
};

// One sighting to stamp, keyed by its row's id when known (not 0), else by its full path.
struct Vu {
  std::string Chemin;
  bool Nouveau = false;
  std::string Jeton, Empreinte;
  std::int64_t ID = 0;
};

// One walked file to take into the older row it moved from (Reprendre): the
// file and its sighting are the caller's, alive for the call.
struct Reprise {
  Trace Ancien;
  const model::Fichier* Fichier = nullptr;
  const Vu* Vue = nullptr;
  std::string Quoi, Detail;
};

// What the index knows of one file of a folder.
struct Connu {
  std::int64_t ID = 0, Taille = 0, Modifie = 0;
  std::string Jeton, Empreinte;
  model::Etat Etat_;
  std::int64_t LotID = 0;
  std::int64_t VuPremier = 0;  // the analysis that saw it first
  std::int64_t Accede = 0;
  std::string Proprietaire;
};

// A token held by several files: the original holder's path and the copies.
struct JetonPartage {
  std::string Jeton, Original;
  std::vector<Trace> Copies;
};

// The root followed by its separator, for the under-the-root test: "/" for a
// POSIX root, "/" or "\" for a Windows-form one.
std::string prefixe(std::string_view racine);
// The form under which two roots are compared for overlap.
std::string racineComparable(std::string_view racine);

// An index of the file table left aside during a first walk: its name and its statement.
struct IndexDiffere {
  std::string Nom, Definition;
};

// The log's pages between two checkpoints during an analysis (64 MiB, the log's own size limit).
inline constexpr int kPagesWalAnalyse = 16384;

// Analysis records and tracking over the handle's connection.
class IndexSuivi : public virtual Noyau {
 public:
  // ---- Analysis records and tracking queries (analyses.cpp)
  // True when an analysis that laid tokens has a root overlapping this one.
  Resultat<bool> JetonsDejaPoses(std::string_view racine) const;
  // Opens an analysis and adopts the new-file marks of cut ones; gives its number and whether the root is known.
  Resultat<std::pair<std::int64_t, bool>> OuvrirAnalyse(std::string_view racine, bool incremental, bool jeton) const;
  // During an analysis (true) the log is checkpointed every kPagesWalAnalyse pages instead of
  // SQLite's 1 000: the same commits, fewer copies into the index and flushes; false sets it back.
  Resultat<void> RythmeAnalyse(bool pendant) const;
  // Closes the analysis numbered a.ID with its counters.
  Resultat<void> CloreAnalyse(const Analyse& a) const;
  // The closed analysis with the highest number; the zero Analyse when none.
  Resultat<Analyse> DerniereAnalyseTrace() const;
  // The files of exactly that folder not archived, by name.
  Resultat<std::map<std::string, store::Connu>> ConnusDuDossier(std::string_view dossier) const;
  // Records the walked files with the upsert and stamps the sightings, in one transaction.
  Resultat<void> EnregistrerEtNoter(const std::vector<model::Fichier>& fichiers, std::int64_t analyse,
                                    const std::vector<Vu>& vus) const;
  // Stamps the sightings in one transaction.
  Resultat<void> NoterVus(std::int64_t analyse, const std::vector<Vu>& vus) const;
  // Marks the rows as seen by the analysis, 900 ids per statement.
  Resultat<void> MarquerVus(std::int64_t analyse, const std::vector<std::int64_t>& ids) const;
  // Sends each file back to qualification.
  Resultat<void> Requalifier(const std::vector<std::int64_t>& ids) const;
  // The ids of the rows under the root not seen again by the analysis, not archived, without open
  // intent, ascending: read once per close, so that its pages are each read by id.
  Resultat<std::vector<std::int64_t>> NonRevusIds(std::string_view racine, std::int64_t analyse) const;
  // Those of the rows with these ids that are still under the root, not seen again, not archived
  // and without open intent, in the order of the ids.
  Resultat<std::vector<Trace>> NonRevus(std::string_view racine, std::int64_t analyse,
                                        std::span<const std::int64_t> ids) const;
  // Rows new in the analysis that hold the token.
  Resultat<std::vector<Trace>> NeufsParJeton(std::int64_t analyse, std::string_view jeton) const;
  // Rows under the root that hold the token, not seen again by the analysis nor new in it, not
  // archived and without open intent: where a walked file carrying that token may come from.
  Resultat<std::vector<Trace>> NonRevusParJeton(std::string_view racine, std::int64_t analyse,
                                                std::string_view jeton) const;
  // The same for several tokens at once, by token (a token without such a row absent).
  Resultat<std::map<std::string, std::vector<Trace>, std::less<>>> NonRevusParJetons(
      std::string_view racine, std::int64_t analyse, std::vector<std::string> jetons) const;
  // The (size, modification time) pairs that more than one row seen by the analysis shares,
  // among rows of at least `tailleMin` bytes.
  Resultat<std::set<std::pair<std::int64_t, std::int64_t>>> TaillesDatesPartagees(std::int64_t analyse,
                                                                                 std::int64_t tailleMin) const;
  // Rows seen by the analysis, of at least `tailleMin` bytes, without quick fingerprint and not
  // archived, after a cursor id, by id (ID, Chemin, Taille and Modifie read).
  Resultat<std::vector<Trace>> SansEmpreinteRapide(std::int64_t analyse, std::int64_t tailleMin, std::int64_t apres,
                                                   int limite) const;
  // Rows new in the analysis with that size and modification time.
  Resultat<std::vector<Trace>> NeufsParTailleDate(std::int64_t analyse, std::int64_t taille,
                                                  std::int64_t modifie) const;
  // How many rows under the root not seen again have that size and modification time.
  Resultat<std::int64_t> NonRevusParTailleDate(std::string_view racine, std::int64_t analyse, std::int64_t taille,
                                               std::int64_t modifie) const;
  // Rows new in the analysis that carry a token, after a cursor id.
  Resultat<std::vector<Trace>> NeufsAvecJeton(std::int64_t analyse, std::int64_t apres, int limite) const;
  // How many rows are new in the analysis.
  Resultat<std::int64_t> CompterNeufs(std::int64_t analyse) const;
  // Id and former path of the vanished file with that token that vanished last; 0 and "" when none.
  Resultat<std::pair<std::int64_t, std::string>> DisparuParJeton(std::string_view jeton) const;
  // The tokens held by several rows, one of them new in the analysis.
  Resultat<std::vector<JetonPartage>> JetonsPartages(std::int64_t analyse) const;
  // Merges the newer sighting into the older row, keeping the older identity.
  Resultat<void> Fusionner(const Trace& ancien, const Trace& nouveau, std::int64_t analyse, std::string_view quoi,
                           std::string_view detail, bool requalifie) const;
  // Takes the walked file and its sighting into the older row, as Fusionner does with a new row,
  // the file requalified; false, with nothing changed, when a row already holds the file's path
  // or the older row is gone.
  Resultat<bool> Reprendre(const Trace& ancien, const model::Fichier& f, const Vu& vu, std::int64_t analyse,
                         std::string_view quoi, std::string_view detail) const;
  // Reprendre for each entry of the list, in its order, all or nothing: the rows
  // read once for the whole list, then each entry's row, its path's history, its
  // requalification and its journal line written by statements prepared once;
  // per entry, whether it was taken.
  Resultat<std::vector<bool>> ReprendreTous(const std::vector<Reprise>& liste, std::int64_t analyse) const;
  // Moves the row to the vanished files.
  Resultat<void> Disparaitre(std::int64_t id, std::string_view detail) const;
  // Gives the newer row the identity of the vanished file.
  Resultat<void> Revenir(const Trace& nouveau, std::int64_t ancienId, std::string_view ancienChemin) const;
  // Sets the row's token, an empty one included.
  Resultat<void> RemplacerJeton(std::int64_t id, std::string_view jeton) const;
  // Removes every row whose name ends with the text; gives their ids.
  Resultat<std::vector<std::int64_t>> OublierMarqueurs(std::string_view fin) const;
  // Records a folder's access entries (JSON) with the time read.
  Resultat<void> EnregistrerDroits(std::string_view dossier, std::string_view entrees) const;
  // The stored entries of a folder and when they were read; "" and 0 when never recorded.
  Resultat<std::pair<std::string, model::Temps>> DroitsDuDossier(std::string_view dossier) const;
  // Notes a file whose read-only attribute was lifted.
  Resultat<void> NoterLectureSeule(std::string_view chemin) const;
  // Forgets the note once the attribute is back.
  Resultat<void> LectureSeuleRemise(std::string_view chemin) const;
  // Every noted path, in text order.
  Resultat<std::vector<std::string>> LecturesSeulesARemettre() const;
  // ---- Last-access judgement of an analysis (fichiers_acces.cpp)
  // Up to n rows seen by the analysis, taken at an even stride over their ids.
  Resultat<std::vector<model::Fichier>> EchantillonAcces(std::int64_t analyse, int n) const;
  // Gives the judgement on last-access dates to every row seen by the analysis.
  Resultat<void> NoterAccesFiable(std::int64_t analyse, bool fiable) const;
  // ---- Indexes left aside by a first walk (differes.cpp)
  // On an empty file table, drops the secondary indexes that no statement of a first walk
  // reads, in one transaction, and gives them; none when the table holds a row. The opening
  // makes again any that a walk cut off left missing.
  Resultat<std::vector<IndexDiffere>> DiffererIndex() const;
  // Makes the indexes again, each by one sort of the table, in one transaction; one that
  // exists already (made by another process's opening) is left as it is.
  Resultat<void> RetablirIndex(const std::vector<IndexDiffere>& differes) const;
};

}  // namespace sorvane::store
