// The qualification run: every waiting file is read, screened for personal data,
// studied with its folder, given a nature by the chain and decided by the policy,
// batch after batch of whole folders, each batch written in a few transactions
// while the workers prepare the next.
#include "pilote/qualification.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include "dov/dov.h"
#include "folder/folder.h"
#include "pilote/pilote.h"
#include "recherche/recherche.h"
#include "qualif/qualif.h"
#include "sensitive/sensitive.h"
#include "texte/texte.h"

namespace sorvane::pilote {

namespace {

constexpr std::string_view kInventorie = model::EtatInventorie;
constexpr std::string_view kExtrait = model::EtatExtrait;

// The index as the chain's memory of earlier answers.
class MemoireIndex : public qualif::Memoire {
 public:
  explicit MemoireIndex(const store::Store& s) : s_(s) {}
  Resultat<void> EcrireMemoire(const std::vector<model::Souvenir>& l) override {
    if (l.empty()) return {};
    return s_.EcrireMemoire(l);
  }
  Resultat<std::map<std::string, model::Souvenir>> LireMemoire(const std::vector<std::string>& cles) override {
    return s_.LireMemoire(cles);
  }

 private:
  const store::Store& s_;
};

// The counters of a run, or of one batch's preparation, shared by its workers.
struct Compteurs {
  std::atomic<std::int64_t> qualifies{0}, sensibles{0}, nonExtraits{0}, echecs{0}, ibanSeul{0};

  auto tous() { return std::array{&qualifies, &sensibles, &nonExtraits, &echecs, &ibanSeul}; }
  // Adds another's counts to these.
  void ajouter(Compteurs& autre) {
    for (std::size_t k = 0; k < tous().size(); ++k) *tous()[k] += autre.tous()[k]->load();
  }
};

model::DemandeQualification demande(const model::Fichier& f, std::string extrait, std::string contexte) {
  model::DemandeQualification d;
  d.Nom = f.Nom;
  d.Extension = f.Extension;
  d.CheminRelatif = texte::dernierElement(f.Dossier);
  d.Extrait = std::move(extrait);
  d.ContexteDossier = std::move(contexte);
  d.Etiquettes = dov::Natures();
  return d;
}

// Reads and screens one file; changes the record in memory only.
void preparerFichier(model::Fichier& f, const sensitive::Detecteur& det, int extrait, Compteurs& n,
                     const rules::Politique& p, plateforme::Dossiers& dossiers) {
  // Stored paths are canonical: no link lies on their way unless the tree was
  // swapped after the analysis, and such a file is not read. A worker keeps its
  // folders open for the run, so that a file opens from its folder rather than
  // one folder at a time from the root.
  extract::Extraction x = ExtraireSansPanique(f.Chemin, extrait, "/", dossiers);
  f.Extrait = std::move(x.extrait.Texte);
  f.Extractible = x.extrait.Extractible;
  f.Lecture = x.extrait.Raison;
  if (!f.Extractible) {
    ++n.nonExtraits;
    return;
  }
  const sensitive::Verdict v = det.EstSensible(f.Extrait);
  if (!v.Sensible) return;
  if (rules::IBANSeul(v.Motifs)) {
    ++n.ibanSeul;
    if (!p.IBANSeulBloque) return;
  }
  f.Sensible = true;
  f.MotifsSensibles = v.Motifs;
  f.Extrait.clear();
  ++n.sensibles;
  const model::ReponseQualification r = dov::QualifierLocal(demande(f, "", std::string(texte::dernierElement(f.Dossier))));
  f.Etiquette = r.Etiquette;
  f.Certitude = r.Certitude;
  f.SourceNature = "local";
}

// A batch: the waiting files of whole folders, the other files of those folders
// (for the folder study only), where the run stood when the batch was closed
// (its progress line and its errors name that), and what its preparation counted.
struct Lot {
  std::vector<model::Fichier> fichiers, contexte;
  std::int64_t vus = 0, dossiers = 0;
  std::string dernier;
  Compteurs n;
  // Files taken by a worker and files done, and whether the batch's study was
  // taken and is done, under the team's mutex.
  std::size_t pris = 0, faits = 0;
  bool etudePrise = false, etudiee = false;
  // What the study of the prepared batch gives: its folders' records, its cases
  // and its decided files; or the error of its chain, or what it threw.
  std::vector<model::Dossier> fiches;
  std::vector<qualif::Cas> cas;
  std::vector<std::size_t> rang;
  std::vector<model::Fichier> decides;
  std::optional<Erreur> erreur;
  std::exception_ptr exception;

