// Hashing for the duplicate search: one file's SHA-256, and a fixed pool of
// readers kept for the whole search, handed one list at a time, the calling
// thread alone seeing the results.
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <iterator>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "doublons/interne.h"
#include "lecture/lecture.h"

namespace sorvane::doublons {

namespace {

// Bytes asked of each read.
constexpr std::size_t kBloc = 128 * 1024;

// SHA-256 as fetched once: asking for it by name on each file would look it up again.
const EVP_MD* sha256() {
  static const EVP_MD* md = [] {
    const EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return m ? m : EVP_sha256();
  }();
  return md;
}

// What each thread reuses from one file to the next: its read buffer and its digest context.
struct Atelier {
  std::vector<unsigned char> tampon = std::vector<unsigned char>(kBloc);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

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

}  // namespace

// What the calling thread and the readers share. A call hands the readers one
// list through a generation number; each reader takes the next run of files of
// one folder from an atomic cursor and hashes them one after the other (one file
// in flight per reader), writes each result into that file's slot, and the last
// reader out of the list wakes the caller once. Waking the pool once per list
// rather than once per file keeps the search out of the scheduler.
struct Lecteurs::Etat {
  std::mutex m;
  std::condition_variable travailPret, listeFinie;
  bool fin = false;
  bool enCours = false;  // a list was handed out and not yet collected
  std::uint64_t generation = 0;
  int actifs = 0;  // readers not yet done with the current list

  const std::vector<store::FichierCourt>* fichiers = nullptr;
  std::vector<std::size_t> bornes;  // the runs of the list (see suites)
  std::int64_t limite = 0;
  std::stop_token contexte;
  std::atomic<std::size_t> prochain{0};
  std::vector<Sortie> sorties;
  std::vector<char> faits;  // 1 where the slot holds a result

  std::vector<std::jthread> pool;

  // Hashes runs of the current list until none is left or the context is cancelled.
  void parcourir(plateforme::Dossiers& dossiers) {
    const std::size_t suitesEnTout = bornes.size() - 1;
    for (;;) {
      const std::size_t k = prochain.fetch_add(1, std::memory_order_relaxed);
      if (k >= suitesEnTout) return;
      for (std::size_t i = bornes[k]; i < bornes[k + 1]; ++i) {
        if (contexte.stop_requested()) return;
        Sortie s{(*fichiers)[i], "", 0, true};
        try {
          if (auto r = empreinte(s.f.Chemin, limite, &dossiers)) {
            s.h = std::move(r->first);
            s.o = r->second;
            s.e = false;
          }
        } catch (...) {
        }
        sorties[i] = std::move(s);
        faits[i] = 1;
      }
    }
  }

  // A reader: waits for each new list, works on it, and says when it is done.
  void lire() {
    plateforme::Dossiers dossiers;
    std::uint64_t vue = 0;
    for (;;) {
      {
        std::unique_lock l(m);
        travailPret.wait(l, [&] { return fin || generation != vue; });
        if (fin) return;
        vue = generation;
      }
      try {
        parcourir(dossiers);
      } catch (...) {
      }
      std::lock_guard l(m);
      if (--actifs == 0) listeFinie.notify_one();
    }
  }
};

Lecteurs::Lecteurs(int n) : etat_(std::make_unique<Etat>()) {
  try {
    for (int i = 0; i < n; ++i) etat_->pool.emplace_back([e = etat_.get()] { e->lire(); });
  } catch (...) {
    // The readers started so far make the pool.
  }
}

Lecteurs::~Lecteurs() {
  {
    std::unique_lock l(etat_->m);
    etat_->listeFinie.wait(l, [&] { return etat_->actifs == 0; });
    etat_->fin = true;
  }
  etat_->travailPret.notify_all();
  etat_->pool.clear();  // joins every reader
}

int Lecteurs::taille() const { return static_cast<int>(etat_->pool.size()); }

::sorvane::Resultat<std::pair<std::string, std::int64_t>> empreinte(const std::string& chemin, std::int64_t limite,
                                                                     plateforme::Dossiers* dossiers) {
  // Stored paths are canonical: a link on the way means the tree was swapped since the analysis.
  auto f = dossiers ? lecture::Ouvrir(chemin, "/", *dossiers) : lecture::Ouvrir(chemin, "/");
  if (!f) return echec(f.error());
  thread_local Atelier atelier;
  EVP_MD_CTX* ctx = atelier.ctx.get();
  if (!ctx || EVP_DigestInit_ex(ctx, sha256(), nullptr) != 1) return echec("SHA-256 indisponible");
  std::vector<unsigned char>& tampon = atelier.tampon;
  std::int64_t lus = 0;
  while (limite <= 0 || lus < limite) {
    std::size_t voulu = tampon.size();
    if (limite > 0) voulu = std::min<std::size_t>(voulu, static_cast<std::size_t>(limite - lus));
    ssize_t n = ::read(f->fd(), tampon.data(), voulu);
    if (n < 0) {
      if (errno == EINTR) continue;
      return echecSysteme(errno, "read " + chemin);
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx, tampon.data(), static_cast<std::size_t>(n)) != 1)
      return echec("SHA-256 de " + chemin + " impossible");
    lus += n;
  }
  unsigned char octets[EVP_MAX_MD_SIZE];
  unsigned int taille = 0;
  if (EVP_DigestFinal_ex(ctx, octets, &taille) != 1) return echec("SHA-256 de " + chemin + " impossible");
  return std::pair{hexa(octets, taille), lus};
}

::sorvane::Resultat<void> Lecteurs::lancer(std::stop_token contexte, const std::vector<store::FichierCourt>& fichiers,
                                           std::int64_t limite) {
  Etat& e = *etat_;
  if (e.pool.empty()) return echec("recherche de doublons : aucune lecture n'a pu être lancée");
  e.enCours = false;
  if (fichiers.empty() || contexte.stop_requested()) return {};
  {
    std::lock_guard l(e.m);
    e.fichiers = &fichiers;
    e.bornes = suites(fichiers);
    e.limite = limite;
    e.contexte = contexte;
    e.prochain.store(0, std::memory_order_relaxed);
    e.sorties.assign(fichiers.size(), Sortie{});
    e.faits.assign(fichiers.size(), 0);
    e.actifs = static_cast<int>(e.pool.size());
    ++e.generation;
  }
  e.enCours = true;
  e.travailPret.notify_all();
  return {};
}

Comptes Lecteurs::recueillir(const std::function<void(store::FichierCourt&&)>& recevoir) {
  Etat& e = *etat_;
  Comptes c;
  if (!e.enCours) return c;
  e.enCours = false;
  std::size_t n = 0;
  {
    // The mutex taken by the last reader orders every slot it and the others wrote.
    std::unique_lock l(e.m);
    e.listeFinie.wait(l, [&] { return e.actifs == 0; });
    n = e.fichiers->size();
    e.fichiers = nullptr;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!e.faits[i]) continue;  // not handed out: the context was cancelled
    Sortie& s = e.sorties[i];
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
  e.sorties.clear();
  return c;
}

::sorvane::Resultat<Comptes> Lecteurs::empreintes(std::stop_token contexte,
                                                  const std::vector<store::FichierCourt>& fichiers,
                                                  std::int64_t limite,
                                                  const std::function<void(store::FichierCourt&&)>& recevoir) {
  if (auto e = lancer(contexte, fichiers, limite); !e) return echec(e.error());
  return recueillir(recevoir);
}

}  // namespace sorvane::doublons
