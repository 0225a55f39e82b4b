#include "lecture/lecture.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "plateforme/dessous.h"

namespace sorvane::lecture {

namespace {

// A name may be swapped for a FIFO or a device at any time: opened by name, it
// must not block nor become the controlling terminal. A regular file under
// another program's lease would hold a blocking open until the lease is broken
// or the system's lease-break time (45 s) has passed: opened without blocking,
// it fails at once with EWOULDBLOCK instead.
constexpr int kDrapeaux = O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;

// Opens for reading with O_NOATIME, which only the file's owner (or CAP_FOWNER)
// may ask: EPERM falls back to an ordinary open. `sansAcces` tells which open served.
int ouvrirLecture(int dossier, const char* nom, int drapeaux, bool& sansAcces) {
  int fd = ::openat(dossier, nom, drapeaux | O_NOATIME);
  sansAcces = fd >= 0;
  if (fd < 0 && errno == EPERM) fd = ::openat(dossier, nom, drapeaux);
  return fd;
}

// Reads must block normally once the file is known to be regular. Of the
// flags a descriptor can change, only O_NONBLOCK and O_NOATIME were asked at
// its opening: the status is set at once, without reading it first.
void bloquant(int fd, bool sansAcces) { (void)::fcntl(fd, F_SETFL, sansAcces ? O_NOATIME : 0); }

// Opens entry `nom` of the open folder `dossier` for reading (`chemin` names it in errors).
Resultat<plateforme::Descripteur> ouvrirDans(int dossier, const char* nom, const std::string& chemin) {

  // O_PATH opens nothing of the file itself: its type is known before any I/O.
  plateforme::Descripteur vue(::openat(dossier, nom, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!vue.valide()) return echecSysteme(errno, "open " + chemin);
  struct stat st {};
  if (::fstat(vue.fd(), &st) != 0) return echecSysteme(errno, "stat " + chemin);
  if (S_ISLNK(st.st_mode))
    return echec(Erreur::systeme(ELOOP, "open " + chemin + " : lien symbolique, qui n'est pas suivi"));
  if (!S_ISREG(st.st_mode)) return echec(Erreur::systeme(EINVAL, "open " + chemin + " : pas un fichier ordinaire"));

  // The very inode looked at is reopened for reading through its /proc entry,
  // with nothing more to check.
  char proc[32];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", vue.fd());
  bool sansAcces = false;
  int fd = ouvrirLecture(AT_FDCWD, proc, kDrapeaux, sansAcces);
  if (fd >= 0) {
    bloquant(fd, sansAcces);
    return plateforme::Descripteur(fd);
  }
  if (errno != ENOENT) return echecSysteme(errno, "open " + chemin);

  // Without /proc, the name is opened again and must still be the same file.
  fd = ouvrirLecture(dossier, nom, kDrapeaux | O_NOFOLLOW, sansAcces);
  if (fd < 0) return echecSysteme(errno, "open " + chemin);
  plateforme::Descripteur d(fd);
  struct stat ouvert {};
  if (::fstat(fd, &ouvert) != 0) return echecSysteme(errno, "stat " + chemin);
  if (ouvert.st_dev != st.st_dev || ouvert.st_ino != st.st_ino || !S_ISREG(ouvert.st_mode))
    return echec(Erreur::systeme(ESTALE, "open " + chemin + " : le fichier a été remplacé pendant son ouverture"));
  bloquant(fd, sansAcces);
  return d;
}

}  // namespace

Resultat<plateforme::Descripteur> Ouvrir(const std::string& chemin, const std::string& racine) {
  auto place = plateforme::OuvrirDossierDe(racine, chemin);
  if (!place) return std::unexpected(place.error());
  return ouvrirDans(place->dossier.fd(), place->nom.c_str(), chemin);
}

Resultat<plateforme::Descripteur> Ouvrir(const std::string& chemin, const std::string& racine,
                                         plateforme::Dossiers& dossiers) {
  auto place = dossiers.DossierDe(racine, chemin);
  if (!place) return std::unexpected(place.error());
  return ouvrirDans(place->first, place->second.c_str(), chemin);
}

Resultat<std::vector<std::uint8_t>> Lire(const std::string& chemin, const std::string& racine) {
  auto d = Ouvrir(chemin, racine);
  if (!d) return std::unexpected(d.error());
  std::vector<std::uint8_t> contenu;
  struct stat st {};
  if (::fstat(d->fd(), &st) == 0 && st.st_size > 0) contenu.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t tampon[65536];
  for (;;) {
    ssize_t n = ::read(d->fd(), tampon, sizeof tampon);
    if (n < 0) {
      if (errno == EINTR) continue;
      return echecSysteme(errno, "read " + chemin);
    }
    if (n == 0) break;
    contenu.insert(contenu.end(), tampon, tampon + n);
  }
  return contenu;
}

}  // namespace sorvane::lecture
