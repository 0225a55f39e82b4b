#include "plateforme/dessous.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

#include "texte/texte.h"

namespace sorvane::plateforme {

namespace {

constexpr int kDossier = O_PATH | O_DIRECTORY | O_CLOEXEC;

// Opens a folder by its path as the system resolves it.
Resultat<Descripteur> ouvrirTel(const std::string& dossier) {
  int fd = ::open(dossier.c_str(), kDossier);
  if (fd < 0) return echecSysteme(errno, "open " + dossier);
  return Descripteur(fd);
}

// The failure of opening `nom` under `parent`: a link there is named as such.
std::unexpected<Erreur> refus(int parent, const std::string& nom, int numero, const std::string& chemin) {
  struct stat st {};
  if (::fstatat(parent, nom.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    return echec(Erreur::systeme(
        ELOOP, "open " + chemin + " : lien symbolique rencontré sous la racine analysée, qui n'est pas suivi"));
  return echecSysteme(numero, "open " + chemin);
}

}  // namespace

Resultat<Place> OuvrirDossierDe(std::string_view racineDonnee, std::string_view cheminDonne) {
  if (auto v = VerifierChemin(racineDonnee); !v) return std::unexpected(v.error());
  if (auto v = VerifierChemin(cheminDonne); !v) return std::unexpected(v.error());
  const std::string chemin(cheminDonne);

  if (racineDonnee.empty()) {
    std::string nom = texte::nomDe(chemin);
    if (nom.empty()) return echec(Erreur::systeme(EISDIR, "open " + chemin + " : " + texteSysteme(EISDIR)));
    auto d = ouvrirTel(texte::dossierDe(chemin));
    if (!d) return echec(d.error());
    return Place{std::move(*d), std::move(nom)};
  }

  std::string racine(racineDonnee);
  while (racine.size() > 1 && racine.back() == '/') racine.pop_back();
  std::string_view reste;
  if (racine == "/" && chemin.starts_with('/'))
    reste = std::string_view(chemin).substr(1);
  else if (chemin.size() > racine.size() + 1 && chemin.starts_with(racine) && chemin[racine.size()] == '/')
    reste = std::string_view(chemin).substr(racine.size() + 1);
  else
    return echec(Erreur::systeme(EXDEV, "open " + chemin + " : hors de la racine " + racine));

  auto d = ouvrirTel(racine);
  if (!d) return echec(d.error());
  Descripteur courant = std::move(*d);
  std::string nom;
  while (!reste.empty()) {
    const auto k = reste.find('/');
    const std::string_view part = reste.substr(0, k);
    reste = k == std::string_view::npos ? std::string_view{} : reste.substr(k + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..")
      return echec(Erreur::systeme(EXDEV, "open " + chemin + " : « .. » refusé sous la racine analysée"));
    if (!nom.empty()) {
      // The previous part is a folder to go through, never a link.
      int fd = ::openat(courant.fd(), nom.c_str(), kDossier | O_NOFOLLOW);
      if (fd < 0) return refus(courant.fd(), nom, errno, chemin);
      courant = Descripteur(fd);
    }
    nom = std::string(part);
  }
  if (nom.empty()) return echec(Erreur::systeme(EISDIR, "open " + chemin + " : " + texteSysteme(EISDIR)));
  return Place{std::move(courant), std::move(nom)};
}

}  // namespace sorvane::plateforme
