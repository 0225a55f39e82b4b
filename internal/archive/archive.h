// The archive: moving lot files to the archive destination and back under
// move intents. This header holds the records shared by the whole package and
// the narrow interfaces through which it reaches the index and file tracking.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "erreur/erreur.h"
#include "model/model.h"

namespace sorvane::archive {

class Env;
class Clotures;
class FermeturesDifferees;

// What the index records of a file for tracking: its token and the security
// descriptor (SDDL text) of its source, both possibly empty.
struct Connaissance {
  std::string Jeton;
  std::string Securite;
};

// File tracking and tokens, implemented by the driver.
class Suivi {
 public:
  virtual ~Suivi();
  // The token and security record the index holds for the file.
  virtual Connaissance Connu(std::int64_t fichier) = 0;
  // Writes a file's token.
  virtual Resultat<void> EcrireJeton(const std::string& chemin, const std::string& jeton) = 0;
  // Reads a file's token, empty when it has none.
  virtual Resultat<std::string> LireJeton(const std::string& chemin) = 0;
  // The same two on the file already open as `fd` (`chemin` names it); by
  // default through the path.
  virtual Resultat<void> EcrireJetonSur(int fd, const std::string& chemin, const std::string& jeton);
  virtual Resultat<std::string> LireJetonDe(int fd, const std::string& chemin);
};

// The options of every archive entry, filled by the driver.
struct OptionsArchivage {
  std::string Destination;   // the archive destination folder (the lot's destination)
  std::string DossierLot;    // the lot's folder name under the destination
  std::string Racine;        // the root of the perimeter the files' paths are relative to
  std::string Qui;           // who acts
  bool Marqueur = false;     // leave a stub in place of each moved file
  bool Blanc = false;        // dry run: only count what would move
  bool Empreintes = false;   // hash each file before moving it
  ::sorvane::archive::Suivi* Suivi = nullptr;  // file tracking; may be absent
  std::string AutreRacine;   // restore under this root instead of the original one; empty for none
  std::stop_token Contexte;  // the operation's cancellation; a default token never stops
  class Env* Env = nullptr;  // the file-system seam handed to the mover; absent: Env::Defaut()
  int Paralleles = 0;        // files worked on at once; 0: one per processor, at most four
  // Where a page leaves the index closes of its moves, to run beside the next
  // page's work; absent: each page closes its own moves before it returns.
  ::sorvane::archive::Clotures* Clotures = nullptr;
  // The last closes of the files a run erased, kept across its pages so that
  // they go on beside the next page; absent: each page waits for its own.
  FermeturesDifferees* Fermetures = nullptr;
};

// The result of archiving, restoring and their simulations; on an error the
// counts are those reached before it.
struct BilanArchivage {
  std::int64_t Deplaces = 0;          // files moved (or that would move in a dry run)
  std::int64_t Octets = 0;            // recorded sizes of the files moved or simulated
  std::int64_t Refuses = 0;           // files left in place
  std::vector<std::string> Messages;  // one line per refused file, in file order
  std::int64_t DejaFaits = 0;         // files already in the target state, filled by the driver
  std::int64_t Simules = 0;           // files whose move was simulated on a test copy
};

// The one-line summary of an archiving (`archivage` true) or restoring run:
// "Déplacés 3 · Simulés 2 · 1,5 Mo · Refus 1 · Déjà archivés 4", each part
// after the first only when its count is not zero.
std::string Bilan(std::string_view verbe, bool archivage, const BilanArchivage& b);

// The test-copy probe: a value that can tell whether its index is a test copy.
class SondeTest {
 public:
  virtual ~SondeTest();
  // True when the index is a test copy.
  virtual bool EstTest() const = 0;
};

// How the mover records its moves on the index while it works. The index
// handle implements the three index-side interfaces; their operations leave the
// handle itself unchanged, hence const.
class Journaliseur {
 public:
  virtual ~Journaliseur();
  // Closes an intent with nothing done, for a short reason.
  virtual Resultat<void> AbandonnerIntention(std::int64_t intention, const std::string& raison) const = 0;
  // Takes a file out of its lot, optionally back to reading.
  virtual Resultat<void> Ecarter(std::int64_t fichier, const std::string& raison, bool relire) const = 0;
  // Appends a journal line.
  virtual Resultat<void> Journaliser(const model::EntreeJournal& e) const = 0;
  // Records the hash of the copy once written.
  virtual Resultat<void> NoterCopie(std::int64_t intention, const std::string& empreinte) const = 0;
  // Records an intent before anything is touched; gives its id.
  virtual Resultat<std::int64_t> OuvrirIntention(const model::Intention& i) const = 0;
  // Closes an archiving intent once the file is in place.
  virtual Resultat<void> TerminerArchivage(std::int64_t intention, std::int64_t fichier,
                                           const std::string& empreinte) const = 0;
  // Closes a restoring intent once the file is back.
  virtual Resultat<void> TerminerRestitution(std::int64_t intention, std::int64_t fichier) const = 0;

  // The same operations for a group of moves, each group in as few index
  // transactions as the index allows; by default one after the other. They
  // stop at the first failure, the items before it done (`faits` counts them).
  // Records the intents in order; gives their ids.
  virtual Resultat<std::vector<std::int64_t>> OuvrirIntentions(const std::vector<model::Intention>& liste) const;
  // Records the copies' hashes: (intent, hash) pairs.
  virtual Resultat<void> NoterCopies(const std::vector<std::pair<std::int64_t, std::string>>& copies,
                                     std::size_t& faits) const;
  // One finished archiving: intent, file and hash.
  struct FinArchivage {
    std::int64_t Intention = 0;
    std::int64_t Fichier = 0;
    std::string Empreinte;
  };
  // Closes archiving intents once their files are in place and their manifest lines on disk.
  virtual Resultat<void> TerminerArchivages(const std::vector<FinArchivage>& liste, std::size_t& faits) const;
  // One finished restoring: intent and file.
  struct FinRestitution {
    std::int64_t Intention = 0;
    std::int64_t Fichier = 0;
  };
  // Closes restoring intents once their files are back and their returns lines on disk.
  virtual Resultat<void> TerminerRestitutions(const std::vector<FinRestitution>& liste, std::size_t& faits) const;
};

// What the resume after an interruption needs: the journaliser's operations
// with the lookup of a file and the list of open intents.
class Repreneur : public Journaliseur {
 public:
  // The file record, none when the file is missing.
  virtual Resultat<std::optional<model::Fichier>> FichierParID(std::int64_t fichier) const = 0;
  // The intents still open.
  virtual Resultat<std::vector<model::Intention>> IntentionsOuvertes() const = 0;
};

// How moves are recorded on a test copy instead of touching files.
class Simulateur : public SondeTest {
 public:
  // Records the archiving of a file without moving it.
  virtual Resultat<void> SimulerArchivage(std::int64_t fichier, std::int64_t lot, const std::string& qui,
                                          const std::string& cheminArchive, const std::string& empreinte) const = 0;
  // Records the restoring of a file without moving it.
  virtual Resultat<void> SimulerRestitution(std::int64_t fichier, std::int64_t lot, const std::string& qui) const = 0;
};

}  // namespace sorvane::archive
