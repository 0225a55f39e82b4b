// Hashing for the duplicate search: one file's SHA-256, the comparison of the
// files of a few sizes by one reader, the lists shared out among all of them, and
// the fixed pool of readers kept for the whole search, the calling thread alone
// seeing the results.
#include <openssl/evp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "doublons/interne.h"
#include "lecture/lecture.h"
#include "plateforme/condense.h"

namespace sorvane::doublons {

namespace {

// Bytes asked of each read.
constexpr std::size_t kBloc = 128 * 1024;

// Folders each reader keeps open.
constexpr std::size_t kDossiersOuverts = 32;
// Files a reader keeps open from the first pass to the second, at most.
constexpr std::size_t kGardesMax = 32;

// What each thread reuses from one file to the next: its read buffer and its digest context.
struct Atelier {
  std::vector<unsigned char> tampon = std::vector<unsigned char>(kBloc);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

Atelier& atelier() {
  thread_local Atelier a;
  return a;
}

// The digest in lower-case hexadecimal.
std::string hexa(const unsigned char* octets, unsigned int n) {
  static constexpr char kChiffres[] = "0123456789abcdef";
  std::string h(2 * static_cast<std::size_t>(n), '0');
  for (unsigned int i = 0; i < n; ++i) {
    h[2 * i] = kChiffres[octets[i] >> 4];
    h[2 * i + 1] = kChiffres[octets[i] & 0x0F];
  }
  return h;
}

// The SHA-256 of the first `limite` bytes of an open regular file (the whole file
// when 0 or less), read from its start wherever its offset stands, with the number
// of bytes read.
::sorvane::Resultat<std::pair<std::string, std::int64_t>> hacher(int fd, std::int64_t limite,
                                                                  const std::string& chemin) {
  Atelier& a = atelier();
  EVP_MD_CTX* ctx = a.ctx.get();
  if (!ctx || EVP_DigestInit_ex(ctx, plateforme::Sha256(), nullptr) != 1) return echec("SHA-256 indisponible");
  std::int64_t lus = 0;
  while (limite <= 0 || lus < limite) {
    std::size_t voulu = a.tampon.size();
    if (limite > 0) voulu = std::min<std::size_t>(voulu, static_cast<std::size_t>(limite - lus));
    ssize_t n = ::pread(fd, a.tampon.data(), voulu, static_cast<off_t>(lus));
    if (n < 0) {
      if (errno == EINTR) continue;
      return echecSysteme(errno, "read " + chemin);
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx, a.tampon.data(), static_cast<std::size_t>(n)) != 1)
      return echec("SHA-256 de " + chemin + " impossible");
    lus += n;
  }
  unsigned char octets[EVP_MAX_MD_SIZE];
  unsigned int taille = 0;
  if (EVP_DigestFinal_ex(ctx, octets, &taille) != 1) return echec("SHA-256 de " + chemin + " impossible");
  return std::pair{hexa(octets, taille), lus};
}

// Orders `v` by key, keeping the given order among equals, and calls `serie` with
// the bounds of each run of at least two equal keys.
template <class T, class Cle, class Serie>
void memesCles(std::vector<T>& v, Cle cle, Serie serie) {
  std::stable_sort(v.begin(), v.end(), [&](const T& a, const T& b) { return cle(a) < cle(b); });
  for (std::size_t i = 0; i < v.size();) {
    std::size_t j = i + 1;
    while (j < v.size() && cle(v[j]) == cle(v[i])) ++j;
    if (j - i >= 2) serie(i, j);
    i = j;
  }
}

// Files of one folder that follow each other in a list are handed to one reader
// together, up to this many: it finds their folder open from one file to the next.
constexpr std::size_t kParSuite = 16;

// Where each run of files of one folder starts in the list, and the list's end.
std::vector<std::size_t> suites(const std::vector<store::FichierCourt>& fichiers) {
  std::vector<std::size_t> bornes;
  std::string_view dossier;
  for (std::size_t i = 0; i < fichiers.size(); ++i) {
    const std::string_view chemin = fichiers[i].Chemin;
    const std::string_view ici = chemin.substr(0, chemin.rfind('/') + 1);
    if (bornes.empty() || ici != dossier || i - bornes.back() >= kParSuite) {
      bornes.push_back(i);
      dossier = ici;
    }
  }
  bornes.push_back(fichiers.size());
  return bornes;
}

// Descriptors a reader holds beyond its kept folders and files: the file it
// reads, the place of a file outside the cache, and the folders it holds while
// it walks down to a new one.
constexpr std::size_t kHorsCache = 4;

// The descriptors a reader may hold with that many kept folders and files; while
// it walks down, the folders it opens join those kept before the oldest are closed.
std::size_t coutLecteur(std::size_t dossiers, std::size_t gardes) { return 2 * dossiers + kHorsCache + gardes; }

}  // namespace

Partage partager(std::size_t lecteurs, std::uint64_t limite) {
  const std::uint64_t moitie = limite / 2;
  Partage p;
  p.lecteurs = std::max<std::size_t>(lecteurs, 1);
  if (moitie / p.lecteurs < coutLecteur(1, 0))
    p.lecteurs = std::max<std::size_t>(static_cast<std::size_t>(moitie / coutLecteur(1, 0)), 1);
  const std::uint64_t parLecteur = moitie / p.lecteurs;
  p.dossiers = 1;
  while (p.dossiers < kDossiersOuverts && coutLecteur(p.dossiers + 1, 0) <= parLecteur) ++p.dossiers;
  while (p.gardes < kGardesMax && coutLecteur(p.dossiers, p.gardes + 1) <= parLecteur) ++p.gardes;
  return p;
}

namespace {

// The share of the process's limit of open files (half of it) for that many readers.
Partage partageDuProcessus(std::size_t lecteurs) {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) rl.rlim_cur = 256;
  return partager(lecteurs, rl.rlim_cur == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max()
                                                        : static_cast<std::uint64_t>(rl.rlim_cur));
}

}  // namespace

