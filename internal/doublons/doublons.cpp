// The duplicate search over the index: shared sizes first, then the first 4096
// bytes of the files of each size, then whole files while they still agree; each
// set of identical files becomes a group.
#include "doublons/doublons.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <mutex>
#include <span>
#include <thread>

#include "doublons/interne.h"
#include "scan/scan.h"

namespace sorvane::doublons {

namespace {

// Progress is reported every this many sizes.
constexpr std::size_t kPasProgres = 50;

// A size held by more files than this has each of its passes shared out among all
// the readers; smaller ones are compared whole by one reader.
constexpr std::size_t kGrande = 32;
// Small sizes go to one reader together until they hold this many files.
constexpr std::size_t kParTravail = 16;
// Files of the sizes handed out and not yet recorded: past this many, no more
// sizes are read from the index until the first ones are recorded.
constexpr std::size_t kFenetre = 4096;

// Adds what some hashings did to the counters.
void ajouter(Resultat& r, const Comptes& c) {
  r.Relus += c.Relus;
  r.OctetsLus += c.Octets;
  r.Erreurs += c.Erreurs;
}

// Adds what some groups count to the counters.
void ajouterGroupes(Resultat& r, const Resultat& g) {
  r.Groupes += g.Groupes;
  r.EnTrop += g.EnTrop;
  r.Recuperable += g.Recuperable;
}

// A size too large for one reader: its first 4096 bytes, then its files that still
// agree read whole, each pass a list shared out among all the readers.
struct Grande {
  Taille t;
  std::vector<store::FichierCourt> aRelire;
  std::unique_ptr<Liste> passe;
  bool entiere = false;  // the pass under way reads whole files
  bool finie = false;
  Comptes comptes;

  void commencer(Lecteurs& lecteurs, std::stop_token contexte) {
    trierParChemin(t.fichiers);
    passe = std::make_unique<Liste>(t.fichiers, kDebut);
    passe->lancer(lecteurs, contexte);
    avancer(lecteurs, contexte);
  }
  // Moves on once the pass under way has ended: to the whole files, then to the groups.
  void avancer(Lecteurs& lecteurs, std::stop_token contexte) {
    while (!finie && passe->finie()) {
      std::vector<store::FichierCourt> lus;
      comptes += passe->recueillir([&](store::FichierCourt&& f) { lus.push_back(std::move(f)); });
      auto memes = regrouper(std::move(lus));
      if (entiere || t.fichiers.front().Taille <= kDebut) {  // up to 4096 bytes the first hash is the whole
        t.groupes = std::move(memes);
        finie = true;
        return;
      }
      for (auto& m : memes) std::move(m.begin(), m.end(), std::back_inserter(aRelire));
      trierParChemin(aRelire);
      entiere = true;
      passe = std::make_unique<Liste>(aRelire, 0);
      passe->lancer(lecteurs, contexte);
    }
  }
};

// Sizes handed out together: small ones compared by one reader, or one large one.
struct Element {
  std::unique_ptr<Comparaison> petites;
  std::unique_ptr<Grande> grande;
  std::size_t fichiers = 0;

  bool fini() const { return petites ? petites->fini() : grande->finie; }
  std::span<Taille> tailles() { return petites ? std::span(petites->tailles) : std::span(&grande->t, 1); }
  const Comptes& comptes() const { return petites ? petites->comptes : grande->comptes; }
};

// Groups found, written to the index by a thread of its own while the search goes
// on, each transaction taking every group waiting, so that the readers never wait
// for the index (without the thread, on the search's own thread). A group counts in
// the result once its transaction has committed; after a failed write, nothing
// more is written.
class Ecriture {
 public:
  explicit Ecriture(const store::IndexDoublons& s) : s_(s) {}
  ~Ecriture() { (void)finir(); }
  Ecriture(const Ecriture&) = delete;
  Ecriture& operator=(const Ecriture&) = delete;

