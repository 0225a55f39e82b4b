#include "plateforme/fichier.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>

namespace sorvane::plateforme {

namespace {

// The statx time as an Instant.
Instant instant(const struct statx_timestamp& t) { return {t.tv_sec, t.tv_nsec}; }

}  // namespace

bool Metadonnees::fichier() const { return S_ISREG(mode); }
bool Metadonnees::dossier() const { return S_ISDIR(mode); }
bool Metadonnees::lectureSeule() const { return (mode & S_IWUSR) == 0; }

Resultat<Metadonnees> Statx(int dossierFd, const std::string& nom) {
  struct statx sx {};
  constexpr unsigned masque = STATX_TYPE | STATX_MODE | STATX_UID | STATX_GID | STATX_SIZE | STATX_MTIME |
                              STATX_ATIME | STATX_BTIME | STATX_INO;
  if (::statx(dossierFd, nom.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, masque, &sx) != 0)
    return echecSysteme(errno, "statx " + nom);
  Metadonnees m;
  m.mode = sx.stx_mode;
  m.uid = sx.stx_uid;
  m.gid = sx.stx_gid;
  m.taille = static_cast<std::int64_t>(sx.stx_size);
  m.modifie = instant(sx.stx_mtime);
  m.accede = instant(sx.stx_atime);
  if (sx.stx_mask & STATX_BTIME) m.cree = instant(sx.stx_btime);
  m.volume = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  m.inode = static_cast<ino_t>(sx.stx_ino);
  return m;
}

Resultat<void> ReposerDates(const std::string& chemin, const Instant& accede, const Instant& modifie) {
  const struct timespec t[2] = {{static_cast<time_t>(accede.sec), static_cast<long>(accede.nsec)},
                                {static_cast<time_t>(modifie.sec), static_cast<long>(modifie.nsec)}};
  if (::utimensat(AT_FDCWD, chemin.c_str(), t, AT_SYMLINK_NOFOLLOW) != 0)
    return echecSysteme(errno, "utimensat " + chemin);
  return {};
}

Resultat<void> ChangerMode(const std::string& chemin, mode_t mode) {
  if (::chmod(chemin.c_str(), mode & 07777) != 0) return echecSysteme(errno, "chmod " + chemin);
  return {};
}

Resultat<std::optional<std::string>> LireAttribut(int fd, const std::string& nom) {
  std::string valeur(256, '\0');
  for (;;) {
    ssize_t n = ::fgetxattr(fd, nom.c_str(), valeur.data(), valeur.size());
    if (n >= 0) {
      valeur.resize(static_cast<std::size_t>(n));
      return valeur;
    }
    if (errno == ENODATA || errno == ENOTSUP) return std::optional<std::string>{};
    if (errno != ERANGE) return echecSysteme(errno, "fgetxattr " + nom);
    ssize_t taille = ::fgetxattr(fd, nom.c_str(), nullptr, 0);
    if (taille < 0) return echecSysteme(errno, "fgetxattr " + nom);
    valeur.assign(static_cast<std::size_t>(taille) + 1, '\0');
  }
}

Resultat<void> EcrireAttribut(const std::string& chemin, const std::string& nom, const std::string& valeur) {
  if (::lsetxattr(chemin.c_str(), nom.c_str(), valeur.data(), valeur.size(), 0) != 0)
    return echecSysteme(errno, "setxattr " + chemin);
  return {};
}

}  // namespace sorvane::plateforme
