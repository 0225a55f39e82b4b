// The intents facet of the index: the move intents the archive mover records
// before it touches a file and closes once the move is done (the index side of
// `archive::Repreneur`), and the roots of the lots (intentions.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/archive.h"
#include "erreur/erreur.h"
#include "model/model.h"
#include "store/noyau.h"

namespace sorvane::store {

// The common leading path of two paths, part by part, split at a backslash when `a`
// is in Windows form and holds one, else at "/"; empty when nothing is shared,
// "/" when two absolute POSIX paths share only the root.
std::string PrefixeCommun(std::string_view a, std::string_view b);

// Move intents and lot roots over the handle's connection. The file lookup the
// resume needs (`FichierParID`) is the listings'; `Store` joins the two.
class IndexIntentions : public virtual Noyau, public archive::Repreneur {
 public:
  // ---- Move intents and lot roots (intentions.cpp)
  // Records an open move intent before anything is touched; gives its id.
  Resultat<std::int64_t> OuvrirIntention(const model::Intention& i) const override;
  // Every open intent, by id ascending.
  Resultat<std::vector<model::Intention>> IntentionsOuvertes() const override;
  // The files of the open intents, each with its direction.
  Resultat<std::map<std::int64_t, std::string>> FichiersEnCours() const;
  // Records the hash of the copy on an intent.
  Resultat<void> NoterCopie(std::int64_t intention, const std::string& empreinte) const override;
  // Closes an open intent as abandoned for a reason; a closed one is left as it is.
  Resultat<void> AbandonnerIntention(std::int64_t intention, const std::string& raison) const override;
  // Records a finished archiving on the file, the journal and the intent, all at once.
  Resultat<void> TerminerArchivage(std::int64_t intention, std::int64_t fichier,
                                   const std::string& empreinte) const override;
  // Records a finished restoring on the file, the journal and the intent, all at once.
  Resultat<void> TerminerRestitution(std::int64_t intention, std::int64_t fichier) const override;
  // The group forms, each in one transaction; when one item fails, the items
  // before it are kept and its error is returned, as one after the other would.
  Resultat<std::vector<std::int64_t>> OuvrirIntentions(const std::vector<model::Intention>& liste) const override;
  Resultat<void> NoterCopies(const std::vector<std::pair<std::int64_t, std::string>>& copies,
                             std::size_t& faits) const override;
  Resultat<void> TerminerArchivages(const std::vector<FinArchivage>& liste, std::size_t& faits) const override;
  Resultat<void> TerminerRestitutions(const std::vector<FinRestitution>& liste, std::size_t& faits) const override;
  // Takes a file that is not archived out of its lot, to be decided again.
  Resultat<void> Ecarter(std::int64_t fichier, const std::string& raison, bool relire) const override;
  // The file's token and security record; both empty when it cannot be read.
  std::pair<std::string, std::string> Connu(std::int64_t fichier) const;
  // Sets the lot's folder and its root from its files and the analysed roots.
  Resultat<void> OrganiserLot(std::int64_t lot, std::string_view dossier) const;
  // Sets the lot's root, unless the lot already has an archived file.
  Resultat<void> PoserRacineDuLot(std::int64_t lot, std::string_view racine) const;
  // The lot's root, computed and stored on first need.
  Resultat<std::string> RacineDuLot(std::int64_t lot) const;
  // The journal append of the core, for the mover.
  Resultat<void> Journaliser(const model::EntreeJournal& e) const override { return Noyau::Journaliser(e); }

 private:
  // The closing transaction shared by archiving and restoring.
  Resultat<void> terminer(std::int64_t intention, std::int64_t fichier, bool archivage,
                          const std::string& empreinte) const;
  // Its work, inside a transaction the caller holds and undoes whole on a failure.
  Resultat<void> terminerDans(const Acces& a, std::int64_t intention, std::int64_t fichier, bool archivage,
                              const std::string& empreinte) const;
};

}  // namespace sorvane::store
