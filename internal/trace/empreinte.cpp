// Tokens and quick fingerprints: what recognises a file whose path changed.
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "lecture/lecture.h"
#include "plateforme/condense.h"
#include "trace/trace.h"
#include "texte/texte.h"

namespace sorvane::trace {

namespace {

constexpr std::int64_t kBloc = 65536;

// Feeds the hash with up to n bytes read from offset `depuis`; false on a read
// error. A file that ends sooner ends the feed: the bytes it had are hashed.
bool nourrir(EVP_MD_CTX* ctx, int fd, std::int64_t depuis, std::int64_t n, unsigned char (&tampon)[kBloc]) {
  while (n > 0) {
    const ssize_t lu = ::pread(fd, tampon, static_cast<std::size_t>(std::min(n, kBloc)), depuis);
    if (lu < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (lu == 0) return true;
    if (EVP_DigestUpdate(ctx, tampon, static_cast<std::size_t>(lu)) != 1) return false;
    n -= lu;
    depuis += lu;
  }
  return true;
}

// A digest context per thread, started again for each file.
EVP_MD_CTX* contexte() {
  thread_local std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  return ctx.get();
}

}  // namespace

std::string NouveauJeton() {
  unsigned char octets[16];
  // The random source is taken as infallible; a failure here would be a broken system.
  if (RAND_bytes(octets, sizeof octets) != 1) std::abort();
  return texte::hexa(octets, sizeof octets);
}

std::string EmpreinteDe(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return "";
  const std::int64_t taille = st.st_size;

  EVP_MD_CTX* ctx = contexte();
  if (!ctx || EVP_DigestInit_ex(ctx, plateforme::Sha256(), nullptr) != 1) return "";
  const std::string entete = std::to_string(taille) + ":";
  if (EVP_DigestUpdate(ctx, entete.data(), entete.size()) != 1) return "";
  // Every read is bounded by the size taken here: a small file costs one read,
  // and a file that keeps growing cannot hold the walk.
  unsigned char tampon[kBloc];
  if (taille > 2 * kBloc) {
    if (!nourrir(ctx, fd, 0, kBloc, tampon)) return "";
    if (!nourrir(ctx, fd, taille - kBloc, kBloc, tampon)) return "";
  } else if (!nourrir(ctx, fd, 0, taille, tampon)) {
    return "";
  }
  unsigned char empreinte[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx, empreinte, &n) != 1) return "";
  return texte::hexa(empreinte, n);
}

namespace {

std::string empreinteRapide(const std::string& chemin, const std::string& racine, plateforme::Dossiers* dossiers) {
  auto f = dossiers ? lecture::Ouvrir(chemin, racine, *dossiers) : lecture::Ouvrir(chemin, racine);
  return f ? EmpreinteDe(f->fd()) : "";
}

}  // namespace

std::string EmpreinteRapide(const std::string& chemin, const std::string& racine) {
  return empreinteRapide(chemin, racine, nullptr);
}

std::string EmpreinteRapide(const std::string& chemin, const std::string& racine, plateforme::Dossiers& dossiers) {
  return empreinteRapide(chemin, racine, &dossiers);
}

}  // namespace sorvane::trace
