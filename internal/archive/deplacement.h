// Moving one file without ever losing it or replacing anything: a rename when
// source and target share a volume, otherwise a protected partial copy beside
// the target, hashed while written, read back, given the source's times,
// read-only bit, token and rights, renamed into place, and only then the
// original erased after a last check that it did not change. Also the stub
// that archiving leaves in a moved file's place. Nothing here writes to the index.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "archive/archive.h"
#include "archive/operations.h"
#include "erreur/erreur.h"
#include "model/model.h"
#include "plateforme/dessous.h"
#include "plateforme/fichier.h"
#include "plateforme/plateforme.h"

namespace sorvane::archive {

// The three fixed errors, recognisable through every wrapping (Erreur::est).
Erreur ErrPasFichierOrdinaire();  // "ce n'est pas un fichier ordinaire"
Erreur ErrModifie();              // "modifié pendant l'archivage"
Erreur ErrCopieDifferente();      // "la copie ne correspond pas à l'original"
Erreur ErrEnCoursDUtilisation();  // "fichier en cours d'utilisation : il reste à sa place"

// The targets' folders of one run, opened (and made) by ouvrirDossiers and
// kept for the next moves into the same folder while their name still leads
// to them; the most recently used few stay open. Serves one thread.
class DossiersCibles {
 public:
  // The folder opened as ouvrirDossiers opens it, as a descriptor of the caller's own.
  Resultat<plateforme::Descripteur> ouvrir(const std::string& dossier, Env& env);

 private:
  struct Garde {
    std::string chemin;
    dev_t volume;
    ino_t inode;
    plateforme::Descripteur d;
  };
  std::vector<Garde> ouverts_;  // the most recently used last
};

// Closes, on threads of their own, the descriptors of originals already
// erased. On a volume that gives freed blocks back to the disk at once (ext4
// mounted with "discard"), the last close of an erased file waits for the
// disk; the erasure itself is done and named in its folder by then, so the
// close is left to these threads while the next moves go on. At most an
// eighth of the process's limit of open files wait; the destructor closes
// what is left and waits.
class FermeturesDifferees {
 public:
  FermeturesDifferees();
  ~FermeturesDifferees();
  FermeturesDifferees(const FermeturesDifferees&) = delete;
  FermeturesDifferees& operator=(const FermeturesDifferees&) = delete;
  // Takes `d` to close; waits while too many are waiting already.
  void confier(plateforme::Descripteur d);

 private:
  struct Etat;
  std::unique_ptr<Etat> etat_;
};

// What a move carries besides its paths.
struct ParametresDeplacement {
  std::string Securite;  // the source's recorded descriptor (SDDL); empty: rights untouched
  int Droits = 0;        // rights mode for appliquerSecurite: 1 the return form, else the archive form
  std::string Jeton;     // file token to write on the copy; empty: none
  ::sorvane::archive::Suivi* Suivi = nullptr;  // may be absent
  std::function<Resultat<void>(const std::string&)> NoterEmpreinte;  // copy-hash recorder; may be absent
  std::function<void(const std::string&)> Avis;                      // notice receiver; may be absent
  std::function<void(const std::string&)> Remarque;  // receiver of what could not be carried; may be absent
  bool UnSeulNom = false;  // a file with other names (hard links) stays in place
  ::sorvane::archive::Env* Env = nullptr;  // the file-system seam; absent: Env::Defaut()
  // Folders kept open between the moves of one run, to open the sources in;
  // may be absent (each source is then reached from "/").
  plateforme::Dossiers* Dossiers = nullptr;
  // The targets' folders kept open between the moves of one run; may be absent.
  DossiersCibles* Cibles = nullptr;
  // Fills in what only a copy uses (token, rights), once the rename was found
  // impossible and before the copy begins: a rename reads none of it. It is
  // handed the source open as a descriptor, to read them on. May be absent.
  std::function<void(ParametresDeplacement&, int source)> AvantCopie;
  // Takes the descriptors of erased originals to close; absent: closed at once.
  FermeturesDifferees* Fermetures = nullptr;
};

// A move under way, as `preparer` leaves it: either already renamed on its
// volume (nothing left but flushing both folders), or copied beside the
// target under its partial name, hashed, read back and given the source's
// metadata, the source still open under its read lease. Movable, not copyable.
struct Preparation {
  Preparation();
  Preparation(Preparation&&) noexcept;
  Preparation& operator=(Preparation&&) noexcept;
  ~Preparation();

