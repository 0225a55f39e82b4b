// The test-copy facet of the index: the copy made beside the real index,
// recognised and reopened, the moves simulated in it (the index side of
// `archive::Simulateur`), and the backup of the index (copie.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "archive/archive.h"
#include "erreur/erreur.h"
#include "store/noyau.h"

namespace sorvane::store {

// The test copy's path: "sorvane-test.db" in the folder of the index.
std::string CheminTest(const std::string& index);
// True when the file opens read-only and reads as a test copy; false on any failure.
bool EstCopieDeTest(const std::string& chemin);
// The test copy beside the real index: made when missing or when `neuve`, else reopened.
Resultat<std::unique_ptr<Store>> OuvrirTest(const Store& reel, bool neuve);

// The test copy, its simulated moves and the backup over the handle's connection.
class IndexCopie : public virtual Noyau, public archive::Simulateur {
 public:
  // ---- Test copy and simulated moves (copie.cpp)
  // True when the handle is a test copy and the journal line was written in it.
  bool LigneDeTest(std::int64_t id) const { return test && id > testDepuis; }
  // The file path of the open index; empty for an index in memory. An error
  // when it cannot be read: callers must not take the index for one in memory.
  Resultat<std::string> Chemin() const;
  // Writes a marked test copy of this real index at `cible`.
  Resultat<void> CopierPourTest(const std::string& cible) const;
  // Writes a compacted copy of the index into `chemin`, a file that must be
  // missing or empty (VACUUM INTO).
  Resultat<void> Sauvegarder(const std::string& chemin) const;
  // On a test copy, records the archiving of a file without moving it.
  Resultat<void> SimulerArchivage(std::int64_t fichier, std::int64_t lot, const std::string& qui,
                                  const std::string& cheminArchive, const std::string& empreinte) const override;
  // On a test copy, records the restoring of a file without moving it.
  Resultat<void> SimulerRestitution(std::int64_t fichier, std::int64_t lot, const std::string& qui) const override;
  // The former paths of the archived files that have one.
  Resultat<std::set<std::string>> OriginesArchivees() const;
  // True when the file is a test copy.
  bool EstTest() const override { return test; }
};

}  // namespace sorvane::store