struct Poste {
  plateforme::Dossiers dossiers;
  std::size_t gardes = 0;  // files it may keep open between two passes
};

::sorvane::Resultat<std::pair<std::string, std::int64_t>> empreinte(const std::string& chemin, std::int64_t limite,
                                                                     plateforme::Dossiers* dossiers) {
  // Stored paths are canonical: a link on the way means the tree was swapped since the analysis.
  auto f = dossiers ? lecture::Ouvrir(chemin, "/", *dossiers) : lecture::Ouvrir(chemin, "/");
  if (!f) return echec(f.error());
  return hacher(f->fd(), limite, chemin);
}

void trierParChemin(std::vector<store::FichierCourt>& fichiers) {
  std::sort(fichiers.begin(), fichiers.end(),
            [](const store::FichierCourt& a, const store::FichierCourt& b) { return a.Chemin < b.Chemin; });
}

std::vector<std::vector<store::FichierCourt>> regrouper(std::vector<store::FichierCourt>&& fichiers) {
  std::vector<std::vector<store::FichierCourt>> groupes;
  memesCles(
      fichiers, [](const store::FichierCourt& f) -> const std::string& { return f.SHA; },
      [&](std::size_t debut, std::size_t fin) {
        groupes.emplace_back(std::make_move_iterator(fichiers.begin() + static_cast<std::ptrdiff_t>(debut)),
                             std::make_move_iterator(fichiers.begin() + static_cast<std::ptrdiff_t>(fin)));
      });
  return groupes;
}

