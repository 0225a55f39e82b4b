#include "plateforme/dessous.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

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

// Walks the rest of `chemin`, from index `debut`, down from the open folder
// `courant`: every part but the last is a folder opened relative to its parent,
// never through a link. Without `garder`, the Place holds the final folder. With
// it, each folder opened on the way stays open there with the length of its path
// in `chemin`, the newest last, at most `max` (at least 1) of them; the final
// folder is then the last of them, or the Place's when no folder was opened.
static Resultat<Place> descendre(Descripteur courant, const std::string& chemin, std::size_t debut,
                          std::deque<std::pair<std::size_t, Descripteur>>* garder, std::size_t max) {
  std::string_view reste = std::string_view(chemin).substr(debut);
  std::string nom;
  std::size_t finNom = debut;
  int ici = courant.fd();
  while (!reste.empty()) {
    const auto k = reste.find('/');
    const std::string_view part = reste.substr(0, k);
    const std::size_t finPart = static_cast<std::size_t>(part.data() - chemin.data()) + part.size();
    reste = k == std::string_view::npos ? std::string_view{} : reste.substr(k + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..")
      return echec(Erreur::systeme(EXDEV, "open " + chemin + " : « .. » refusé sous la racine analysée"));
    if (!nom.empty()) {
      // The previous part is a folder to go through, never a link.
      int fd = ::openat(ici, nom.c_str(), kDossier | O_NOFOLLOW);
      if (fd < 0) return refus(ici, nom, errno, chemin);
      ici = fd;
      if (garder) {
        courant.fermer();
        garder->emplace_back(finNom, Descripteur(fd));
        if (garder->size() > max) garder->pop_front();  // never the newest, the one in use
      } else {
        courant = Descripteur(fd);
      }
    }
    nom = std::string(part);
    finNom = finPart;
  }
  if (nom.empty()) return echec(Erreur::systeme(EISDIR, "open " + chemin + " : " + texteSysteme(EISDIR)));
  return Place{std::move(courant), std::move(nom)};
}

// The root without its trailing slashes and where the rest of `chemin` begins
// below it; a path outside the root fails with EXDEV.
static Resultat<std::pair<std::string, std::size_t>> sousRacine(std::string_view racineDonnee, const std::string& chemin) {
  std::string racine(racineDonnee);
  while (racine.size() > 1 && racine.back() == '/') racine.pop_back();
  if (racine == "/" && chemin.starts_with('/')) return std::pair{std::move(racine), std::size_t{1}};
  if (chemin.size() > racine.size() + 1 && chemin.starts_with(racine) && chemin[racine.size()] == '/') {
    const std::size_t debut = racine.size() + 1;
    return std::pair{std::move(racine), debut};
  }
  return echec(Erreur::systeme(EXDEV, "open " + chemin + " : hors de la racine " + racine));
}

Resultat<Place> OuvrirDossierDe(std::string_view racineDonnee, std::string_view cheminDonne) {
  if (auto v = VerifierChemin(racineDonnee); !v) return std::unexpected(v.error());
  if (auto v = VerifierChemin(cheminDonne); !v) return std::unexpected(v.error());
  const std::string chemin(cheminDonne);

  if (racineDonnee.empty()) {
    const auto k = chemin.rfind('/');
    std::string nom = k == std::string::npos ? chemin : chemin.substr(k + 1);
    if (nom.empty()) return echec(Erreur::systeme(EISDIR, "open " + chemin + " : " + texteSysteme(EISDIR)));
    auto d = ouvrirTel(k == std::string::npos ? "." : k == 0 ? "/" : chemin.substr(0, k));
    if (!d) return echec(d.error());
    return Place{std::move(*d), std::move(nom)};
  }

  auto r = sousRacine(racineDonnee, chemin);
  if (!r) return std::unexpected(r.error());
  auto d = ouvrirTel(r->first);
  if (!d) return echec(d.error());
  return descendre(std::move(*d), chemin, r->second, nullptr, 0);
}

Resultat<std::pair<int, std::string>> Dossiers::DossierDe(std::string_view racineDonnee, std::string_view cheminDonne) {
  const auto k = cheminDonne.rfind('/');
  const std::string_view nom = k == std::string_view::npos ? cheminDonne : cheminDonne.substr(k + 1);
  // Only a plain last name below a root goes through the cache.
  if (racineDonnee.empty() || k == std::string_view::npos || nom.empty() || nom == "." || nom == "..") {
    auto p = OuvrirDossierDe(racineDonnee, cheminDonne);
    if (!p) return std::unexpected(p.error());
    hors_ = std::move(*p);
    return std::pair{hors_.dossier.fd(), hors_.nom};
  }
  if (auto v = VerifierChemin(racineDonnee); !v) return std::unexpected(v.error());
  if (auto v = VerifierChemin(cheminDonne); !v) return std::unexpected(v.error());
  const std::string_view dossier = cheminDonne.substr(0, k);

  // The folder itself, else the deepest kept folder above it: the same folder text
  // went through the same checks when it was opened.
  std::size_t meilleur = ouverts_.size();
  for (std::size_t i = 0; i < ouverts_.size(); ++i) {
    const Ouvert& o = ouverts_[i];
    if (o.racine != racineDonnee) continue;
    if (o.dossier == dossier) {
      meilleur = i;
      break;
    }
    if (dossier.size() > o.dossier.size() && dossier.starts_with(o.dossier) && dossier[o.dossier.size()] == '/' &&
        (meilleur == ouverts_.size() || o.dossier.size() > ouverts_[meilleur].dossier.size()))
      meilleur = i;
  }
  if (meilleur < ouverts_.size() && ouverts_[meilleur].dossier == dossier) {
    if (meilleur > 0) {
      Ouvert o = std::move(ouverts_[meilleur]);
      ouverts_.erase(ouverts_.begin() + static_cast<std::ptrdiff_t>(meilleur));
      ouverts_.push_front(std::move(o));
    }
    return std::pair{ouverts_.front().d.fd(), std::string(nom)};
  }

  const std::string chemin(cheminDonne);
  Descripteur depart;
  std::size_t debut = 0;
  if (meilleur < ouverts_.size()) {
    depart = Descripteur(::fcntl(ouverts_[meilleur].d.fd(), F_DUPFD_CLOEXEC, 0));
    if (!depart.valide()) return echecSysteme(errno, "open " + chemin);
    debut = ouverts_[meilleur].dossier.size() + 1;
    if (meilleur > 0) {  // the folder above stays among the most recently used
      Ouvert o = std::move(ouverts_[meilleur]);
      ouverts_.erase(ouverts_.begin() + static_cast<std::ptrdiff_t>(meilleur));
      ouverts_.push_front(std::move(o));
    }
  } else {
    auto r = sousRacine(racineDonnee, chemin);
    if (!r) return std::unexpected(r.error());
    auto d = ouvrirTel(r->first);
    if (!d) return echec(d.error());
    depart = std::move(*d);
    debut = r->second;
  }
  std::deque<std::pair<std::size_t, Descripteur>> vus;
  auto p = descendre(std::move(depart), chemin, debut, &vus, max_);
  if (!p) return std::unexpected(p.error());
  for (auto& [longueur, d] : vus) {
    if (ouverts_.size() >= max_) ouverts_.pop_back();
    ouverts_.push_front(Ouvert{std::string(racineDonnee), chemin.substr(0, longueur), std::move(d)});
  }
  // The folder is the newest kept, or the starting one when the name sat right in it.
  if (vus.empty()) {
    hors_ = std::move(*p);
    return std::pair{hors_.dossier.fd(), hors_.nom};
  }
  return std::pair{ouverts_.front().d.fd(), std::move(p->nom)};
}

}  // namespace sorvane::plateforme
