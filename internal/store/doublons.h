// The duplicates facet of the index: per-folder activity, derived natures, and
// the groups of identical files (candidates by size, groups recorded, listed and
// summed), over the whole index (doublons.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "erreur/erreur.h"
#include "model/model.h"
#include "store/noyau.h"

namespace sorvane::store {

// ---- Records of folder activity, natures and duplicates (doublons.cpp).

// The activity of one folder; entries 0, 1, 2 of the arrays are 30, 90 and 365 days.
struct ActiviteDossier {
  std::string Dossier;
  std::int64_t N = 0, Octets = 0;  // files not archived
  std::array<std::int64_t, 3> ModN{}, ModOctets{}, AccN{};
  model::Temps DernierMod = 0;  // newest modification among the files not archived
  std::int64_t ArchivesN = 0, ArchivesOct = 0;
};

// How many files of one derived nature a folder holds.
struct NatureDossier {
  std::string Dossier;
  std::string Nature;
  std::int64_t N = 0;
  bool Applicatif = false;
};

// A file with its derived nature and certainty.
struct FichierNature {
  std::int64_t ID = 0;
  std::string Nom, Chemin, Dossier, Nature, Extension;
  std::int64_t Taille = 0;
  model::Temps Modifie = 0;
  double Certitude = 0;
  bool Sensible = false;
  std::string Decision;
};

// A file as the duplicate search needs it; SHA is filled by the search.
struct FichierCourt {
  std::int64_t ID = 0;
  std::string Chemin;
  std::int64_t Taille = 0;
  std::int64_t Modifie = 0;
  std::string SHA;
};

// A group of identical files to record: its number, its files and their content hash.
struct GroupeAPoser {
  std::int64_t Groupe = 0;
  std::vector<std::int64_t> IDs;
  std::string SHA;
};

// One group of identical files.
struct GroupeDoublon {
  std::int64_t Groupe = 0;
  std::string Nom;
  int Copies = 0;
  std::int64_t Taille = 0;
  std::int64_t OctetsPerd = 0;
  std::string Etiquette;
  std::vector<std::string> Chemins;
};

// "groupe", "nom", "copies", "taille", "perdu", then "etiquette" and "chemins" when not empty.
template <class J>
void to_json(J& j, const GroupeDoublon& g) {
  j = J{{"groupe", g.Groupe}, {"nom", g.Nom}, {"copies", g.Copies}, {"taille", g.Taille}, {"perdu", g.OctetsPerd}};
  if (!g.Etiquette.empty()) j["etiquette"] = g.Etiquette;
  if (!g.Chemins.empty()) j["chemins"] = g.Chemins;
}

// The duplicate groups' sort keys: "copies", "taille", "perdu".
const TableTris& TrisDoublons();
// The derived nature and certainty of a file row, as SQL expressions over its columns.
const std::string& NatureDerivee();
const std::string& CertitudeDerivee();

// Folder activity, natures and duplicates over the handle's connection.
class IndexDoublons : public virtual Noyau {
 public:
  // ---- Folder activity, natures and duplicate queries (doublons.cpp); the whole index
  // Per folder, files and bytes, recent modifications and accesses, and archives.
  Resultat<std::vector<ActiviteDossier>> ActiviteParDossier(model::Temps reference) const;
  // The smallest and largest folder of all rows; both empty when there is none.
  Resultat<std::pair<std::string, std::string>> BornesDossiers() const;
  // Per folder and derived nature, the files not archived.
  Resultat<std::vector<NatureDossier>> NaturesParDossier() const;
  // The files not archived of exactly that folder with that derived nature, by name.
  Resultat<std::vector<FichierNature>> FichiersDeNature(std::string_view dossier, std::string_view nature) const;
  // At most 5000 files not archived whose lower-cased name holds one of the words.
  Resultat<std::vector<FichierNature>> FichiersNommesComme(const std::vector<std::string>& mots,
                                                           const std::vector<std::string>& extensionsExclues) const;
  // The sizes of at least `minimum` (and above 0) held by several files not archived, largest first.
  Resultat<std::vector<std::int64_t>> TaillesPartagees(std::int64_t minimum) const;
  // The files not archived of that size, by id.
  Resultat<std::vector<FichierCourt>> FichiersDeTaille(std::int64_t taille) const;
  // Every file leaves its duplicate group.
  Resultat<void> OublierDoublons() const;
  // The listed files form that group with that content hash, all or none.
  Resultat<void> PoserGroupeDoublon(std::int64_t groupe, const std::vector<std::int64_t>& ids,
                                    std::string_view sha) const;
  // Several groups in one transaction, all or none.
  Resultat<void> PoserGroupesDoublons(const std::vector<GroupeAPoser>& groupes) const;
  // The n groups that waste most, each with at most 4 paths.
  Resultat<std::vector<GroupeDoublon>> Doublons(int n) const;
  // One page of groups in a TrisDoublons order, each with at most `chemins` paths.
  Resultat<std::vector<GroupeDoublon>> ListerDoublons(std::string_view tri, bool desc, int decalage, int limite,
                                                      int chemins) const;
  // The paths of a group, oldest modification first, at most n.
  Resultat<std::vector<std::string>> CheminsDuGroupe(std::int64_t groupe, int n) const;
  // Number of groups, redundant copies and lost bytes.
  Resultat<std::tuple<int, int, std::int64_t>> ResumeDoublons() const;
  // Per listed group, one member closed to the reader (label and motifs only).
  Resultat<std::map<std::int64_t, model::Fichier>> MembresFermes(const std::vector<std::int64_t>& groupes,
                                                                 std::string_view fermee,
                                                                 const std::vector<std::string>& fermeeArgs) const;
  // The group's files (extracts empty), oldest modification first, at most n.
  Resultat<std::vector<model::Fichier>> FichiersDuGroupe(std::int64_t groupe, int n) const;
};

}  // namespace sorvane::store
