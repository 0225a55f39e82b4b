// An index in memory for the archive tests: it records what it is asked.
#pragma once

#include <string>
#include <vector>

#include "archive/archive.h"

namespace sorvane::archive {

// An index in memory: what the resume asked of it.
class IndexFactice : public Repreneur, public Simulateur {
 public:
  // The reason follows the id after one space, so abandoning intent 7 for "x" records "7 x".
  Resultat<void> AbandonnerIntention(std::int64_t i, const std::string& raison) const override {
    abandons.push_back(std::to_string(i) + " " + raison);
    return {};
  }
  // The unnamed flag is dropped: a test can check the file and the reason, not the flag's value.
  Resultat<void> Ecarter(std::int64_t f, const std::string& raison, bool) const override {
    ecartes.push_back(std::to_string(f) + " " + raison);
    return {};
  }
  Resultat<void> Journaliser(const model::EntreeJournal& e) const override {
    journal.push_back(e);
    return {};
  }
  Resultat<void> NoterCopie(std::int64_t, const std::string&) const override { return {}; }
  Resultat<std::int64_t> OuvrirIntention(const model::Intention& i) const override {
    ouvertes.push_back(i);
    // The size is read after the push, so the first intent gets id 101 and the second 102.
    return static_cast<std::int64_t>(100 + ouvertes.size());
  }
  Resultat<void> SimulerArchivage(std::int64_t f, std::int64_t, const std::string&, const std::string& chemin,
                                  const std::string&) const override {
    simules.push_back(std::to_string(f) + " " + chemin);
    return {};
  }
  Resultat<void> SimulerRestitution(std::int64_t f, std::int64_t, const std::string&) const override {
    simules.push_back(std::to_string(f));
    return {};
  }
  Resultat<void> TerminerArchivage(std::int64_t i, std::int64_t, const std::string&) const override {
    termines.push_back(i);
    return {};
  }
  Resultat<void> TerminerRestitution(std::int64_t i, std::int64_t) const override {
    termines.push_back(i);
    return {};
  }
  Resultat<std::optional<model::Fichier>> FichierParID(std::int64_t id) const override {
    // A failed lookup is an error, unlike an unknown id, which succeeds with an empty optional.
    if (panneFichier) return echec("index illisible");
    for (const auto& f : fichiers)
      if (f.ID == id) return std::optional<model::Fichier>(f);
    return std::optional<model::Fichier>{};
  }
  Resultat<std::vector<model::Intention>> IntentionsOuvertes() const override {
    // Counts calls, even those that find no intent. Intents opened through OuvrirIntention go to
    // `ouvertes` and do not appear here.
    ++lectures;
    return intentions;
  }
  // SimulerArchivage and SimulerRestitution in lots.cpp refuse an index answering false, the
  // default.
  bool EstTest() const override { return test; }

  std::vector<model::Fichier> fichiers;
  std::vector<model::Intention> intentions;
  bool test = false, panneFichier = false;
  // Mutable, like the lists below, because the overrides that fill them are const.
  mutable int lectures = 0;
  mutable std::vector<std::string> abandons, ecartes;
  mutable std::vector<model::EntreeJournal> journal;
  // Archiving and restoring ends share this list in call order, so an id alone does not tell
  // which.
  mutable std::vector<std::int64_t> termines;
  mutable std::vector<model::Intention> ouvertes;
  mutable std::vector<std::string> simules;
};

}  // namespace sorvane::archive
