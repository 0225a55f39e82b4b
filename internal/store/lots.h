// The lots facet of the index: lots before and around their moves (creation,
// validation, lookups and pages of their files), the inventory summary over the
// handle's scope, and the manual decision on a selection (lots.cpp).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "erreur/erreur.h"
#include "model/model.h"
#include "store/noyau.h"

namespace sorvane::store {

// ---- Records of lots and the inventory summary.

// The inventory summary over the files of a handle's scope.
struct Resume {
  std::int64_t NbFichiers = 0;
  std::int64_t TailleTotale = 0;
  std::int64_t NbArchivables = 0;
  std::int64_t TailleArchivable = 0;
  std::int64_t NbSensibles = 0;
  std::int64_t NbADecider = 0;
  std::int64_t NbDependants = 0;
  std::int64_t NbNonExtraits = 0;
  std::int64_t NbNonAnalyses = 0;
  std::int64_t TailleNonAnalysee = 0;
  double PartDormante = 0;  // share of the files not modified for five years
};

// Lots, the summary and manual decisions over the handle's connection.
class IndexLots : public virtual Noyau {
 public:
  // ---- Lots, summary and manual decisions (lots.cpp)
  // Makes a lot of every file decided "archiver" that is in no lot yet.
  Resultat<model::Lot> CreerLot(std::string_view nom, std::string_view destination) const;
  // Records who validated the lot; its files not archived become "valide".
  Resultat<void> ValiderLot(std::int64_t lot, std::string_view qui) const;
  // The lot of that name; the no-row error when there is none.
  Resultat<model::Lot> LotParNom(std::string_view nom) const;
  // Every lot, newest first.
  Resultat<std::vector<model::Lot>> Lots() const;
  // The lot's files in full, by id ascending.
  Resultat<std::vector<model::Fichier>> FichiersDuLot(std::int64_t lot) const;
  // One page of the lot's files after an id, in the mover's form (former path first).
  Resultat<std::vector<model::Fichier>> FichiersDuLotPage(std::int64_t lot, std::int64_t apres,
                                                          int limite) const;
  // State "archive" with the recorded hash.
  Resultat<void> MarquerArchive(std::int64_t fichier, std::string_view empreinte) const;
  // State "restaure", out of its lot.
  Resultat<void> MarquerRestaure(std::int64_t fichier) const;
  // The inventory summary over the handle's scope.
  Resultat<Resume> Resumer() const;
  // Gives a decision to the listed files, all or none, one journal line each.
  Resultat<std::int64_t> DeciderManuellement(const std::vector<std::int64_t>& ids,
                                             std::string_view decision, std::string_view qui) const;
};

}  // namespace sorvane::store