  // Empties the batch for the next one, keeping its memory.
  void vider() {
    fichiers.clear();
    contexte.clear();
    dernier.clear();
    vus = dossiers = 0;
    for (auto* c : n.tous()) c->store(0);
    pris = faits = 0;
    etudePrise = etudiee = false;
    fiches.clear();
    cas.clear();
    rang.clear();
    decides.clear();
    erreur.reset();
    exception = nullptr;
  }
};

// Lowers the calling thread's priority as far as it goes (best effort: a hint
// that changes no result). The run's thread does every index write, the part
// of the run no worker can share: with as many workers as cores it would
// otherwise wait for a core at every tick while the workers prepare, and every
// batch would be written later. A worker, lowered, gives way to it and takes
// the cores it leaves; it gives way to other programs too, which is fair for
// background work. Linux sets a thread's priority on its own.
void cederLaPlace() { (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19); }

// Whether the workers mark their heaps for huge pages as they start, and the
// blocks taken out of use by the marks, kept (and reachable) until the process ends.
std::atomic<bool> grandesPages{false};
std::mutex gardesMu;
std::vector<void*>* gardes = nullptr;

// Marks the heap serving the calling thread for huge pages. A thread's own
// allocator arena lies in heaps of 64 MiB aligned on their size; the process's
// main heap lies below the program break, and is first grown by what the
// allocator keeps in hand so that the marked range holds it. The 2 MiB range
// where the heap stood when marked already holds small pages (the arena's
// first pages, written when it was made): what is left of it is taken out of
// use, in blocks touched only at their heads, so that the thread's texts fall
// on huge pages.
void marquerLeTas() {
  constexpr std::uintptr_t kTas = std::uintptr_t{64} << 20, kGrande = std::uintptr_t{2} << 20;
  constexpr std::size_t kBloc = 96 << 10;  // below the allocator's mapping threshold
  auto adresse = [](const void* p) { return reinterpret_cast<std::uintptr_t>(p); };
  void* p = std::malloc(64);
  if (!p) return;
  const std::uintptr_t a = adresse(p), bord = (a + kGrande - 1) & ~(kGrande - 1);
  std::free(p);
  const void* pause = ::sbrk(0);
  if (a > adresse(pause)) {
    if (::madvise(reinterpret_cast<void*>(a & ~(kTas - 1)), kTas, MADV_HUGEPAGE) != 0) return;
  } else {
    std::vector<void*> blocs;
    while (blocs.size() < 64 && ::sbrk(0) == pause)
      if (void* b = std::malloc(kBloc)) blocs.push_back(b);
      else break;
    const std::uintptr_t fin = adresse(::sbrk(0));
    for (void* b : blocs) std::free(b);
    if (fin <= bord || ::madvise(reinterpret_cast<void*>(bord), fin - bord, MADV_HUGEPAGE) != 0) return;
  }
  std::vector<void*> pris;
  for (std::uintptr_t k = 0; k < kGrande / kBloc + 1; ++k) {
    void* b = std::malloc(kBloc);
    if (!b) break;
    if (adresse(b) + kBloc > bord) {
      std::free(b);
      break;
    }
    pris.push_back(b);
  }
  std::lock_guard l(gardesMu);
  if (!gardes) gardes = new std::vector<void*>;
  gardes->insert(gardes->end(), pris.begin(), pris.end());
}

// Written batches emptied off the run's thread: by then a batch holds each of
// its files three times (its records, its cases' and its decided ones), whose
// freeing would otherwise hold up the next write. A batch given back returns
// emptied, with its memory, for a later gathering; going away, the cleaner
// leaves the batches not emptied yet to be freed with it.
class Menage {
 public:
  Menage() : fil_([this] {
    cederLaPlace();
    vider();
  }) {}
  ~Menage() {
    {
      std::lock_guard l(mu_);
      fin_ = true;
    }
    cv_.notify_all();
    fil_.join();
  }
  Menage(const Menage&) = delete;
  Menage& operator=(const Menage&) = delete;

  void rendre(std::unique_ptr<Lot> b) {
    {
      std::lock_guard l(mu_);
      sales_.push_back(std::move(b));
    }
    cv_.notify_one();
  }
  // An emptied batch, or a new one when none is ready.
  std::unique_ptr<Lot> prendre() {
    std::lock_guard l(mu_);
    if (propres_.empty()) return std::make_unique<Lot>();
    std::unique_ptr<Lot> b = std::move(propres_.back());
    propres_.pop_back();
    return b;
  }

