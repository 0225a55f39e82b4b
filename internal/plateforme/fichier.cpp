/*
 * Reads metadata and sets dates, modes and extended attributes, mostly on files that are already
 * open, so that a rename in between does not change which file is touched. Copying attributes
 * lists the source's names, filters them, then passes each through LireAttribut and
 * EcrireAttribut; the access list uses the same pair for its single name. System failures come
 * back as errors carrying the errno.
 */
#include "plateforme/fichier.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace sorvane::plateforme {

namespace {

// The statx time as an Instant.
Instant instant(const struct statx_timestamp& t) { return {t.tv_sec, t.tv_nsec}; }

}  // namespace

bool Metadonnees::fichier() const { return S_ISREG(mode); }
bool Metadonnees::dossier() const { return S_ISDIR(mode); }
// Looks at the owner's bit alone: 0464 counts as read-only although the group may write.
bool Metadonnees::lectureSeule() const { return (mode & S_IWUSR) == 0; }

Resultat<Metadonnees> Statx(int dossierFd, const std::string& nom) {
  struct statx sx {};
  constexpr unsigned masque = STATX_TYPE | STATX_MODE | STATX_UID | STATX_GID | STATX_SIZE | STATX_MTIME |
                              STATX_ATIME | STATX_BTIME | STATX_INO | STATX_NLINK;
  // With an empty name, AT_EMPTY_PATH makes statx describe `dossierFd` itself instead of an entry
  // below it.
  const int drapeaux = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (nom.empty() ? AT_EMPTY_PATH : 0);
  if (::statx(dossierFd, nom.c_str(), drapeaux, masque, &sx) != 0)
    return echecSysteme(errno, nom.empty() ? std::string("fstat") : "statx " + nom);
  Metadonnees m;
  m.mode = sx.stx_mode;
  m.uid = sx.stx_uid;
  m.gid = sx.stx_gid;
  m.taille = static_cast<std::int64_t>(sx.stx_size);
  m.modifie = instant(sx.stx_mtime);
  m.accede = instant(sx.stx_atime);
  // The kernel leaves this bit out of the answered mask when it has no birth time; `cree` then
  // keeps its zeros.
  if (sx.stx_mask & STATX_BTIME) m.cree = instant(sx.stx_btime);
  // statx gives the device in two halves; makedev joins them into the usual dev_t.
  m.volume = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  m.inode = static_cast<ino_t>(sx.stx_ino);
  m.liens = sx.stx_nlink;
  return m;
}

Resultat<void> ReposerDates(int fd, const Instant& accede, const Instant& modifie) {
  // futimens takes the access time first and the modification time second.
  const struct timespec t[2] = {{static_cast<time_t>(accede.sec), static_cast<long>(accede.nsec)},
                                {static_cast<time_t>(modifie.sec), static_cast<long>(modifie.nsec)}};
  if (::futimens(fd, t) != 0) return echecSysteme(errno, "futimens");
  return {};
}

Resultat<void> ChangerMode(int fd, mode_t mode) {
  // The mask drops the file type, so a whole Metadonnees::mode can be passed: 0100644 becomes
  // 0644.
  if (::fchmod(fd, mode & 07777) != 0) return echecSysteme(errno, "fchmod");
  return {};
}

Resultat<std::optional<std::string>> LireAttribut(int fd, const std::string& nom) {
  // A first guess that reads values of up to 256 bytes in one call, with no size query.
  std::string valeur(256, '\0');
  for (;;) {
    ssize_t n = ::fgetxattr(fd, nom.c_str(), valeur.data(), valeur.size());
    if (n >= 0) {
      valeur.resize(static_cast<std::size_t>(n));
      return valeur;
    }
    if (errno == ENODATA || errno == ENOTSUP) return std::optional<std::string>{};
    if (errno != ERANGE) return echecSysteme(errno, "fgetxattr " + nom);
    // The value outgrew the buffer. A 300-byte value fails with ERANGE, is measured, then read
    // into 301 bytes and cut back to 300. The spare byte keeps the buffer from being empty, since
    // a zero size would turn the next read into a size query. The loop covers a value that grows
    // again between the two calls.
    ssize_t taille = ::fgetxattr(fd, nom.c_str(), nullptr, 0);
    if (taille < 0) return echecSysteme(errno, "fgetxattr " + nom);
    valeur.assign(static_cast<std::size_t>(taille) + 1, '\0');
  }
}

