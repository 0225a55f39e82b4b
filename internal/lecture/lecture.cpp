#include "lecture/lecture.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sorvane::lecture {

namespace {

constexpr int kDrapeaux = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

}  // namespace

Resultat<plateforme::Descripteur> Ouvrir(const std::string& chemin) {
  if (auto v = plateforme::VerifierChemin(chemin); !v) return std::unexpected(v.error());
  // O_NOATIME is only allowed to the file's owner (or CAP_FOWNER): EPERM falls back.
  int fd = ::open(chemin.c_str(), kDrapeaux | O_NOATIME);
  if (fd < 0 && errno == EPERM) fd = ::open(chemin.c_str(), kDrapeaux);
  if (fd < 0) return echecSysteme(errno, "open " + chemin);
  plateforme::Descripteur d(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return echecSysteme(errno, "stat " + chemin);
  if (!S_ISREG(st.st_mode)) return echec(Erreur::systeme(EINVAL, "open " + chemin + " : pas un fichier ordinaire"));
  // Reads must block normally once the file is known to be regular.
  int f = ::fcntl(fd, F_GETFL);
  if (f >= 0) ::fcntl(fd, F_SETFL, f & ~O_NONBLOCK);
  return d;
}

Resultat<std::vector<std::uint8_t>> Lire(const std::string& chemin) {
  auto d = Ouvrir(chemin);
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
