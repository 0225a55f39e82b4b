// Tokens and quick fingerprints: what recognises a file whose path changed.
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "lecture/lecture.h"
#include "trace/trace.h"
#include "texte/texte.h"

namespace sorvane::trace {

namespace {

constexpr std::int64_t kBloc = 65536;

// Feeds the hash with up to n bytes read from the descriptor's position (all that
// is there when n < 0); false on a read error.
bool nourrir(EVP_MD_CTX* ctx, int fd, std::int64_t n) {
  unsigned char tampon[kBloc];
  while (n != 0) {
    const std::size_t voulu = n < 0 || n > kBloc ? sizeof tampon : static_cast<std::size_t>(n);
    ssize_t lu = ::read(fd, tampon, voulu);
    if (lu < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (lu == 0) return true;
    if (EVP_DigestUpdate(ctx, tampon, static_cast<std::size_t>(lu)) != 1) return false;
    if (n > 0) n -= lu;
  }
  return true;
}

}  // namespace

std::string NouveauJeton() {
  unsigned char octets[16];
  // The random source is taken as infallible; a failure here would be a broken system.
  if (RAND_bytes(octets, sizeof octets) != 1) std::abort();
  return texte::hexa(octets, sizeof octets);
}

namespace {

std::string empreinteRapide(const std::string& chemin, const std::string& racine, plateforme::Dossiers* dossiers) {
  auto f = dossiers ? lecture::Ouvrir(chemin, racine, *dossiers) : lecture::Ouvrir(chemin, racine);
  if (!f) return "";
  struct stat st;
  if (::fstat(f->fd(), &st) != 0) return "";
  const std::int64_t taille = st.st_size;

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return "";
  const std::string entete = std::to_string(taille) + ":";
  if (EVP_DigestUpdate(ctx.get(), entete.data(), entete.size()) != 1) return "";
  if (!nourrir(ctx.get(), f->fd(), kBloc)) return "";
  if (taille > 2 * kBloc) {
    if (::lseek(f->fd(), taille - kBloc, SEEK_SET) < 0) return "";
    if (!nourrir(ctx.get(), f->fd(), -1)) return "";
  } else if (taille > kBloc) {
    if (!nourrir(ctx.get(), f->fd(), -1)) return "";
  }
  unsigned char empreinte[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx.get(), empreinte, &n) != 1) return "";
  return texte::hexa(empreinte, n);
}

}  // namespace

std::string EmpreinteRapide(const std::string& chemin, const std::string& racine) {
  return empreinteRapide(chemin, racine, nullptr);
}

std::string EmpreinteRapide(const std::string& chemin, const std::string& racine, plateforme::Dossiers& dossiers) {
  return empreinteRapide(chemin, racine, &dossiers);
}

}  // namespace sorvane::trace
