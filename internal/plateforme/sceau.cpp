// AES-256-GCM over an owner-only key file.
#include "plateforme/sceau.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "plateforme/acces.h"
#include "plateforme/plateforme.h"

namespace sorvane::plateforme {
namespace {

// A sealed text is nonce, ciphertext, tag: 5 bytes of text give 12 + 5 + 16 = 33.
constexpr std::size_t kCle = 32, kNonce = 12, kEtiquette = 16;

using Chiffre = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Reads the key of an existing file; none (errno ENOENT) when it is missing.
Resultat<std::string> lireCle(const std::string& chemin) {
  // The errno stays in the error, which lets Ouvrir tell a missing key from an unusable one.
  // O_NOFOLLOW refuses a link as the last part of the path.
  Descripteur fd(::open(chemin.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valide()) return echecSysteme(errno, "lecture de la clé " + chemin);
  struct stat st {};
  // The checks bear on the open descriptor, so the file examined is the one read, even if the path
  // is replaced meanwhile.
  if (::fstat(fd.fd(), &st) != 0) return echecSysteme(errno, "lecture de la clé " + chemin);
  if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kCle))
    return echec("clé " + chemin + " : 32 octets attendus dans un fichier ordinaire");
  if (st.st_uid != ::geteuid()) return echec("clé " + chemin + " : fichier d'un autre utilisateur");
  std::string cle(kCle, '\0');
  std::size_t lu = 0;
  while (lu < kCle) {
    ssize_t n = ::read(fd.fd(), cle.data() + lu, kCle - lu);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 means that the file shrank after the size check; errno says nothing then, so EIO
    // is reported.
    if (n <= 0) return echecSysteme(n < 0 ? errno : EIO, "lecture de la clé " + chemin);
    lu += static_cast<std::size_t>(n);
  }
  return cle;
}

// Writes a fresh key under a temporary name and links it into place; EEXIST
// when another process put its own there first.
Resultat<void> creerCle(const std::string& chemin) {
  // One draw serves two ends: the first 32 bytes are the key, the last 8 only name the temporary
  // file, so that name tells nothing of the key.
  unsigned char alea[kCle + 8];
  if (RAND_bytes(alea, sizeof alea) != 1) return echec("clé " + chemin + " : la source aléatoire est illisible");
  std::string temp = chemin + ".";
  static constexpr char kHex[] = "0123456789abcdef";
  // Eight bytes become 16 hex digits, high half first: 0xa7 adds "a" then "7".
  for (std::size_t i = kCle; i < sizeof alea; ++i) {
    temp.push_back(kHex[alea[i] >> 4]);
    temp.push_back(kHex[alea[i] & 15]);
  }
  Descripteur fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valide()) return echecSysteme(errno, "création de la clé " + chemin);
  auto ecrire = [&]() -> Resultat<void> {
    // Rights are narrowed before any key byte is written to the file.
    if (auto r = RestreindreFichierAuProprietaire(fd.fd(), temp); !r) return r;
    std::size_t fait = 0;
    while (fait < kCle) {
      ssize_t n = ::write(fd.fd(), alea + fait, kCle - fait);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return echecSysteme(n < 0 ? errno : EIO, "écriture de la clé " + chemin);
      fait += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.fd()) != 0) return echecSysteme(errno, "écriture de la clé " + chemin);
    // link fails with EEXIST where rename would replace a key that another process may already be
    // using. Coming after the fsync, it gives the final name to a complete key only.
    if (::link(temp.c_str(), chemin.c_str()) != 0) return echecSysteme(errno, "création de la clé " + chemin);
    return {};
  };
  auto r = ecrire();
  // Reached whether `ecrire` succeeded or not: the key leaves this buffer and the temporary name
  // goes. After a success the file lives on under `chemin`, its other name.
  OPENSSL_cleanse(alea, sizeof alea);
  ::unlink(temp.c_str());
  return r;
}

}  // namespace

// Reads the key, makes one only if the file is missing, then reads again. Any other failure, such
// as a wrong size or owner, is returned and the existing file is left alone, since a new key could
// not open what the old one sealed.
Resultat<Sceau> Sceau::Ouvrir(const std::string& cheminCle) {
  if (auto r = VerifierChemin(cheminCle); !r) return echec(r.error());
  auto cle = lireCle(cheminCle);
  if (cle) return Sceau(std::move(*cle));
  if (cle.error().numeroSysteme() != ENOENT) return echec(cle.error());
  // EEXIST means that another process won the race; its key is as good as ours.
  if (auto r = creerCle(cheminCle); !r && r.error().numeroSysteme() != EEXIST) return echec(r.error());
  // Read back from the file, so that processes starting together end up with the same key whoever
  // wrote it.
  cle = lireCle(cheminCle);
  if (!cle) return echec(cle.error());
  return Sceau(std::move(*cle));
}

Resultat<std::string> Sceau::Sceller(std::string_view clair) const {
  std::string sortie(kNonce + clair.size() + kEtiquette, '\0');
  auto* o = reinterpret_cast<unsigned char*>(sortie.data());
  // A fresh nonce for each call, written straight to the head of the output: GCM loses its
  // protection when a nonce is used twice with one key.
  if (RAND_bytes(o, kNonce) != 1) return echec("chiffrement : la source aléatoire est illisible");
  Chiffre c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0, fin = 0;
  // No nonce length is set because GCM's default in OpenSSL is the 12 bytes of kNonce. The tag
  // exists only after the Final call, hence its place at the end of the chain.
  if (!c || EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(cle_.data()), o) != 1 ||
      EVP_EncryptUpdate(c.get(), o + kNonce, &n, reinterpret_cast<const unsigned char*>(clair.data()),
                        static_cast<int>(clair.size())) != 1 ||
      EVP_EncryptFinal_ex(c.get(), o + kNonce + n, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, kEtiquette, o + kNonce + clair.size()) != 1)
    return echec("chiffrement AES-256-GCM impossible");
  return sortie;
}

std::string Sceau::Desceller(std::string_view scelle) const {
  // Under 28 bytes there is no room for nonce and tag, and the subtraction below would wrap
  // around.
  if (scelle.size() < kNonce + kEtiquette) return {};
  const auto* e = reinterpret_cast<const unsigned char*>(scelle.data());
  const std::size_t taille = scelle.size() - kNonce - kEtiquette;
  std::string clair(taille, '\0');
  auto* o = reinterpret_cast<unsigned char*>(clair.data());
  Chiffre c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0, fin = 0;
  // Copied because the ctrl call takes a pointer to non-const data.
  unsigned char etiquette[kEtiquette];
  std::copy(e + kNonce + taille, e + kNonce + taille + kEtiquette, etiquette);
  // Update already writes plaintext, but nothing is verified until Final compares the tag, which
  // must be set before it. A changed nonce, text or tag, or another key, fails there.
  if (!c || EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(cle_.data()), e) != 1 ||
      EVP_DecryptUpdate(c.get(), o, &n, e + kNonce, static_cast<int>(taille)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kEtiquette, etiquette) != 1 ||
      EVP_DecryptFinal_ex(c.get(), o + n, &fin) != 1) {
    // Wipes the unverified plaintext before its memory is released.
    OPENSSL_cleanse(clair.data(), clair.size());
    return {};
  }
  return clair;
}

}  // namespace sorvane::plateforme