 private:
  void vider() {
    std::unique_lock l(mu_);
    for (;;) {
      cv_.wait(l, [&] { return fin_ || !sales_.empty(); });
      if (fin_) return;
      std::unique_ptr<Lot> b = std::move(sales_.front());
      sales_.pop_front();
      l.unlock();
      b->vider();
      l.lock();
      propres_.push_back(std::move(b));
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Lot>> sales_;
  std::vector<std::unique_ptr<Lot>> propres_;
  bool fin_ = false;
  // Last: started once everything it uses exists.
  std::thread fil_;
};

// The preparation workers, `places` threads kept for the whole run, so that
// each keeps its buffers and its warmed memory from one batch to the next.
// Batches handed over are shared out file by file in the order they came; the
// run's thread meanwhile writes the batch before. With an `etude`, a batch once
// prepared is studied by the worker that prepared its last file, or by the run's
// thread when it is already waiting for that batch. Going away, the team lets
// each worker finish the file or the study it holds and leaves the rest untouched.
class Equipe {
 public:
  Equipe(int places, std::function<void(Lot&, std::size_t, plateforme::Dossiers&)> travail,
         std::function<void(Lot&)> etude)
      : travail_(std::move(travail)), etude_(std::move(etude)) {
    // Each worker keeps up to 8 folders open (files come folder by folder), and
    // the whole team no more than a quarter of the process's descriptors.
    struct rlimit lim {};
    const std::size_t n = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                              ? static_cast<std::size_t>(lim.rlim_cur)
                              : 1024;
    dossiersParPlace_ = std::clamp<std::size_t>(n / 4 / static_cast<std::size_t>(std::max(places, 1)), 1, 8);
    for (int j = 0; j < places; ++j) fils_.emplace_back([this] { travailler(); });
  }
  ~Equipe() {
    congedier();
    fils_.clear();
  }
  Equipe(const Equipe&) = delete;
  Equipe& operator=(const Equipe&) = delete;

  // Once every batch is written: the workers end meanwhile, and going away
  // the team finds them gone.
  void congedier() {
    {
      std::lock_guard l(mu_);
      arret_ = true;
    }
    pret_.notify_all();
  }

  void confier(Lot& b) {
    if (b.fichiers.empty()) return;
    {
      std::lock_guard l(mu_);
      file_.push_back(&b);
    }
    pret_.notify_all();
  }
  // Whether every file of the batch is prepared, and the batch studied.
  bool prete(const Lot& b) {
    std::lock_guard l(mu_);
    return b.faits == b.fichiers.size() && (!etude_ || b.etudiee);
  }
  // Whether fewer than half of the batch's files are prepared: the wait for it has a while to go.
  bool loin(const Lot& b) {
    std::lock_guard l(mu_);
    return b.faits * 2 < b.fichiers.size();
  }
  // Returns once every file of the batch is prepared, and the batch studied.
  void attendre(Lot& b) {
    std::unique_lock l(mu_);
    attendu_ = &b;
    fini_.wait(l, [&] { return b.faits == b.fichiers.size(); });
    if (etude_ && !b.etudePrise) etudier(b, l);
    fini_.wait(l, [&] { return !etude_ || b.etudiee; });
    attendu_ = nullptr;
  }

 private:
  // Studies `b`, the lock let go meanwhile.
  void etudier(Lot& b, std::unique_lock<std::mutex>& l) {
    b.etudePrise = true;
    l.unlock();
    try {
      etude_(b);
    } catch (...) {
      b.exception = std::current_exception();
    }
    l.lock();
    b.etudiee = true;
  }
  void travailler() {
    cederLaPlace();
    if (grandesPages.load(std::memory_order_relaxed)) marquerLeTas();
    plateforme::Dossiers dossiers(dossiersParPlace_);  // this worker's open folders, for the run
    std::unique_lock l(mu_);
    for (;;) {
      pret_.wait(l, [&] { return arret_ || !file_.empty(); });
      if (arret_) return;
      Lot& b = *file_.front();
      const std::size_t i = b.pris++;
      if (b.pris == b.fichiers.size()) file_.pop_front();
      l.unlock();
      travail_(b, i, dossiers);
      l.lock();
      if (++b.faits == b.fichiers.size()) {
        if (etude_ && attendu_ != &b) etudier(b, l);
        fini_.notify_all();
      }
    }
  }

  std::function<void(Lot&, std::size_t, plateforme::Dossiers&)> travail_;
  std::size_t dossiersParPlace_ = 1;
  std::function<void(Lot&)> etude_;
  std::mutex mu_;
  std::condition_variable pret_, fini_;
  std::deque<Lot*> file_;
  const Lot* attendu_ = nullptr;
  bool arret_ = false;
  std::vector<std::jthread> fils_;
};

// Where the run's batches end. A batch is closed once the files gathered since
// the last such close reach `Groupe`, as they always were. Without a Dov key it
// is also closed sooner, so that the workers start early and the run's last
// write follows its last preparation closely: the first batch holds about a
// sixteenth of `Groupe`, each next one half again as many, and near the end
// half of the files left. Such an early close never parts folders whose study
// depends on one another: an application folder and a folder below it, or two
// paths of the same key, stay in one batch as they would have in the larger
// one. With a key, smaller batches would change what the chain asks Dov, as a
// later batch finds earlier answers in the memory: the batches stay whole.
class Decoupe {
 public:
  Decoupe(const std::vector<std::string>& dossiers, std::int64_t aFaire, int groupe, bool tot)
      : aFaire_(aFaire),
        groupe_(static_cast<std::size_t>(groupe)),
        premier_(std::max<std::size_t>(1, groupe_ / 16)),
        cible_(premier_),
        tot_(tot) {
    if (tot_)
      for (const auto& d : dossiers) restants_.insert(rules::normaliser(d));
  }

  // Notes that folder `d` was gathered into `b`: its waiting files from `fichiers`
  // on, its other files from `contexte` on.
  void ajouter(const std::string& d, const Lot& b, std::size_t fichiers, std::size_t contexte) {
    const std::size_t n = b.fichiers.size() - fichiers;
    depuisGroupe_ += n;
    aFaire_ -= static_cast<std::int64_t>(n);
    if (!tot_) return;
    std::string cle = rules::normaliser(d);
    if (auto it = restants_.find(cle); it != restants_.end()) restants_.erase(it);
    ++cles_[cle];
    bloquants_.push_back(membres_.size());
    membres_.push_back({std::move(cle), fichiers, b.fichiers.size(), contexte, b.contexte.size(), std::nullopt});
  }

  // Whether `b` is to be closed now.
  bool fermer(const Lot& b) {
    if (depuisGroupe_ >= groupe_) return true;
    const std::size_t n = b.fichiers.size();
    if (!tot_ || n < premier_ || (n < cible_ && static_cast<std::int64_t>(n) < aFaire_)) return false;
    std::erase_if(bloquants_, [&](std::size_t i) { return !retient(membres_[i], b); });
    return bloquants_.empty();
  }

  // After `b` was closed.
  void ferme() {
    if (depuisGroupe_ >= groupe_) depuisGroupe_ = 0;
    else cible_ = std::min(groupe_, cible_ + cible_ / 2 + 1);
    membres_.clear();
    cles_.clear();
    bloquants_.clear();
  }

 private:
  struct Membre {
    std::string cle;
    std::size_t f0, f1, c0, c1;
    std::optional<bool> applicatif;
  };

  // Whether a folder not gathered yet has key `cle` or lies above it.
  bool restantAuDessus(const std::string& cle) const {
    if (restants_.contains(cle)) return true;
    for (std::size_t i = 0; i < cle.size(); ++i) {
      if (cle[i] != '/') continue;
      if (i == 0 ? restants_.contains("") || restants_.contains("/") : restants_.contains(cle.substr(0, i)))
        return true;
    }
    return false;
  }
  // Whether a folder not gathered yet lies below `cle`.
  bool restantAuDessous(const std::string& cle) const {
    const std::string prefixe = cle.ends_with('/') ? cle : cle + '/';
    auto it = restants_.lower_bound(prefixe);
    return it != restants_.end() && it->starts_with(prefixe);
  }
  // Whether folder `m` of `b` must share a batch with a folder not gathered yet.
  bool retient(Membre& m, const Lot& b) const {
    if (restantAuDessus(m.cle)) return true;
    if (!restantAuDessous(m.cle)) return false;
    if (cles_.at(m.cle) > 1) return true;
    if (!m.applicatif) {
      const auto f = b.fichiers.begin(), c = b.contexte.begin();
      std::vector<model::Fichier> siens(f + std::ptrdiff_t(m.f0), f + std::ptrdiff_t(m.f1));
      siens.insert(siens.end(), c + std::ptrdiff_t(m.c0), c + std::ptrdiff_t(m.c1));
      const auto fiches = folder::Analyser(siens);
      m.applicatif = std::any_of(fiches.begin(), fiches.end(), [](const model::Dossier& x) { return x.Applicatif; });
    }
    return *m.applicatif;
  }

  std::multiset<std::string> restants_;
  std::int64_t aFaire_;
  std::size_t groupe_, premier_, cible_, depuisGroupe_ = 0;
  bool tot_;
  std::vector<Membre> membres_;
  std::map<std::string, int> cles_;
  std::vector<std::size_t> bloquants_;
};

}  // namespace

void TasEnGrandesPages() {
  grandesPages = true;
  marquerLeTas();
}

std::string dollars(double montant) {
  if (montant > 0 && montant < 0.01) return "moins de 0,01 $";
  std::string s = fmt::format("{:.2f}", montant);
  for (char& c : s)
    if (c == '.') c = ',';
  return s + " $";
}

std::string ResultatQualification::String() const {
  std::string s = "Qualifiés " + scan::Nombre(Qualifies) + " · Données personnelles " + scan::Nombre(Sensibles) +
                  " · Sans texte " + scan::Nombre(NonExtraits);
  if (Echecs > 0) s += " · Échecs " + scan::Nombre(Echecs);
  if (IbanSeul > 0) s += " · IBAN seul " + scan::Nombre(IbanSeul);
  if (Appels > 0) s += " · Appels à Dov " + scan::Nombre(Appels) + " · Coût estimé " + dollars(qualif::Dollars(Jetons));
  if (Plafond) s += " · Plafond atteint";
  return s;
}

namespace {

// An extraction whose crash reads as a file that could not be read.
template <class Extraction>
extract::Extraction sansPanique(Extraction&& extraire) {
  try {
    return extraire();
  } catch (...) {
    extract::Extraction x;
    x.extrait.Raison = "lecture_impossible";
    return x;
  }
}

}  // namespace

extract::Extraction ExtraireSansPanique(const std::string& chemin, int limite, const std::string& racine) {
  return sansPanique([&] { return extract::Extraire(chemin, limite, racine); });
}

extract::Extraction ExtraireSansPanique(const std::string& chemin, int limite, const std::string& racine,
                                        plateforme::Dossiers& dossiers) {
  return sansPanique([&] { return extract::Extraire(chemin, limite, racine, dossiers); });
}

Resultat<std::int64_t> reprendreReportes(const store::Store& s, model::Temps date, const rules::Politique& p) {
  const rules::Duree horizon = rules::kJour * std::clamp<std::int64_t>(p.Dov.HorizonJours, 0, 73000);
  std::vector<std::int64_t> ids;
  auto r = s.NaturesReportees({"sans_enjeu", "plafond", "echec"}, [&](const std::vector<store::Reporte>& page) {
    for (const auto& x : page)
      if (!x.Fichier.Sensible && p.NatureDecide(x.Fichier, x.Dossier, date, horizon, dov::Natures()))
        ids.push_back(x.Fichier.ID);
    return Resultat<void>{};
  });
  if (!r) return std::unexpected(Erreur::enveloppe("natures à revoir", r.error()));
  if (ids.empty()) return 0;
  if (auto q = s.Requalifier(ids); !q) return std::unexpected(Erreur::enveloppe("natures à revoir", q.error()));
  return static_cast<std::int64_t>(ids.size());
}

FinQualification Qualifier(std::stop_token contexte, const store::Store& s, const Rapporteur& rapporteur,
                           OptionsQualification o) {
  FinQualification fin;
  ResultatQualification& res = fin.resultat;
  auto echouer = [&](Erreur e) {
    fin.erreur = echec(std::move(e));
    return fin;
  };

  if (o.Extrait < 1) o.Extrait = 4000;
  if (o.Parallele < 1) o.Parallele = 8;
  if (o.Groupe < 1) o.Groupe = 2000;
  if (o.Maintenant == 0) o.Maintenant = std::time(nullptr);
  if (o.Politique.SeuilCertitude == 0) o.Politique = rules::PolitiqueParDefaut();
  const rules::Politique& politique = o.Politique;
  if (auto v = politique.Valider(); !v) return echouer(v.error());

  auto verrou = tenirEtReprendre(s, "qualification");
  if (!verrou) return echouer(verrou.error());
  // The log checkpointed at the analysis's rhythm while the run writes: the same
  // commits, and each page copied into the index once at the run's end rather than
  // again at every thousand pages; SQLite's rhythm back at every end (best effort:
  // the rhythm changes no data).
  const std::unique_ptr<const store::Store, void (*)(const store::Store*)> rythme(
      s.RythmeAnalyse(true) ? &s : nullptr, [](const store::Store* x) { (void)x->RythmeAnalyse(false); });

  // The detector's tables are made on a thread of their own while this one reads
  // what the run has to do; the detector is set from them before any text is screened.
  auto tables = std::async(std::launch::async, [] { return sensitive::Nouveau(); });
  sensitive::Detecteur detecteur;
  dov::TestSensible test = [&detecteur, &politique](std::string_view t) {
    sensitive::Verdict v = detecteur.EstSensible(t);
    if (v.Sensible && !politique.IBANSeulBloque && rules::IBANSeul(v.Motifs)) v.Sensible = false;
    return std::make_pair(v.Sensible, v.Motifs);
  };

  qualif::Bilan bilan;
  MemoireIndex memoire(s);
  qualif::Interrogateur it;
  const bool avecCle = !o.Cle.empty();
  if (avecCle) {
    auto client = std::make_shared<dov::Client>(dov::Nouveau(o.Cle, o.URL));
    client->ExtraitMax = static_cast<int>(std::clamp<std::int64_t>(politique.Dov.ExtraitCaracteres, 0, 1 << 20));
    auto garde = std::make_shared<dov::Garde>(client, test);
    it.Client = *client;
    it.Moteur = garde;
    it.Memoire_ = o.Complet ? nullptr : &memoire;
    it.Bilan_ = &bilan;
    it.Plafond = qualif::PlafondJetons(politique.Dov.PlafondDollars);
    it.Parallele = o.Parallele;
    res.Moteur = garde->Nom();
  } else {
    res.Moteur = dov::Local().Nom() + "+garde";
  }
  const qualif::Chaine chaine =
      qualif::Construire({politique, avecCle ? &it : nullptr, o.Maintenant, &bilan, o.Complet});

  auto repris = reprendreReportes(s, o.Maintenant, politique);
  if (!repris) return echouer(repris.error());
  res.Repris = *repris;

  std::vector<std::string> dossiers;
  {
    std::set<std::string> vus;
    for (auto etat : {kInventorie, kExtrait}) {
      auto l = s.DossiersATraiter(etat);
      if (!l) return echouer(Erreur::enveloppe("dossiers à qualifier", l.error()));
      for (auto& d : *l)
        if (vus.insert(d).second) dossiers.push_back(std::move(d));
    }
  }
  if (dossiers.empty()) {
    if (o.Incremental) return fin;
    return echouer(Erreur("rien à qualifier : aucune analyse"));
  }

  detecteur = tables.get();

  const model::Temps debutUnix = std::time(nullptr);
  const auto debut = std::chrono::steady_clock::now();
  Compteurs n;
  std::string dernier;
  // The batch being gathered, those handed to the team and not written yet (oldest
  // first, `enVol` files in all), and written ones, emptied and kept for their
  // memory. They outlive the team, whose workers hold them.
  std::unique_ptr<Lot> courant = std::make_unique<Lot>();
  std::deque<std::unique_ptr<Lot>> confies;
  Menage menage;
  std::size_t enVol = 0;
  // The folder study of a prepared batch, over the batch followed by its
  // context: the batch is moved there and back rather than copied with its extracts.
  auto etudierDossiers = [](Lot& b) {
    std::vector<model::Fichier> etudies;
    etudies.swap(b.fichiers);
    const std::size_t taille = etudies.size();
    etudies.insert(etudies.end(), std::make_move_iterator(b.contexte.begin()),
                   std::make_move_iterator(b.contexte.end()));
    b.contexte.clear();
    b.fiches = folder::Analyser(etudies);
    etudies.erase(etudies.begin() + std::ptrdiff_t(taille), etudies.end());
    etudies.swap(b.fichiers);
  };
  // The cases of a studied batch, their chain and every file's decision.
  auto trancher = [&](Lot& b) -> Resultat<void> {
    std::vector<model::Fichier>& lot = b.fichiers;
    const auto dossierDe = rules::DossierDe(b.fiches);
    for (std::size_t i = 0; i < lot.size(); ++i) {
      if (lot[i].Sensible) continue;
      // The extract moves to the request, and the records copied from here on
      // are copied without it.
      qualif::Cas c;
      c.Demande = demande(lot[i], std::move(lot[i].Extrait), "");
      lot[i].Extrait.clear();
      c.F = lot[i];
      c.Dossier = dossierDe(lot[i].Dossier);
      b.cas.push_back(std::move(c));
      b.rang.push_back(i);
    }
    if (auto r = chaine.Qualifier(contexte, b.cas); !r)
      return std::unexpected(Erreur::enveloppe("qualification", r.error()));
    for (std::size_t k = 0; k < b.cas.size(); ++k) {
      model::Fichier& f = lot[b.rang[k]];
      const qualif::Verdict& v = *b.cas[k].Verdict_;
      f.Etiquette = v.Etiquette;
      f.Certitude = v.Certitude;
      f.SourceNature = v.Source_;
      f.AppuiNature = v.Appui;
      if (v.Source_ == "echec") ++b.n.echecs;
      else ++b.n.qualifies;
    }
    // The policy decides every file, then the folder rule lays its own decisions over it:
    // an application folder's files follow their folder, an isolated technical file that
    // the policy would archive is set aside. The records move there: the batch keeps of
    // each its id and its sensitive mark (a record's numbers and flags stay as they were
    // when its texts move), which is all that is read of it from here on.
    std::vector<model::Fichier> aDecider(std::make_move_iterator(lot.begin()), std::make_move_iterator(lot.end()));
    b.decides = folder::AppliquerAuxFichiers(b.fiches, rules::Appliquer(std::move(aDecider), b.fiches, politique));
    return {};
  };

  // Without a key the chain neither reads nor writes the index nor waits on Dov:
  // a batch is then studied, qualified and decided as soon as it is prepared,
  // while the run's thread writes the batch before, and written at the end in
  // one transaction, each file's row once with its extract and its nature, rather
  // than its extract first and again with its nature.
  const bool dUnTenant = !avecCle;
  std::function<void(Lot&)> etude;
  if (dUnTenant)
    etude = [&](Lot& b) {
      etudierDossiers(b);
      if (auto r = trancher(b); !r) b.erreur = std::move(r.error());
    };
  Equipe equipe(o.Parallele, [&](Lot& b, std::size_t i, plateforme::Dossiers& dossiers) {
    model::Fichier& f = b.fichiers[i];
    try {
      preparerFichier(f, detecteur, o.Extrait, b.n, politique, dossiers);
    } catch (...) {
      f.Extrait.clear();
      f.Extractible = false;
      f.Lecture = "lecture_impossible";
    }
  }, etude);

  // Writes a prepared batch, on the run's thread: extracts, sensitive marks, the
  // folder study, the chain, the decisions, then its progress line.
  auto ecrire = [&](Lot& b) -> Resultat<void> {
    // About to wait a while for the workers: the log written so far goes into the
    // file meanwhile, so that the run's end copies and syncs only what is left,
    // and the next write starts the log again rather than lengthening it (with a
    // sync of its head, the reason for waiting a while: near the end of a
    // batch's preparation the copy and its syncs would hold up its write).
    if (equipe.loin(b)) (void)s.ReporterJournal();
    equipe.attendre(b);
    if (b.exception) std::rethrow_exception(b.exception);
    const std::vector<model::Fichier>& lot = b.fichiers;
    for (const auto& f : lot) {
      res.Traites.push_back(f.ID);
      if (f.Sensible) qualif::Bilan::Compter(&bilan, "local");
    }
    if (dUnTenant) {
      if (b.erreur) return std::unexpected(std::move(*b.erreur));
      for (std::size_t k = 0; k < b.cas.size(); ++k) b.decides[b.rang[k]].Extrait = std::move(b.cas[k].Demande.Extrait);
      if (auto r = s.EcrireLotDecide(b.decides, b.fiches); !r) return r;
    } else {
      if (auto r = s.MajExtraits(lot); !r) return r;
      etudierDossiers(b);
      if (auto r = s.EnregistrerDossiers(b.fiches); !r)
        return std::unexpected(Erreur::enveloppe("dossiers", r.error()));
      if (auto r = trancher(b); !r) return r;
      if (auto r = s.MajQualificationsNature(b.decides); !r) return r;
    }
    n.ajouter(b.n);

    if (rapporteur) {
      taches::Avancement a;
      a.Phase = "Qualification";
      a.Fait = b.vus;
      a.Detail = scan::Nombre(b.dossiers) + " dossiers · " + scan::Nombre(n.sensibles) + " données personnelles";
      a.Dossier = b.dernier;
      rapporteur(a);
    }
    return {};
  };
  // A batch holds whole folders, read in order: it is named by the last one.
  auto auGroupe = [](const Lot& b) { return "qualification des fichiers jusqu'au dossier " + b.dernier; };

  // Closes the batch gathered so far: the team starts preparing it, and the
  // batches handed over before it are written meanwhile, oldest first; while the
  // oldest is still being prepared and those handed over hold no more than
  // `Groupe` files, the next batch is gathered first, so that the workers find
  // the next batch waiting rather than an empty queue while this thread writes.
  // Index writes stay on this thread, each batch's after its own preparation, in
  // batch order; a preparation never touches the index. With `dernierLot`,
  // every batch handed over is written.
  auto fermer = [&](bool dernierLot) -> Resultat<void> {
    // An empty batch is not one: the context gathered stays for the next.
    if (!courant->fichiers.empty()) {
      courant->vus = res.Vus;
      courant->dossiers = res.Dossiers;
      courant->dernier = dernier;
      equipe.confier(*courant);
      enVol += courant->fichiers.size();
      confies.push_back(std::move(courant));
      courant = menage.prendre();
    }
    while (confies.size() > (dernierLot ? 0u : 1u)) {
      Lot& b = *confies.front();
      if (!dernierLot && enVol <= static_cast<std::size_t>(o.Groupe) && !equipe.prete(b)) break;
      if (auto r = ecrire(b); !r) return std::unexpected(Erreur::enveloppe(auGroupe(b), r.error()));
      enVol -= b.fichiers.size();
      menage.rendre(std::move(confies.front()));
      confies.pop_front();
    }
    return {};
  };

  auto aFaire = s.CompterAQualifier();
  if (!aFaire) return echouer(Erreur::enveloppe("fichiers à qualifier", aFaire.error()));
  Decoupe decoupe(dossiers, *aFaire, o.Groupe, !avecCle);
  // Room for a whole batch's records in each batch from its first folder on, so
  // that gathering never moves the records already gathered (nor touches new
  // memory for each move); a larger batch grows as it would have.
  const auto place = static_cast<std::size_t>(std::clamp<std::int64_t>(std::min<std::int64_t>(o.Groupe, *aFaire), 0, 1 << 14));
  for (const std::string& d : dossiers) {
    if (contexte.stop_requested()) break;
    // Every extract is read again from its file or dropped, so none is read from the index.
    auto tous = s.FichiersDuDossierSansExtrait(d);
    if (!tous) return echouer(Erreur::enveloppe("lecture du dossier " + d, tous.error()));
    // The waiting files, inventoried then extracted, each by name, and the others
    // as context; each record is moved once.
    std::vector<model::Fichier> extraits;
    if (courant->fichiers.capacity() < place) courant->fichiers.reserve(place);
    const std::size_t avant = courant->fichiers.size(), avantContexte = courant->contexte.size();
    for (auto& f : *tous) {
      if (f.Etat_ == kInventorie) courant->fichiers.push_back(std::move(f));
      else if (f.Etat_ == kExtrait) extraits.push_back(std::move(f));
      else courant->contexte.push_back(std::move(f));
    }
    for (auto& f : extraits) courant->fichiers.push_back(std::move(f));
    if (courant->fichiers.size() > avant) {
      res.Dossiers++;
      res.Vus += static_cast<std::int64_t>(courant->fichiers.size() - avant);
      dernier = d;
    }
    decoupe.ajouter(d, *courant, avant, avantContexte);
    if (decoupe.fermer(*courant)) {
      if (auto r = fermer(false); !r) return echouer(r.error());
      decoupe.ferme();
    }
  }
  if (auto r = fermer(true); !r) return echouer(r.error());
  equipe.congedier();

  auto rattaches = s.PropagerDossiersApplicatifs();
  if (!rattaches) return echouer(Erreur::enveloppe("dossiers d'application", rattaches.error()));
  res.Rattaches = *rattaches;

  if (auto r = recherche::MettreAJour(contexte, s, res.Traites, o.Parallele); !r)
    return echouer(Erreur::enveloppe("mise à jour de l'index de recherche", r.error()));

  const qualif::Bilan::Copie copie = bilan.copie();
  res.Qualifies = n.qualifies;
  res.Sensibles = n.sensibles;
  res.NonExtraits = n.nonExtraits;
  res.Echecs = n.echecs;
  res.IbanSeul = n.ibanSeul;
  res.Appels = copie.Appels;
  res.Jetons = copie.Jetons;
  res.Plafond = copie.Plafond;
  res.Sources = copie.Sources;
  res.Duree = std::chrono::steady_clock::now() - debut;

  store::BilanQualification b;
  b.Debut = debutUnix;
  b.Fin = std::time(nullptr);
  b.Fichiers = static_cast<int>(res.Vus);
  b.Appels = res.Appels;
  b.Jetons = res.Jetons;
  b.Plafond = res.Plafond;
  b.Sources = res.Sources;
  if (auto r = s.EnregistrerBilan(b); !r) return echouer(Erreur::enveloppe("bilan de qualification", r.error()));

  model::EntreeJournal e;
  e.Quoi = "qualification";
  e.Detail = fmt::format("{} fichiers, {} données personnelles, {} sans texte, moteur {}, {} appels à Dov, {} jetons",
                         res.Vus, res.Sensibles, res.NonExtraits, res.Moteur, res.Appels, res.Jetons);
  fin.erreur = s.Journaliser(e);
  // The log emptied after the run's last write: closing the index then has
  // nothing left to copy back.
  (void)s.TronquerWal();
  return fin;
}

}  // namespace sorvane::pilote
