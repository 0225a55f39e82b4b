// The OpenID Connect client: attempts, the authorisation address, the code
// exchange over libcurl and the ID-token checks with OpenSSL.
#include "oidc/oidc.h"

#include <nlohmann/json.hpp>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>

#include "sortant/sortant.h"
#include "texte/requete.h"
#include "texte/texte.h"

namespace sorvane::oidc {
namespace {

using J = nlohmann::json;
using namespace std::chrono_literals;

// Signs a user in with the authorisation-code flow and PKCE. Commencer draws the random values of
// an attempt, Adresse turns them into the address the browser opens, and Echanger trades the
// returned code for an ID token that Verifier checks before giving an identity. The same attempt
// must serve all three steps, because the state, nonce, verifier and return address have to match.
// Verifier gets its signing keys from a cache guarded by a mutex, which lireCles refills from the
// provider. Failures come back as error results, with fixed refusal texts for most token checks.
constexpr std::size_t kPlafond = 1 << 20;
constexpr std::size_t kCodeMax = 2048;
constexpr auto kDureeTentative = 5min;
constexpr auto kTolerance = 120s;
// Shortest gap after a successful key read before an unknown key id can cause another one.
constexpr auto kRefetch = 60s;
constexpr long kDelaiRequete = 15'000;

Erreur refus(std::string_view m) { return Erreur(std::string(m)); }

// ---- HTTP over libcurl

class ClientCurl : public ClientHTTP {
 public:
  Resultat<ReponseHTTP> Faire(const Contexte& ctx, const std::string& url, const std::vector<std::string>& entetes,
                              const std::optional<std::string>& corps) override {
    const bool clair = texte::minuscules(std::string_view(url).substr(0, 7)) == "http://";
    if (clair && !courrier::HoteBoucle(url)) return echec("HTTP en clair refusé hors de la boucle locale : " + url);
    sortant::Reglages r;
    r.protocoles = clair ? "http" : "https";
    r.delaiMs = ctx.restant(kDelaiRequete);
    r.plafond = kPlafond;
    // The lambda holds the context by reference, so it must not be kept beyond this call.
    r.arret = [&ctx] { return ctx.fini(); };
    sortant::Issue x = sortant::Executer({corps ? "POST" : "GET", url, entetes, corps.value_or("")}, r);
    // Cancellation keeps its own error kind so that callers can tell it from a network failure.
    if (x.fin == sortant::Fin::annulee) return echec("demande interrompue", Genre::annule);
    if (x.fin != sortant::Fin::reponse) return echec(x.cause);
    ReponseHTTP rep;
    rep.statut = x.statut;
    rep.corps = std::move(x.corps);
    // Every Cache-Control line of the answer, joined.
    for (const auto& [nom, valeur] : x.entetes) {
      // Header names are compared without regard to case. Lines "no-cache" and "max-age=600"
      // become "no-cache, max-age=600", which dureeCache splits again at the commas. The size is
      // tested before appending, so the last value added may carry the text past 4096 bytes.
      if (texte::minuscules(texte::rogner(nom)) != "cache-control" || rep.cacheControl.size() >= 4096) continue;
      if (!rep.cacheControl.empty()) rep.cacheControl += ", ";
      rep.cacheControl += valeur;
    }
    return rep;
  }
};

// ---- Texts

// The value as a whole decimal number (an optional sign, then digits).
std::optional<long long> entier(std::string_view s) {
  // from_chars does not accept a leading plus sign, so it is removed first.
  if (s.starts_with('+')) s.remove_prefix(1);
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed: "3600" gives 3600, while "3600s", an empty text or a number
  // too large for long long gives none.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::string sha256(std::string_view s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return std::string(reinterpret_cast<char*>(d), sizeof d);
}

// Compares in a time that does not depend on where the bytes differ. Lengths are checked first
// because CRYPTO_memcmp reads the same count from both sides.
bool egal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The instant of Unix seconds, bounded well inside the clock's range so that absurd values cannot overflow it.
Instant instant(long long t) {
  // With a clock counting nanoseconds, 64 bits reach about 9.22 billion seconds, so 9 billion
  // leaves room to add the tolerance to a clamped instant.
  constexpr long long kBorne = 9'000'000'000LL;
  return Instant(std::chrono::seconds(std::clamp(t, -kBorne, kBorne)));
}

// ---- Keys

void libererCle(EVP_PKEY* k) { EVP_PKEY_free(k); }

// The RSA public key of a modulus and an exponent (big-endian bytes); none when OpenSSL refuses it.
EVP_PKEY* cleRSA(std::string_view n, std::string_view e) {
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()), static_cast<int>(n.size()), nullptr);
  BIGNUM* be = BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()), static_cast<int>(e.size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY* k = nullptr;
  EVP_PKEY_CTX* pc = nullptr;
  // The builder keeps pointers to the numbers until OSSL_PARAM_BLD_to_param runs, so neither may
  // be freed before that. The chain stops at the first failure and leaves params null.
  if (bn && be && bld && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be) == 1 && (params = OSSL_PARAM_BLD_to_param(bld))) {
    pc = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    if (!pc || EVP_PKEY_fromdata_init(pc) != 1 || EVP_PKEY_fromdata(pc, &k, EVP_PKEY_PUBLIC_KEY, params) != 1) k = nullptr;
  }
  // Success and failure share this cleanup, since these OpenSSL free functions accept null. The
  // caller owns the returned key.
  EVP_PKEY_CTX_free(pc);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn);
  BN_free(be);
  // OpenSSL's error queue belongs to the thread. Clearing it stops a refused key from showing up
  // later as the cause in aleatoire, which reads the oldest queued error.
  ERR_clear_error();
  return k;
}

