#include "recherche/recherche.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <ctime>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "francais/francais.h"
#include "themes/themes.h"

namespace sorvane::recherche {

namespace {

using Lien = std::weak_ptr<const store::Connexion>;

// The search state of one index.
struct Etat {
  std::mutex verrou;  // the build lock
  std::optional<Avancement> enCours;
  std::optional<Erreur> derniere;
};

// Process-wide tables keyed by the shared connection; an entry whose
// connection is gone is dropped on the next lookup, so none keeps it alive.
template <class V>
struct TableParIndex {
  std::map<Lien, std::shared_ptr<V>, std::owner_less<Lien>> entrees;
  std::shared_ptr<V>& de(const store::Store& s) {
    for (auto it = entrees.begin(); it != entrees.end();) it = it->first.expired() ? entrees.erase(it) : ++it;
    auto& e = entrees[s.Lien()];
    if (!e) e = std::make_shared<V>();
    return e;
  }
};

std::mutex verrouEtats;  // the state lock
TableParIndex<Etat> etats;

std::shared_ptr<Etat> etatDe(const store::Store& s) {
  std::lock_guard g(verrouEtats);
  return etats.de(s);
}

// Takes the index's build lock; the state lock is let go before waiting.
std::unique_lock<std::mutex> verrou(const std::shared_ptr<Etat>& e) { return std::unique_lock(e->verrou); }

struct Caches {
  std::shared_ptr<const std::map<std::string, std::int64_t>> vocabulaire;
  std::unordered_map<std::string, std::string> corrections;
  // The mark of the search tables when the caches were last checked: another
  // process's rebuild or update changes it, and the caches are dropped then.
  std::optional<std::string> marque;
};
std::mutex verrouCaches;  // the cache lock
TableParIndex<Caches> caches;
constexpr std::size_t kMaxCorrections = 10000;

const std::map<std::string_view, std::string_view> kMotsNature = {
    {"comptabilite", "comptabilité comptable bilan grand livre balance"},
    {"facture", "facture avoir"},
    {"contrat", "contrat avenant convention bail"},
    {"paie", "paie bulletin salaire fiche de paie"},
    {"juridique", "juridique statuts procès-verbal assemblée"},
    {"commercial", "commercial devis proposition"},
    {"technique", "technique"},
    {"correspondance", "correspondance courrier lettre"},
    {"rapport", "rapport compte rendu"},
    {"media", "média photo vidéo image"},
    {"donnees_applicatives", "application"},
    {"brouillon", "brouillon"},
};

std::string joindre(const std::vector<std::string>& mots) {
  std::string s;
  for (const auto& m : mots) {
    if (!s.empty()) s += ' ';
    s += m;
  }
  return s;
}

std::unexpected<Erreur> annulee() { return echec("opération annulée", Genre::annule); }

using CandidatsDossiers = std::unordered_map<std::string, std::vector<themes::Candidat>>;

// A file's candidates: its folder's (cached), then its name's with keys not
// already among the folder's.
std::vector<themes::Candidat> candidats(const store::LigneAIndexer& f, CandidatsDossiers& cache) {
  auto it = cache.find(f.Dossier);
  if (it == cache.end()) it = cache.emplace(f.Dossier, themes::Candidats(f.Dossier, "")).first;
  auto nom = themes::Candidats("", f.Nom);
  if (nom.empty()) return it->second;
  std::vector<themes::Candidat> r = it->second;
  std::unordered_set<std::string> vues;
  for (const auto& c : r) vues.insert(c.Cle);
  for (auto& c : nom)
    if (!vues.count(c.Cle)) r.push_back(std::move(c));
  return r;
}

// Candidate key to theme key.
using ThemesDe = std::unordered_map<std::string, std::string>;

// The row maker: the theme table, shared, and its own per-folder caches (one row
// maker per thread; the caches only keep what each folder gives).
struct Fabrique {
  const ThemesDe* themeDe = nullptr;
  CandidatsDossiers candidatsDossiers;
  std::unordered_map<std::string, std::string> motsDossiers;
  std::unordered_map<std::string, std::optional<themes::Date>> datesDossiers;

