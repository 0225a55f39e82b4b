// The statistics facet of the index: files and bytes by nature, decision, year,
// reading reason, owner, personal-data reason and age band over the handle's
// scope, the growth projection, the archived files and the journal's counts
// (statistiques.cpp).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "erreur/erreur.h"
#include "model/model.h"
#include "store/noyau.h"

namespace sorvane::store {

// ---- Records of the statistics.

// One group: its key, its count and its bytes.
struct Part {
  std::string Cle;
  std::int64_t N = 0;
  std::int64_t Octets = 0;
};

// One age band, in years (Jusqua 0: no limit).
struct Tranche {
  std::string Cle;
  int Depuis = 0;
  int Jusqua = 0;
  std::int64_t N = 0;
  std::int64_t Octets = 0;
};

// The projection of storage growth.
struct Projection {
  std::vector<Part> Annees;
  std::int64_t MoyenneAn = 0;
  std::int64_t Dans12Mois = 0;
  std::int64_t Dans36Mois = 0;
  int SurNAnnees = 0;
  std::string Fiabilite;
  double Croissance = 0;
};

// Count and bytes of archived files.
struct EnArchive {
  int N = 0;
  std::int64_t Octets = 0;
};

// What one folder holds of the files closed to a reader, per label and reasons.
struct ContenuDeDossier {
  std::string Dossier;
  std::string Etiquette;
  std::vector<std::string> Motifs;
  int N = 0;
  std::int64_t Octets = 0;
};

// The JSON forms of the statistics records, keys in their fixed order.
template <class J>
void to_json(J& j, const Part& p) {
  j = J{{"cle", p.Cle}, {"n", p.N}, {"o", p.Octets}};
}
template <class J>
void to_json(J& j, const Tranche& t) {
  j = J{{"cle", t.Cle}, {"depuis", t.Depuis}, {"jusqua", t.Jusqua}, {"n", t.N}, {"o", t.Octets}};
}
template <class J>
void to_json(J& j, const Projection& p) {
  J annees = J::array();
  for (const auto& a : p.Annees) {
    J x;
    to_json(x, a);
    annees.push_back(std::move(x));
  }
  j = J{{"annees", std::move(annees)}, {"moyenne_an", p.MoyenneAn}, {"dans_12", p.Dans12Mois},
        {"dans_36", p.Dans36Mois}, {"sur_annees", p.SurNAnnees}, {"fiabilite", p.Fiabilite},
        {"croissance", p.Croissance}};
}

// The six age bands, counts at 0.
std::vector<Tranche> TranchesAge();

// The statistics over the handle's connection and scope.
class IndexStatistiques : public virtual Noyau {
 public:
  // ---- Statistics, projections and the folder scope (statistiques.cpp)
  // Files and bytes by nature (scoped), bytes descending.
  Resultat<std::vector<Part>> ParEtiquette(int limite) const;
  // Files and bytes by decision (scoped).
  Resultat<std::vector<Part>> ParDecision() const;
  // Files and bytes by year of modification (scoped): the newest 40 years, oldest first.
  Resultat<std::vector<Part>> ParAnnee() const;
  // Files and bytes by not-analysed reading reason (scoped).
  Resultat<std::vector<Part>> ParLecture() const;
  // Files and bytes by owner, over the whole index.
  Resultat<std::vector<Part>> ParProprietaire(int limite) const;
  // Sensitive files and bytes per personal-data reason (scoped), in order of first meeting.
  Resultat<std::vector<Part>> ParMotifSensible() const;
  // The six age bands with their counts and bytes (scoped).
  Resultat<std::vector<Tranche>> ParTrancheAge() const;
  // The projection of storage growth from a current size in bytes.
  Resultat<Projection> Projeter(std::int64_t actuel) const;
  // Count and bytes of the archived files.
  Resultat<EnArchive> CompterArchivees() const;
  // Per lot, count and bytes of its archived files.
  Resultat<std::map<std::int64_t, EnArchive>> ArchivesParLot() const;
  // Per lot, the number of "restauration" journal lines.
  Resultat<std::map<std::int64_t, std::int64_t>> RestauresParLot() const;
  // "archivage" lines of files still archived, newest first, below an id (0: none).
  Resultat<std::vector<model::EntreeJournal>> Archivees(std::int64_t avant, int max) const;
  // Journal lines per kind.
  Resultat<std::map<std::string, std::int64_t>> CompterJournal() const;
  // The latest time of a journal kind, 0 when none.
  Resultat<model::Temps> DerniereAnalyse(std::string_view quoi) const;
  // Number of folders recorded in the index.
  Resultat<std::int64_t> NbDossiers() const;
  // Per folder, label and reasons, what the files matching a closed clause hold.
  Resultat<std::vector<ContenuDeDossier>> ContenuFerme(std::string_view clause,
                                                       const std::vector<std::string>& valeurs) const;
  // Per folder path, its number of files.
  Resultat<std::map<std::string, std::int64_t>> FichiersParDossier() const;

 private:
  // Runs a grouping whose only value is the limit; rows give key, count, bytes.
  Resultat<std::vector<Part>> parts(const std::string& sql, int limite) const;
};

}  // namespace sorvane::store