// The bit length of a big-endian number.
std::size_t bits(std::string_view n) {
  // Leading zero bytes do not count. The bytes 01 00 01 give 2 * 8 + 1 = 17 bits, and 256 bytes
  // starting with 0x80 give 255 * 8 + 8 = 2048.
  std::size_t i = 0;
  while (i < n.size() && n[i] == 0) ++i;
  if (i == n.size()) return 0;
  unsigned char premier = static_cast<unsigned char>(n[i]);
  std::size_t b = 0;
  while (premier) {
    ++b;
    premier >>= 1;
  }
  return (n.size() - i - 1) * 8 + b;
}

bool signatureValide(EVP_PKEY* k, std::string_view signe, std::string_view sig) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // This context belongs to the digest context, which frees it, so it must not be freed here.
  EVP_PKEY_CTX* pc = nullptr;
  bool ok = md && EVP_DigestVerifyInit(md.get(), &pc, EVP_sha256(), nullptr, k) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(pc, RSA_PKCS1_PADDING) == 1 &&
            EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(signe.data()), signe.size()) == 1;
  ERR_clear_error();
  return ok;
}

// A text field of a JSON object: absent or null gives "", another kind none.
std::optional<std::string> champTexte(const J& o, std::string_view cle) {
  auto it = o.find(cle);
  if (it == o.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// An integer field: absent or null gives 0, another kind (or a fraction) none.
std::optional<long long> champEntier(const J& o, std::string_view cle) {
  auto it = o.find(cle);
  if (it == o.end() || it->is_null()) return 0;
  // The library stores non-negative parsed integers as unsigned and also reports them as integers,
  // so this branch is left with the negative ones.
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<long long>();
  if (it->is_number_unsigned()) {
    auto u = it->get<unsigned long long>();
    // A value above the signed maximum would turn negative in the cast, so it counts as
    // unreadable.
    if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return std::nullopt;
    return static_cast<long long>(u);
  }
  return std::nullopt;
}

// With exceptions turned off, bad JSON gives a discarded value, which callers must test for before
// reading it.
J lireJSON(std::string_view s) { return J::parse(s.begin(), s.end(), nullptr, false); }

}  // namespace

std::shared_ptr<ClientHTTP> ClientParDefaut() { return std::make_shared<ClientCurl>(); }

// ---- Texts

std::string base64url(std::string_view o) {
  static constexpr char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string r;
  // Exact unpadded length: 1 byte gives 2 characters, 2 give 3, 3 give 4, and 32 give 43.
  r.reserve((o.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= o.size(); i += 3) {
    std::uint32_t v = (static_cast<unsigned char>(o[i]) << 16) | (static_cast<unsigned char>(o[i + 1]) << 8) |
                      static_cast<unsigned char>(o[i + 2]);
    for (int k = 18; k >= 0; k -= 6) r += kAlpha[(v >> k) & 63];
  }
  // One leftover byte has 8 bits, spread over two characters with four zero bits at the end; two
  // leftover bytes make three characters with two zero bits.
  if (o.size() - i == 1) {
    std::uint32_t v = static_cast<unsigned char>(o[i]) << 16;
    r += kAlpha[(v >> 18) & 63];
    r += kAlpha[(v >> 12) & 63];
  } else if (o.size() - i == 2) {
    std::uint32_t v = (static_cast<unsigned char>(o[i]) << 16) | (static_cast<unsigned char>(o[i + 1]) << 8);
    r += kAlpha[(v >> 18) & 63];
    r += kAlpha[(v >> 12) & 63];
    r += kAlpha[(v >> 6) & 63];
  }
  return r;
}

std::optional<std::string> deBase64url(std::string_view s) {
  auto valeur = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  // A single leftover character carries 6 bits, less than one byte, so no encoding has that
  // length.
  if (s.size() % 4 == 1) return std::nullopt;
  std::string r;
  r.reserve(s.size() * 3 / 4);
  std::uint32_t acc = 0;
  int n = 0;
  for (char c : s) {
    int v = valeur(c);
    // Padding, line breaks and the "+" and "/" of the ordinary alphabet are refused here.
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    if (++n == 4) {
      r += static_cast<char>((acc >> 16) & 0xff);
      r += static_cast<char>((acc >> 8) & 0xff);
      r += static_cast<char>(acc & 0xff);
      acc = 0;
      n = 0;
    }
  }
  // Two leftover characters hold 12 bits, of which the top 8 make a byte; three hold 18 bits and
  // make two bytes. The remaining low bits are dropped.
  if (n == 2) {
    r += static_cast<char>((acc >> 4) & 0xff);
  } else if (n == 3) {
    r += static_cast<char>((acc >> 10) & 0xff);
    r += static_cast<char>((acc >> 2) & 0xff);
  }
  return r;
}

std::string formulaire(std::vector<std::pair<std::string, std::string>> champs) {
  // Sorting makes the output independent of the order given by the caller, and the stable sort
  // keeps repeated names in their given order.
  std::stable_sort(champs.begin(), champs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string r;
  for (const auto& [k, v] : champs) {
    if (!r.empty()) r += '&';
    r += texte::echapperRequete(k) + "=" + texte::echapperRequete(v);
  }
  return r;
}

// Counts bytes before encoding, so the text is longer than n: 32 bytes become 43 characters. A
// failing generator is reported as an error and no partly filled buffer is returned.
Resultat<std::string> aleatoire(std::size_t n) {
  std::string o(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(o.data()), static_cast<int>(n)) != 1) {
    const unsigned long e = ERR_get_error();
    char t[256] = "source aléatoire du système illisible";
    if (e) ERR_error_string_n(e, t, sizeof t);
    return echec(std::string("aléa indisponible : ") + t);
  }
  return base64url(o);
}

// The first readable max-age wins and is held between 5 minutes and a day: "public, max-age=10"
// gives 300 seconds, and "max-age=999999" gives 86400. When none can be read the result is one
// hour.
std::chrono::seconds dureeCache(std::string_view cc) {
  std::size_t debut = 0;
  while (debut <= cc.size()) {
    auto fin = cc.find(',', debut);
    std::string_view d = texte::rogner(cc.substr(debut, fin == std::string_view::npos ? std::string_view::npos : fin - debut));
    if (d.starts_with("max-age="))
      if (auto v = entier(d.substr(8))) return std::chrono::seconds(std::clamp<long long>(*v, 300, 86'400));
    if (fin == std::string_view::npos) break;
    debut = fin + 1;
  }
  return std::chrono::hours(1);
}

bool audience(const J& aud, std::string_view azp, std::string_view client) {
  if (aud.is_string()) return aud.get_ref<const std::string&>() == client && (azp.empty() || azp == client);
  if (!aud.is_array()) return false;
  bool contient = false;
  for (const auto& a : aud) {
    // One entry that is not a string refuses the whole list, even if the client is also in it.
    if (!a.is_string()) return false;
    if (a.get_ref<const std::string&>() == client) contient = true;
  }
  if (!contient) return false;
  // With several audiences, azp must name this client, so ["client", "autre"] without azp is
  // refused. A list of one passes whatever azp says, unlike the plain string form above.
  return aud.size() == 1 || azp == client;
}

// Some providers send the flag as text, so "true" counts as well; the number 1 and "True" do not.
bool vrai(const J& v) { return (v.is_boolean() && v.get<bool>()) || (v.is_string() && v.get_ref<const std::string&>() == "true"); }

bool RetourBoucle(std::string_view a) {
  auto sep = a.find("://");
  if (sep == std::string_view::npos || texte::minuscules(a.substr(0, sep)) != "http") return false;
  std::string_view reste = a.substr(sep + 3);
  if (reste.find_first_of("?#") != std::string_view::npos) return false;
  auto barre = reste.find('/');
  std::string_view autorite = reste.substr(0, barre);
  std::string_view chemin = barre == std::string_view::npos ? std::string_view() : reste.substr(barre);
  if (!chemin.empty() && chemin != "/") return false;
  if (autorite.find('@') != std::string_view::npos) return false;
  std::string_view hote, port;
  // An IPv6 host contains colons itself, so the closing bracket marks its end and the port must
  // follow at once.
  if (autorite.starts_with('[')) {
    auto fin = autorite.find(']');
    if (fin == std::string_view::npos || fin + 1 >= autorite.size() || autorite[fin + 1] != ':') return false;
    hote = autorite.substr(0, fin + 1);
    port = autorite.substr(fin + 2);
  } else {
    auto deux = autorite.rfind(':');
    if (deux == std::string_view::npos) return false;
    hote = autorite.substr(0, deux);
    port = autorite.substr(deux + 1);
  }
  // Digits only and at most five of them, so atoi sees no more than 99999 and cannot overflow.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
  const int p = std::atoi(std::string(port).c_str());
  if (p < 1 || p > 65535) return false;
  return hote == "127.0.0.1" || hote == "[::1]" || texte::minuscules(hote) == "localhost";
}

// ---- The provider

std::shared_ptr<Fournisseur> Google() {
  const char* id = std::getenv("SORVANE_GOOGLE_ID");
  // An unset or empty client id means there is no provider, and callers must handle the null
  // result. The secret is optional and becomes an empty text.
  if (!id || !*id) return nullptr;
  const char* secret = std::getenv("SORVANE_GOOGLE_SECRET");
  auto f = std::make_shared<Fournisseur>();
  f->ClientID = id;
  f->ClientSecret = secret ? secret : "";
  f->AuthURL = "https://accounts.google.com/o/oauth2/v2/auth";
  f->JetonURL = "https://oauth2.googleapis.com/token";
  f->ClesURL = "https://www.googleapis.com/oauth2/v3/certs";
  f->Emetteurs = {"https://accounts.google.com", "accounts.google.com"};
  return f;
}

Instant Fournisseur::now() const { return maintenant ? maintenant() : std::chrono::system_clock::now(); }

ClientHTTP& Fournisseur::http() {
  // Created on first use and shared by the providers that have no client of their own.
  static const std::shared_ptr<ClientHTTP> defaut = ClientParDefaut();
  return HTTP ? *HTTP : *defaut;
}

Resultat<Tentative> Fournisseur::Commencer(std::string redirect) const {
  Tentative t;
  // The sizes are in random bytes; the 48 of the verifier become 64 characters, within the 43 to
  // 128 that PKCE allows.
  for (auto [champ, n] : {std::pair{&t.State, 32}, std::pair{&t.Nonce, 32}, std::pair{&t.Verifier, 48}}) {
    auto a = aleatoire(static_cast<std::size_t>(n));
    if (!a) return echec(a.error());
    *champ = std::move(*a);
  }
  t.Redirect = std::move(redirect);
  // Echanger does not look at this time, so turning away a late return is up to whoever holds the
  // attempt.
  t.Expire = now() + kDureeTentative;
  return t;
}

// Only the hash of the verifier travels through the browser. The verifier itself goes out in
// Echanger, which lets the provider tie the code to this attempt.
std::string Fournisseur::Adresse(const Tentative& t) const {
  return AuthURL + "?" +
         formulaire({{"client_id", ClientID},
                     {"code_challenge", base64url(sha256(t.Verifier))},
                     {"code_challenge_method", "S256"},
                     {"nonce", t.Nonce},
                     {"prompt", "select_account"},
                     {"redirect_uri", t.Redirect},
                     {"response_type", "code"},
                     {"scope", "openid email profile"},
                     {"state", t.State}});
}

Resultat<Identite> Fournisseur::Echanger(const Contexte& ctx, std::string_view code, const Tentative& t) {
  // Checked before any request, so an empty or oversized code costs no network call.
  if (code.empty() || code.size() > kCodeMax) return echec(refus(kEchangeRefuse));
  std::vector<std::pair<std::string, std::string>> champs{{"grant_type", "authorization_code"},
                                                          {"code", std::string(code)},
                                                          {"redirect_uri", t.Redirect},
                                                          {"client_id", ClientID},
                                                          {"code_verifier", t.Verifier}};
  // A client without a secret leaves the field out instead of sending it empty.
  if (!ClientSecret.empty()) champs.emplace_back("client_secret", ClientSecret);
  auto r = http().Faire(ctx, JetonURL, {"Content-Type: application/x-www-form-urlencoded", "Accept: application/json"},
                        formulaire(std::move(champs)));
  if (!r) return echec(Erreur::avecCause(std::string(kEchangeRefuse) + " : " + r.error().message(), r.error()));
  if (r->statut != 200) return echec(std::string(kEchangeRefuse) + " (" + std::to_string(r->statut) + ")");
  const J j = lireJSON(r->corps);
  if (j.is_discarded() || !j.is_object()) return echec(refus(kEchangeRefuse));
  auto jeton = champTexte(j, "id_token");
  // An absent or null token reads as an empty text, hence the second test.
  if (!jeton || jeton->empty()) return echec(refus(kEchangeRefuse));
  return Verifier(ctx, *jeton, t.Nonce);
}

Resultat<Identite> Fournisseur::Verifier(const Contexte& ctx, std::string_view jeton, std::string_view nonce) {
  // 1. Three parts, each unpadded URL-safe base64.
  std::vector<std::string_view> parts;
  // The parts are views into the token text. A token ending in a dot still yields an empty third
  // part, so "a.b." counts as three.
  for (std::size_t debut = 0;;) {
    auto p = jeton.find('.', debut);
    parts.push_back(jeton.substr(debut, p == std::string_view::npos ? std::string_view::npos : p - debut));
    if (p == std::string_view::npos) break;
    debut = p + 1;
  }
  if (parts.size() != 3) return echec(refus(kIllisible));
  auto tete = deBase64url(parts[0]), charge = deBase64url(parts[1]), sig = deBase64url(parts[2]);
  if (!tete || !charge || !sig) return echec(refus(kIllisible));
  // 2. The header.
  const J h = lireJSON(*tete);
  if (h.is_discarded() || !h.is_object()) return echec(refus(kIllisible));
  auto alg = champTexte(h, "alg"), kid = champTexte(h, "kid");
  if (!alg || !kid) return echec(refus(kIllisible));
  // The algorithm is fixed here instead of being taken from the token, so "none" and HS256 tokens
  // stop before a key is looked up.
  if (*alg != "RS256") return echec(refus(kSignature));
  // 3-4. The key and the signature over the first two parts as received.
  auto k = cle(ctx, *kid);
  if (!k) return echec(k.error());
  // The signature covers the text as it arrived, so the slice comes from the token and not from
  // decoded parts: parts of 4 and 6 characters give the first 4 + 1 + 6 = 11.
  const std::string_view signe = jeton.substr(0, parts[0].size() + 1 + parts[1].size());
  if (!signatureValide(k->get(), signe, *sig)) return echec(refus(kSignature));
  // 5. The claims.
  const J c = lireJSON(*charge);
  if (c.is_discarded() || !c.is_object()) return echec(refus(kIllisible));
  auto iss = champTexte(c, "iss"), azp = champTexte(c, "azp"), sub = champTexte(c, "sub"),
       non = champTexte(c, "nonce"), email = champTexte(c, "email"), nom = champTexte(c, "name");
  auto exp = champEntier(c, "exp"), iat = champEntier(c, "iat");
  // Only a field of the wrong kind stops here. Absent ones became "" or 0 and meet their own rule
  // below.
  if (!iss || !azp || !sub || !non || !email || !nom || !exp || !iat) return echec(refus(kIllisible));
  // 6. The issuer.
  if (std::find(Emetteurs.begin(), Emetteurs.end(), *iss) == Emetteurs.end()) return echec(refus(kEmetteur));
  // 7. The audience.
  const J aud = c.contains("aud") ? c["aud"] : J();
  // An absent audience becomes a JSON null, which audience refuses.
  if (!audience(aud, *azp, ClientID)) return echec(refus(kAudience));
  // 8. The times, with 2 minutes of tolerance.
  const Instant t = now();
  // An expiry of 0 also stands for an absent one and is refused. With exp = 1000, the token still
  // passes at 1120 and fails after that.
  if (*exp == 0 || t > instant(*exp) + kTolerance) return echec(refus(kExpire));
  // The issue time is optional, so 0 skips this test; otherwise it may lie at most two minutes
  // ahead of the clock.
  if (*iat != 0 && instant(*iat) > t + kTolerance) return echec(refus(kExpire));
  // 9. The nonce.
  if (nonce.empty() || !egal(nonce, *non)) return echec(refus(kRejoue));
  // 10. The verified address.
  if (!vrai(c.contains("email_verified") ? c["email_verified"] : J())) return echec(refus(kNonVerifiee));
  // 11-12. The identity.
  Identite id{*sub, texte::minuscules(texte::rogner(*email)), std::string(texte::rogner(*nom))};
  // Tested after trimming, so an address made of spaces counts as empty. An empty name is
  // accepted.
  if (id.Email.empty() || id.Sub.empty()) return echec(refus(kSansAdresse));
  return id;
}

Resultat<Fournisseur::Cle> Fournisseur::cle(const Contexte& ctx, const std::string& kid) {
  // Held during the network read too, so simultaneous sign-ins wait for one refresh instead of
  // each starting their own.
  std::lock_guard verrou(mu_);
  // A zero lifetime counts as one hour.
  const auto vie = clesVie_.count() == 0 ? std::chrono::seconds(std::chrono::hours(1)) : clesVie_;
  const Instant t = now();
  auto trouvee = [&]() -> std::optional<Cle> {
    auto it = cles_.find(kid);
    if (it == cles_.end()) return std::nullopt;
    return it->second;
  };
  if (clesLues_) {
    if (auto k = trouvee(); k && t - *clesLues_ < vie) return *k;
    // Within a minute of the last successful read, an unknown key id is refused without asking
    // again, so tokens with invented ids cannot cause a request each. After that minute, an
    // unknown id triggers a refresh even if the cache is still fresh, which picks up newly
    // published keys.
    if (t - *clesLues_ < kRefetch) {
      if (auto k = trouvee()) return *k;
      return echec(refus(kSignature));
    }
  }
  // Copied before the refresh, which replaces the whole map. If the refresh fails, the key already
  // held goes on serving, and because the read time has not moved, the next call that needs a
  // refresh tries again.
  auto ancienne = trouvee();
  if (auto r = lireCles(ctx); !r) {
    if (ancienne) return *ancienne;
    return echec(r.error());
  }
  if (auto k = trouvee()) return *k;
  return echec(refus(kSignature));
}

Resultat<void> Fournisseur::lireCles(const Contexte& ctx) {
  auto r = http().Faire(ctx, ClesURL, {"Accept: application/json"}, std::nullopt);
  if (!r) return echec("clés du fournisseur", r.error());
  if (r->statut != 200) return echec("clés du fournisseur : " + std::to_string(r->statut));
  const J j = lireJSON(r->corps);
  auto illisible = [](std::string_view pourquoi) { return echec("clés du fournisseur : " + std::string(pourquoi)); };
  if (j.is_discarded()) return illisible("réponse JSON illisible");
  if (!j.is_object()) return illisible("un objet JSON est attendu");
  // Filled apart and swapped in at the end, so an error halfway leaves the previous keys and their
  // read time as they were.
  std::map<std::string, Cle, std::less<>> nouvelles;
  auto liste = j.find("keys");
  if (liste != j.end() && !liste->is_null()) {
    if (!liste->is_array()) return illisible("\"keys\" n'est pas une liste");
    for (const auto& cle : *liste) {
      if (!cle.is_object()) return illisible("une clé n'est pas un objet");
      std::array<std::optional<std::string>, 6> v;
      const std::array<std::string_view, 6> noms{"kty", "kid", "alg", "use", "n", "e"};
      for (std::size_t i = 0; i < noms.size(); ++i) {
        v[i] = champTexte(cle, noms[i]);
        if (!v[i]) return illisible("champ " + std::string(noms[i]) + " d'une clé illisible");
      }
      const auto& [kty, id, alg, use, n64, e64] = v;
      // An absent use or algorithm is accepted. Keys of another kind are skipped without failing
      // the set, whereas a field of the wrong JSON type above rejects the whole answer.
      if (*kty != "RSA" || !(use->empty() || *use == "sig") || !(alg->empty() || *alg == "RS256")) continue;
      auto n = deBase64url(*n64), e = deBase64url(*e64);
      // Keeps exponents of 1 to 4 bytes and moduli of at least 2048 bits, so a 1024-bit key is
      // dropped and its tokens fail as having no known key.
      if (!n || !e || e->empty() || e->size() > 4 || bits(*n) < 2048) continue;
      EVP_PKEY* k = cleRSA(*n, *e);
      if (!k) continue;
      // The stored key frees itself through libererCle. A repeated id keeps the last key, and a
      // key without an id is filed under the empty text, where a token without one finds it.
      nouvelles[*id] = Cle(k, libererCle);
    }
  }
  // Replaces the set instead of merging, so keys the provider has withdrawn disappear. An answer
  // without "keys" counts as a success and leaves the set empty.
  cles_ = std::move(nouvelles);
  clesLues_ = now();
  clesVie_ = dureeCache(r->cacheControl);
  return {};
}

}  // namespace sorvane::oidc