  store::LigneIndex ligne(const store::LigneAIndexer& f) {
    store::LigneIndex l;
    l.ID = f.ID;
    l.Mots[0] = joindre(francais::Mots(f.Nom));
    auto mots = motsDossiers.find(f.Dossier);
    if (mots == motsDossiers.end()) {
      mots = motsDossiers.emplace(f.Dossier, joindre(francais::Mots(f.Dossier))).first;
      datesDossiers.emplace(f.Dossier, themes::DateDuDossier(f.Dossier));
    }
    l.Mots[1] = mots->second;
    std::vector<std::string> motsThemes;
    for (const auto& c : candidats(f, candidatsDossiers)) {
      auto t = themeDe->find(c.Cle);
      if (t == themeDe->end()) continue;
      motsThemes.push_back(c.Cle);
      if (std::find(l.Themes.begin(), l.Themes.end(), t->second) == l.Themes.end()) l.Themes.push_back(t->second);
    }
    l.Mots[2] = joindre(motsThemes);
    l.Mots[3] = motsNature(f.Etiquette);
    l.Mots[4] = joindre(francais::Mots(f.Extrait));
    if (auto d = themes::DateDuNom(f.Nom)) {
      l.NomDe = d->De;
      l.NomA = d->A;
      l.NomPrec = std::string(d->Precision);
    }
    if (auto d = datesDossiers.find(f.Dossier); d != datesDossiers.end() && d->second) {
      l.DossierDe = d->second->De;
      l.DossierA = d->second->A;
    }
    return l;
  }
};

// The tally of one candidate key.
struct Compte {
  std::int64_t n = 0;
  std::int64_t octets = 0;
  std::map<std::string, std::int64_t> formes;
  std::uint64_t e1 = 0;
  std::uint64_t e2 = 0;
  std::int64_t rangs = 0;
  std::int64_t horsNom = 0;
  std::int64_t paie = 0;
};

// Adds another slice's tally of the same key: every part is a sum, a count or
// an exclusive or, so the slices may be tallied apart and in any order.
void ajouter(Compte& k, const Compte& autre) {
  k.n += autre.n;
  k.octets += autre.octets;
  for (const auto& [forme, n] : autre.formes) k.formes[forme] += n;
  k.e1 += autre.e1;
  k.e2 ^= autre.e2;
  k.rangs += autre.rangs;
  k.horsNom += autre.horsNom;
  k.paie += autre.paie;
}

// The threads that share out a page's rows, kept for one rebuild or update.
// `faire(n, f)` cuts [0, n) into one contiguous slice per place and runs
// f(place, begin, end) on each, the first slice on the calling thread, and
// returns once all are done. `lancer(n, f)` shares [0, n) among the other places
// only and returns at once, so that the calling thread may meanwhile write the
// page before or read the next one; `attendre()` returns once they are done. The first exception met is
// thrown again by `faire` or `attendre`. Index reads and writes stay on the
// calling thread.
class Equipe {
 public:
  using Travail = std::function<void(int, std::size_t, std::size_t)>;

  explicit Equipe(int places) : places_(std::max(1, places)) {
    for (int r = 1; r < places_; ++r) fils_.emplace_back([this, r] { travailler(r); });
  }
  ~Equipe() {
    attendreSansErreur();
    {
      std::lock_guard l(mu_);
      arret_ = true;
    }
    pret_.notify_all();
    fils_.clear();
  }
  Equipe(const Equipe&) = delete;
  Equipe& operator=(const Equipe&) = delete;

  int places() const { return places_; }

  void faire(std::size_t n, const Travail& f) {
    if (places_ == 1 || n < 2) {
      f(0, 0, n);
      return;
    }
    demarrer(n, &f, places_);
    std::exception_ptr e;
    try {
      f(0, 0, n / static_cast<std::size_t>(places_));
    } catch (...) {
      e = std::current_exception();
    }
    if (auto autre = finir(); !e) e = autre;
    if (e) std::rethrow_exception(e);
  }

