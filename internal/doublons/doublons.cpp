// The duplicate search over the index: shared sizes first, then the first 4096
// bytes of the files of each size, then whole files while they still agree; each
// set of identical files becomes a group.
#include "doublons/doublons.h"

#include <algorithm>
#include <iterator>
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

// The files grouped by size, largest first, then by the hash stored as their SHA.
struct OrdreGroupes {
  bool operator()(const std::pair<std::int64_t, std::string>& a, const std::pair<std::int64_t, std::string>& b) const {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  }
};
using ParEmpreinte = std::map<std::pair<std::int64_t, std::string>, std::vector<store::FichierCourt>, OrdreGroupes>;

// Candidate files hashed together, at least (a lot holds whole sizes).
constexpr std::size_t kParLot = 512;

// Groups written to the index together, in one transaction.
constexpr std::size_t kGroupesParEcriture = 4096;

// The files of some consecutive sizes, and those sizes: position in the list and number of files.
struct Lot {
  std::vector<store::FichierCourt> fichiers;
  std::vector<std::pair<std::size_t, std::int64_t>> positions;
};

// Files are read in path order: each reader's kept folders then serve file after file.
void trierParChemin(std::vector<store::FichierCourt>& fichiers) {
  std::sort(fichiers.begin(), fichiers.end(),
            [](const store::FichierCourt& a, const store::FichierCourt& b) { return a.Chemin < b.Chemin; });
}

// Groups found and not yet written; each counts what it wastes when found.
struct Enregistrement {
  const store::Store& s;
  Resultat& r;
  std::vector<store::GroupeAPoser> enAttente;

  void ajouter(std::int64_t numero, const std::vector<store::FichierCourt>& fichiers) {
    store::GroupeAPoser g{numero, {}, fichiers.front().SHA};
    for (const auto& f : fichiers) g.IDs.push_back(f.ID);
    enAttente.push_back(std::move(g));
    const auto enTrop = static_cast<std::int64_t>(fichiers.size()) - 1;
    r.Groupes += 1;
    r.EnTrop += enTrop;
    r.Recuperable += enTrop * fichiers.front().Taille;
  }
  // Writes the groups waiting once there are enough of them for one transaction.
  ::sorvane::Resultat<void> ecrireSiPlein() {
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

  // The sizes are taken in lots of a few hundred files, hashed together, so that the
  // readers are woken once per lot and per pass rather than once per size. While the
  // readers read, this thread reads the next lot from the index or writes groups.
  Lot courant, suivant;
  std::vector<store::FichierCourt> aRelire;
  // One pool of readers for the whole search; it ends before the lists it reads.
  Lecteurs pool(lecteurs);
  std::size_t i = 0;
  auto remplir = [&](Lot& lot) -> ::sorvane::Resultat<void> {
    lot.fichiers.clear();
    lot.positions.clear();
    while (i < tailles->size() && lot.fichiers.size() < kParLot) {
      auto fichiers = s.FichiersDeTaille((*tailles)[i]);
      if (!fichiers)
        return echec(fichiers.error().contexte("lecture des fichiers de " + std::to_string((*tailles)[i]) + " octets"));
      if (fichiers->size() >= 2) {
        lot.positions.push_back({i, static_cast<std::int64_t>(fichiers->size())});
        std::move(fichiers->begin(), fichiers->end(), std::back_inserter(lot.fichiers));
      }
      ++i;
    }
    trierParChemin(lot.fichiers);
    return {};
  };
  std::int64_t numero = 0;
  // Files each hashed file under its size and hash.
  auto classer = [](ParEmpreinte& groupes) {
    return [&groupes](store::FichierCourt&& f) { groupes[{f.Taille, f.SHA}].push_back(std::move(f)); };
  };

  if (auto e = remplir(courant); !e) return echouer(e.error());
  while (!courant.positions.empty()) {
    if (contexte.stop_requested()) return arreter();
    ParEmpreinte debuts, trouves;
    if (auto e = pool.lancer(contexte, courant.fichiers, kDebut); !e) return echouer(e.error());
    auto pret = remplir(suivant);
    ajouter(r, pool.recueillir(classer(debuts)));
    if (!pret) return echouer(pret.error());
    if (contexte.stop_requested()) return arreter();
    // Up to 4096 bytes the first hash covers the whole file; above, the files that
    // still agree are hashed whole.
    aRelire.clear();
    for (auto& [cle, memes] : debuts) {
      if (memes.size() < 2) continue;
      if (cle.first <= kDebut)
        trouves.emplace(cle, std::move(memes));
      else
        std::move(memes.begin(), memes.end(), std::back_inserter(aRelire));
    }
    trierParChemin(aRelire);
    if (auto e = pool.lancer(contexte, aRelire, 0); !e) return echouer(e.error());
    auto ecrit = groupes.ecrireSiPlein();
    ajouter(r, pool.recueillir(classer(trouves)));
    if (!ecrit) return echouer(ecrit.error());
    if (contexte.stop_requested()) return arreter();
    // Recorded size by size, largest first; a cancellation stops between two sizes.
    for (const auto& [p, nombre] : courant.positions) {
      if (contexte.stop_requested()) return arreter();
      const std::int64_t taille = (*tailles)[p];
      r.Candidats += nombre;
      for (auto it = trouves.lower_bound({taille, ""}); it != trouves.end() && it->first.first == taille; ++it)
        if (it->second.size() >= 2) groupes.ajouter(++numero, it->second);
      if (p % kPasProgres == 0) signaler("Comparaison", static_cast<std::int64_t>(p) + 1, n);
    }
    std::swap(courant, suivant);
  }
  if (auto e = groupes.ecrire(); !e) return echouer(e.error());
  signaler("Comparaison", n, n);
  return fin;
}

}  // namespace sorvane::doublons