Resultat<void> EcrireAttribut(int fd, const std::string& nom, const std::string& valeur) {
  if (::fsetxattr(fd, nom.c_str(), valeur.data(), valeur.size(), 0) != 0) return echecSysteme(errno, "fsetxattr " + nom);
  return {};
}

namespace {

// A hostile file may list names without end: what we read of its list is capped.
constexpr std::size_t kListeMax = 1 << 20;
constexpr const char* kListeAcces = "system.posix_acl_access";

// True for an attribute the mover carries with the content.
bool aReporter(std::string_view nom) {
  // "user." names pass for everybody; the others depend on the effective user, asked again for
  // each name.
  if (nom.starts_with("user.")) return true;
  if (::geteuid() != 0) return false;
  return nom.starts_with("trusted.") || nom == "security.capability";
}

// The names of the extended attributes of an open file.
Resultat<std::vector<std::string>> nomsAttributs(int fd) {
  std::string liste;
  for (;;) {
    // Measured anew on each turn: a name added between the two calls makes the second fail with
    // ERANGE.
    ssize_t taille = ::flistxattr(fd, nullptr, 0);
    if (taille < 0) {
      if (errno == ENOTSUP) return std::vector<std::string>{};
      return echecSysteme(errno, "liste des attributs étendus");
    }
    // Checked before the allocation, so the size announced cannot ask for more than 1,048,576
    // bytes.
    if (static_cast<std::size_t>(taille) > kListeMax)
      return echec(Erreur::systeme(E2BIG, "liste des attributs étendus : " + texteSysteme(E2BIG)));
    liste.assign(static_cast<std::size_t>(taille), '\0');
    ssize_t n = ::flistxattr(fd, liste.data(), liste.size());
    if (n >= 0) {
      liste.resize(static_cast<std::size_t>(n));
      break;
    }
    if (errno != ERANGE) return echecSysteme(errno, "liste des attributs étendus");
  }
  std::vector<std::string> noms;
  // Names follow one another, each ended by a NUL. In "user.a\0user.b\0" the first ends at 6 and
  // the next starts at 7.
  for (std::size_t i = 0; i < liste.size();) {
    std::size_t fin = liste.find('\0', i);
    if (fin == std::string::npos) fin = liste.size();
    if (fin > i) noms.emplace_back(liste, i, fin - i);
    i = fin + 1;
  }
  return noms;
}

}  // namespace

Resultat<void> CopierAttributsEtendus(int de, int vers, const std::function<void(const std::string&)>& avis) {
  auto noms = nomsAttributs(de);
  if (!noms) return std::unexpected(noms.error());
  for (const auto& nom : *noms) {
    if (!aReporter(nom)) continue;
    auto valeur = LireAttribut(de, nom);
    std::string refus;
    // One attribute that fails does not stop the others: its reason goes to `avis` and the loop
    // goes on, so success here does not mean that everything was copied.
    if (!valeur) refus = valeur.error().message();
    else if (!*valeur) continue;  // removed meanwhile
    else if (auto r = EcrireAttribut(vers, nom, **valeur); !r) refus = r.error().message();
    if (!refus.empty() && avis) avis("attribut étendu « " + nom + " » non recopié : " + refus);
  }
  return {};
}

Resultat<bool> CopierListeAcces(int de, int vers) {
  auto liste = LireAttribut(de, kListeAcces);
  if (!liste) return std::unexpected(liste.error());
  if (!*liste) return false;
  // Unlike the attributes above, a list that cannot be laid is an error for the caller.
  if (auto r = EcrireAttribut(vers, kListeAcces, **liste); !r) return std::unexpected(r.error());
  return true;
}

}  // namespace sorvane::plateforme