  // With one place the work is done here, before returning.
  void lancer(std::size_t n, Travail f) {
    if (places_ == 1) {
      try {
        f(0, 0, n);
      } catch (...) {
        differee_ = std::current_exception();
      }
      return;
    }
    garde_ = std::move(f);
    demarrer(n, &garde_, places_ - 1);
  }
  void attendre() {
    std::exception_ptr e = finir();
    if (!e) e = std::exchange(differee_, nullptr);
    if (e) std::rethrow_exception(e);
  }
  // Waits without throwing: before what the work writes into goes away.
  void attendreSansErreur() {
    (void)finir();
    differee_ = nullptr;
  }

 private:
  void demarrer(std::size_t n, const Travail* f, int tranches) {
    {
      std::lock_guard l(mu_);
      travail_ = f;
      n_ = n;
      tranches_ = tranches;
      restants_ = places_ - 1;
      erreur_ = nullptr;
      ++tour_;
    }
    pret_.notify_all();
  }
  // Waits for the round under way, if any; gives its first exception.
  std::exception_ptr finir() {
    std::unique_lock l(mu_);
    fini_.wait(l, [&] { return restants_ == 0; });
    travail_ = nullptr;
    return std::exchange(erreur_, nullptr);
  }
  void travailler(int r) {
    std::uint64_t vu = 0;
    std::unique_lock l(mu_);
    for (;;) {
      pret_.wait(l, [&] { return arret_ || tour_ != vu; });
      if (arret_) return;
      vu = tour_;
      const auto* f = travail_;
      // With a slice per place, this place's is slice r; with the calling
      // thread left out, slice r - 1.
      const auto tranche = static_cast<std::size_t>(r - (places_ - tranches_));
      const auto k = static_cast<std::size_t>(tranches_);
      const std::size_t debut = n_ * tranche / k, fin = n_ * (tranche + 1) / k;
      l.unlock();
      std::exception_ptr e;
      try {
        if (debut < fin) (*f)(r, debut, fin);
      } catch (...) {
        e = std::current_exception();
      }
      l.lock();
      if (e && !erreur_) erreur_ = e;
      if (--restants_ == 0) fini_.notify_all();
    }
  }

