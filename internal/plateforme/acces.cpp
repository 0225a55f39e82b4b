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

}  // namespace sorvane::plateforme