  std::string source, cible, partiel, dossierSource, dossierCible;
  std::string hash;      // the copy's hash, or the first hash on the rename road
  bool renomme = false;  // the same-volume rename is done
  bool fini = false;     // nothing left to do at all (an earlier copy finished at the target)
  bool pose = false;     // the copy has its final name
  plateforme::Metadonnees es;  // the source's entry read before the move
  ParametresDeplacement p;
  struct Tenue;                  // the source, its lease and the open folder and copy
  std::unique_ptr<Tenue> tenue;  // absent once the move is over
  // The target's folder and the copy open as descriptors (-1 when none).
  int dossierFd() const;
  int copieFd() const;
  std::int64_t octets() const { return es.taille; }
};

// Steps up to the copy complete under its partial name. `synchroniser`
// flushes the copy to disk at once; without it the caller makes the copies
// of a group durable together before `poser`.
Resultat<Preparation> preparer(const std::string& source, const std::string& cible, bool empreinteDAbord,
                               const std::string& jetonPartiel, const ParametresDeplacement& p, bool synchroniser);
// The copy's hash to the recorder (when the parameters carry one), then the
// copy into place, never replacing. On an error the partial copy is removed.
Resultat<void> poser(Preparation& m);
// The last check of the source and the erasure of the original (the target's
// folder must have been flushed since `poser`); gives the hash recorded. The
// lease is let go. `synchroniser` flushes the source's folder at once.
Resultat<std::string> achever(Preparation& m, bool synchroniser);
// Gives up a prepared copy: the partial copy removed, the lease let go; `e`
// with the removal's failure when there is one.
Erreur abandonner(Preparation& m, const Erreur& e);

// Moves `source` to `cible`; gives the content hash recorded for the moved
// file (empty on a same-volume move without `empreinteDAbord`). An empty
// partial token draws a fresh one.
Resultat<std::string> deplacer(const std::string& source, const std::string& cible, bool empreinteDAbord,
                               const std::string& jetonPartiel, const ParametresDeplacement& p);

// SHA-256 of a file's content as 64 lower-case hexadecimal digits, read
// without moving its last-access date.
Resultat<std::string> empreinte(const std::string& chemin);
// The same of a file already open, read from its current offset to its end
// (`taille`: its size when known, else -1; `chemin` names it in errors).
Resultat<std::string> empreinteDe(int fd, std::int64_t taille, const std::string& chemin);
// The same from the file's start, read at positions: the offset does not move.
Resultat<std::string> empreinteDepuisDebut(int fd, std::int64_t taille, const std::string& chemin);

// 16 lower-case hexadecimal digits from 8 random bytes.
std::string jetonAuHasard();
// `n` of them, drawn at once.
std::vector<std::string> jetonsAuHasard(std::size_t n);

// Opens a folder from the root, creating each missing one (0755), every step
// by descriptor and never through a link: a link planted anywhere on the way
// is refused and named, not followed.
Resultat<plateforme::Descripteur> ouvrirDossiers(const std::string& dossier, Env& env = Env::Defaut());

// Flushes a folder to disk; failures are ignored.
void synchroniserDossier(const std::string& dossier, Env& env = Env::Defaut());

// Flushes a set of folders, best effort: each folder when they are few, else
// the volume of each once (syncfs), which serves every folder on it.
void synchroniserDossiers(const std::vector<std::string>& dossiers, Env& env = Env::Defaut());

// The first existing path up from `dossier` when it is not a folder; empty otherwise.
std::string premierNonDossier(const std::string& dossier);

// Removes a file, lifting its read-only bit when needed; a missing file is an error.
Resultat<void> retirerCopie(const std::string& chemin, Env& env = Env::Defaut());
// Removes a partial copy; a missing one counts as removed.
Resultat<void> nettoyerCopiePartielle(const std::string& chemin, Env& env = Env::Defaut());
// Erases an original whose copy was verified.
Resultat<void> effacerOriginal(const std::string& chemin, Env& env = Env::Defaut());

// Fails with ErrModifie when the source is no longer the file read before the
// move (same volume and inode, size, modification time, and hash when given).
// With `fd`, the source held open, its content is hashed from it once the
// name is found to hold that same file.
Resultat<void> inchange(const std::string& source, const plateforme::Metadonnees& avant, const std::string& hash,
                        int fd = -1);

// Finishes a move whose copy already sits at the target: its hash when the
// move is now finished, nullopt when it is not.
Resultat<std::optional<std::string>> reprendreCopie(const std::string& source, const std::string& cible,
                                                    const plateforme::Metadonnees& es,
                                                    const plateforme::Metadonnees& ec, Env& env = Env::Defaut());

// Creates the partial file `chemin` for reading and writing in the folder open
// as `dossier` (its own folder), failing (EEXIST) when any file of that name
// exists: owner-only when rights will be laid, else with the folder's default
// rights.
Resultat<plateforme::Descripteur> creerProvisoire(int dossier, const std::string& chemin, bool protege,
                                                  Env& env = Env::Defaut());

// Carries the read-only attribute (the owner's write bit) to the file open as
// `fd` (`chemin` names it in errors); hidden travels with the name.
Resultat<void> poserAttributs(int fd, const std::string& chemin, const plateforme::Metadonnees& source);
// The last-access time of an entry.
plateforme::Instant accesDe(const plateforme::Metadonnees& m);

// Renames without ever replacing the target (renameat2 RENAME_NOREPLACE, or
// link and unlink where the file system lacks it); fails across volumes (EXDEV).
Resultat<void> renommerSansEcraser(const std::string& de, const std::string& vers);
// The same, each name taken by its last part in the folder open as `dDe` or `dVers`.
Resultat<void> renommerSansEcraserDans(int dDe, const std::string& de, int dVers, const std::string& vers);
// Lays a partial copy into place, both names in the folder open as `dossier`.
Resultat<void> poserSansEcraser(int dossier, const std::string& partiel, const std::string& cible,
                                Env& env = Env::Defaut());

// The French description of a non-regular entry ("un dossier", "une socket"...).
std::string nature(const plateforme::Metadonnees& m);
// The owner SID of an SDDL text; empty when it does not parse.
std::string proprietaire(const std::string& sddl);

// The stub text of a moved file.
std::string texteMarqueur(const model::Fichier& f, const std::string& cheminArchive, const std::string& lot);
// Leaves the stub "<original>.sorvane.txt" beside the place the file left.
// Only a new name is created, or a stub of this very file replaced: a user's
// file or a link of that name is left as it is. Every failure is silent.
void ecrireMarqueur(const std::string& cheminArchive, const std::string& lot, const std::string& securite,
                    const model::Fichier& f);

// Removes the stub "<chemin>.sorvane.txt" when it is file `fichier`'s own;
// a user's file of that name is left. Every failure is silent.
void retirerMarqueur(const std::string& chemin, std::int64_t fichier);

}  // namespace sorvane::archive