  const int places_;
  std::mutex mu_;
  std::condition_variable pret_, fini_;
  const Travail* travail_ = nullptr;
  Travail garde_;
  std::size_t n_ = 0;
  int tranches_ = 1;
  int restants_ = 0;
  std::uint64_t tour_ = 0;
  std::exception_ptr erreur_, differee_;
  bool arret_ = false;
  std::vector<std::jthread> fils_;
};

// Waits for the team when it goes out of scope: before what its work writes into goes away.
struct AttenteEquipe {
  Equipe& e;
  ~AttenteEquipe() { e.attendreSansErreur(); }
};

// Makes the rows of a page, each slice with its own place's row maker.
Equipe::Travail fabriquer(std::vector<Fabrique>& fabs, const std::vector<store::LigneAIndexer>& page,
                          std::vector<store::LigneIndex>& l) {
  l.assign(page.size(), {});
  return [&fabs, &page, &l](int r, std::size_t debut, std::size_t fin) {
    for (std::size_t i = debut; i < fin; ++i) l[i] = fabs[static_cast<std::size_t>(r)].ligne(page[i]);
  };
}

// A page of files to index, and the ids asked for that are no longer files.
struct Page {
  std::vector<store::LigneAIndexer> fichiers;
  std::vector<std::int64_t> retirer;
};

// Writes the rows of page after page (`lire` gives none after the last), each
// written on the calling thread while the team makes the next page's rows; the
// first page's rows are made by every place. The pages are read and written in
// order, and a cancellation is noticed before each page is read, as when each
// page is read, made and written in turn: the page read before it is written first.
Resultat<void> parPages(std::stop_token arret, Equipe& equipe, std::vector<Fabrique>& fabs,
                        const std::function<Resultat<std::optional<Page>>()>& lire,
                        const std::function<Resultat<void>(const Page&, std::vector<store::LigneIndex>)>& ecrire) {
  // What the team writes into outlives its work, whatever way this returns.
  std::optional<Page> page, suivante;
  std::vector<store::LigneIndex> lignes, lignesSuivante;
  AttenteEquipe attente{equipe};

  if (arret.stop_requested()) return annulee();
  auto lue = lire();
  if (!lue) return echec(lue.error());
  page = std::move(*lue);
  if (page) equipe.faire(page->fichiers.size(), fabriquer(fabs, page->fichiers, lignes));
  while (page) {
    const bool annule = arret.stop_requested();
    suivante.reset();
    if (!annule) {
      auto l = lire();
      if (!l) return echec(l.error());
      suivante = std::move(*l);
      if (suivante) equipe.lancer(suivante->fichiers.size(), fabriquer(fabs, suivante->fichiers, lignesSuivante));
    }
    auto r = ecrire(*page, std::move(lignes));
    equipe.attendre();
    if (!r) return r;
    if (annule) return annulee();
    page = std::move(suivante);
    lignes = std::move(lignesSuivante);
  }
  return {};
}

// The most frequent form; between equals the longer, then the smaller.
std::string formeCourante(const Compte& c) {
  const std::string* meilleure = nullptr;
  std::int64_t n = 0;
  for (const auto& [forme, k] : c.formes)
    if (!meilleure || k > n || (k == n && forme.size() > meilleure->size())) {
      meilleure = &forme;
      n = k;
    }
  return meilleure ? *meilleure : std::string();
}

// The largest inventory whose build in the run of an update is written straight
// into the live tables, in one transaction: about ten pages of rows, for which
// the index's other writers wait no longer than for a few of its batches.
constexpr std::int64_t kDirecteMax = 10000;

Resultat<store::EtatRecherche> reindexer(std::stop_token arret, const store::Store& s, const Progres& progres,
                                         int parallele, const Limites& limites) {
  const bool direct = limites.Directe;
  const auto debut = std::chrono::steady_clock::now();
  auto couverture = s.CouvertureFichiers();
  if (!couverture) return echec(couverture.error());
  const auto [nombre, max] = *couverture;
  const std::int64_t total = 2 * nombre;
  auto signaler = [&](std::string_view phase, std::int64_t fait) {
    if (progres) progres(phase, fait, total);
  };

  // First pass: tally the candidates across the inventory, each working place
  // its slice of every page, the tallies added up at the end.
  Equipe equipe(parallele);
  ThemesDe themeDe;
  std::vector<Fabrique> fabs(static_cast<std::size_t>(equipe.places()));
  for (auto& f : fabs) f.themeDe = &themeDe;
  struct Decompte {
    std::unordered_set<std::string> dossiers;
    std::unordered_set<std::string> personnes;
    std::unordered_map<std::string, Compte> comptes;
  };
  std::vector<Decompte> decomptes(fabs.size());
  auto compter = [&](const std::vector<store::LigneAIndexer>& page) -> Equipe::Travail {
    return [&](int r, std::size_t debut, std::size_t fin) {
      Decompte& d = decomptes[static_cast<std::size_t>(r)];
      Fabrique& fab = fabs[static_cast<std::size_t>(r)];
      for (std::size_t i = debut; i < fin; ++i) {
        const auto& f = page[i];
        // The persons of a path are those of its folder, taken once per folder,
        // and those of its name.
        if (d.dossiers.insert(f.Dossier).second)
          for (auto& p : themes::Personnes(f.Dossier, "")) d.personnes.insert(std::move(p));
        for (auto& p : themes::Personnes("", f.Nom)) d.personnes.insert(std::move(p));
        const auto liste = candidats(f, fab.candidatsDossiers);
        const std::uint64_t id = static_cast<std::uint64_t>(f.ID);
        const std::uint64_t f1 = melange(id), f2 = melange(id ^ 0x9e3779b97f4a7c15ULL);
        for (std::size_t j = 0; j < liste.size(); ++j) {
          auto& k = d.comptes[liste[j].Cle];
          k.n++;
          k.octets += f.Taille;
          k.formes[liste[j].Libelle]++;
          k.e1 += f1;
          k.e2 ^= f2;
          k.rangs += static_cast<std::int64_t>(j);
          if (!liste[j].DuNom) k.horsNom++;
          if (f.Etiquette == "paie") k.paie++;
        }
      }
    };
  };
  // The build's tables are made while the first page is tallied; dropped
  // unfinished, whatever way this returns, the build leaves the live index as it was.
  std::optional<store::ReconstructionRecherche> construction;
  auto preparer = [&]() -> Resultat<void> {
    auto r = s.ReconstruireIndexRecherche(!direct);
    if (!r) return echec(r.error());
    construction.emplace(std::move(*r));
    return {};
  };
  // The team tallies each page while the calling thread reads the next one. A
  // cancellation is noticed before each page is read.
  std::int64_t lus = 0;
  {
    std::vector<store::LigneAIndexer> page, suivante;
    AttenteEquipe attente{equipe};
    if (arret.stop_requested()) return annulee();
    auto lue = s.LireAIndexer(0, 5000, false);
    if (!lue) return echec(lue.error());
    page = std::move(*lue);
    while (!page.empty()) {
      equipe.lancer(page.size(), compter(page));
      if (!construction)
        if (auto r = preparer(); !r) return echec(r.error());
      const bool annule = arret.stop_requested();
      suivante.clear();
      if (!annule) {
        auto l = s.LireAIndexer(page.back().ID, 5000, false);
        if (!l) return echec(l.error());
        suivante = std::move(*l);
      }
      equipe.attendre();
      if (annule) return annulee();
      lus += static_cast<std::int64_t>(page.size());
      signaler("Thèmes", lus);
      page.swap(suivante);
    }
  }
  if (!construction)
    if (auto r = preparer(); !r) return echec(r.error());
  std::unordered_set<std::string> personnes = std::move(decomptes[0].personnes);
  std::unordered_map<std::string, Compte> comptes = std::move(decomptes[0].comptes);
  for (std::size_t r = 1; r < decomptes.size(); ++r) {
    personnes.merge(decomptes[r].personnes);
    for (const auto& [cle, k] : decomptes[r].comptes) ajouter(comptes[cle], k);
  }
  decomptes.clear();

  // Kept keys, grouped by the set of files they occur in.
  std::map<std::tuple<std::int64_t, std::uint64_t, std::uint64_t>, std::vector<std::string>> groupes;
  for (const auto& [cle, k] : comptes) {
    if (k.n < 3) continue;
    if (nombre >= 20 && static_cast<double>(k.n) > 0.5 * static_cast<double>(nombre)) continue;
    if (personnes.count(cle)) continue;
    if (k.horsNom == 0 && k.paie == k.n) continue;
    groupes[{k.n, k.e1, k.e2}].push_back(cle);
  }
  std::vector<store::Theme> liste;
  for (auto& [g, cles] : groupes) {
    std::sort(cles.begin(), cles.end(), [&](const std::string& a, const std::string& b) {
      const auto ra = comptes[a].rangs, rb = comptes[b].rangs;
      return ra != rb ? ra < rb : a < b;
    });
    store::Theme t;
    for (const auto& c : cles) {
      if (!t.Cle.empty()) t.Cle += '-';
      t.Cle += c;
      if (!t.Libelle.empty()) t.Libelle += ' ';
      t.Libelle += formeCourante(comptes[c]);
    }
    t.N = comptes[cles[0]].n;
    t.Octets = comptes[cles[0]].octets;
    for (const auto& c : cles) themeDe[c] = t.Cle;
    liste.push_back(std::move(t));
  }
  comptes.clear();

  // Second pass: write every row into the shadow tables, or the live ones when
  // direct.
  std::int64_t apres = 0;
  std::int64_t ecrits = 0;
  auto lire = [&]() -> Resultat<std::optional<Page>> {
    auto page = s.LireAIndexer(apres, 1000, true);
    if (!page) return echec(page.error());
    if (page->empty()) return std::nullopt;
    apres = page->back().ID;
    return Page{std::move(*page), {}};
  };
  // Beside the live tables, a commit after so many rows or bytes of text.
  std::int64_t lignesEnCours = 0, octetsEnCours = 0;
  auto ecrire = [&](const Page& page, std::vector<store::LigneIndex> lignes) -> Resultat<void> {
    if (auto r = construction->Ecrire(lignes); !r) return r;
    ecrits += static_cast<std::int64_t>(page.fichiers.size());
    lignesEnCours += static_cast<std::int64_t>(lignes.size());
    for (const auto& l : lignes)
      for (const auto& m : l.Mots) octetsEnCours += static_cast<std::int64_t>(m.size());
    if (lignesEnCours >= limites.LignesParValidation || octetsEnCours >= limites.OctetsParValidation) {
      lignesEnCours = octetsEnCours = 0;
      if (auto r = construction->Valider(); !r) return r;
    }
    signaler("Index", lus + ecrits);
    return {};
  };
  if (auto r = construction->EcrireThemes(liste); !r) return echec(r.error());
  if (auto r = parPages(arret, equipe, fabs, lire, ecrire); !r) return echec(r.error());

  store::EtatRecherche e;
  e.Construit = static_cast<model::Temps>(std::time(nullptr));
  e.Version = std::string(kVersion);
  e.N = nombre;
  e.Max = max;
  e.Duree = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - debut);
  if (auto r = construction->Terminer(e); !r) return echec(r.error());
  oublierVocabulaire(s);
  return e;
}

}  // namespace

