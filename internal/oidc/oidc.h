// Google sign-in for the console: the client side of the OpenID Connect
// authorisation-code flow with PKCE. It draws an attempt, builds the address of
// the provider's authorisation page, exchanges the returned code for an ID token
// and verifies that token itself (RS256 with the provider's published keys,
// issuer, audience, times, nonce, verified address).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "courrier/courrier.h"
#include "erreur/erreur.h"

struct evp_pkey_st;

namespace sorvane::oidc {

using Contexte = courrier::Contexte;
using Instant = std::chrono::system_clock::time_point;
using Horloge = std::function<Instant()>;

// The fixed refusals of an exchange or a verification.
inline constexpr std::string_view kEchangeRefuse = "échange du code refusé";
inline constexpr std::string_view kIllisible = "jeton illisible";
inline constexpr std::string_view kSignature = "signature du jeton invalide";
inline constexpr std::string_view kEmetteur = "émetteur du jeton inconnu";
inline constexpr std::string_view kAudience = "jeton émis pour une autre application";
inline constexpr std::string_view kExpire = "jeton expiré";
inline constexpr std::string_view kRejoue = "jeton rejoué";
inline constexpr std::string_view kNonVerifiee = "adresse non vérifiée par Google";
inline constexpr std::string_view kSansAdresse = "jeton sans adresse";

// One sign-in attempt, kept by the caller between the start and the return.
struct Tentative {
  std::string State;     // 32 random bytes, unpadded URL-safe base64
  std::string Nonce;     // 32 random bytes, same form
  std::string Verifier;  // the PKCE verifier: 48 random bytes, same form
  std::string Redirect;  // the return address registered for the attempt
  Instant Expire{};      // 5 minutes after the draw
};

// A verified identity.
struct Identite {
  std::string Sub;    // the provider's subject
  std::string Email;  // trimmed, lower-cased
  std::string Nom;    // trimmed; may be empty
};

// One HTTP answer: the status, the body read up to 1 MiB and its "Cache-Control".
struct ReponseHTTP {
  long statut = 0;
  std::string corps;
  std::string cacheControl;
};

// The web client the provider talks through. Plain HTTP is taken only to a loopback host.
class ClientHTTP {
 public:
  virtual ~ClientHTTP() = default;
  // GET when `corps` is none, else a POST of it.
  virtual Resultat<ReponseHTTP> Faire(const Contexte& ctx, const std::string& url,
                                      const std::vector<std::string>& entetes,
                                      const std::optional<std::string>& corps) = 0;
};
// The libcurl client: 15 seconds per request at most, within the caller's limit.
std::shared_ptr<ClientHTTP> ClientParDefaut();

class Fournisseur {
 public:
  std::string ClientID, ClientSecret;
  std::string AuthURL, JetonURL, ClesURL;
  std::vector<std::string> Emetteurs;
  std::shared_ptr<ClientHTTP> HTTP;  // none: ClientParDefaut
  Horloge maintenant;                // none: the system clock

  Fournisseur() = default;
  Fournisseur(const Fournisseur&) = delete;
  Fournisseur& operator=(const Fournisseur&) = delete;

  // Draws a new attempt for the return address; fails only when the random source does.
  Resultat<Tentative> Commencer(std::string redirect) const;
  // The address of the authorisation page for the attempt.
  std::string Adresse(const Tentative& t) const;
  // Exchanges the authorisation code and verifies the ID token it brings.
  Resultat<Identite> Echanger(const Contexte& ctx, std::string_view code, const Tentative& t);
  // Verifies an ID token against the expected nonce.
  Resultat<Identite> Verifier(const Contexte& ctx, std::string_view jeton, std::string_view nonce);
  // The provider's clock.
  Instant now() const;

 private:
  using Cle = std::shared_ptr<evp_pkey_st>;
  ClientHTTP& http();
  // The signing key of a kid, fetching the keys when the cache allows; mutex held throughout.
  Resultat<Cle> cle(const Contexte& ctx, const std::string& kid);
  // Replaces the cache by the keys the provider publishes; mutex held.
  Resultat<void> lireCles(const Contexte& ctx);

  std::mutex mu_;
  std::map<std::string, Cle, std::less<>> cles_;
  std::optional<Instant> clesLues_;
  std::chrono::seconds clesVie_{0};
};

// The Google provider from "SORVANE_GOOGLE_ID" and "SORVANE_GOOGLE_SECRET"; none
// when the identifier is unset or empty.
std::shared_ptr<Fournisseur> Google();

// Whether a return address is plain HTTP to a loopback host with an explicit
// port, without user, query nor fragment, and with the path empty or "/".
bool RetourBoucle(std::string_view adresse);

// ---- Pieces of the flow, open for their tests

// The key life a "Cache-Control" value gives: its first readable "max-age=",
// kept between 5 minutes and 24 hours; 1 hour without one.
std::chrono::seconds dureeCache(std::string_view cacheControl);
// Whether "aud" and "azp" name the client.
bool audience(const nlohmann::json& aud, std::string_view azp, std::string_view client);
// True for the JSON true or the string "true" exactly.
bool vrai(const nlohmann::json& v);
// n bytes of the system's random source in unpadded URL-safe base64; when the
// source fails, "aléa indisponible : " and the cause.
Resultat<std::string> aleatoire(std::size_t n);
// Unpadded URL-safe base64, and its strict reading.
std::string base64url(std::string_view octets);
std::optional<std::string> deBase64url(std::string_view s);
// The form encoding of the pairs, keys in byte order, spaces as "+".
std::string formulaire(std::vector<std::pair<std::string, std::string>> champs);

}  // namespace sorvane::oidc
