// The desktop window's bridge: it answers every request a page of the window
// makes on the internal origin, serving its own routes under "/_sorvane/" and
// forwarding the rest to the console it is connected to, either the console of
// this process over the in-memory listener or a server reached over HTTPS and
// pinned to its certificate's fingerprint. The page never sees the console's
// cookies: the bridge keeps one jar per connection.
#pragma once

#include <atomic>
#include <chrono>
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
#include <thread>
#include <vector>

#include "erreur/erreur.h"
#include "plateforme/plateforme.h"
#include "taches/taches.h"
#include "web/embarque.h"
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
// The shown form of a fingerprint in any accepted form: upper case, 16 groups
// of four joined by single spaces; empty when it is invalid.
std::string EmpreinteLisible(std::string_view texte);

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
class Bocal;

// ---- Sessions kept across launches

// One retained cookie: its value, path and end of validity (Unix seconds).
struct Retenue {
  std::string valeur;
  std::string chemin;
  std::int64_t expire = 0;
};
using Retenues = std::map<std::string, Retenue>;

// The folder of the session files: $XDG_CACHE_HOME (else ~/.cache) and
// "sorvane"; empty when the user has neither, which turns retention off.
std::string DossierSessions();
// "session-" + the first 8 bytes of SHA-256 of the key in hex + ".bin" in the
// folder; empty when either is empty.
std::string fichierSessions(const std::string& dossier, const std::string& cle);
// The retained cookies of a session file, sealed with the user's key
// ("sessions.cle" beside it); empty on any failure (missing, another key, damaged).
Retenues lireRetenues(const std::string& chemin);
// Seals and writes the map owner-only through "<path>.tmp", or deletes the
// file when the map is empty; failures leave things as they are, unreported.
void ecrireRetenues(const std::string& chemin, const Retenues& m);

// One internal route: a path (ending in "/": everything below it), the methods
// it takes (a GET route also takes HEAD) and its handler.
struct RouteInterne {
  std::string chemin;
  std::vector<std::string_view> methodes;
  web::Gestionnaire h;
};

// The product mark: an inline SVG on a 100 × 100 view box in the current
// colour, hidden from assistive technology.
std::string_view Logo();

// The file of the pages set (the folder "pages" and the console's two Geist
// fonts) of that name; none when absent.
const web::Embarque* FichierPages(std::string_view nom);

// ---- The bridge

using Mode = std::string;  // "", "local" or "poste"

// The pinned server, and the content of the pairing file "poste.json".
struct Poste {
  std::string Adresse;    // host:port, as NormaliserAdresse gives it
  std::string Empreinte;  // stored form
  std::string Accepte;    // RFC 3339 local date-time of the acceptance
};

// ---- Pairing

inline constexpr std::string_view kSeulementHTTPS = "le service Sorvane ne parle que HTTPS";
inline constexpr std::string_view kAucunServeur = "aucun serveur retenu";

// A typed server address as host:port (8443 when none is given, an IPv6 host
// in brackets); "https://" and any path are left out, "http://" is refused.
Resultat<std::string> NormaliserAdresse(std::string_view tape);

// What a probe of a server reports: the address reached and its leaf certificate.
struct Sonde {
  std::string Adresse;
  std::string Empreinte;  // stored form
  std::string Lisible;    // shown form
  std::string Sujet;      // subject common name, possibly empty
  std::string Expire;     // end of validity, dd/mm/yyyy in the certificate's time (UTC)
};
// Connects over TLS 1.2+ without any verification (6 s for the connection and
// the handshake together) and reads the certificate the server presents.
Resultat<Sonde> Sonder(std::string_view tape);

// The default pairing file: $XDG_CONFIG_HOME (else ~/.config), "sorvane", "poste.json".
Resultat<std::string> FichierPoste();
// The pairing file's three values; "aucun serveur retenu" when it is missing
// or incomplete, "<path> illisible : <cause>" when it is not JSON.
Resultat<Poste> LirePoste(const std::string& chemin);
// Writes the pairing file owner-only through "<path>.tmp", its folder made owner-only.
Resultat<void> EcrirePoste(const std::string& chemin, const std::string& adresse, const std::string& empreinte,
                           const std::string& accepte);