std::uint64_t melange(std::uint64_t x) {
  std::uint64_t z = x + 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

std::string motsNature(std::string_view etiquette) {
  if (etiquette.empty()) return "";
  std::string texte(etiquette);
  std::replace(texte.begin(), texte.end(), '_', ' ');
  texte += ' ';
  if (auto it = kMotsNature.find(etiquette); it != kMotsNature.end()) texte += it->second;
  return joindre(francais::Mots(texte));
}

Resultat<store::EtatRecherche> Reindexer(std::stop_token arret, const store::Store& s, const Progres& progres) {
  auto e = etatDe(s);
  auto g = verrou(e);
  return reindexer(std::move(arret), s, progres, 1, Limites{});
}

Resultat<store::EtatRecherche> ReindexerAvec(std::stop_token arret, const store::Store& s, int parallele,
                                             const Limites& limites, const Progres& progres) {
  auto e = etatDe(s);
  auto g = verrou(e);
  return reindexer(std::move(arret), s, progres, parallele, limites);
}

Resultat<void> MettreAJour(std::stop_token arret, const store::Store& s, const std::vector<std::int64_t>& ids,
                           int parallele) {
  auto e = etatDe(s);
  auto g = verrou(e);
  auto etat = s.LireEtatRecherche();
  if (!etat) return echec(etat.error());
  auto couverture = s.CouvertureFichiers();
  if (!couverture) return echec(couverture.error());
  if (etat->Construit == 0 || etat->Version != kVersion ||
      static_cast<double>(ids.size()) > 0.2 * static_cast<double>(couverture->first)) {
    Limites limites;
    limites.Directe = couverture->first <= kDirecteMax;
    if (auto r = reindexer(arret, s, {}, parallele, limites); !r) return echec(r.error());
    return {};
  }
  if (ids.empty()) return {};

  auto cles = s.ClesThemes();
  if (!cles) return echec(cles.error());
  ThemesDe themeDe;
  for (const auto& cle : *cles)
    for (std::size_t debut = 0;;) {
      const auto fin = cle.find('-', debut);
      themeDe[cle.substr(debut, fin == std::string::npos ? std::string::npos : fin - debut)] = cle;
      if (fin == std::string::npos) break;
      debut = fin + 1;
    }

  Equipe equipe(parallele);
  std::vector<Fabrique> fabs(static_cast<std::size_t>(equipe.places()));
  for (auto& f : fabs) f.themeDe = &themeDe;
  std::size_t i = 0;
  auto lire = [&]() -> Resultat<std::optional<Page>> {
    if (i >= ids.size()) return std::nullopt;
    const std::vector<std::int64_t> groupe(ids.begin() + static_cast<std::ptrdiff_t>(i),
                                           ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), i + 1000)));
    i += groupe.size();
    auto fichiers = s.LireAIndexerIDs(groupe);
    if (!fichiers) return echec(fichiers.error());
    std::unordered_set<std::int64_t> presents;
    for (const auto& f : *fichiers) presents.insert(f.ID);
    Page p{std::move(*fichiers), {}};
    for (auto id : groupe)
      if (!presents.count(id)) p.retirer.push_back(id);
    return p;
  };
  auto remplacer = [&](const Page& p, std::vector<store::LigneIndex> lignes) {
    return s.RemplacerIndexRecherche(lignes, p.retirer);
  };
  if (auto r = parPages(arret, equipe, fabs, lire, remplacer); !r) return r;
  store::EtatRecherche nouvel = *etat;
  nouvel.N = couverture->first;
  nouvel.Max = couverture->second;
  if (auto r = s.MajEtatRecherche(nouvel); !r) return r;
  oublierVocabulaire(s);
  return {};
}