  // Hands a group over, waiting while too many are waiting already.
  void ajouter(std::int64_t numero, const std::vector<store::FichierCourt>& fichiers) {
    store::GroupeAPoser g{numero, {}, fichiers.front().SHA};
    for (const auto& f : fichiers) g.IDs.push_back(f.ID);
    const auto enTrop = static_cast<std::int64_t>(fichiers.size()) - 1;
    std::unique_lock l(m_);
    place_.wait(l, [&] { return attente_.groupes.size() < kAttenteMax || !erreur_; });
    if (!erreur_) return;
    if (!fil_.joinable() && !sansFil_) {
      try {
        fil_ = std::jthread([this] { ecrire(); });
      } catch (...) {
        sansFil_ = true;
      }
    }
    attente_.groupes.push_back(std::move(g));
    attente_.r.Groupes += 1;
    attente_.r.EnTrop += enTrop;
    attente_.r.Recuperable += enTrop * fichiers.front().Taille;
    if (attente_.groupes.size() < kParEcriture) return;
    if (!sansFil_) {
      travail_.notify_one();
      return;
    }
    Lot lot;
    std::swap(lot, attente_);
    l.unlock();
    poser(lot);
  }
  // The first failed write, if any yet.
  ::sorvane::Resultat<void> etat() const {
    std::lock_guard l(m_);
    return erreur_;
  }
  // Writes what is waiting, ends the thread and adds the groups written to the
  // result; gives the first failed write.
  ::sorvane::Resultat<void> finir(Resultat* r = nullptr) {
    {
      std::lock_guard l(m_);
      fin_ = true;
    }
    travail_.notify_one();
    if (fil_.joinable()) fil_.join();
    if (!attente_.groupes.empty() && erreur_) {  // no thread took them
      Lot lot;
      std::swap(lot, attente_);
      poser(lot);
    }
    if (r) {
      ajouterGroupes(*r, ecrits_);
      ecrits_ = {};
    }
    return erreur_;
  }

 private:
  // Groups written together, at least, while the search goes on.
  static constexpr std::size_t kParEcriture = 256;
  // Groups waiting, at most: beyond, the search waits for the writes.
  static constexpr std::size_t kAttenteMax = 16384;

  struct Lot {
    std::vector<store::GroupeAPoser> groupes;
    Resultat r;  // what its groups count
  };

  // The thread: one transaction at a time, with every group waiting.
  void ecrire() {
    for (;;) {
      Lot lot;
      {
        std::unique_lock l(m_);
        travail_.wait(l, [&] { return fin_ || attente_.groupes.size() >= kParEcriture; });
        if (attente_.groupes.empty() || !erreur_) return;
        std::swap(lot, attente_);
      }
      place_.notify_all();
      if (!poser(lot)) return;
    }
  }

  // Writes one lot in one transaction; false when it failed.
  bool poser(const Lot& lot) {
    ::sorvane::Resultat<void> e;
    try {
      e = s_.PoserGroupesDoublons(lot.groupes);
    } catch (...) {
      e = echec("écriture interrompue");
    }
    std::lock_guard l(m_);
    if (!e) {
      erreur_ = std::unexpected(e.error().contexte("enregistrement des groupes de doublons"));
      attente_ = {};
      place_.notify_all();
      return false;
    }
    ajouterGroupes(ecrits_, lot.r);
    return true;
  }

