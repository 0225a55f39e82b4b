// Moving one file without ever losing it or replacing anything: a rename when
// source and target share a volume, otherwise a protected partial copy beside
// the target, hashed while written, read back, given the source's times,
// read-only bit, token and rights, renamed into place, and only then the
// original erased after a last check that it did not change. Also the stub
// that archiving leaves in a moved file's place. Nothing here writes to the index.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "archive/archive.h"
#include "erreur/erreur.h"
#include "model/model.h"
#include "plateforme/fichier.h"
#include "plateforme/plateforme.h"

namespace sorvane::archive {

// The three fixed errors, recognisable through every wrapping (Erreur::est).
Erreur ErrPasFichierOrdinaire();  // "ce n'est pas un fichier ordinaire"
Erreur ErrModifie();              // "modifié pendant l'archivage"
Erreur ErrCopieDifferente();      // "la copie ne correspond pas à l'original"
Erreur ErrEnCoursDUtilisation();  // "fichier en cours d'utilisation : il reste à sa place"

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
};

// Moves `source` to `cible`; gives the content hash recorded for the moved
// file (empty on a same-volume move without `empreinteDAbord`). An empty
// partial token draws a fresh one.
Resultat<std::string> deplacer(const std::string& source, const std::string& cible, bool empreinteDAbord,
                               const std::string& jetonPartiel, const ParametresDeplacement& p);

// SHA-256 of a file's content as 64 lower-case hexadecimal digits, read
// without moving its last-access date.
Resultat<std::string> empreinte(const std::string& chemin);

// 16 lower-case hexadecimal digits from 8 random bytes.
std::string jetonAuHasard();

// Opens a folder from the root, creating each missing one (0755), every step
// by descriptor and never through a link: a link planted anywhere on the way
// is refused and named, not followed.
Resultat<plateforme::Descripteur> ouvrirDossiers(const std::string& dossier);

// Flushes a folder to disk; failures are ignored.
void synchroniserDossier(const std::string& dossier);

// The first existing path up from `dossier` when it is not a folder; empty otherwise.
std::string premierNonDossier(const std::string& dossier);

// Removes a file, lifting its read-only bit when needed; a missing file is an error.
Resultat<void> retirerCopie(const std::string& chemin);
// Removes a partial copy; a missing one counts as removed.
Resultat<void> nettoyerCopiePartielle(const std::string& chemin);
// Erases an original whose copy was verified.
Resultat<void> effacerOriginal(const std::string& chemin);

// Fails with ErrModifie when the source is no longer the file read before the
// move (same volume and inode, size, modification time, and hash when given).
Resultat<void> inchange(const std::string& source, const plateforme::Metadonnees& avant, const std::string& hash);

// Finishes a move whose copy already sits at the target: its hash when the
// move is now finished, nullopt when it is not.
Resultat<std::optional<std::string>> reprendreCopie(const std::string& source, const std::string& cible,
                                                    const plateforme::Metadonnees& es,
                                                    const plateforme::Metadonnees& ec);

// Creates the partial file `chemin` for reading and writing in the folder open
// as `dossier` (its own folder), failing (EEXIST) when any file of that name
// exists: owner-only when rights will be laid, else with the folder's default
// rights.
Resultat<plateforme::Descripteur> creerProvisoire(int dossier, const std::string& chemin, bool protege);

// Carries the source's access and modification times to a path.
Resultat<void> poserDates(const std::string& chemin, const plateforme::Metadonnees& source);
// Carries the read-only attribute (the owner's write bit) to a path; hidden
// travels with the name.
Resultat<void> poserAttributs(const std::string& chemin, const plateforme::Metadonnees& source);
// The last-access time of an entry.
plateforme::Instant accesDe(const plateforme::Metadonnees& m);

// Renames without ever replacing the target (renameat2 RENAME_NOREPLACE, or
// link and unlink where the file system lacks it); fails across volumes (EXDEV).
Resultat<void> renommerSansEcraser(const std::string& de, const std::string& vers);
// Lays a partial copy into place, both names in the folder open as `dossier`.
Resultat<void> poserSansEcraser(int dossier, const std::string& partiel, const std::string& cible);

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