Resultat<bool> AJour(const store::Store& s) {
  auto etat = s.LireEtatRecherche();
  if (!etat) return echec(etat.error());
  if (etat->Construit == 0 || etat->Version != kVersion) return false;
  auto couverture = s.CouvertureFichiers();
  if (!couverture) return echec(couverture.error());
  return couverture->first == etat->N && couverture->second == etat->Max;
}

std::pair<std::optional<Avancement>, std::optional<Erreur>> Construction(const store::Store& s) {
  std::lock_guard g(verrouEtats);
  auto& e = etats.de(s);
  if (e->enCours) return {e->enCours, std::nullopt};
  return {std::nullopt, e->derniere};
}

void Assurer(const store::Store& s) {
  auto e = etatDe(s);
  {
    std::lock_guard g(verrouEtats);
    if (e->enCours) return;
    e->enCours = Avancement{"Préparation", 0, 0};
    e->derniere.reset();
  }
  auto travail = [e](store::Store copie) {
    std::optional<Erreur> erreur;
    try {
      auto g = verrou(e);
      auto a = AJour(copie);
      if (!a || !*a) {
        auto r = reindexer(std::stop_token{}, copie, [&](std::string_view phase, std::int64_t fait, std::int64_t total) {
          std::lock_guard gs(verrouEtats);
          e->enCours = Avancement{std::string(phase), fait, total};
        }, 1, Limites{});
        if (!r) erreur = Erreur::enveloppe("index de recherche", r.error());
      }
    } catch (const std::exception& x) {
      erreur = Erreur(std::string("index de recherche : ") + x.what());
    } catch (...) {
      erreur = Erreur("index de recherche : erreur inattendue");
    }
    // The handle's copy goes before the state says the build is over.
    { store::Store fin = std::move(copie); }
    std::lock_guard gs(verrouEtats);
    e->enCours.reset();
    e->derniere = std::move(erreur);
  };
  try {
    std::thread(travail, s).detach();
  } catch (const std::exception& x) {
    std::lock_guard gs(verrouEtats);
    e->enCours.reset();
    e->derniere = Erreur(std::string("index de recherche : ") + x.what());
  }
}

