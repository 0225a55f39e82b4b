// Hashing for the duplicate search: one file's SHA-256, and a fixed pool of
// readers kept for the whole search, fed a few files per reader ahead, the
// calling thread alone seeing the results.
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "doublons/interne.h"
#include "lecture/lecture.h"

namespace sorvane::doublons {

namespace {

constexpr std::size_t kBloc = 65536;
// Files handed to each reader ahead, so that readers rarely wait for the search.
constexpr std::size_t kAvance = 4;

// One file to hash, with the bytes to read.
struct Travail {
  const store::FichierCourt* f;
  std::int64_t limite;
};

}  // namespace

// The queues shared by the calling thread and the readers: files to read and
// results, each under the one mutex.
struct Lecteurs::Etat {
  std::mutex m;
  std::condition_variable travailPret, sortiePrete;
  std::deque<Travail> aLire;
  std::deque<Sortie> sorties;
  bool fin = false;
  std::vector<std::jthread> pool;

  // A reader: takes files until the pool ends, hashes each and gives its result back.
  void lire() {
    try {
      plateforme::Dossiers dossiers;
      for (;;) {
        Travail t;
        {
          std::unique_lock l(m);
          travailPret.wait(l, [&] { return fin || !aLire.empty(); });
          if (aLire.empty()) return;
          t = aLire.front();
          aLire.pop_front();
        }
        Sortie s{*t.f, "", 0, true};
        try {
          if (auto r = empreinte(s.f.Chemin, t.limite, &dossiers)) {
            s.h = std::move(r->first);
            s.o = r->second;
            s.e = false;
          }
        } catch (...) {
        }
        std::lock_guard l(m);
        sorties.push_back(std::move(s));
        sortiePrete.notify_one();
      }
    } catch (...) {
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
  const std::size_t enVol = etat_->pool.size() * kAvance;
  if (enVol == 0) return echec("recherche de doublons : aucune lecture n'a pu être lancée");
  Etat& e = *etat_;
  Comptes c;
  std::size_t donnes = 0, rendus = 0;
  bool arrete = false;
  for (;;) {
    // Feeds the readers up to kAvance files each, checking the context before each file.
    {
      std::lock_guard l(e.m);
      while (!arrete && donnes < fichiers.size() && donnes - rendus < enVol) {
        if (contexte.stop_requested()) {
          arrete = true;
          break;
        }
        e.aLire.push_back(Travail{&fichiers[donnes++], limite});
        e.travailPret.notify_one();
      }
    }
    if (rendus == donnes) break;
    Sortie s;
    {
      std::unique_lock l(e.m);
      e.sortiePrete.wait(l, [&] { return !e.sorties.empty(); });
      s = std::move(e.sorties.front());
      e.sorties.pop_front();
    }
    ++rendus;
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
      ++c.Erreurs;  // every result is still taken, so that nothing stays in flight
    }
  }
  return c;
}

}  // namespace sorvane::doublons
