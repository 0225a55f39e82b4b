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
#include <thread>

#include <fmt/format.h>

#include "doublons/interne.h"
#include "lecture/lecture.h"

namespace sorvane::doublons {

namespace {

constexpr std::size_t kBloc = 65536;

}  // namespace

// What the calling thread and the readers share. A call hands the readers one
// list through a generation number; each reader takes the next file from an atomic
// cursor (one file in flight per reader), writes its result into that file's slot,
// and the last reader out of the list wakes the caller once. Waking the pool once
// per list rather than once per file keeps the search out of the scheduler.
struct Lecteurs::Etat {
  std::mutex m;
  std::condition_variable travailPret, listeFinie;
  bool fin = false;
  std::uint64_t generation = 0;
  int actifs = 0;  // readers not yet done with the current list

  const std::vector<store::FichierCourt>* fichiers = nullptr;
  std::int64_t limite = 0;
  std::stop_token contexte;
  std::atomic<std::size_t> prochain{0};
  std::vector<Sortie> sorties;
  std::vector<char> faits;  // 1 where the slot holds a result

  std::vector<std::jthread> pool;

  // Hashes files of the current list until none is left or the context is cancelled.
  void parcourir(plateforme::Dossiers& dossiers) {
    const auto n = fichiers->size();
    for (;;) {
      if (contexte.stop_requested()) return;
      const std::size_t i = prochain.fetch_add(1, std::memory_order_relaxed);
      if (i >= n) return;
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
    std::lock_guard l(etat_->m);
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
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return echec("SHA-256 indisponible");
  std::vector<unsigned char> tampon(kBloc);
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
    if (EVP_DigestUpdate(ctx.get(), tampon.data(), static_cast<std::size_t>(n)) != 1)
      return echec("SHA-256 de " + chemin + " impossible");
    lus += n;
  }
  unsigned char octets[EVP_MAX_MD_SIZE];
  unsigned int taille = 0;
  if (EVP_DigestFinal_ex(ctx.get(), octets, &taille) != 1) return echec("SHA-256 de " + chemin + " impossible");
  std::string h;
  h.reserve(2 * taille);
  for (unsigned int i = 0; i < taille; ++i) fmt::format_to(std::back_inserter(h), "{:02x}", octets[i]);
  return std::pair{std::move(h), lus};
}

::sorvane::Resultat<Comptes> Lecteurs::empreintes(std::stop_token contexte,
                                                  const std::vector<store::FichierCourt>& fichiers,
                                                  std::int64_t limite,
                                                  const std::function<void(store::FichierCourt&&)>& recevoir) {
  Etat& e = *etat_;
  if (e.pool.empty()) return echec("recherche de doublons : aucune lecture n'a pu être lancée");
  Comptes c;
  if (fichiers.empty() || contexte.stop_requested()) return c;
  {
    std::lock_guard l(e.m);
    e.fichiers = &fichiers;
    e.limite = limite;
    e.contexte = contexte;
    e.prochain.store(0, std::memory_order_relaxed);
    e.sorties.assign(fichiers.size(), Sortie{});
    e.faits.assign(fichiers.size(), 0);
    e.actifs = static_cast<int>(e.pool.size());
    ++e.generation;
  }
  e.travailPret.notify_all();
  {
    // The mutex taken by the last reader orders every slot it and the others wrote.
    std::unique_lock l(e.m);
    e.listeFinie.wait(l, [&] { return e.actifs == 0; });
    e.fichiers = nullptr;
  }
  for (std::size_t i = 0; i < fichiers.size(); ++i) {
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

}  // namespace sorvane::doublons
