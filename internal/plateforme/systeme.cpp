/*
 * Asks the system for the host name and turns user and group ids into names or a home folder. The
 * account lookups share one template, which owns the buffer and the retries, while each caller
 * supplies the reentrant call and the field to read. Results are returned as independent strings,
 * and failures as errors.
 */
#include "plateforme/systeme.h"

#include <cerrno>
#include <climits>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace sorvane::plateforme {

Resultat<std::string> NomHote() {
  // The zeroed array is one byte longer than the size passed, so the name stays terminated even if
  // gethostname fills all it was given.
  char nom[HOST_NAME_MAX + 1] = {};
  if (::gethostname(nom, sizeof nom - 1) != 0) return echecSysteme(errno, "gethostname");
  return std::string(nom);
}

namespace {

// Calls a get*_r lookup with a buffer grown until the entry fits; `nom` reads
// the name out of the entry found.
template <class Entree, class Appel, class Nom>
Resultat<std::string> chercherNom(int taille, Appel appel, Nom nom, const char* fonction, std::string inconnu) {
  // sysconf gives -1 when it has no limit to suggest; the buffer then starts at 1024 bytes.
  long t = ::sysconf(taille);
  std::vector<char> tampon(t > 0 ? static_cast<std::size_t>(t) : 1024);
  for (;;) {
    Entree e{};
    Entree* trouve = nullptr;
    int r = appel(&e, tampon.data(), tampon.size(), &trouve);
    // Doubling stops once the buffer reaches 1 MiB; a further ERANGE is then returned as an error.
    if (r == ERANGE && tampon.size() < (1u << 20)) {
      tampon.resize(tampon.size() * 2);
      continue;
    }
    // These calls return their error number, so errno is not consulted.
    if (r != 0) return echecSysteme(r, fonction);
    // Success with a null result means that the id has no entry.
    if (!trouve) return echec(std::move(inconnu));
    // The field points into tampon, so it is copied before the buffer goes away.
    return std::string(nom(e));
  }
}

}  // namespace

Resultat<std::string> NomUtilisateur(uid_t uid) {
  return chercherNom<struct passwd>(
      _SC_GETPW_R_SIZE_MAX,
      [uid](struct passwd* e, char* b, std::size_t n, struct passwd** t) { return ::getpwuid_r(uid, e, b, n, t); },
      [](const struct passwd& e) { return e.pw_name; }, "getpwuid_r", "utilisateur inconnu : " + std::to_string(uid));
}

Resultat<std::string> NomGroupe(gid_t gid) {
  return chercherNom<struct group>(
      _SC_GETGR_R_SIZE_MAX,
      [gid](struct group* e, char* b, std::size_t n, struct group** t) { return ::getgrgid_r(gid, e, b, n, t); },
      [](const struct group& e) { return e.gr_name; }, "getgrgid_r", "groupe inconnu : " + std::to_string(gid));
}

Resultat<std::string> UtilisateurCourant() { return NomUtilisateur(::geteuid()); }

Resultat<std::string> DossierPersonnel(uid_t uid) {
  return chercherNom<struct passwd>(
      _SC_GETPW_R_SIZE_MAX,
      [uid](struct passwd* e, char* b, std::size_t n, struct passwd** t) { return ::getpwuid_r(uid, e, b, n, t); },
      [](const struct passwd& e) { return e.pw_dir ? e.pw_dir : ""; }, "getpwuid_r",
      "utilisateur inconnu : " + std::to_string(uid));
}

}  // namespace sorvane::plateforme