// Deletes the pairing file; a missing one is no error.
Resultat<void> OublierPoste(const std::string& chemin);

// What Appeler gives: the console's status and body, and an error only when
// the bridge could not reach the console.
struct Appel {
  int Code = 0;
  std::string Corps;
  std::optional<Erreur> Err;
};

// The state of the current Google sign-in attempt.
struct EtatConnexionGoogle {
  std::string etat;    // "", "attente", "fini" or "erreur"
  std::string erreur;
  std::optional<std::string> resultat;  // the console's answer to the code relay, raw JSON
};

// The message of a failed console call: the error's text, else the body's
// "erreur", else the trimmed body when shorter than 200 bytes, else "refusé (<status>)".
std::string erreurDe(std::string_view corps, int code, const Erreur* e);
// Whether a sign-in address may be opened: https, or http to localhost or a loopback address.
bool adresseAutorisee(std::string_view adresse);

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

  // Google sign-in in the system browser, relayed to the console: starts an
  // attempt (aim "connexion" or "installation"), replacing the current one.
  Resultat<void> CommencerGoogle(const std::string& but, bool garder);
  EtatConnexionGoogle EtatGoogle();
  void AbandonnerGoogle();
  // The clock of the attempts' 5 minutes; empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> Horloge;
  struct tentativeGoogle;

  // Probes the address again and, when the server still presents the
  // fingerprint the user accepted, writes the pairing file and connects to it.
  Resultat<struct Poste> Accepter(std::string_view adresse, std::string_view empreinte);

  // Session retention for a connection key: the cookies of one answer update
  // the key's file (those with a value and a Max-Age over 12 h are kept, the
  // others removed); a new connection's jar is filled from it.
  void retenir(const std::string& cle, const std::vector<std::string>& setCookies);
  void restaurer(const std::string& cle, Bocal& bocal, std::string_view base);

  // The internal routes under "/_sorvane/" (pages, pairing, Google sign-in);
  // NouveauPont installs them in `interne`.
  web::Gestionnaire pages();
  // The handler that serves "/_sorvane/"; unknown paths get 404.
  web::Gestionnaire interne;

  // The bridge's own failure answer to a request: 502 with "X-Sorvane-Pont",
  // JSON, or the HTML page when the request accepts "text/html".
  Reponse injoignable(const Requete& r, const Erreur& e);

 private:
  friend std::unique_ptr<Pont> NouveauPont();
  Pont();

  // Runs a request on the internal routes (the target is path and query).
  Reponse servirInterne(const Requete& r, std::string_view cible);
  // The pairing file: FichierPoste, else the default path; empty when neither.
  std::string cheminPoste() const;
  // The routes of the Google sign-in relay.
  std::vector<RouteInterne> routesGoogle();
  // Writes the attempt's state only while that attempt is the current one.
  void poser(std::uint64_t numero, std::string etat, std::string erreur,
             std::optional<std::string> resultat = std::nullopt);
  // The waiting task of an attempt: the browser's return relayed, or the end.
  void attendre(const std::shared_ptr<tentativeGoogle>& t);
  std::chrono::steady_clock::time_point maintenant() const;
  // Cancels the current attempt and joins every waiting task.
  void arreterGoogle();

  struct Attente {
    std::thread fil;
    std::shared_ptr<std::atomic<bool>> finie;
  };
  struct connexionGoogle {
    std::mutex mu;
    std::uint64_t numero = 0;
    std::string etat, erreur;
    std::optional<std::string> resultat;
    std::function<void()> arreter;
    std::vector<Attente> taches;
  };
  connexionGoogle google_;

  mutable std::shared_mutex mu_;
  Mode mode_;
  std::string base_;  // "http://localhost" or "https://" + address
  std::shared_ptr<Client> client_;
  struct Poste poste_;
  std::string cle_;
  std::shared_ptr<taches::Registre> taches_;
  std::mutex muSessions_;
  std::mutex muInstaller_;  // one installation at a time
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
