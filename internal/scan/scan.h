// Everything an inventory does on the share itself: the walk that hands files
// to a receiver in batches, folder rights and owners, the file tokens that
// recognise a file after a move, the judgement of last-access dates, and the
// formats of counts and byte sizes written for people.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "erreur/erreur.h"
#include "model/model.h"
#include "plateforme/dessous.h"

namespace sorvane::scan {

// The receiver of the walk's batches. The walk reuses the list once the call
// returns, so a receiver copies what it keeps.
class Ecrivain {
 public:
  virtual ~Ecrivain() = default;
  // Takes one batch of walked files.
  virtual Resultat<void> EnregistrerFichiers(const std::vector<model::Fichier>& fichiers) = 0;
  // Takes one batch that the walk gives up: a receiver that keeps the files may
  // move them out of the list, which the walk empties after the call.
  virtual Resultat<void> PrendreFichiers(std::vector<model::Fichier>& fichiers) { return EnregistrerFichiers(fichiers); }
};

// Where a read-only attribute lifted to write a token is noted until it is back.
class Garde {
 public:
  virtual ~Garde() = default;
  // Called before the attribute is lifted.
  virtual Resultat<void> Noter(const std::string& chemin) = 0;
  // Called once the attribute is back.
  virtual Resultat<void> Remise(const std::string& chemin) = 0;
};

// What the walk visits and how it hands files over.
struct Options {
  std::string Racine;
  std::vector<std::string> DossiersExclus;  // names or patterns of skipped folders
  std::vector<std::string> FichiersExclus;  // names or patterns of skipped files
  std::vector<std::string> CheminsExclus;   // full paths of skipped folders
  std::int64_t TailleMin = 0;               // smaller files are ignored
  int Groupe = 2000;                        // batch size; below 1 means 2000
  // True when the file is known unchanged: its dates and owner are not read.
  std::function<bool(const std::string& chemin, std::int64_t taille, std::int64_t modifie)> Connu;
  // Told of every entry that could not be read.
  std::function<void(const std::string& chemin)> SurErreur;
  // Told of each folder before its first file handed over joins a batch, with the
  // walk's own descriptor on that folder (valid for the call only).
  std::function<void(int fd, const std::string& dossier)> SurDossier;
  // True for files to leave out.
  std::function<bool(const std::string& chemin)> Ignorer;
};

// The walk's counters.
struct Progression {
  std::int64_t Fichiers = 0;
  std::int64_t Octets = 0;
  std::int64_t Dossiers = 0;
  std::int64_t Erreurs = 0;
  std::string Courant;
};

// An entry the walk could not read, and why.
struct Illisible {
  std::string Chemin;
  std::string Cause;
};

// What a walk ends with: the counters reached, the error that stopped it, and
// the first unreadable entries with their cause (at most ten; `Erreurs` counts all).
struct Bilan {
  Progression progression;
  Resultat<void> resultat;
  std::vector<Illisible> illisibles;
};

// One entry of a folder's access list.
struct Droit {
  std::string Compte;
  std::string Droits;  // "Contrôle total", "Modification", "Écriture", "Lecture", "Spéciales"
  bool Refus = false;
  bool Herite = false;
};

// The default options for a root: batches of 2000 and the system folders and files left out.
Options OptionsParDefaut(const std::string& racine);

// Walks the tree under o.Racine depth-first in byte order of names, handing
// regular files to the receiver in batches; links and special files are skipped.
// The walk keeps its own stack and a bounded number of folders open, so the
// depth of the tree costs neither call stack nor descriptors.
Bilan Parcourir(Ecrivain& ecrivain, const std::function<void(const Progression&)>& progres, const Options& o);

// True when the sample's last-access dates look kept by the volume.
bool AccesFiable(const std::vector<model::Fichier>& fichiers);

// The access entries of a folder, in the order of its access list.
Resultat<std::vector<Droit>> DroitsDossier(const std::string& dossier);
// The same of a folder already open as a descriptor; `dossier` names it in errors.
Resultat<std::vector<Droit>> DroitsDossier(int fd, const std::string& dossier);
// The entries as the JSON array stored in the index.
std::string DroitsEnJson(const std::vector<Droit>& droits);
// The rights label of a Windows access mask.
std::string libelleMasque(std::uint32_t masque);

// Token reading and writing open the file once, with lecture::Ouvrir: given the
// analysed root, no folder below it may be a link and long paths work; without
// one, the path is taken as the user gave it.

// The file's token, empty when it has none; read without touching its access date.
Resultat<std::string> LireJeton(const std::string& chemin, const std::string& racine = {});
// The token of a file already open for reading, empty when it has none.
Resultat<std::string> LireJetonDe(int fd);
// Writes the token as EcrireJetonGarde does, on a descriptor already open on the
// file (as lecture::Ouvrir opens it); `chemin` names it in errors and in `garde`.
Resultat<void> EcrireJetonSur(int fd, const std::string& chemin, const std::string& jeton, Garde* garde);
// Writes the token, as EcrireJetonGarde without a Garde.
Resultat<void> EcrireJeton(const std::string& chemin, const std::string& jeton);
// Writes the token, leaving the file's content, times and mode as they were;
// a read-only file is made writable for the time of the write, noted in `garde`.
Resultat<void> EcrireJetonGarde(const std::string& chemin, const std::string& jeton, Garde* garde,
                                const std::string& racine = {});
// Makes the file read-only again (no write bit for its owner).
Resultat<void> RemettreLectureSeule(const std::string& chemin, const std::string& racine = {});
// The error value that a refused token write wraps: "ce volume n'accepte pas de jeton".
const Erreur& ErrVolume();
// True for exactly 32 lower-case hexadecimal characters.
bool jetonValide(std::string_view jeton);

// A count grouped by threes with no-break spaces ("1 234 567").
std::string Nombre(std::int64_t n);
// A byte size with one truncated decimal: "1 023 o", "1,5 Ko", "5 Go".
std::string TailleLisible(std::int64_t octets);

}  // namespace sorvane::scan