Resultat<std::shared_ptr<const std::map<std::string, std::int64_t>>> vocabulaire(const store::Store& s) {
  std::lock_guard g(verrouCaches);
  auto& c = caches.de(s);
  if (!c->vocabulaire) {
    auto v = s.Vocabulaire();
    if (!v) return echec(v.error());
    c->vocabulaire = std::make_shared<const std::map<std::string, std::int64_t>>(std::move(*v));
  }
  return c->vocabulaire;
}

Resultat<void> suivreIndex(const store::Store& s) {
  auto marque = s.MarqueRecherche();
  if (!marque) return echec(marque.error());
  std::lock_guard g(verrouCaches);
  auto& c = caches.de(s);
  if (c->marque && *c->marque != *marque) {
    c->vocabulaire.reset();
    c->corrections.clear();
  }
  c->marque = std::move(*marque);
  return {};
}

std::optional<std::string> correctionConnue(const store::Store& s, const std::string& cle) {
  std::lock_guard g(verrouCaches);
  auto& c = caches.de(s);
  auto it = c->corrections.find(cle);
  if (it == c->corrections.end()) return std::nullopt;
  return it->second;
}

void retenirCorrection(const store::Store& s, const std::string& cle, const std::string& correction) {
  std::lock_guard g(verrouCaches);
  auto& c = caches.de(s);
  if (c->corrections.size() < kMaxCorrections) c->corrections.emplace(cle, correction);
}

void oublierVocabulaire(const store::Store& s) {
  std::lock_guard g(verrouCaches);
  auto& c = caches.de(s);
  c->vocabulaire.reset();
  c->corrections.clear();
}

}  // namespace sorvane::recherche
