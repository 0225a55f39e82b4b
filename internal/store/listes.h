// The listings facet of the index: the file list and the journal under a
// filter, a sort and a page (a reader's closed files kept out or masked), the
// archived lines, lookups by ids and paths, and the analysed roots (listes.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "erreur/erreur.h"
#include "model/model.h"
#include "store/noyau.h"

namespace sorvane::store {

// ---- Records of the listings (listes.cpp).

// The file list's sort keys, and the journal's ("avant" and "apres" revealing).
const TableTris& TrisFichiers();
const TableTris& TrisJournal();

// The file list's filter, sort and page.
struct FiltreFichiers {
  std::string Decision;   // empty for any
  std::string Recherche;  // matched in the name or the folder; empty for none
  bool Sensible = false;
  bool Illisible = false;   // no text read and waiting for a person
  bool NonAnalyse = false;  // one of the not-analysed reading reasons
  std::string Lecture;      // exact reading reason; empty for any
  std::string Motif;        // a personal-data motif the file holds; empty for any
  std::int64_t Lot = 0;     // 0 for any
  std::vector<std::int64_t> IDs;  // empty for any
  std::string Fermee;                   // the reader's closed clause; empty when all is seen
  std::vector<std::string> FermeeArgs;  // its values, in placeholder order
  std::string Tri;  // a key of TrisFichiers; unknown or empty for id order
  bool Desc = false;
  int Decalage = 0;  // rows to skip; negative counts as 0
  int Limite = 0;    // page size; 0 or less for no limit

  // The filter's condition, from "1=1", with its values.
  Condition ou() const;
  // The ORDER BY text (without the words) with its values.
  Condition ordre() const;
};

// The journal list's filter, sort and page.
struct FiltreJournal {
  std::vector<std::string> Quoi;     // kinds to keep; empty for all
  std::vector<std::string> Exclure;  // kinds to leave out
  std::string Fermee;                // the closed clause, for ordering only
  std::vector<std::string> FermeeArgs;
  std::string Tri;  // a key of TrisJournal
  bool Desc = false;
  int Decalage = 0;
  int Limite = 0;

  // The filter's condition over the journal aliased j, with its values.
  Condition ou() const;
};

// The listings over the handle's connection.
class IndexListes : public virtual Noyau {
 public:
  // ---- Listings, filters and masked queries (listes.cpp)
  // One page of the scoped file list (extracts empty) and the number of matching files.
  Resultat<std::pair<std::vector<model::Fichier>, std::int64_t>> ListerFichiers(const FiltreFichiers& f) const;
  // Every matching file, in pages of 1000 handed to the callback.
  Resultat<void> ParcourirFichiers(
      const FiltreFichiers& f, const std::function<Resultat<void>(const std::vector<model::Fichier>&)>& page) const;
  // How many matching files are closed to the reader.
  Resultat<std::int64_t> CompterFermesListe(const FiltreFichiers& f) const;
  // One page of the journal and the number of matching lines.
  Resultat<std::pair<std::vector<model::EntreeJournal>, std::int64_t>> ListerJournal(const FiltreJournal& f) const;
  // Every matching journal line, in pages of 1000.
  Resultat<void> ParcourirJournal(
      const FiltreJournal& f,
      const std::function<Resultat<void>(const std::vector<model::EntreeJournal>&)>& page) const;
  // The archiving lines of files still archived.
  Resultat<std::vector<model::EntreeJournal>> ListerArchivees(std::string_view tri, bool desc,
                                                              std::string_view fermee,
                                                              const std::vector<std::string>& fermeeArgs,
                                                              int decalage, int limite) const;
  // Every such line, in pages of 1000.
  Resultat<void> ParcourirArchivees(
      std::string_view tri, bool desc, std::string_view fermee, const std::vector<std::string>& fermeeArgs,
      const std::function<Resultat<void>(const std::vector<model::EntreeJournal>&)>& page) const;
  // The files of these ids (extracts empty); unknown ids are absent.
  Resultat<std::map<std::int64_t, model::Fichier>> FichiersParIDs(const std::vector<std::int64_t>& ids) const;
  // The files at these full paths (extracts empty), keyed by path.
  Resultat<std::map<std::string, model::Fichier>> FichiersParChemins(const std::vector<std::string>& chemins) const;
  // The whole file row, extract included; none when there is no such file.
  Resultat<std::optional<model::Fichier>> FichierParID(std::int64_t id) const;
  // The vanished files of these ids, partly filled.
  Resultat<std::map<std::int64_t, model::Fichier>> DisparusParIDs(const std::vector<std::int64_t>& ids) const;
  // The distinct analysed roots, longest first; empty without the analyses table.
  Resultat<std::vector<std::string>> RacinesAnalysees() const;
  // Full rows of the whole index after a cursor id, by id, under a decision, a search and two flags.
  Resultat<std::vector<model::Fichier>> Chercher(std::string_view decision, std::string_view recherche,
                                                 bool sensible, bool illisible, std::int64_t apres,
                                                 int limite) const;
  // The count of the same conditions over the scoped file list.
  Resultat<std::int64_t> CompterRecherche(std::string_view decision, std::string_view recherche, bool sensible,
                                          bool illisible) const;
  // Chercher with a reader's closed clause kept out of a search.
  Resultat<std::vector<model::Fichier>> ChercherMasque(std::string_view decision, std::string_view recherche,
                                                       bool sensible, bool illisible, std::int64_t apres, int limite,
                                                       std::string_view fermee,
                                                       const std::vector<std::string>& fermeeArgs) const;
  // The count of ChercherMasque's conditions over the whole index.
  Resultat<std::int64_t> CompterRechercheMasque(std::string_view decision, std::string_view recherche,
                                                bool sensible, bool illisible, std::string_view fermee,
                                                const std::vector<std::string>& fermeeArgs) const;
  // How many files of the index are closed to the reader; 0 for an empty clause.
  Resultat<std::int64_t> CompterFermes(std::string_view fermee, const std::vector<std::string>& fermeeArgs) const;
  // Journal lines of a kind (any when empty) below a cursor id (none when 0), newest first.
  Resultat<std::vector<model::EntreeJournal>> JournalPage(std::string_view quoi, std::int64_t avant,
                                                          int limite) const;
};

}  // namespace sorvane::store