namespace {

// One size compared by one reader; false when the context stopped it. Its files
// end in its groups or are left behind.
bool comparer(Poste& poste, std::stop_token contexte, Taille& t, Comptes& c) {
  if (t.fichiers.empty()) return true;
  const bool entiers = t.fichiers.front().Taille > kDebut;
  trierParChemin(t.fichiers);
  struct Lu {
    store::FichierCourt* f;
    std::string h;
    plateforme::Descripteur d;  // kept open for the second pass
  };
  std::vector<Lu> lus;
  lus.reserve(t.fichiers.size());
  std::size_t gardes = 0;
  for (auto& f : t.fichiers) {
    if (contexte.stop_requested()) return false;
    auto d = lecture::Ouvrir(f.Chemin, "/", poste.dossiers);
    if (!d) {
      ++c.Erreurs;
      continue;
    }
    auto h = hacher(d->fd(), kDebut, f.Chemin);
    if (!h) {
      ++c.Erreurs;
      continue;
    }
    ++c.Relus;
    c.Octets += h->second;
    Lu lu{&f, std::move(h->first), {}};
    if (entiers && gardes < poste.gardes) {
      lu.d = std::move(*d);
      ++gardes;
    }
    lus.push_back(std::move(lu));
  }
  bool arrete = false;
  memesCles(
      lus, [](const Lu& l) -> const std::string& { return l.h; },
      [&](std::size_t debut, std::size_t fin) {
        if (arrete) return;
        if (!entiers) {  // the first 4096 bytes were the whole content
          auto& g = t.groupes.emplace_back();
          for (std::size_t k = debut; k < fin; ++k) {
            g.push_back(std::move(*lus[k].f));
            g.back().SHA = lus[k].h;
          }
          return;
        }
        std::vector<store::FichierCourt> relus;
        for (std::size_t k = debut; k < fin; ++k) {
          if (contexte.stop_requested()) {
            arrete = true;
            return;
          }
          Lu& l = lus[k];
          auto h = l.d.valide() ? hacher(l.d.fd(), 0, l.f->Chemin) : empreinte(l.f->Chemin, 0, &poste.dossiers);
          l.d = plateforme::Descripteur();
          if (!h) {
            ++c.Erreurs;
            continue;
          }
          ++c.Relus;
          c.Octets += h->second;
          relus.push_back(std::move(*l.f));
          relus.back().SHA = std::move(h->first);
        }
        for (auto& g : regrouper(std::move(relus))) t.groupes.push_back(std::move(g));
      });
  return !arrete;
}

}  // namespace

void Comparaison::faire(Poste& poste, std::stop_token contexte) {
  for (Taille& t : tailles)
    if (!comparer(poste, contexte, t, comptes)) return;
  complete = true;
}

Liste::Liste(const std::vector<store::FichierCourt>& fichiers, std::int64_t limite)
    : fichiers_(fichiers), limite_(limite), sorties_(fichiers.size()), faits_(fichiers.size(), 0) {
  if (fichiers.empty()) return;
  const auto bornes = suites(fichiers);
  for (std::size_t k = 0; k + 1 < bornes.size(); ++k) {
    Suite& s = suites_.emplace_back();
    s.liste = this;
    s.debut = bornes[k];
    s.fin = bornes[k + 1];
  }
}

void Liste::Suite::faire(Poste& poste, std::stop_token contexte) {
  for (std::size_t i = debut; i < fin; ++i) {
    if (contexte.stop_requested()) return;
    Sortie s{liste->fichiers_[i], "", 0, true};
    if (auto r = empreinte(s.f.Chemin, liste->limite_, &poste.dossiers)) {
      s.h = std::move(r->first);
      s.o = r->second;
      s.e = false;
    }
    liste->sorties_[i] = std::move(s);
    liste->faits_[i] = 1;
  }
}

void Liste::lancer(Lecteurs& lecteurs, std::stop_token contexte) {
  if (contexte.stop_requested()) {
    suites_.clear();  // nothing handed out: the list is done at once
    return;
  }
  std::vector<Travail*> travaux;
  for (Suite& s : suites_) travaux.push_back(&s);
  lecteurs.confier(travaux, contexte);
}

bool Liste::finie() const {
  return std::all_of(suites_.begin(), suites_.end(), [](const Suite& s) { return s.fini(); });
}

