// A fake OpenID Connect provider on a loopback port the system chooses: an
// authorisation page that sends the browser back with a code (a GET of "/auth"
// or a call of `autoriser`), a token endpoint that issues the ID token each
// case asks for, and a key set holding two RSA keys made at start (2048 bits,
// kid "k2048"; 1024 bits, kid "k1024"). It counts what it receives and checks
// the PKCE verifier against the challenge.
#pragma once

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "oidc/oidc.h"

namespace sorvane::oidc::faux {

using J = nlohmann::json;

inline constexpr std::string_view kClient = "client-sorvane.exemple";
inline constexpr std::string_view kEmetteur = "https://accounts.google.com";

// An RSA key pair of the given size and its public parts in unpadded URL-safe base64.
struct CleRSA {
  std::shared_ptr<EVP_PKEY> k;
  std::string n, e;

  explicit CleRSA(unsigned bits) {
    k.reset(EVP_RSA_gen(bits), EVP_PKEY_free);
    n = partie(OSSL_PKEY_PARAM_RSA_N);
    e = partie(OSSL_PKEY_PARAM_RSA_E);
  }
  std::string partie(const char* nom) const {
    BIGNUM* b = nullptr;
    EVP_PKEY_get_bn_param(k.get(), nom, &b);
    std::string o(static_cast<std::size_t>(BN_num_bytes(b)), '\0');
    BN_bn2bin(b, reinterpret_cast<unsigned char*>(o.data()));
    BN_free(b);
    return base64url(o);
  }
  // The RS256 signature of the text.
  std::string signer(std::string_view texte) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    std::size_t n = 0;
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, k.get());
    EVP_DigestSign(md, nullptr, &n, reinterpret_cast<const unsigned char*>(texte.data()), texte.size());
    std::string s(n, '\0');
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(s.data()), &n,
                   reinterpret_cast<const unsigned char*>(texte.data()), texte.size());
    EVP_MD_CTX_free(md);
    s.resize(n);
    return s;
  }
  J jwk(std::string_view kid) const { return J{{"kty", "RSA"}, {"kid", kid}, {"alg", "RS256"}, {"use", "sig"}, {"n", n}, {"e", e}}; }
};

// The two keys, made once per test program.
inline const CleRSA& cle2048() {
  static const CleRSA c(2048);
  return c;
}
inline const CleRSA& cle1024() {
  static const CleRSA c(1024);
  return c;
}

// A token of that header and those claims: signed RS256 by the key, or HS256 with
// a shared secret, or with no signature for "none".
inline std::string jeton(const J& entete, const J& revendications, const CleRSA* cle = &cle2048()) {
  const std::string signe = base64url(entete.dump()) + "." + base64url(revendications.dump());
  const std::string alg = entete.value("alg", "");
  if (alg == "none") return signe + ".";
  if (alg == "HS256") {
    unsigned char d[32];
    unsigned int n = 0;
    HMAC(EVP_sha256(), kClient.data(), static_cast<int>(kClient.size()),
         reinterpret_cast<const unsigned char*>(signe.data()), signe.size(), d, &n);
    return signe + "." + base64url(std::string(reinterpret_cast<char*>(d), n));
  }
  return signe + "." + base64url(cle->signer(signe));
}

// The claims of a valid token for that nonce at Unix time t.
inline J revendications(std::string_view nonce, long long t, std::string_view email = "alice@exemple.fr",
                        std::string_view sub = "sub-alice") {
  return J{{"iss", kEmetteur}, {"aud", kClient},   {"sub", sub},   {"email", email},
           {"email_verified", true}, {"name", " Alice Martin "}, {"nonce", nonce}, {"iat", t}, {"exp", t + 3600}};
}

// A clock moved by hand, read from any thread; it starts on a whole second.
struct Pendule {
  std::atomic<long long> ns{1'800'000'000LL * 1'000'000'000LL};
  Instant maintenant() const { return Instant(std::chrono::nanoseconds(ns.load())); }
  long long secondes() const { return ns.load() / 1'000'000'000LL; }
  void avancer(std::chrono::nanoseconds d) { ns += d.count(); }
  Horloge horloge() {
    return [this] { return maintenant(); };
  }
};

// The provider.
class Fournisseur {
 public:
  // What the token endpoint answers: by default a valid token of the key
  // "k2048" for the nonce of the code, at the provider's current time.
  std::function<std::string(const std::string& nonce)> emettre;
  // The status and body that replace the token endpoint's answer when set.
  int statutJeton = 200;
  std::string corpsJeton;
  // The key set's status and "Cache-Control".
  int statutCles = 200;
  std::string cacheControl = "public, max-age=3600";
  std::function<long long()> horloge = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  };

  // Listens at once and serves on a thread of its own until destroyed.
  Fournisseur();
  ~Fournisseur();
  Fournisseur(const Fournisseur&) = delete;
  Fournisseur& operator=(const Fournisseur&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  // A console-side provider pointed at this fake, on the given clock.
  std::shared_ptr<oidc::Fournisseur> client(oidc::Horloge maintenant = nullptr, std::string secret = "") const {
    return clientVers(base(), std::move(maintenant), std::move(secret));
  }
  // The same for a fake served at that base address, by another process maybe.
  static std::shared_ptr<oidc::Fournisseur> clientVers(const std::string& base, oidc::Horloge maintenant = nullptr,
                                                       std::string secret = "") {
    auto f = std::make_shared<oidc::Fournisseur>();
    f->ClientID = kClient;
    f->ClientSecret = std::move(secret);
    f->AuthURL = base + "/auth";
    f->JetonURL = base + "/jeton";
    f->ClesURL = base + "/cles";
    f->Emetteurs = {std::string(kEmetteur), "accounts.google.com"};
    f->maintenant = std::move(maintenant);
    return f;
  }

  // Requests received by path.
  int recues(const std::string& chemin) {
    std::lock_guard v(mu);
    return compte_[chemin];
  }
  // The last exchange's form, decoded.
  std::map<std::string, std::string> dernierEchange() {
    std::lock_guard v(mu);
    return echange_;
  }
  // Whether every exchange carried the verifier of its code's challenge.
  bool pkceJuste() {
    std::lock_guard v(mu);
    return pkce_;
  }

  // What the authorisation page does for that address: the return address with
  // "state" and a fresh code (or "error=access_denied" when refused).
  std::string autoriser(const std::string& url, bool refuser = false) {
    auto q = champs(url.substr(url.find('?') + 1));
    std::lock_guard v(mu);
    ++compte_["/auth"];
    std::string retour = q["redirect_uri"] + "?state=" + q["state"];
    if (refuser) return retour + "&error=access_denied";
    const std::string code = "code-" + std::to_string(++codes_);
    attentes_[code] = {q["nonce"], q["code_challenge"]};
    return retour + "&code=" + code;
  }

  // Changes the answers under the provider's mutex.
  template <class F>
  void regler(F&& f) {
    std::lock_guard v(mu);
    f(*this);
  }

  std::mutex mu;
  int port = 0;

 private:
  // The network side (the listener and its loop), compiled once in faux_essai.cpp.
  struct Reseau;
  struct Connexion;
  static std::map<std::string, std::string> champs(std::string_view q);
  void boucle();
  void servir(Connexion& connexion);

  std::unique_ptr<Reseau> reseau_;
  std::thread fil_;
  bool arret_ = false;
  std::map<std::string, int> compte_;
  std::map<std::string, std::string> echange_;
  std::map<std::string, std::pair<std::string, std::string>> attentes_;  // code -> nonce, challenge
  int codes_ = 0;
  bool pkce_ = true;
};

}  // namespace sorvane::oidc::faux
