// The desktop window's bridge: it answers every request a page of the window
// makes on the internal origin, serving its own routes under "/_sorvane/" and
// forwarding the rest to the console it is connected to, either the console of
// this process over the in-memory listener or a server reached over HTTPS and
// pinned to its certificate's fingerprint. The page never sees the console's
// cookies: the bridge keeps one jar per connection.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "erreur/erreur.h"
#include "plateforme/plateforme.h"
#include "taches/taches.h"
#include "web/web.h"

namespace sorvane::fenetre {

// The internal origin: the window's own URI scheme and a fixed host under
// ".localhost"; only the bridge answers it.
inline constexpr std::string_view kSchemaInterne = "sorvane";
inline constexpr std::string_view kHoteInterne = "sorvane.localhost";
// "sorvane://sorvane.localhost"
std::string OrigineInterne();

// ---- Requests and answers

// Multi-valued headers keyed by canonical name ("Content-Type").
using Entetes = std::map<std::string, std::vector<std::string>>;

// The canonical form of a header name: first letter and every letter after "-"
// in upper case, the others in lower case.
std::string Canonique(std::string_view nom);

// One page request as the window hands it over.
struct Requete {
  std::string Methode;
  std::string URL;  // the absolute URL the web view asked for
  Entetes Entetes_;
  std::string Corps;
};

// One answer.
struct Reponse {
  int Code = 0;
  Entetes Entetes_;
  std::string Corps;

  // The first value of a header; empty when absent.
  std::string entete(std::string_view nom) const;
};

// Every header value as "Name: value\r\n", CR and LF removed from the value.
std::string EntetesBruts(const Reponse& r);

// ---- The in-memory listener

// A listener whose connections are socket pairs made in this process: the
// console server accepts them as it would TCP ones (every peer reads
// 127.0.0.1:0), and the bridge dials them with Composer.
class Ecoute final : public web::Ecoute {
 public:
  explicit Ecoute(std::shared_ptr<taches::Registre> taches);
  Ecoute(const Ecoute&) = delete;
  Ecoute& operator=(const Ecoute&) = delete;

  // The registry offered to the console server.
  const std::shared_ptr<taches::Registre> Taches;

  // The next connection offered by Composer; "écoute en mémoire fermée" once closed.
  Resultat<web::Connexion> Accept();
  // Closes the listener, the first time only; never an error.
  void Close();
  // "127.0.0.1:8099".
  std::string Addr() const;
  // Opens a connection to the listener and gives its client end, once an
  // Accept took the server end; the stop token's end or the close fail it.
  Resultat<plateforme::Descripteur> Composer(std::stop_token fin = {});
  std::shared_ptr<taches::Registre> Registre() const override { return Taches; }

  Resultat<web::Connexion> Accepter() override { return Accept(); }
  void Fermer() override { Close(); }
  std::string Adresse() const override { return Addr(); }

 private:
  struct Offre;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Offre>> entrantes_;
  bool fin_ = false;
};

// A listener carrying the registry, shown as 127.0.0.1:8099.
std::shared_ptr<Ecoute> NouvelleEcoute(std::shared_ptr<taches::Registre> taches);

// ---- Pinning

// SHA-256 of a certificate's DER bytes, 64 lower-case hex digits.
std::string Empreinte(std::string_view der);
// A typed fingerprint in the stored form; empty when it is not 64 hex digits
// once spaces, "-" and ":" are left out.
std::string NormaliserEmpreinte(std::string_view texte);

// The error of a server whose certificate is not the pinned one.
inline constexpr std::string_view kCertificatChange = "le certificat du serveur a changé";

// How the bridge's client reaches the console: plain HTTP over the connections
// a dialler hands it (the in-memory listener's Composer), or HTTPS pinned to a
// fingerprint.
struct Transport {
  std::function<Resultat<plateforme::Descripteur>()> composer;  // mode "local"
  std::string epingle;  // mode "poste": the stored fingerprint (empty refuses every server)
};
// HTTPS pinned to the fingerprint: TLS 1.2 at least, only a leaf certificate of
// that fingerprint, handshake 8 s, answer headers 60 s, 8 idle connections kept 90 s, no proxy.
Transport TransportEpingle(std::string_view empreinte);

class Client;

// ---- The bridge

using Mode = std::string;  // "", "local" or "poste"

// The pinned server.
struct Poste {
  std::string Adresse;
  std::string Empreinte;
  std::string Accepte;
};

// What Appeler gives: the console's status and body, and an error only when
// the bridge could not reach the console.
struct Appel {
  int Code = 0;
  std::string Corps;
  std::optional<Erreur> Err;
};

// Whether the connected console runs an operation, and its name.
struct Operation {
  bool Occupe = false;
  std::string Nom;
};

class Pont {
 public:
  Pont(const Pont&) = delete;
  Pont& operator=(const Pont&) = delete;
  ~Pont();

  // Hooks set by the start-up code and the window.
  std::function<Resultat<void>(const std::string& url)> OuvrirNavigateur;
  std::function<void()> AuRetour;
  std::function<Resultat<void>()> Installer;
  std::string FichierPoste;  // the pairing file; empty: the default path
  std::string Sessions;      // folder of the session files; empty: no retention

  // Answers one page request; never fails, every failure is an answer.
  Reponse Traiter(const Requete& r);
  // A JSON call to the connected console through Traiter.
  Appel Appeler(std::string_view methode, std::string_view chemin,
                const std::optional<nlohmann::json>& corps = std::nullopt);
  // Whether the connected console runs an operation.
  Resultat<Operation> OperationEnCours();
  // Asks the running operation to stop: whether it was running.
  Resultat<bool> Interrompre();

  void BrancherLocal(std::shared_ptr<Ecoute> ecoute);
  void BrancherPoste(const std::string& adresse, const std::string& empreinte, const std::string& accepte);
  void Debrancher();
  Mode LeMode() const;
  struct Poste LePoste() const;

  // The internal routes under "/_sorvane/"; unknown paths get 404.
  web::Gestionnaire interne;

  // The bridge's own failure answer to a request: 502 with "X-Sorvane-Pont",
  // JSON, or the HTML page when the request accepts "text/html".
  Reponse injoignable(const Requete& r, const Erreur& e);

 private:
  friend std::unique_ptr<Pont> NouveauPont();
  Pont();

  // Runs a request on the internal routes (the target is path and query).
  Reponse servirInterne(const Requete& r, std::string_view cible);

  mutable std::shared_mutex mu_;
  Mode mode_;
  std::string base_;  // "http://localhost" or "https://" + address
  std::shared_ptr<Client> client_;
  struct Poste poste_;
  std::string cle_;
  std::shared_ptr<taches::Registre> taches_;
  std::mutex muSessions_;
};

// A bridge with no connection.
std::unique_ptr<Pont> NouveauPont();

// Reads the console's task answer: busy and the running task's name.
Operation Occupation(int code, std::string_view corps, const Erreur* e);

// An answer whose body is the value in JSON (no final line feed).
Reponse jsonCode(int code, const nlohmann::ordered_json& valeur);
// A plain-text answer.
Reponse texte(int code, std::string_view message);

}  // namespace sorvane::fenetre
