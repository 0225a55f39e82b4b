#include "plateforme/systeme.h"

#include <cerrno>
#include <climits>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace sorvane::plateforme {

Resultat<std::string> NomHote() {
  char nom[HOST_NAME_MAX + 1] = {};
  if (::gethostname(nom, sizeof nom - 1) != 0) return echecSysteme(errno, "gethostname");
  return std::string(nom);
}

Resultat<std::string> NomUtilisateur(uid_t uid) {
  long taille = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> tampon(taille > 0 ? static_cast<std::size_t>(taille) : 1024);
  for (;;) {
    struct passwd pw {};
    struct passwd* trouve = nullptr;
    int e = ::getpwuid_r(uid, &pw, tampon.data(), tampon.size(), &trouve);
    if (e == ERANGE && tampon.size() < (1u << 20)) {
      tampon.resize(tampon.size() * 2);
      continue;
    }
    if (e != 0) return echecSysteme(e, "getpwuid_r");
    if (!trouve) return echec("utilisateur inconnu : " + std::to_string(uid));
    return std::string(pw.pw_name);
  }
}

Resultat<std::string> UtilisateurCourant() { return NomUtilisateur(::geteuid()); }

}  // namespace sorvane::plateforme
