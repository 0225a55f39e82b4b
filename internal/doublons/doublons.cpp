// The duplicate search over the index: shared sizes first, then the first 4096
// bytes of the files of each size, then whole files while they still agree; each
// set of identical files becomes a group.
#include "doublons/doublons.h"

#include <map>

#include "doublons/interne.h"
#include "scan/scan.h"

namespace sorvane::doublons {

namespace {

// Bytes hashed by the first pass; at or below it, that hash covers the whole file.
constexpr std::int64_t kDebut = 4096;
// Progress is reported every this many sizes.
constexpr std::size_t kPasProgres = 50;

// Adds what one parallel hashing did to the counters.
void ajouter(Resultat& r, const Comptes& c) {
  r.Relus += c.Relus;
  r.OctetsLus += c.Octets;
  r.Erreurs += c.Erreurs;
}

// The files grouped by the hash stored as their SHA.
using ParEmpreinte = std::map<std::string, std::vector<store::FichierCourt>>;

// Groups written to the index together, in one transaction.
constexpr std::size_t kGroupesParEcriture = 256;

// Groups found and not yet written; each counts what it wastes when found.
struct Enregistrement {
  const store::Store& s;
  Resultat& r;
  std::vector<store::GroupeAPoser> enAttente;

  ::sorvane::Resultat<void> ajouter(std::int64_t numero, const std::vector<store::FichierCourt>& fichiers) {
    store::GroupeAPoser g{numero, {}, fichiers.front().SHA};
    for (const auto& f : fichiers) g.IDs.push_back(f.ID);
    enAttente.push_back(std::move(g));
    const auto enTrop = static_cast<std::int64_t>(fichiers.size()) - 1;
    r.Groupes += 1;
    r.EnTrop += enTrop;
    r.Recuperable += enTrop * fichiers.front().Taille;
    return enAttente.size() >= kGroupesParEcriture ? ecrire() : ::sorvane::Resultat<void>{};
  }
  ::sorvane::Resultat<void> ecrire() {
    if (enAttente.empty()) return {};
    auto e = s.PoserGroupesDoublons(enAttente);
    enAttente.clear();
    if (!e) return std::unexpected(e.error().contexte("enregistrement des groupes de doublons"));
    return e;
  }
};

}  // namespace

std::string Resultat::String() const {
  std::string s = "Groupes " + scan::Nombre(Groupes) + " · En trop " + scan::Nombre(EnTrop) + " · Récupérable " +
                  scan::TailleLisible(Recuperable) + " · Relus " + scan::Nombre(Relus);
  if (Erreurs > 0) s += " · Erreurs " + scan::Nombre(Erreurs);
  return s;
}

Fin Chercher(std::stop_token contexte, const store::Store& s, int lecteurs, std::int64_t tailleMin,
             const Progression& progres) {
  if (lecteurs < 1) lecteurs = 4;
  Fin fin;
  Resultat& r = fin.resultat;
  auto signaler = [&](std::string_view phase, std::int64_t fait, std::int64_t total) {
    if (progres) progres(phase, fait, total);
  };
  // Groups found are written on the way; stopping or failing keeps those found so far.
  Enregistrement groupes{s, r, {}};
  auto echouer = [&](const Erreur& e) {
    (void)groupes.ecrire();  // the first failure is the one told
    fin.erreur = echec(e);
    return fin;
  };
  auto arreter = [&]() -> Fin& {
    if (auto e = groupes.ecrire(); !e) fin.erreur = echec(e.error());
    return fin;
  };

  if (auto e = s.OublierDoublons(); !e) return echouer(e.error().contexte("effacement des doublons précédents"));
  auto tailles = s.TaillesPartagees(tailleMin);
  if (!tailles) return echouer(tailles.error().contexte("lecture des tailles partagées"));
  const auto n = static_cast<std::int64_t>(tailles->size());
  signaler("Tailles identiques", n, 0);

  // One pool of readers for the whole search.
  Lecteurs pool(lecteurs);
  std::int64_t numero = 0;
  // Hashes the files (whole when limite is 0) and groups them by hash.
  auto grouper = [&](const std::vector<store::FichierCourt>& fichiers,
                     std::int64_t limite) -> ::sorvane::Resultat<ParEmpreinte> {
    ParEmpreinte groupes;
    auto c = pool.empreintes(contexte, fichiers, limite,
                             [&](store::FichierCourt&& f) { groupes[f.SHA].push_back(std::move(f)); });
    if (!c) return echec(c.error());
    ajouter(r, *c);
    return groupes;
  };

  for (std::size_t i = 0; i < tailles->size(); ++i) {
    if (contexte.stop_requested()) return arreter();
    const std::int64_t taille = (*tailles)[i];
    auto fichiers = s.FichiersDeTaille(taille);
    if (!fichiers) return echouer(fichiers.error().contexte("lecture des fichiers de " + std::to_string(taille) + " octets"));
    if (fichiers->size() < 2) continue;
    r.Candidats += static_cast<std::int64_t>(fichiers->size());

    auto debuts = grouper(*fichiers, kDebut);
    if (!debuts) return echouer(debuts.error());
    if (contexte.stop_requested()) return arreter();
    for (const auto& [h, memes] : *debuts) {
      if (memes.size() < 2) continue;
      if (taille <= kDebut) {
        if (auto e = groupes.ajouter(++numero, memes); !e) return echouer(e.error());
        continue;
      }
      auto entiers = grouper(memes, 0);
      if (!entiers) return echouer(entiers.error());
      if (contexte.stop_requested()) return arreter();
      for (const auto& [hc, identiques] : *entiers)
        if (identiques.size() >= 2)
          if (auto e = groupes.ajouter(++numero, identiques); !e) return echouer(e.error());
    }
    if (i % kPasProgres == 0) signaler("Comparaison", static_cast<std::int64_t>(i) + 1, n);
  }
  if (auto e = groupes.ecrire(); !e) return echouer(e.error());
  signaler("Comparaison", n, n);
  return fin;
}

}  // namespace sorvane::doublons
