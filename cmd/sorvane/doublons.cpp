// The "doublons" command over the driver's duplicate search.
#include "doublons.h"

#include <algorithm>
#include <chrono>

#include "pilote/pilote.h"
#include "scan/scan.h"
#include "texte/texte.h"

namespace sorvane::cmd {

namespace {

// The groups shown after the summary.
constexpr int kGroupesMontres = 10;
// The most readers a search is given, whatever "--parallele" asks.
constexpr std::int64_t kLecteursMax = 1024;

}  // namespace

std::string tronquer(std::string_view texte) {
  if (texte.size() <= 44) return std::string(texte);
  std::size_t n = 43;
  // A continuation byte (10xxxxxx) would cut a character in two.
  while (n > 0 && (static_cast<unsigned char>(texte[n]) & 0xC0) == 0x80) --n;
  return std::string(texte.substr(0, n)) + "…";
}

Fin cmdDoublons(Contexte& c, std::span<const std::string> args) {
  Drapeaux d("doublons");
  std::string& index = d.texte("index", std::string(kIndexParDefaut), "fichier d'index");
  std::int64_t& parallele = d.entier("parallele", 4, "lectures simultanées");
  std::int64_t& tailleMin = d.entier("taille-min", 65536, "en dessous, deux copies ne valent pas d'être signalées");
  if (auto r = d.analyser(args, c.erreurs); !r) return std::unexpected(Echec(r.error()));

  auto s = ouvrir(c, index);
  if (!s) return std::unexpected(Echec(s.error()));
  FermetureIndex fermeture{**s};

  const auto debut = std::chrono::steady_clock::now();
  // Below 1 the driver's default applies; a pool is kept to at most kLecteursMax threads.
  const int lecteurs = static_cast<int>(std::clamp<std::int64_t>(parallele, 0, kLecteursMax));
  doublons::Fin fin = pilote::Doublons(std::stop_token{}, **s, lecteurs, tailleMin, {});
  if (!fin.erreur) return std::unexpected(Echec(fin.erreur.error()));
  const auto duree = std::chrono::round<std::chrono::seconds>(std::chrono::steady_clock::now() - debut);
  c.sortie << "Doublons : " << fin.resultat.String() << " (en " << texte::duree(duree) << ")\n";
  c.sortie << "  " << scan::TailleLisible(fin.resultat.OctetsLus) << " relus sur le partage pour en être sûr.\n";

  auto groupes = (*s)->Doublons(kGroupesMontres);
  if (!groupes) return std::unexpected(Echec(groupes.error().contexte("lecture des groupes de doublons de " + index)));
  for (const auto& g : *groupes)
    c.sortie << "  " << texte::aGauche(tronquer(g.Nom), 44) << ' ' << fmt::format("{:2d}", g.Copies) << " copies  "
             << texte::aDroite(scan::TailleLisible(g.OctetsPerd), 10) << " perdus\n";
  c.sortie << std::flush;
  return {};
}

}  // namespace sorvane::cmd
