// The index: the one SQLite file that holds everything the program knows.
// `Ouvrir` opens it (settings, schema, migrations, test mode) and gives the
// handle `Store` that every subsystem receives; its operations are grouped below.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <sys/types.h>

#include "archive/archive.h"
#include "comptes/comptes.h"
#include "erreur/erreur.h"
#include "model/model.h"
#include "store/connexion.h"
#include "store/noyau.h"
#include "store/fichiers.h"
#include "store/doublons.h"
#include "store/statistiques.h"
#include "store/listes.h"
#include "store/analyses.h"
#include "store/recherche.h"
#include "store/copie.h"
#include "store/intentions.h"
#include "store/lots.h"
#include "store/comptes.h"

namespace sorvane::store {

// ---- Records of the classification memory and the qualification runs.

// One remembered classification.
using Souvenir = model::Souvenir;

// The summary of one qualification run.
struct BilanQualification {
  model::Temps Debut = 0;
  model::Temps Fin = 0;
  int Fichiers = 0;
  int Appels = 0;
  std::int64_t Jetons = 0;
  bool Plafond = false;
  std::map<std::string, int> Sources;
};

// One qualified file to decide again, with the record of its folder.
struct Reporte {
  model::Fichier Fichier;
  model::Dossier Dossier;
};

class Store;

// Opens or creates the index at `chemin`; nothing is left open on failure.
Resultat<std::unique_ptr<Store>> Ouvrir(const std::string& chemin);

// The handle on the index. Copies made by `Sous` share its connection and
// must not be closed; the handle that `Ouvrir` gave closes it. The archive mover
// records its moves through it, resumes the interrupted ones through it, and
// simulates them on a test copy.
class Store : public virtual Noyau, public virtual IndexFichiers, public IndexComptes, public IndexLots, public IndexIntentions,
              public IndexCopie, public IndexRecherche,
              public IndexSuivi, public IndexListes, public IndexStatistiques,
              public IndexDoublons {
 public:

  // ---- Classification memory and qualification records (memoire.cpp)
  // The remembered classifications of the keys found.
  Resultat<std::map<std::string, Souvenir>> LireMemoire(const std::vector<std::string>& cles) const;
  // Inserts or replaces the remembered classifications, all or nothing.
  Resultat<void> EcrireMemoire(const std::vector<Souvenir>& souvenirs) const;
  // Writes a file's nature, decision and nature source; state "qualifie".
  Resultat<void> MajQualificationNature(const model::Fichier& f) const;
  // The batch forms of MajExtrait, MarquerSensible and MajQualificationNature, each
  // in one transaction (all or nothing).
  Resultat<void> MajExtraits(const std::vector<std::pair<std::int64_t, model::Extrait>>& extraits) const;
  Resultat<void> MarquerSensibles(const std::vector<std::pair<std::int64_t, std::vector<std::string>>>& l) const;
  Resultat<void> MajQualificationsNature(const std::vector<model::Fichier>& fichiers) const;
  // Appends the summary of a qualification run.
  Resultat<void> EnregistrerBilan(const BilanQualification& b) const;
  // The latest run summary, none when there is no run.
  Resultat<std::optional<BilanQualification>> DernierBilan() const;
  // Walks, by pages of 1000, the qualified files outside lots whose nature came from the sources.
  Resultat<void> NaturesReportees(
      const std::vector<std::string>& sources,
      const std::function<Resultat<void>(const std::vector<Reporte>&)>& page) const;

  // A copy of the handle limited to one folder subtree ("/" or "" for all) (statistiques.cpp).
  Store Sous(std::string_view dossier) const;
  // The resume's file lookup (`archive::Repreneur`), from the listings.
  Resultat<std::optional<model::Fichier>> FichierParID(std::int64_t id) const override {
    return IndexListes::FichierParID(id);
  }

 private:
  friend Resultat<std::unique_ptr<Store>> OuvrirTest(const Store& reel, bool neuve);

  friend Resultat<std::unique_ptr<Store>> Ouvrir(const std::string& chemin);

  Store(std::shared_ptr<Connexion> c, bool estTest, std::int64_t depuis) : Noyau(std::move(c), estTest, depuis) {}

};

// ---- Lot roots and the test copy.

// Refuses the side files SQLite opens beside an index (its "-wal", "-shm" and
// "-journal"), which another user could have planted to be written through: each
// must be absent, or a regular file of one name owned by `proprietaire`.
Resultat<void> VerifierAnnexes(const std::string& index, uid_t proprietaire);
// Whether the file on the connection is a test copy, and the last journal id copied into it.
Resultat<std::pair<bool, std::int64_t>> LireModeTest(Connexion& c);


}  // namespace sorvane::store
