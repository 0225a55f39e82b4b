// The console's code mails: the mail settings, the choice between the SMTP
// server an administrator configured and the maker's relay, the texts of the
// four kinds of mail, the message as it goes on the wire, the SMTP dialogue
// (through libcurl, TLS always on) and the signed relay requests.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "erreur/erreur.h"

namespace sorvane::courrier {

// ---- Settings and mails

struct SMTP {
  std::string Hote;
  int Port = 0;
  std::string Securite;  // "tls": TLS from the first byte; else STARTTLS, required
  std::string Utilisateur;
  std::string MotDePasse;  // in clear, in memory only
  std::string Expediteur;  // bare, or with a display name

  // Host, port and sender are set.
  bool Regle() const { return !Hote.empty() && Port > 0 && !Expediteur.empty(); }
};

struct Reglage {
  SMTP Smtp;
  bool SansRelais = false;  // never use the relay
};

// The settings as the index keeps them ("smtp", "sans_relais" only when true),
// the password written as given ("mdp" left out when empty).
nlohmann::ordered_json EnJSON(const Reglage& r);
// Reads the settings back; fields missing or of another kind stay empty.
Reglage DepuisJSON(const nlohmann::json& j);

struct Message {
  std::string Type;  // "invitation", "connexion", "reinitialisation" or "verification"
  std::string A;
  std::string Code;  // ungrouped
  std::string Serveur, Par, Role;  // optional
  std::string Duree;
};

// The mail as the relay's JSON body, keys in order, empty optional keys left out.
nlohmann::ordered_json EnJSON(const Message& m);

// ---- Cancellation and time limits

struct Contexte {
  std::stop_token arret;
  std::chrono::steady_clock::time_point echeance = std::chrono::steady_clock::time_point::max();

  // A copy limited to `d` from now (or to its own limit when sooner).
  Contexte borne(std::chrono::milliseconds d) const;
  // Stop asked or time limit passed.
  bool fini() const;
  // Milliseconds left, at least 1; `plafond` when there is no limit.
  long restant(long plafond) const;
};

// "envoi de mail non configuré".
Erreur ErrNonConfigure();

// Something that sends one mail.
class Envoyeur {
 public:
  virtual ~Envoyeur() = default;
  virtual Resultat<void> Envoyer(const Contexte& ctx, const Message& m) = 0;
};

// ---- Texts

// 123456 as "123 456"; a code of another length unchanged.
std::string GrouperCode(std::string_view code);
// Subject and body (lines ending with a line feed) of the mail.
std::pair<std::string, std::string> Rediger(const Message& m);
// A bare address, at most 254 bytes, with a dot after its last "@".
bool AdresseValide(std::string_view adresse);
// The text without carriage returns and line feeds.
std::string propre(std::string_view s);
// The address part of "Nom <adresse>", or the text itself.
std::string partieAdresse(std::string_view s);

// ---- Wire form

// RFC 2047 "Q" encoded-words in utf-8 when the text holds bytes outside printable ASCII.
std::string encoderEntete(std::string_view s);
// RFC 2045 quoted-printable of a text whose lines end with CRLF; lines of at most 76 characters.
std::string quotedPrintable(std::string_view s);
// "Mon, 02 Jan 2006 15:04:05 -0700" for Unix seconds, in local time, English names.
std::string dateRfc5322(std::int64_t unix);
// The whole message: headers, an empty line and the quoted-printable body, CRLF line ends.
std::string composer(std::string_view de, std::string_view a, std::string_view sujet, std::string_view corps);

// ---- SMTP

// Sends one mail through the server of the settings.
Resultat<void> EnvoyerSMTP(const Contexte& ctx, const SMTP& s, const Message& m);

// Test-only: a PEM file of authorities trusted in place of the system's.
void AutoritesDeTest(std::string pem);

// ---- Relay

// One HTTP exchange; the body read is at most 4096 bytes, the rest discarded.
struct ReponseHTTP {
  long statut = 0;
  std::string corps;
};
class ClientHTTP {
 public:
  virtual ~ClientHTTP() = default;
  virtual Resultat<ReponseHTTP> Faire(const Contexte& ctx, std::string_view methode, const std::string& url,
                                      const std::vector<std::string>& entetes, const std::string& corps) = 0;
};
// The libcurl client, with a 10-second overall time-out.
std::shared_ptr<ClientHTTP> ClientParDefaut();

using Horloge = std::function<std::chrono::system_clock::time_point()>;

// HMAC-SHA256 keyed with the key over the decimal time, a line feed and the
// body, as 64 lower-case hexadecimal digits.
std::string Signer(std::string_view cle, std::int64_t unix, std::string_view corps);

class Relais {
 public:
  Relais(std::string url, std::string cle, std::shared_ptr<ClientHTTP> http = nullptr,
         Horloge horloge = std::chrono::system_clock::now);

  const std::string URL;
  const std::string Cle;  // 17 characters shared with the relay

  // The installation identifier sent with every request; set once by the console.
  std::string Installation() const;
  void PoserInstallation(std::string id);

  // One signed POST of the mail.
  Resultat<void> Envoyer(const Contexte& ctx, const Message& m);
  // Whether the relay takes mail, asked at most every 10 minutes (failures included).
  bool Pret(const Contexte& ctx);

 private:
  std::shared_ptr<ClientHTTP> http_;
  Horloge horloge_;
  mutable std::mutex mu_;
  std::string installation_;
  bool pret_ = false;
  std::optional<std::chrono::system_clock::time_point> vu_;
};

// Whether the URL's host is a loopback address (127.0.0.0/8, ::1, "localhost"), without user information.
bool HoteBoucle(std::string_view url);

// The relay client of an address and a key: only with both, a 17-character key,
// and HTTPS (plain HTTP only to a loopback address); none otherwise.
std::shared_ptr<Relais> NouveauRelais(std::string_view url, std::string_view cle,
                                      std::shared_ptr<ClientHTTP> http = nullptr);
// The relay's address and key from "SORVANE_RELAIS_URL" and "SORVANE_RELAIS_CLE".
std::pair<std::string, std::string> RelaisDeLEnvironnement();

// ---- The mail service

struct Service {
  std::function<courrier::Reglage()> Reglage;  // none: the zero settings
  std::shared_ptr<courrier::Relais> Relais;
  std::shared_ptr<Envoyeur> Force;

  // Whether a mail could be sent now.
  bool Disponible(const Contexte& ctx) const;
  // Sends by the route in force: forced sender, else complete SMTP settings
  // (no fallback), else the relay unless switched off, else ErrNonConfigure.
  Resultat<void> Envoyer(const Contexte& ctx, const Message& m) const;

 private:
  courrier::Reglage lire() const;
};

}  // namespace sorvane::courrier
