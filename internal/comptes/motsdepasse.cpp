// Names, addresses, password criteria, Argon2id hashes and one-time codes.
#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <utf8proc.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "comptes/comptes.h"
#include "comptes/interne.h"
#include "texte/texte.h"

namespace sorvane::comptes {
namespace {

// Parameters of the hashes we write.
constexpr std::uint32_t kPasses = 3;
// Argon2 counts memory in KiB and refuses a call below its own minimums, so a change here goes
// through Hacher's failure path if it asks for too little. Hashes already stored stay readable
// after a change, because Verifier takes its parameters from the hash itself.
constexpr std::uint32_t kMemoireKio = 65536;
constexpr std::uint32_t kVoies = 2;
// 16 bytes give 22 base64 characters once the padding is dropped, and the 32 bytes of the key give
// 43. With the 31 characters of the parameter prefix and one '$' between the two, a written hash
// is 31 + 22 + 1 + 43 = 97 characters.
constexpr std::size_t kSel = 16;
constexpr std::size_t kCle = 32;
// What a stored hash may ask of us before we refuse to compute it.
constexpr std::uint32_t kMemoireMaxKio = 1024 * 1024;
constexpr std::uint32_t kPassesMax = 16;
constexpr std::size_t kCleMax = 1024;
constexpr std::size_t kSelMax = 1024;

// Separates code fingerprints from every other use of SHA-256 in the program.
constexpr std::string_view kPrefixeCode = "sorvane-code";
static_assert(kPrefixeCode.size() == 12);
constexpr std::string_view kLeurre = "leurre-de-verification-26c";
static_assert(kLeurre.size() == 26);

// Lets a few Argon2id computations (64 MiB each) run at once; the others wait.
class Guichet {
 public:
  // Blocks until a place is free, then takes it. Each call must be matched by one sortir(), or the
  // place is lost for the life of the process.
  void entrer() {
    std::unique_lock v(m_);
    cv_.wait(v, [&] { return enCours_ < kCalculsSimultanes; });
    ++enCours_;
    // The peak is updated under the same lock as the count, so it can't miss a short burst. It is
    // not reset.
    pic_ = std::max(pic_, enCours_);
  }
  void sortir() {
    {
      // The lock is released before the notification, so the woken thread doesn't run straight
      // into a held mutex. One place was freed, hence one waiter woken.
      std::lock_guard v(m_);
      --enCours_;
    }
    cv_.notify_one();
  }
  int pic() {
    std::lock_guard v(m_);
    return pic_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int enCours_ = 0;
  int pic_ = 0;
};

// One instance for the whole process, created on first use: the cap holds only if the callers
// share the same counter.
Guichet& guichet() {
  static Guichet g;
  return g;
}

// Derives a key with Argon2id version 19 under the guichet; false when the library refuses.
bool deriver(std::string_view mdp, const std::string& sel, std::uint32_t t, std::uint32_t m, std::uint32_t p,
             std::string& cle) {
  // Nothing between entrer() and sortir() may return early or throw, since no guard object gives
  // the place back. The size of `cle` on entry is the key length asked for, so callers size the
  // string first.
  guichet().entrer();
  const int rc = ::argon2id_hash_raw(t, m, p, mdp.data(), mdp.size(), sel.data(), sel.size(), cle.data(),
                                     cle.size());
  guichet().sortir();
  return rc == ARGON2_OK;
}

// Unpadded standard base64; nothing on any other form.
std::optional<std::string> debase64(std::string_view s) {
  // Four characters carry three bytes, and a lone leftover character carries 6 bits, less than a
  // byte. Lengths of the form 4k + 1 therefore can't come from an encoder.
  if (s.size() % 4 == 1) return std::nullopt;
  // The alphabet is checked here because '=' must be refused in the input, whereas the decoder
  // accepts it, and because the decoder tolerates surrounding white space.
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/')) return std::nullopt;
  std::string complet(s);
  while (complet.size() % 4 != 0) complet += '=';
  std::string r(complet.size() / 4 * 3, '\0');
  const int n = ::EVP_DecodeBlock(reinterpret_cast<unsigned char*>(r.data()),
                                  reinterpret_cast<const unsigned char*>(complet.data()), static_cast<int>(complet.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as decoded zero bytes, so one byte is taken off for each
  // '=' added. With 22 characters: 24 after padding, 18 bytes decoded, 18 - 2 = 16 kept.
  r.resize(static_cast<std::size_t>(n) - (complet.size() - s.size()));
  return r;
}

// An unsigned decimal number at the head of `s`, advancing it.
template <class T>
bool nombre(std::string_view& s, T& v) {
  // The type of `v` sets the upper bound: from_chars reports a value too large for it as an error,
  // so 256 is refused for an 8-bit number. No sign is accepted for unsigned types. On failure `s`
  // is left where it was.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p == s.data()) return false;
  s.remove_prefix(static_cast<std::size_t>(p - s.data()));
  return true;
}

bool prefixe(std::string_view& s, std::string_view p) {
  if (!s.starts_with(p)) return false;
  s.remove_prefix(p.size());
  return true;
}

// The time taken does not depend on where the contents differ. The lengths are compared first
// because CRYPTO_memcmp reads the same number of bytes on both sides.
bool egal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// The extra byte is for the terminating NUL that EVP_EncodeBlock writes after the text; the resize
// to `n` then drops it. For 16 bytes: 25 reserved, 24 written, 22 left without the two '='.
std::string interne::base64(std::string_view octets, bool url) {
  std::string r(4 * ((octets.size() + 2) / 3) + 1, '\0');
  const int n = ::EVP_EncodeBlock(reinterpret_cast<unsigned char*>(r.data()),
                                  reinterpret_cast<const unsigned char*>(octets.data()), static_cast<int>(octets.size()));
  r.resize(static_cast<std::size_t>(n));
  while (!r.empty() && r.back() == '=') r.pop_back();
  if (url)
    for (char& c : r) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return r;
}

int PicCalculs() { return guichet().pic(); }

Resultat<void> ValiderEmail(std::string_view brute) {
  const std::string_view a = texte::rogner(brute);
  if (a.empty()) return echec("indiquez l'adresse e-mail");
  const auto arobase = a.rfind('@');
  // The limit counts bytes after trimming: 254 pass, 255 don't. `arobase` is the last '@', so the
  // final test, which looks for the first one, refuses an address holding two. The dot is searched
  // after the '@' alone.
  const bool invalide = a.size() >= 255 || arobase == std::string_view::npos || arobase == 0 ||
                        a.substr(arobase + 1).find('.') == std::string_view::npos || a.back() == '.' ||
                        a.find_first_of(" \t\r\n<>\",;()[]\\") != std::string_view::npos ||
                        a.find('@') != arobase;
  if (invalide) return echec("adresse e-mail invalide");
  return {};
}

Resultat<void> ValiderNom(std::string_view brut) {
  const std::string_view n = texte::rogner(brut);
  if (n.empty()) return echec("indiquez le nom de la personne");
  // The limit is on the displayed width, not on the bytes, so accented letters don't use up the
  // allowance twice.
  if (texte::largeur(n) > 80) return echec("nom trop long : 80 caractères au plus");
  if (n.find_first_of("\r\n\t") != std::string_view::npos) return echec("le nom tient sur une ligne");
  return {};
}

std::string NomDeCompte(std::string_view nom, std::string_view adresse) {
  const std::string_view n = texte::rogner(nom);
  if (!n.empty() && n.find('@') == std::string_view::npos) return std::string(n);
  const std::string_view source = adresse.empty() ? n : adresse;
  return std::string(source.substr(0, source.find('@')));
}

std::vector<Critere> Criteres(std::string_view nomCompte, std::string_view mdp) {
  bool minuscule = false, majuscule = false, chiffre = false, autre = false;
  for (std::size_t i = 0; i < mdp.size();) {
    // The loop has no increment of its own: decoder moves `i` past the character it reads. A
    // negative result is classed as unassigned and so counts as a symbol.
    const std::int32_t cp = texte::decoder(mdp, i);
    switch (cp < 0 ? UTF8PROC_CATEGORY_CN : utf8proc_category(cp)) {
      case UTF8PROC_CATEGORY_LL: minuscule = true; break;
      case UTF8PROC_CATEGORY_LU: majuscule = true; break;
      case UTF8PROC_CATEGORY_ND: chiffre = true; break;
      // Spaces, punctuation and letters without case land here as well, and satisfy the "Chiffre
      // ou symbole" criterion.
      default: autre = true; break;
    }
  }
  const std::string nom = texte::minuscules(texte::rogner(nomCompte));
  // An empty password fails this criterion too, so that an untouched field shows nothing as met.
  // An empty account name can't be contained and is skipped, since find("") would match at
  // position 0.
  const bool sansNom = !mdp.empty() && (nom.empty() || texte::minuscules(mdp).find(nom) == std::string::npos);
  return {
      {"longueur", "12 caractères au moins", texte::largeur(mdp) >= 12},
      {"casse", "Minuscule et majuscule", minuscule && majuscule},
      {"chiffre", "Chiffre ou symbole", chiffre || autre},
      {"nom", "Sans le nom du compte", sansNom},
  };
}

Resultat<void> ValiderMotDePasse(std::string_view nomCompte, std::string_view mdp) {
  // The order of Criteres decides which message comes out: the first unmet criterion is reported
  // and the rest are left unsaid.
  for (const auto& c : Criteres(nomCompte, mdp))
    if (!c.OK) return echec("mot de passe : " + texte::minuscules(c.Libelle));
  return {};
}

Resultat<std::string> Hacher(std::string_view mdp) {
  std::string sel(kSel, '\0');
  if (::RAND_bytes(reinterpret_cast<unsigned char*>(sel.data()), static_cast<int>(sel.size())) != 1)
    return echec("aléa indisponible pour le sel du mot de passe");
  std::string cle(kCle, '\0');
  if (!deriver(mdp, sel, kPasses, kMemoireKio, kVoies, cle)) return echec("calcul Argon2id impossible");
  return "$argon2id$v=19$m=" + std::to_string(kMemoireKio) + ",t=" + std::to_string(kPasses) +
         ",p=" + std::to_string(kVoies) + "$" + interne::base64(sel, false) + "$" + interne::base64(cle, false);
}

// Any malformed hash gives false, the same answer as a wrong password. The parameters are bounded
// before deriver is called, because it would otherwise allocate and compute whatever the stored
// text asks for.
bool Verifier(std::string_view hash, std::string_view mdp) {
  std::vector<std::string_view> champs;
  for (std::size_t debut = 0;;) {
    const auto fin = hash.find('$', debut);
    champs.push_back(hash.substr(debut, fin == std::string_view::npos ? std::string_view::npos : fin - debut));
    if (fin == std::string_view::npos) break;
    debut = fin + 1;
  }
  // The text starts with '$', so the split yields an empty first field, then the variant, version,
  // parameters, salt and key: six in all.
  if (champs.size() != 6 || !champs[0].empty() || champs[1] != "argon2id") return false;
  std::string_view p = champs[3];
  std::uint32_t m = 0, t = 0;
  std::uint8_t voies = 0;
  // The parameters must come in this exact order, and nothing may follow the lanes. Each helper
  // consumes what it read, so `p` is empty after a well-formed field.
  if (!prefixe(p, "m=") || !nombre(p, m) || !prefixe(p, ",t=") || !nombre(p, t) || !prefixe(p, ",p=") ||
      !nombre(p, voies) || !p.empty())
    return false;
  if (m > kMemoireMaxKio || t > kPassesMax || voies == 0) return false;
  auto sel = debase64(champs[4]);
  auto cle = debase64(champs[5]);
  if (!sel || !cle || cle->empty() || cle->size() > kCleMax || sel->size() > kSelMax) return false;
  // The computed key takes the length of the stored one, which lets hashes with another key size
  // verify.
  std::string calcule(cle->size(), '\0');
  if (!deriver(mdp, *sel, t, m, voies, calcule)) return false;
  return egal(calcule, *cle);
}

// An empty hash still costs an Argon2id computation, so the response time doesn't tell that there
// was nothing to check. The decoy's result is discarded and the answer is false even if the
// password typed happens to be the decoy's.
bool VerifierOuLeurre(std::string_view hash, std::string_view mdp) {
  if (!hash.empty()) return Verifier(hash, mdp);
  // Computed on first need rather than at start, so that programs that never
  // check a sign-in do not pay for it.
  static const std::string leurre = [] {
    auto h = Hacher(kLeurre);
    return h ? *h : std::string("$argon2id$v=19$m=65536,t=3,p=2$AAAAAAAAAAAAAAAAAAAAAA$"
                                "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
  }();
  (void)Verifier(leurre, mdp);
  return false;
}

// 4294000000 is 4294 times one million, so each code has 4294 draws leading to it. Keeping the
// last 967296 values of the 32-bit range would favour the codes up to 967295. Without randomness
// the process stops rather than hand out a predictable code. Leading zeros are kept: a remainder
// of 42 becomes "000042".
std::string NouveauCode() {
  // Rejection sampling over the largest multiple of one million below 2^32.
  constexpr std::uint32_t kBorne = 4294000000u;
  for (;;) {
    std::uint32_t v = 0;
    if (::RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) {
      std::fputs("comptes : aléa indisponible : RAND_bytes a échoué\n", stderr);
      std::abort();
    }
    if (v >= kBorne) continue;
    char t[8];
    std::snprintf(t, sizeof t, "%06u", static_cast<unsigned>(v % 1000000u));
    return t;
  }
}

std::string NormaliserCode(std::string_view code) {
  std::string r;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c == '\t' || c == ' ' || c == '-') continue;
    if (code.substr(i).starts_with(texte::kInsecable)) {
      // The non-breaking space takes two bytes in UTF-8: this increment skips the first and the
      // loop's own skips the second.
      ++i;
      continue;
    }
    r += c;
  }
  return r;
}

// The NUL bytes keep the fields apart, so that moving a character from one field to the next
// changes the digest. The purpose and subject are part of it, which ties a code to one use and one
// person. The subject is trimmed and lowered, so the case typed for an address doesn't matter.
std::string EmpreinteCode(std::string_view but, std::string_view sujet, std::string_view code) {
  std::string octets(kPrefixeCode);
  octets += '\0';
  octets += but;
  octets += '\0';
  octets += texte::minuscules(texte::rogner(sujet));
  octets += '\0';
  octets += NormaliserCode(code);
  unsigned char h[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(octets.data()), octets.size(), h);
  return texte::hexa(h, sizeof h);
}

// The length is tested after separators are removed, so "123 456" passes and "12345" is refused
// without hashing. An empty fingerprint matches no code.
bool CodeEgal(std::string_view empreinte, std::string_view but, std::string_view sujet, std::string_view saisi) {
  const std::string code = NormaliserCode(saisi);
  if (empreinte.empty() || code.size() != 6) return false;
  return egal(EmpreinteCode(but, sujet, code), empreinte);
}

}  // namespace sorvane::comptes
