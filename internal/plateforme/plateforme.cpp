/*
 * Closes owned descriptors and refuses paths holding a NUL.
 */
#include "plateforme/plateforme.h"

#include <cerrno>
#include <unistd.h>

namespace sorvane::plateforme {

int Descripteur::fermer() {
  if (fd_ < 0) return 0;
  int r = ::close(fd_);
  // Forgotten even when close fails: Linux has already freed the number, and closing again could
  // hit a newer descriptor.
  fd_ = -1;
  return r == 0 ? 0 : errno;
}

Resultat<void> VerifierChemin(std::string_view chemin) {
  if (chemin.find('\0') == std::string_view::npos) return {};
  std::string propre(chemin);
  for (auto& c : propre)
    if (c == '\0') c = '?';
  return echec(Erreur::systeme(EINVAL, "chemin invalide (caractère NUL) : " + propre));
}

}  // namespace sorvane::plateforme
