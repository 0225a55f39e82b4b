// The index: the one SQLite file that holds everything the program knows.
// `Ouvrir` opens it (settings, schema, migrations, test mode) and gives the
// handle `Store` that every subsystem receives. The handle holds the core
// (connection, scope, test-copy state) and joins the facets, one header each,
// over that one core; a caller that needs one facet includes its header only:
//   fichiers.h      files, folders, journal lines, the file card
//   memoire.h       classification memory and qualification records
//   statistiques.h  statistics and projections over the scope
//   doublons.h      folder activity, natures, duplicate groups
//   listes.h        the file list and the journal under filters, lookups
//   analyses.h      analysis runs and tracking
//   recherche.h     full-text search tables and the ranked search
//   intentions.h    move intents and lot roots (archive::Repreneur)
//   lots.h          lots, the summary, manual decisions
//   copie.h         the test copy, simulated moves, the backup (archive::Simulateur)
//   comptes.h       accounts, invitations, sessions, settings (comptes::Magasin)
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <sys/types.h>

#include "erreur/erreur.h"
#include "model/model.h"
#include "store/analyses.h"
#include "store/comptes.h"
#include "store/connexion.h"
#include "store/copie.h"
#include "store/doublons.h"
#include "store/fichiers.h"
#include "store/intentions.h"
#include "store/listes.h"
#include "store/lots.h"
#include "store/memoire.h"
#include "store/noyau.h"
#include "store/recherche.h"
#include "store/statistiques.h"

namespace sorvane::store {

// Opens or creates the index at `chemin`; nothing is left open on failure.
Resultat<std::unique_ptr<Store>> Ouvrir(const std::string& chemin);
// Refuses the side files SQLite opens beside an index (its "-wal", "-shm" and
// "-journal"), which another user could have planted to be written through: each
// must be absent, or a regular file of one name owned by `proprietaire`.
Resultat<void> VerifierAnnexes(const std::string& index, uid_t proprietaire);
// Whether the file on the connection is a test copy, and the last journal id copied into it.
Resultat<std::pair<bool, std::int64_t>> LireModeTest(Connexion& c);

// The handle on the index. Copies made by `Sous` share its connection and
// must not be closed; the handle that `Ouvrir` gave closes it. The archive mover
// records its moves through it, resumes the interrupted ones through it, and
// simulates them on a test copy.
class Store : public virtual Noyau,
              public virtual IndexFichiers,
              public IndexMemoire,
              public IndexStatistiques,
              public IndexDoublons,
              public IndexListes,
              public IndexSuivi,
              public IndexRecherche,
              public IndexIntentions,
              public IndexLots,
              public IndexCopie,
              public IndexComptes {
 public:
  // A copy of the handle limited to one folder subtree ("/" or "" for all) (statistiques.cpp).
  Store Sous(std::string_view dossier) const;
  // The resume's file lookup (`archive::Repreneur`), from the listings.
  Resultat<std::optional<model::Fichier>> FichierParID(std::int64_t id) const override {
    return IndexListes::FichierParID(id);
  }

 private:
  friend Resultat<std::unique_ptr<Store>> Ouvrir(const std::string& chemin);
  friend Resultat<std::unique_ptr<Store>> OuvrirTest(const Store& reel, bool neuve);

  Store(std::shared_ptr<Connexion> c, bool estTest, std::int64_t depuis) : Noyau(std::move(c), estTest, depuis) {}
};

}  // namespace sorvane::store
