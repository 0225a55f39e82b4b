#include "plateforme/acces.h"

#include <acl/libacl.h>
#include <cerrno>
#include <sys/acl.h>
#include <sys/stat.h>

namespace sorvane::plateforme {

namespace {

// Lays the owner-only list of the given type on the folder.
Resultat<void> poserListe(const std::string& dossier, acl_type_t type) {
  acl_t liste = ::acl_from_text("u::rwx,g::---,o::---");
  if (!liste) return echecSysteme(errno, "acl_from_text");
  int r = ::acl_set_file(dossier.c_str(), type, liste);
  int e = errno;
  ::acl_free(liste);
  if (r != 0) return echecSysteme(e, "acl_set_file " + dossier);
  return {};
}

}  // namespace

Resultat<void> RestreindreAuProprietaire(const std::string& dossier) {
  if (::chmod(dossier.c_str(), 0700) != 0) return echecSysteme(errno, "chmod " + dossier);
  if (auto r = poserListe(dossier, ACL_TYPE_ACCESS); !r) return r;
  return poserListe(dossier, ACL_TYPE_DEFAULT);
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
