// The records an archive destination carries in its protected folder
// ".sorvane": one manifest per lot, the returns file and the read-me, so that a
// person can find, check and put back any archived file without the program.
// Every line is flushed and synced to disk before the index hears of the move.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "archive/operations.h"
#include "erreur/erreur.h"
#include "model/model.h"
#include "tableur/tableur.h"

namespace sorvane::archive {

// An open ";" file and its writer over a 4096-byte buffer.
class FichierCSV {
 public:
  explicit FichierCSV(int fd, Env& env = Env::Defaut());
  FichierCSV(FichierCSV&&) = delete;
  ~FichierCSV();
  int fd() const { return fd_; }
  tableur::Ecrivain& ecrivain() { return ecriv_; }
  // Flushes the buffer (its failure ignored) and closes; the close's error.
  Resultat<void> fermer();
  // Writes one line, flushes it and syncs the file through the seam.
  Resultat<void> ligne(const std::vector<std::string>& cellules);
  // Writes one line and flushes the buffer, without syncing.
  Resultat<void> ecrire(const std::vector<std::string>& cellules);
  // Syncs the file through the seam.
  Resultat<void> synchroniser();

 private:
  int fd_;
  Env* env_;
  tableur::Ecrivain ecriv_;
};

// The open manifest of one lot; lines never interleave.
class Manifeste {
 public:
  explicit Manifeste(std::unique_ptr<FichierCSV> f) : fichier_(std::move(f)) {}
  // One line for the file record (its Chemin is the place it had before archiving).
  Resultat<void> ajouter(const std::string& cheminArchive, const std::string& empreinte, const std::string& lot,
                         const std::string& validePar, const model::Fichier& f);
  // The lines of a group of files, then one sync for all: each line is on
  // disk when this returns without error, as with `ajouter`.
  struct Ligne {
    std::string cheminArchive, empreinte;
    const model::Fichier* fichier = nullptr;
  };
  Resultat<void> ajouterGroupe(const std::vector<Ligne>& lignes, const std::string& lot, const std::string& validePar);
  // Flushes and closes; nothing when already closed.
  Resultat<void> fermer();

 private:
  std::vector<std::string> cellules(const std::string& cheminArchive, const std::string& empreinte,
                                    const std::string& lot, const std::string& validePar, const model::Fichier& f);
  std::mutex mu_;
  std::unique_ptr<FichierCSV> fichier_;
};

// The returns file of one destination, opened at its first line; one thread.
class Retours {
 public:
  explicit Retours(std::string destination, Env* env = nullptr)
      : Destination(std::move(destination)), env_(env) {}
  // One line for the file record (Chemin where it now is, LotID the lot of the move).
  Resultat<void> noter(const std::string& cheminArchive, const std::string& qui, const model::Fichier& f);
  // The line, not yet synced: `synchroniser` makes every line written so far durable.
  Resultat<void> ecrire(const std::string& cheminArchive, const std::string& qui, const model::Fichier& f);
  Resultat<void> synchroniser();
  // Flushes and closes; a later noter opens the file again.
  Resultat<void> fermer();

  std::string Destination;

 private:
  Resultat<void> ouvrir();
  Env* env_;
  std::unique_ptr<FichierCSV> fichier_;
};

// The headers of the two kinds of file.
const std::vector<std::string>& enTeteManifeste();
const std::vector<std::string>& enTeteRetours();

// "sorvane-" followed by the file's identity.
std::string reference(std::int64_t fichier);

// The protected folder of a destination.
std::string dossierManifestes(const std::string& destination);
// The manifest's path: "lot-" + the name with every character but A-Z, a-z,
// 0-9, "-" and "_" turned to "-" (or "sans-nom") + ".csv".
std::string cheminManifeste(const std::string& destination, const std::string& lot);
// The returns file's path.
std::string cheminRetours(const std::string& destination);

// Opens (creating it and its header when needed) the lot's manifest, after
// preparing the protected folder.
Resultat<std::unique_ptr<Manifeste>> ouvrirManifeste(const std::string& destination, const std::string& lot,
                                                     Env& env = Env::Defaut());
// Creates the protected folder when missing, then (re)writes the read-me.
Resultat<void> preparerDossierManifeste(const std::string& dossier);
// Writes the read-me beside a partial name, then renames it into place.
Resultat<void> ecrireModeDEmploi(const std::string& dossier);
// Opens a ";" file for appending after laying its header when it is new or cut short.
Resultat<std::unique_ptr<FichierCSV>> ouvrirCSV(const std::string& chemin, const std::vector<std::string>& enTete,
                                                Env& env = Env::Defaut());
// Writes the header bytes when the file is empty or holds a cut-short header;
// any other content is left as it is.
Resultat<void> poserEnTete(const std::string& chemin, const std::string& enTete);

// The read-me's text after its byte order mark.
extern const char* const kModeDEmploi;

}  // namespace sorvane::archive
