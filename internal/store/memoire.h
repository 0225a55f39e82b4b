// The classification-memory facet of the index: the remembered classifications,
// the batch writes of the qualification stages, the runs' summaries and the
// files whose nature is to be decided again (memoire.cpp). It builds on the
// files facet, whose single writes its batches repeat.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "erreur/erreur.h"
#include "model/model.h"
#include "store/fichiers.h"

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

// The classification memory and qualification records over the handle's connection.
class IndexMemoire : public virtual IndexFichiers {
 public:
  // ---- Classification memory and qualification records (memoire.cpp)
  // The remembered classifications of the keys found.
  Resultat<std::map<std::string, Souvenir>> LireMemoire(const std::vector<std::string>& cles) const;
  // Inserts or replaces the remembered classifications, all or nothing.
  Resultat<void> EcrireMemoire(const std::vector<Souvenir>& souvenirs) const;
  // Writes a file's nature, decision and nature source; state "qualifie".
  Resultat<void> MajQualificationNature(const model::Fichier& f) const;
  // The text stage of a batch in one transaction (all or nothing): MajExtrait of
  // each file with its extract, readability and reading reason, and MarquerSensible
  // with its kinds of each file found sensitive. A later record of an id replaces
  // an earlier one.
  Resultat<void> MajExtraits(const std::vector<model::Fichier>& lot) const;
  // MajQualificationNature of each file, in one transaction (all or nothing); a
  // later record of an id replaces an earlier one.
  Resultat<void> MajQualificationsNature(const std::vector<model::Fichier>& fichiers) const;
  // MajExtraits then MajQualificationsNature of the same files, in one
  // transaction and one row write each: a row is written whole, its extract with
  // it, so that two writes would write the extract twice.
  Resultat<void> MajExtraitsEtNatures(const std::vector<model::Fichier>& lot) const;
  // A batch decided at once: MajExtraitsEtNatures of its files and
  // EnregistrerDossiers of its folders' records, in one transaction (all or
  // nothing) whose commit is not synced to disk on its own. A power cut may
  // then take back the last batches written, whose files wait again and are
  // qualified by the next run; the index stays whole, and the next synced commit
  // (the run's summary) syncs them. The connection is held throughout, so no
  // other write runs without its sync.
  Resultat<void> EcrireLotDecide(const std::vector<model::Fichier>& lot,
                                 const std::vector<model::Dossier>& dossiers) const;
  // Copies into the index file what its write-ahead log holds, best effort and
  // without waiting (a reader of another process keeps its part): for a run's
  // thread about to wait for its workers, so that the run's end has only the
  // last pages to copy and sync. True when the whole log was copied.
  Resultat<bool> ReporterJournal() const;
  // How many files wait in state "inventorie" or "extrait".
  Resultat<std::int64_t> CompterAQualifier() const;
  // Appends the summary of a qualification run.
  Resultat<void> EnregistrerBilan(const BilanQualification& b) const;
  // The latest run summary, none when there is no run.
  Resultat<std::optional<BilanQualification>> DernierBilan() const;
  // Walks, by pages of 1000, the qualified files outside lots whose nature came from the sources.
  Resultat<void> NaturesReportees(
      const std::vector<std::string>& sources,
      const std::function<Resultat<void>(const std::vector<Reporte>&)>& page) const;
};

}  // namespace sorvane::store