  const store::IndexDoublons& s_;
  mutable std::mutex m_;
  std::condition_variable travail_, place_;
  Lot attente_;
  Resultat ecrits_;  // the groups committed
  ::sorvane::Resultat<void> erreur_;
  bool fin_ = false;
  bool sansFil_ = false;  // the thread could not be started: the search writes
  std::jthread fil_;
};

}  // namespace

std::string Resultat::String() const {
  std::string s = "Groupes " + scan::Nombre(Groupes) + " · En trop " + scan::Nombre(EnTrop) + " · Récupérable " +
                  scan::TailleLisible(Recuperable) + " · Relus " + scan::Nombre(Relus);
  if (Erreurs > 0) s += " · Erreurs " + scan::Nombre(Erreurs);
  return s;
}

Fin Chercher(std::stop_token contexte, const store::IndexDoublons& s, int lecteurs, std::int64_t tailleMin,
             const Progression& progres) {
  if (lecteurs < 1) lecteurs = 4;
  Fin fin;
  Resultat& r = fin.resultat;
  auto signaler = [&](std::string_view phase, std::int64_t fait, std::int64_t total) {
    if (progres) progres(phase, fait, total);
  };
  // Groups found are written on the way; stopping or failing keeps those found so far.
  Ecriture groupes(s);
  auto echouer = [&](const Erreur& e) {
    (void)groupes.finir(&r);  // the first failure is the one told
    fin.erreur = echec(e);
    return fin;
  };
  auto arreter = [&]() -> Fin& {
    if (auto e = groupes.finir(&r); !e) fin.erreur = echec(e.error());
    return fin;
  };

  if (auto e = s.OublierDoublons(); !e) return echouer(e.error().contexte("effacement des doublons précédents"));
  auto tailles = s.TaillesPartagees(tailleMin);
  if (!tailles) return echouer(tailles.error().contexte("lecture des tailles partagées"));
  const auto n = static_cast<std::int64_t>(tailles->size());
  signaler("Tailles identiques", n, 0);

  // The sizes are read from the index one after the other and handed to the
  // readers at once, while the first ones handed out are recorded in the list's
  // order as they end: the readers never wait for one another, nor for the index.
  std::deque<Element> fenetre;  // handed out and not yet recorded, in the list's order
  std::size_t dansFenetre = 0;  // their files
  Comparaison* ouverte = nullptr;  // the last element's small sizes, not yet handed out
  // One pool of readers for the whole search; it ends before the work it reads.
  Lecteurs pool(lecteurs);
  if (n > 0 && pool.taille() == 0) return echouer(Erreur("recherche de doublons : aucune lecture n'a pu être lancée"));
  auto confierOuverte = [&] {
    if (ouverte) pool.confier({ouverte}, contexte);
    ouverte = nullptr;
  };
  std::int64_t numero = 0;
  // Records the groups of an element's sizes, size by size; false once cancelled.
  auto enregistrer = [&](Element& e) {
    ajouter(r, e.comptes());
    for (Taille& t : e.tailles()) {
      if (contexte.stop_requested()) return false;
      r.Candidats += static_cast<std::int64_t>(t.fichiers.size());
      for (const auto& g : t.groupes) groupes.ajouter(++numero, g);
      if (t.position % kPasProgres == 0) signaler("Comparaison", static_cast<std::int64_t>(t.position) + 1, n);
    }
    return true;
  };

  std::size_t i = 0;
  for (;;) {
    if (contexte.stop_requested()) return arreter();
    while (i < tailles->size() && dansFenetre < kFenetre) {
      const std::size_t p = i++;
      auto fichiers = s.FichiersDeTaille((*tailles)[p]);
      if (!fichiers)
        return echouer(fichiers.error().contexte("lecture des fichiers de " + std::to_string((*tailles)[p]) + " octets"));
      const std::size_t nombre = fichiers->size();
      if (nombre < 2) continue;
      dansFenetre += nombre;
      if (nombre > kGrande) {
        confierOuverte();
        Element& e = fenetre.emplace_back();
        e.fichiers = nombre;
        e.grande = std::make_unique<Grande>();
        e.grande->t = Taille{p, std::move(*fichiers), {}};
        e.grande->commencer(pool, contexte);
        continue;
      }
      if (!ouverte) {
        Element& e = fenetre.emplace_back();
        e.petites = std::make_unique<Comparaison>();
        ouverte = e.petites.get();
      }
      ouverte->tailles.push_back(Taille{p, std::move(*fichiers), {}});
      if ((fenetre.back().fichiers += nombre) >= kParTravail) confierOuverte();
    }
    if (i == tailles->size()) confierOuverte();
    for (Element& e : fenetre)
      if (e.grande) e.grande->avancer(pool, contexte);
    // Recorded size by size, largest first; a cancellation stops between two sizes.
    while (!fenetre.empty() && fenetre.front().fini()) {
      if (!enregistrer(fenetre.front())) return arreter();
      dansFenetre -= fenetre.front().fichiers;
      fenetre.pop_front();
    }
    if (auto e = groupes.etat(); !e) return echouer(e.error());
    if (fenetre.empty() && i == tailles->size()) break;
    if (!fenetre.empty() && (i == tailles->size() || dansFenetre >= kFenetre)) {
      confierOuverte();
      pool.attendre();
    }
  }
  if (auto e = groupes.finir(&r); !e) {
    fin.erreur = echec(e.error());
    return fin;
  }
  signaler("Comparaison", n, n);
  return fin;
}

}  // namespace sorvane::doublons
