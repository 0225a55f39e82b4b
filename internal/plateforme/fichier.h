// A file's metadata as statx gives it (creation time included where the file
// system keeps it), times laid back with utimensat, and the extended
// attributes that carry file tokens in place of alternate data streams.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>

#include "erreur/erreur.h"

namespace sorvane::plateforme {

// A point in time to the nanosecond, as the file system keeps it.
struct Instant {
  std::int64_t sec = 0;
  std::uint32_t nsec = 0;
};

// What statx reports of one entry, never following a final link.
struct Metadonnees {
  mode_t mode = 0;  // type and permission bits
  uid_t uid = 0;
  gid_t gid = 0;
  std::int64_t taille = 0;
  Instant modifie, accede, cree;  // cree is zero where the file system has no birth time
  dev_t volume = 0;
  ino_t inode = 0;  // with `volume`, the identity of the file
  std::uint32_t liens = 1;  // how many names the file has (hard links)

  bool fichier() const;
  bool dossier() const;
  // Read-only in the Windows sense: the owner has no write bit.
  bool lectureSeule() const;
};

// The metadata of `nom` under the folder open as `dossierFd` (AT_FDCWD for a
// path), without following a final link; an empty name gives those of the open
// file itself. The errno on failure.
Resultat<Metadonnees> Statx(int dossierFd, const std::string& nom);

// Lays the access and modification times back on an open file (the creation
// time cannot be set on Linux).
Resultat<void> ReposerDates(int fd, const Instant& accede, const Instant& modifie);

// Sets the permission bits of an open file.
Resultat<void> ChangerMode(int fd, mode_t mode);

// The value of an extended attribute on an open file; nullopt when the file
// has no such attribute (ENODATA) or its file system keeps none (ENOTSUP).
Resultat<std::optional<std::string>> LireAttribut(int fd, const std::string& nom);

// Creates or replaces an extended attribute on an open file; the errno
// (ENOTSUP, EPERM...) is kept in the error.
Resultat<void> EcrireAttribut(int fd, const std::string& nom, const std::string& valeur);

// Carries the extended attributes of one open file to another: every "user."
// attribute, and "trusted." ones and "security.capability" when running as
// root. POSIX lists ("system.") travel with the rights, and the SELinux label
// is left to the target's policy. Each attribute that cannot be read or laid
// is given to `avis` in French, never lost in silence; the listing itself
// failing is an error.
Resultat<void> CopierAttributsEtendus(int de, int vers, const std::function<void(const std::string&)>& avis);

// Lays the POSIX access list of one open file, as it is (mask and named
// entries included), on another; false when the source has none.
Resultat<bool> CopierListeAcces(int de, int vers);

}  // namespace sorvane::plateforme
