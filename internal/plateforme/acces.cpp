#include "plateforme/acces.h"

#include <acl/libacl.h>
#include <cerrno>
#include <string>
#include <sys/acl.h>
#include <sys/stat.h>

namespace sorvane::plateforme {

namespace {

// The owner-only list, freed when it goes out of scope.
struct Liste {
  acl_t a = ::acl_from_text("u::rwx,g::---,o::---");
  ~Liste() {
    if (a) ::acl_free(a);
  }
};

}  // namespace

Resultat<void> RestreindreAuProprietaire(int dossier) {
  if (::fchmod(dossier, 0700) != 0) return echecSysteme(errno, "fchmod");
  Liste liste;
  if (!liste.a) return echecSysteme(errno, "acl_from_text");
  if (::acl_set_fd(dossier, liste.a) != 0) return echecSysteme(errno, "acl_set_fd");
  // A default list cannot be set on a descriptor: its /proc entry names the same folder.
  const std::string proc = "/proc/self/fd/" + std::to_string(dossier);
  if (::acl_set_file(proc.c_str(), ACL_TYPE_DEFAULT, liste.a) != 0) return echecSysteme(errno, "acl_set_file " + proc);
  return {};
}

Resultat<void> RestreindreFichierAuProprietaire(int fd, const std::string& chemin) {
  if (::fchmod(fd, 0600) != 0) return echecSysteme(errno, "chmod " + chemin);
  acl_t liste = ::acl_from_text("u::rw-,g::---,o::---");
  if (!liste) return echecSysteme(errno, "acl_from_text");
  int r = ::acl_set_fd(fd, liste);
  int e = errno;
  ::acl_free(liste);
  if (r != 0) return echecSysteme(e, "acl_set_fd " + chemin);
  return {};
}

}  // namespace sorvane::plateforme
