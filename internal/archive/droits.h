// Access rights of moved files as SDDL text: parsing and rewriting a
// descriptor, the frozen form laid on an archived copy and the form laid on a
// returned file, laying them through the operation slots and checking what
// reads back. On this system descriptors come from owner, group, mode and
// POSIX lists (plateforme::LireSecurite) and are laid back the same way.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "archive/operations.h"
#include "erreur/erreur.h"

namespace sorvane::archive {

// A parsed descriptor: owner, access-list flags and entries (each without its
// parentheses). The group is kept apart to be laid back as the file's group;
// String never writes it.
struct sddl {
  std::string proprietaire;
  std::string groupe;
  std::string drapeaux;
  std::vector<std::string> entrees;

  // "O:" owner (when there is one), "D:" flags, then each entry in parentheses.
  std::string String() const;
};

Resultat<sddl> lireSDDL(std::string_view texte);

// The flags field of an entry (between its first and second ";") and where it lies.
struct ChampDrapeaux {
  std::string_view texte;
  int debut = -1;
  int fin = -1;
  bool present() const { return debut >= 0; }
};
ChampDrapeaux drapeauxEntree(std::string_view entree);

// True when the entry's flags, read as two-letter codes, hold "ID" (inherited).
bool heritee(std::string_view entree);
// The entry without its "ID" codes.
std::string explicite(std::string_view entree);

// The archive form: same owner, protected list, every entry explicit.
Resultat<std::string> securitePourArchive(std::string_view texte);

// The return form and whether it is protected.
struct FormeRetour {
  std::string texte;
  bool protege = false;
};
Resultat<FormeRetour> securitePourRetour(std::string_view texte);

// True when the read-back list gives the same rights as the wanted one. An
// entry that names its descriptor's own owner is compared as the owner's:
// here the owner's entry belongs to whoever owns the file, and owners are
// compared by the move itself.
Resultat<bool> memesDroits(std::string_view voulu, std::string_view relu, bool protege);

// True when the current list grants an entry that the recorded one lacks.
Resultat<bool> gagneDesDroits(std::string_view enregistre, std::string_view actuel);

// Lays recorded rights on a path: mode 1 the return form, any other mode the
// archive form; then checks what reads back, kept in `relu` when given. With
// `fd`, the file is the one open as that descriptor (`chemin` names it).
Resultat<void> appliquerSecurite(const std::string& chemin, const std::string& enregistre, int mode,
                                 Env& env = Env::Defaut(), std::string* relu = nullptr, int fd = -1);

// Lays a descriptor through the slot and checks it through the reading slot;
// what was read back is kept in `relu` when given; `fd` as above.
Resultat<void> poserEtVerifier(const std::string& chemin, const std::string& texte, bool protege,
                               const std::string& groupe, Env& env = Env::Defaut(), std::string* relu = nullptr,
                               int fd = -1);

// The descriptor of a path as SDDL (owner, group, mode and POSIX lists); with
// `fd`, of the file open as that descriptor.
Resultat<std::string> lireSecuriteSysteme(const std::string& chemin, int fd = -1);
// Lays a descriptor: owner and group (a refused owner is left to the system),
// then mode and lists from the entries. A POSIX list inherits nothing once the
// file exists, so the protected flag changes nothing here.
Resultat<void> poserSecuriteSysteme(const std::string& chemin, const std::string& texte, bool protege,
                                    const std::string& groupe, int fd = -1);
// Nothing to enable here: changing an owner needs CAP_CHOWN, held or not.
void activerRestauration();

}  // namespace sorvane::archive