Comptes Liste::recueillir(const std::function<void(store::FichierCourt&&)>& recevoir) {
  Comptes c;
  for (std::size_t i = 0; i < sorties_.size(); ++i) {
    if (!faits_[i]) continue;  // not handed out: the context was cancelled
    Sortie& s = sorties_[i];
    if (s.e) {
      ++c.Erreurs;
      continue;
    }
    c.Octets += s.o;
    ++c.Relus;
    s.f.SHA = std::move(s.h);
    try {
      recevoir(std::move(s.f));
    } catch (...) {
      ++c.Erreurs;
    }
  }
  sorties_.clear();
  faits_.clear();
  return c;
}

// What the calling thread and the readers share: the work handed out and not yet
// begun, in order, and a count of the pieces ended. A reader wakes the calling
// thread only when it waits, so that the pool stays out of the scheduler.
struct Lecteurs::Etat {
  std::mutex m;
  std::condition_variable travailPret, travailFini;
  std::deque<std::pair<Travail*, std::stop_token>> file;
  bool fin = false;
  int oisifs = 0;         // readers waiting for work
  bool attente = false;   // the calling thread waits for an end
  std::uint64_t termines = 0, vus = 0;
  Partage partage;

  std::vector<std::jthread> pool;

  // A reader: takes each piece of work in turn, does it, and says it has ended.
  void lire() {
    Poste poste{plateforme::Dossiers(partage.dossiers), partage.gardes};
    for (;;) {
      std::pair<Travail*, std::stop_token> t;
      {
        std::unique_lock l(m);
        ++oisifs;
        travailPret.wait(l, [&] { return fin || !file.empty(); });
        --oisifs;
        if (fin) return;
        t = std::move(file.front());
        file.pop_front();
      }
      try {
        t.first->faire(poste, t.second);
      } catch (...) {
      }
      t.first->fait.store(true, std::memory_order_release);
      std::lock_guard l(m);
      ++termines;
      if (attente) travailFini.notify_one();
    }
  }
};

Lecteurs::Lecteurs(int n) : etat_(std::make_unique<Etat>()) {
  // No more readers than the open-file limit lets hold their descriptors, whatever was asked.
  etat_->partage = partageDuProcessus(static_cast<std::size_t>(std::max(n, 1)));
  const std::size_t voulus = std::min(static_cast<std::size_t>(std::max(n, 0)), etat_->partage.lecteurs);
  try {
    for (std::size_t i = 0; i < voulus; ++i) etat_->pool.emplace_back([e = etat_.get()] { e->lire(); });
  } catch (...) {
    // The readers started so far make the pool.
  }
}

Lecteurs::~Lecteurs() {
  {
    std::lock_guard l(etat_->m);
    etat_->fin = true;
    etat_->file.clear();
  }
  etat_->travailPret.notify_all();
  etat_->pool.clear();  // joins every reader, each once its piece of work has ended
}

int Lecteurs::taille() const { return static_cast<int>(etat_->pool.size()); }

void Lecteurs::confier(const std::vector<Travail*>& travaux, std::stop_token contexte) {
  if (travaux.empty()) return;
  Etat& e = *etat_;
  int oisifs = 0;
  {
    std::lock_guard l(e.m);
    for (Travail* t : travaux) e.file.emplace_back(t, contexte);
    oisifs = e.oisifs;
  }
  if (oisifs == 0) return;
  if (travaux.size() == 1)
    e.travailPret.notify_one();
  else
    e.travailPret.notify_all();
}

void Lecteurs::attendre() {
  Etat& e = *etat_;
  std::unique_lock l(e.m);
  e.attente = true;
  e.travailFini.wait(l, [&] { return e.termines != e.vus; });
  e.attente = false;
  e.vus = e.termines;
}

::sorvane::Resultat<Comptes> Lecteurs::empreintes(std::stop_token contexte,
                                                  const std::vector<store::FichierCourt>& fichiers,
                                                  std::int64_t limite,
                                                  const std::function<void(store::FichierCourt&&)>& recevoir) {
  if (etat_->pool.empty()) return echec("recherche de doublons : aucune lecture n'a pu être lancée");
  Liste liste(fichiers, limite);
  liste.lancer(*this, contexte);
  while (!liste.finie()) attendre();
  return liste.recueillir(recevoir);
}

}  // namespace sorvane::doublons
