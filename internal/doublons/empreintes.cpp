// Hashing for the duplicate search: one file's SHA-256, and a fixed pool of
// readers fed by a producer through unbuffered queues, so that no more than one
// file per reader is in flight and the calling thread alone sees the results.
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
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

// A queue without buffer: a sender waits until its value is taken. Closed by its
// only sender; a receiver gets nothing once it is closed and empty.
template <class T>
class Canal {
 public:
  void envoyer(T v) {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return !case_ || ferme_; });
    if (ferme_) return;
    case_ = std::move(v);
    const std::uint64_t ticket = ++poses_;
    cv_.notify_all();
    cv_.wait(l, [&] { return pris_ >= ticket || ferme_; });
  }
  std::optional<T> recevoir() {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return case_.has_value() || ferme_; });
    if (!case_) return std::nullopt;
    std::optional<T> v = std::move(case_);
    case_.reset();
    ++pris_;
    cv_.notify_all();
    return v;
  }
  void fermer() {
    std::lock_guard l(m_);
    ferme_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<T> case_;
  bool ferme_ = false;
  std::uint64_t poses_ = 0, pris_ = 0;
};

// Closes a queue on every way out of the scope.
template <class T>
struct Fermeture {
  Canal<T>& c;
  ~Fermeture() { c.fermer(); }
};

}  // namespace

::sorvane::Resultat<std::pair<std::string, std::int64_t>> empreinte(const std::string& chemin, std::int64_t limite) {
  auto f = lecture::Ouvrir(chemin);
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

::sorvane::Resultat<Comptes> empreintes(std::stop_token contexte, const std::vector<store::FichierCourt>& fichiers,
                                        std::int64_t limite, int lecteurs,
                                        const std::function<void(store::FichierCourt&&)>& recevoir) {
  Canal<const store::FichierCourt*> aLire;
  Canal<Sortie> sorties;
  auto lire = [&] {
    try {
      while (auto f = aLire.recevoir()) {
        Sortie s{**f, "", 0, true};
        try {
          if (auto r = empreinte(s.f.Chemin, limite)) {
            s.h = std::move(r->first);
            s.o = r->second;
            s.e = false;
          }
        } catch (...) {
        }
        sorties.envoyer(std::move(s));
      }
    } catch (...) {
    }
  };

  std::vector<std::jthread> pool;
  try {
    for (int i = 0; i < lecteurs; ++i) pool.emplace_back(lire);
  } catch (...) {
    if (pool.empty()) return echec("recherche de doublons : aucune lecture n'a pu être lancée");
  }
  std::jthread fermeur, producteur;
  bool sansProducteur = false;
  try {
    fermeur = std::jthread([&] {
      Fermeture<Sortie> fin{sorties};
      for (auto& t : pool) t.join();
    });
  } catch (...) {
    aLire.fermer();
    return echec("recherche de doublons : les lectures n'ont pas pu être suivies");
  }
  try {
    producteur = std::jthread([&] {
      Fermeture<const store::FichierCourt*> fin{aLire};
      try {
        for (const auto& f : fichiers) {
          if (contexte.stop_requested()) break;
          aLire.envoyer(&f);
        }
      } catch (...) {
      }
    });
  } catch (...) {
    aLire.fermer();  // the readers end, then the closer closes the results
    sansProducteur = true;
  }

  Comptes c;
  while (auto s = sorties.recevoir()) {
    if (s->e) {
      ++c.Erreurs;
      continue;
    }
    c.Octets += s->o;
    ++c.Relus;
    s->f.SHA = std::move(s->h);
    try {
      recevoir(std::move(s->f));
    } catch (...) {
      ++c.Erreurs;  // the queues are still drained, so that every thread ends
    }
  }
  if (sansProducteur) return echec("recherche de doublons : les fichiers n'ont pas pu être distribués");
  return c;
}

}  // namespace sorvane::doublons
