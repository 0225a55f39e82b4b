// The console server: its start options, the server state every handler
// shares, the route table, the reply conventions, the request chain (host and
// origin guard, installation gate, access guard and reader) and the serving of
// HTTP over TCP, TLS or a listener handing over connected sockets.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "comptes/comptes.h"
#include "courrier/courrier.h"
#include "cout/cout.h"
#include "erreur/erreur.h"
#include "plateforme/plateforme.h"
#include "rules/rules.h"
#include "taches/taches.h"
#include "web/message.h"

namespace boost::asio::ssl {
class context;
}
namespace sorvane::oidc {
class Fournisseur;
}
namespace sorvane::store {
class Store;
struct GroupeDoublon;
struct Portee;
}

namespace sorvane::web {

// ---- Listeners

// One connected stream socket handed over by a listener, with its peer's address.
struct Connexion {
  plateforme::Descripteur fd;
  std::string distant;  // "ip:port"
};

// Where the server takes its connections from.
class Ecoute {
 public:
  virtual ~Ecoute() = default;
  // Blocks until the next connection; an error once the listener is closed or fails.
  virtual Resultat<Connexion> Accepter() = 0;
  // Closes the listener; a blocked Accepter returns its error. Callable from any thread.
  virtual void Fermer() = 0;
  // The listener's own address ("127.0.0.1:8099").
  virtual std::string Adresse() const = 0;
  // A task registry to share with the listener's owner; none by default.
  virtual std::shared_ptr<taches::Registre> Registre() const { return nullptr; }
  // TLS settings: the connections are served over HTTPS when set.
  virtual std::shared_ptr<boost::asio::ssl::context> TLS() const { return nullptr; }
};

// A TCP listener on "host:port" (port 0: one the system chooses), over TLS when `tls` is set.
Resultat<std::unique_ptr<Ecoute>> EcouterTCP(const std::string& adresse,
                                             std::shared_ptr<boost::asio::ssl::context> tls = nullptr);

// ---- Start options

struct Options {
  std::string Adresse;  // "host:port"; the console command fills "127.0.0.1:8099" by default
  std::string Jeton;  // console password; empty: none
  std::string Version;
  bool Dov = false;
  std::string Racine;
  rules::Politique Politique;
  bool Lecture = false;
  std::string Serveur;
  cout::Politique Cout;
  std::string Site;
  std::string RoleDemo;
  std::string Destination;
  std::shared_ptr<web::Ecoute> Ecoute;  // empty: listen on Adresse
  std::string Installation;
  std::string JetonInstallation;
  std::shared_ptr<taches::Registre> Taches;
  std::string Relais;  // the mail relay's address; its key comes from "SORVANE_RELAIS_CLE"
  std::shared_ptr<courrier::Envoyeur> Envoyeur;  // takes every mail when set
  std::shared_ptr<oidc::Fournisseur> Google;     // none: no Google sign-in
  std::string Proxy;  // IP address of the reverse proxy whose "X-Forwarded-For" is believed; empty: none
};

// The time limits and the connection cap of the serving loop.
struct Limites {
  std::chrono::milliseconds entete{10'000};   // the whole request header, from the connection or the first byte
  std::chrono::milliseconds corps{30'000};    // the body, after its header
  std::chrono::milliseconds repos{120'000};   // an idle keep-alive connection between requests
  std::chrono::milliseconds ecriture{60'000}; // a write that makes no progress
  int connexions = 512;                       // connections served at once; others wait in the backlog
  int filsES = 2;                             // I/O threads
};

// ---- Requests and answers

// The reader of one request.
struct lecteur {
  std::string mode;  // "demo", "compte", "jeton" or "libre"
  std::string compte;
  std::int64_t id = 0;
  std::string role;
  comptes::Vue vue;
};

// One request as a handler sees it: header and body read whole up to the route's cap.
struct Requete {
  Message message;
  bool tropLong = false;  // the body passed the route's cap and was not read
  std::string distant;    // the connection's remote address
  std::string proxy;      // the one proxy whose "X-Forwarded-For" is believed; empty: none
  bool tls = false;
  std::optional<lecteur> lu;  // attached by the access guard

  std::string_view methode() const {
    auto m = message.method_string();
    return {m.data(), m.size()};
  }
  // The path, percent-decoded, without the query.
  const std::string& chemin() const { return chemin_; }
  // The raw query (after "?"), empty when none.
  std::string_view requete() const;
  // The first value of a query parameter, form-decoded; none when absent.
  std::optional<std::string> parametre(std::string_view nom) const;
  // A header's value; empty when absent.
  std::string_view champ(std::string_view nom) const;
  // The first value of a cookie; none when absent.
  std::optional<std::string> cookie(std::string_view nom) const;
  const std::string& corps() const { return message.body(); }

  // Fills the decoded path from the target; false when its escapes are malformed.
  bool preparer();

 private:
  std::string chemin_;
};

// Where a streamed answer goes; the serving loop provides it.
class Canal {
 public:
  virtual ~Canal() = default;
  // Writes the bytes whole; false when the connection failed or stalled.
  virtual bool ecrire(std::string_view octets) = 0;
};

// The answer to one request: headers and status set by the layers and the
// handler, then a whole body, or chunks streamed as the handler writes them.
class Reponse {
 public:
  Reponse() = default;
  explicit Reponse(Canal* canal, bool tete = false) : canal_(canal), tete_(tete) {}
  Reponse(const Reponse&) = delete;
  Reponse& operator=(const Reponse&) = delete;

  Champs& entetes() { return entetes_; }
  const Champs& entetes() const { return entetes_; }
  void statut(unsigned code) { statut_ = code; }
  unsigned statut() const { return statut_; }
  // Adds to the whole body.
  void ecrire(std::string_view octets) { corps_.append(octets); }
  const std::string& corps() const { return corps_; }

  // Streams a chunk (the header goes first, chunked); false once the connection
  // failed: the handler stops. Without a connection the bytes join the body.
  bool morceau(std::string_view octets);
  // Ends a streamed answer without its closing chunk: the client sees it cut.
  void abandonner() { abandonne_ = true; }
  bool enFlux() const { return enFlux_; }
  bool abandonne() const { return abandonne_; }
  bool echoue() const { return echoue_; }
  // Asks the loop to close the connection after this answer.
  void fermer() { fermer_ = true; }
  bool aFermer() const { return fermer_; }

  // The status line and headers as they go on the wire.
  std::string enteteBrut(std::optional<std::size_t> longueur) const;

 private:
  Canal* canal_ = nullptr;
  bool tete_ = false;  // HEAD: no body bytes
  Champs entetes_;
  unsigned statut_ = 200;
  std::string corps_;
  bool enFlux_ = false, abandonne_ = false, echoue_ = false, fermer_ = false;
};

// A handler, and a layer wrapping one.
using Gestionnaire = std::function<void(Reponse&, Requete&)>;
using Couche = std::function<Gestionnaire(Gestionnaire)>;

// ---- Reply conventions

// 200, the JSON content type, "no-store", the value in JSON and a line feed.
void envoyer(Reponse& w, const nlohmann::ordered_json& v);
void envoyer(Reponse& w, const nlohmann::json& v);
// The same with another status.
void envoyerCode(Reponse& w, unsigned statut, const nlohmann::ordered_json& v);
void envoyerCode(Reponse& w, unsigned statut, const nlohmann::json& v);
// When the error is set: 500 with its text, and true; else false.
bool erreur(Reponse& w, const Erreur* e);
template <class T>
bool erreur(Reponse& w, const Resultat<T>& r) {
  return erreur(w, r ? nullptr : &r.error());
}
// A plain refusal: the status, the text type, "nosniff", the message and a line feed.
void refuser(Reponse& w, unsigned statut, std::string_view message);
// 405 with "Allow" naming the methods, and the message.
void refuserMethode(Reponse& w, std::string_view allow, std::string_view message);
// The handler behind a method check: other methods get 405 with "Allow" (the methods joined by ", ").
Gestionnaire methodes(std::initializer_list<std::string_view> acceptees, std::string message, Gestionnaire h);

// A cookie to set. `maxAge` 0 deletes it ("Max-Age=0"); none lasts the browser's session.
struct Cookie {
  std::string nom;
  std::string valeur;
  std::string chemin = "/";
  std::optional<std::int64_t> maxAge;
  bool httpOnly = true;
  std::string sameSite = "Strict";  // empty: none
  bool secure = false;              // set it from https()
};
void poserCookie(Reponse& w, const Cookie& c);

// ---- Route table

// Body caps routes declare.
inline constexpr std::size_t kSansCorps = 0;
inline constexpr std::size_t kCorpsJSON = 1 << 20;

// Patterns are exact paths, except those ending in "/" which cover everything
// below them; "/" catches every path no other pattern claims.
class Routes {
 public:
  struct Route {
    std::string motif;
    std::size_t plafond = 0;
    Gestionnaire h;
  };
  // Registers a pattern; a later registration of the same pattern replaces it.
  void ajouter(std::string motif, std::size_t plafond, Gestionnaire h);
  // The route that serves a path; none when nothing claims it.
  const Route* trouver(std::string_view chemin) const;
  // The handler that dispatches to the routes (404 when nothing claims the path).
  Gestionnaire gestionnaire() const;

 private:
  std::vector<Route> routes_;
};

// ---- Read endpoints: records, queries and CSV downloads

// A folder as a reader sees it; a masked entry stands for the files of one
// top-level folder and one category (path, count and size set only).
struct dossierVu {
  model::Dossier D;
  bool Masque = false;
  std::string Protege;  // the closing category of a masked entry
};

// The console's file record of a file.
nlohmann::ordered_json versJSON(const model::Fichier& f);
// The record of a file already masked: "masque", no "lecture" nor "motif", "regle" without "Raison".
nlohmann::ordered_json versJSONMasque(const model::Fichier& masque);
// The text without control characters, trimmed, cut to 120 characters.
std::string texteLibre(std::string_view s);
// Whether the reader sees the sign-in journal kinds: modes "jeton" and "libre", an admin account.
bool voitLesConnexions(const lecteur& l);
// The six sign-in journal kinds, in their order.
const std::vector<std::string>& sortesConnexion();
// The retention lines of the handle's files.
nlohmann::ordered_json retentionsJSON(const store::Store& s);
// The label of a decision code; the code itself when the table lacks it.
std::string libelleDecision(std::string_view code);
// The label of a journal kind (the kind itself when unknown).
std::string libelleJournal(std::string_view quoi);

// The sort of a list: the "tri" key when the table accepts it, and "sens" exactly "desc".
template <class Table>
std::pair<std::string, bool> ordreDe(const Requete& r, const Table& cles) {
  std::string tri = r.parametre("tri").value_or("");
  if (tri.empty() || !cles.contains(tri)) return {"", false};
  return {tri, r.parametre("sens").value_or("") == "desc"};
}
// The "id" of a request as a decimal integer; 0 for anything else.
std::int64_t idDe(const Requete& r);
// The name of a masked folder entry: "Dossier protégé — " and the category's label.
std::string nomDossierMasque(std::string_view categorie);
// The category with the most closed files; ties go to the earlier one in category order.
std::string catDominante(const std::map<std::string, std::int64_t>& parCategorie);
// The "decalage" of a list: a positive decimal integer, else 0.
int decalageDe(const Requete& r);
// Whether "format" is exactly "csv".
bool veutCSV(const Requete& r);
// day/month/year hours:minutes in local time; empty for 0.
std::string dateCSV(model::Temps t);
std::string dateUnixCSV(std::int64_t secondes);
// A name without the characters a file name may not hold (each becomes "-").
std::string nomDeFichier(std::string_view nom);

// A CSV download: the headers, the byte order mark and the header row first,
// then rows through a 64 KiB buffer streamed as chunks of the answer.
class exportCSV {
 public:
  static constexpr std::size_t kTampon = 64 * 1024;
  // Sets the headers ("<nom>-<date>.csv") and writes the byte order mark and the header row.
  exportCSV(Reponse& w, std::string_view nom, const std::vector<std::string>& entete);
  // Writes one row; false once the connection failed (the export stops).
  bool ligne(const std::vector<std::string>& cellules);
  // Sends what the buffer holds; the answer then ends with its closing chunk.
  void fin();
  // Sends what the buffer holds and ends the answer without its closing chunk,
  // so the client sees an incomplete download.
  void couper();

 private:
  bool vider();
  Reponse& w_;
  std::string tampon_;
  bool ok_ = true;
};

// ---- Server state

struct installationEtat;

class serveur {
 public:
  store::Store& s;
  std::string version;
  bool dov = false;
  std::shared_ptr<taches::Registre> taches;
  rules::Politique politique;
  std::string nomServeur;  // the file-server name shown
  bool lecture = false;
  comptes::Cloisonnement cloison;
  std::string site;
  std::string roleDemo;
  Routes routes;
  Limites limites;
  std::string proxy;  // the trusted reverse proxy's address; empty: none
  std::chrono::seconds dureeRacines{30};  // how long the analysed roots are taken from the cache
  // Sign-in sessions over the index and the failure counters; a test-mode twin shares both.
  std::shared_ptr<comptes::Sessions> sessions;
  std::shared_ptr<comptes::Tentatives> tentatives;

  explicit serveur(store::Store& index) : s(index) {}
  serveur(const serveur&) = delete;
  serveur& operator=(const serveur&) = delete;

  // Copies of the settings the installation launch may replace, and their setters.
  cout::Politique leCout() const;
  std::string laDestination() const;
  std::string laRacine() const;
  void changer(std::optional<cout::Politique> c, std::optional<std::string> racine,
               std::optional<std::string> destination);

  // Registers a route on the table.
  void route(std::string motif, std::size_t plafond, Gestionnaire h) { routes.ajouter(std::move(motif), plafond, std::move(h)); }

  // ---- Guards and the reader
  // Security headers, access mode, reader, basic authentication and the report refusal.
  Gestionnaire garde(std::string jeton, Gestionnaire suivant);
  // The installation gate: "/api/installation" in every phase, the assistant's
  // confinement, and the direct follow-up of the first analysis.
  Gestionnaire gardeInstallation(Gestionnaire suivant);
  // Test-mode routing; passes through until the test mode exists.
  Gestionnaire aiguiller(Gestionnaire suivant);
  // Journals every successful view or download of the audit report.
  Gestionnaire tracerRapport(Gestionnaire suivant);
  // 403 on "/api/rapport" for a reader whose view closes a category.
  Gestionnaire refusRapport(Gestionnaire suivant);

  lecteur lecteurDe(const Requete& r) const;
  comptes::Vue vuePour(std::string_view role);
  std::vector<std::string> racinesAnalysees();
  // The analysed roots made ready once, for a request that places many folders.
  comptes::RacinesPreparees racinesPreparees();
  std::string premierNiveau(std::string_view chemin);
  // The live sign-in session of the request's "sorvane_session" cookie, or none.
  std::optional<comptes::Session> sessionDe(const Requete& r);

  // ---- Sign-in (api_comptes.cpp)
  // Registers "/api/connexion", "/api/deconnexion", "/api/moi" and "/api/demo/role".
  void brancherComptes();
  // Opens a session for the account, notes the sign-in, journals "connexion",
  // sets the session cookie and gives the new reader; nothing but the error when
  // the session cannot be opened.
  Resultat<lecteur> ouvrirSession(Reponse& w, const Requete& r, const comptes::Compte& c, bool garder,
                                  std::string_view methode);
  // The who-am-I record of a reader.
  nlohmann::ordered_json moi(const Requete& r, const lecteur& l);
  // Forgets the test-mode choice tied to the request's session cookie.
  void oublierMode(const Requete& r);
  std::string roleDeLaDemo(const Requete& r) const;

  // ---- Masking by role (masque.cpp)
  // Masks a file closed to the reader in place; gives the closing category, empty when open.
  std::string masquer(const Requete& r, model::Fichier& f);
  // masquer, and journals "consultation" when a signed-in reader opens a protected file it may see.
  std::string consulter(const Requete& r, model::Fichier& f);
  // Masks the journal entries about files closed to the reader (or unknown to the index).
  Resultat<void> masquerEntrees(const Requete& r, std::vector<model::EntreeJournal>& entrees);
  // Masks the names and paths of duplicate groups holding files closed to the reader.
  Resultat<void> masquerDoublons(const Requete& r, std::vector<store::GroupeDoublon>& groupes);
  // ---- Accounts administration, codes by mail and mail settings (api_identite.cpp)
  std::shared_ptr<courrier::Service> courrier;
  // The key file that seals the stored mail password; empty: "sorvane.cle" beside the index.
  std::string cleCourrier;
  // Called before each comparison of an invitation or mailed code (a seam for tests).
  std::function<void()> avantComparaison;
  // Registers the code, password, invitation and mail-settings routes.
  void brancherIdentite();
  // "/api/comptes": the accounts list and the administrator's account operations.
  void apiComptes(Reponse& w, Requete& r);
  // The mail settings of the index, the password in clear; empty settings when unreadable.
  courrier::Reglage reglageCourrier();
  // Sends one account mail with the server's name, within 45 seconds.
  Resultat<void> envoyerMessage(const courrier::Contexte& ctx, courrier::Message m);
  // The mail settings record of the console (never the password).
  nlohmann::ordered_json etatCourrier(const Requete& r);
  bool courrierDisponible(const courrier::Contexte& ctx);
  // The installation identifier, drawn and stored on first need.
  std::string idInstallation();
  // The server name written into mails: Serveur, else the machine's host name.
  std::string nomDuServeur() const;
  // Runs a mail send after the answer, on a thread of its own.
  void enArrierePlan(std::function<void(const courrier::Contexte&)> tache);
  // ---- Actions and task progress (actions.cpp)
  // Registers the ten "/api/action/" routes and "/api/tache".
  void brancherActions();
  // The share root of the console: the configured one, else the root of the
  // last finished analysis of the index (empty when there is none).
  Resultat<std::string> racineConfiguree();

  // ---- Read endpoints (api_lecture.cpp, api_listes.cpp)
  // Registers the dashboard, file record, report, folders, lists and exports.
  void brancherAPI();
  // Registers "/api/fichiers", "/api/lot", "/api/journal", "/api/archives" and "/api/doublons".
  void brancherListes();
  // Registers "/api/fiche", "/api/egares" and "/api/activite" (api_fiche.cpp).
  void brancherTrace();
  // Registers a read route whose handler takes the server.
  void routeLecture(std::string motif, void (*h)(serveur&, Reponse&, Requete&));
  // The folders as the reader may see them, and the number of folders of the index.
  Resultat<std::pair<std::vector<dossierVu>, std::int64_t>> dossiersVus(const Requete& r);
  // "actif" or "inactif".
  Resultat<std::string> etatCloisonnement(const Requete& r);
  // The cost record of a volume with the cost settings in force.
  nlohmann::ordered_json coutJSON(std::int64_t octets) const;
  // Journals "export" of that name when the reader has an account name.
  void tracerExport(const Requete& r, std::string_view nom);
  // The file records of a page, each masked for the reader.
  nlohmann::ordered_json fichiersVus(const Requete& r, const std::vector<model::Fichier>& page);
  // The folders export over the entries of a folder view.
  void exporterDossiers(Reponse& w, const Requete& r, const std::vector<dossierVu>& vus);

  // ---- First-run installation (installation.cpp, installation_dossiers.cpp)
  // The assistant's state; only a console started with a configuration folder has one.
  std::shared_ptr<installationEtat> install;
  // Registers the assistant's routes, the folder, proposal and creation routes
  // under both names, and the checklist routes.
  void brancherInstallation();
  // During the first analysis: answers "/api/tache" and the interruption for an
  // administrator's session, whatever the access mode; true when it answered.
  bool suiviDirect(Reponse& w, Requete& r);
  // Whether the request may see the server's folders; answers 403 itself otherwise.
  bool voitLeServeur(Reponse& w, Requete& r);

  // The outermost handler of the chain, made by construire.
  Gestionnaire chaine;

  // Registers the routes both the real console and the test console serve:
  // the page, the static files, the task, action and read routes.
  void brancherConsole();

  // Registers "/api/parametres", "/api/parametres/sauvegarder", "/api/apropos" and
  // "/api/preferences" (api_reglages.cpp).
  void brancherReglages();

  // ---- Search (api_recherche.cpp)
  // Registers "/api/recherche" and "/api/themes".
  void brancherRecherche();
  // True when the search index is current, possibly after an inline rebuild;
  // false once it has answered 503 (a build runs) or 500 itself.
  bool indexPret(Reponse& w);
  // The reader's search scope; none when the view closes nothing.
  std::optional<store::Portee> porteeRecherche(const Requete& r);

  // ---- Test mode (api_mode.cpp)
  struct Modes;
  // The test-mode state; only the real server has one (made by brancherMode).
  std::shared_ptr<Modes> modes;
  // Makes the test-mode state and registers "/api/mode" and "/api/mode/reinitialiser".
  void brancherMode();
  // Whether the request is served in test mode.
  bool enTest(const Requete& r, const lecteur& l);
  // Whether the reader may switch test mode.
  bool peutBasculer(const lecteur& l);
  // The phase of the installation state ("assistant", "analyse" or "fini");
  // unset when the server has no installation state.
  std::function<std::string()> phaseInstallation;
  // Makes the test console when missing, or again on a fresh copy when asked.
  Resultat<void> consoleTest(bool neuve);

  // ---- Google sign-in (api_google.cpp)
  // The provider; none without a configured client or in a demonstration.
  std::shared_ptr<oidc::Fournisseur> google;
  struct TentativesGoogle;
  std::shared_ptr<TentativesGoogle> tentativesGoogle;
  // Registers "/api/google/debut" and "/api/google/code" and makes the pending attempts.
  void brancherGoogle();
  // Whether Google sign-in is offered.
  bool googlePossible() const { return google != nullptr; }
  // Whether this browser can take the return itself: plain HTTP on a loopback Host with a port.
  bool googleWeb(const Requete& r) const;
  // The browser's return on "/": ends the attempt and redirects to "/?google=" and the outcome.
  void retourGoogleWeb(Reponse& w, Requete& r);

 private:
  mutable std::mutex mu;
  cout::Politique cout_;
  std::string racine, destination;
  std::vector<std::string> racines;
  std::chrono::steady_clock::time_point racinesLues{};
  bool racinesLuesUneFois = false;
  // idInstallation with the mutex held.
  std::string idInstallationSous();
  // The sends in flight; destroyed first, it stops them and waits, so none
  // outlives the state and the index it writes to.
  struct Envois {
    std::mutex mu;
    std::condition_variable fini;
    int n = 0;
    std::stop_source arret;
    ~Envois();
  };
  Envois envois;
};

// Builds the server state and its request chain; the first failure is returned.
Resultat<std::unique_ptr<serveur>> construire(store::Store& s, const Options& o);

// Serves a built server on a listener until it fails or is closed; returns that error.
Resultat<void> servir(std::shared_ptr<serveur> srv, std::shared_ptr<Ecoute> ecoute);

// Builds the server and serves until the listener fails or is closed; returns that error.
Resultat<void> Servir(store::Store& s, Options o, const Limites& limites = {});

// A fresh console token: 27 characters, four groups of six base32 characters joined by "-".
Resultat<std::string> NouveauJeton();
// Whether the listen address stays on the machine.
bool Boucle(std::string_view adresse);

// ---- Sign-in helpers (api_comptes.cpp)

// Max-Age of the session cookie: 2592000 when the person stays signed in, else 43200.
std::int64_t dureeCookie(bool garder);
// The actions the reader may launch.
std::vector<std::string> actionsPermises(const lecteur& l);
// 429 {"erreur": "trop d'essais : réessayez après HH:MM"} with "Retry-After".
void repondreTropDEssais(Reponse& w, comptes::Instant jusqua);
// An administrator's account operation: 400 {"erreur"} on error, else 200
// {"message"} with "code" when it is not empty.
void repondreCode(Reponse& w, std::string_view message, std::string_view code, const Erreur* e);

// ---- Actions (actions.cpp)

// The JSON body of every console action; keys not listed are ignored.
struct demande {
  std::string Racine;
  std::vector<std::int64_t> IDs;
  std::string Decision;
  std::string Lot;
  std::string Destination;
  std::string Qui;
  bool Blanc = false;
  bool Confirme = false;
};

// The body cap of an action.
inline constexpr std::size_t kCorpsAction = 64 * 1024;

// The action body: an empty body gives the empty record; "racine", "lot",
// "destination" and "qui" are trimmed. The error says why it cannot be read.
Resultat<demande> lireDemande(const Requete& r);

// Nothing when the path is the share or lies below it once both are resolved
// (compared component by component, case kept), else
// "%s n'est pas dans le partage configuré (%s)".
Resultat<void> dansLePartage(std::string_view partage, std::string_view chemin);

// The progress callback the driver's operations take, for a task's progress
// function: each call replaces the task's whole record under the registry's mutex.
taches::Registre::Rapport pont(taches::Registre::Rapport avance);

// ---- Request helpers

// The body as a JSON object whose named fields, when present and not null, have
// the expected kinds; none when it is unreadable or over the route's cap.
std::optional<nlohmann::json> objet(const Requete& r, std::initializer_list<std::string_view> textes,
                                    std::initializer_list<std::string_view> drapeaux = {});
// A text field of a body; empty when absent or of another kind.
std::string texteDe(const nlohmann::json& j, std::string_view cle);
// A flag field of a body; false when absent or of another kind.
bool drapeauDe(const nlohmann::json& j, std::string_view cle);
// A cookie for the request's scheme, on "/".
Cookie cookie(const Requete& r, std::string_view nom, std::string valeur, std::int64_t maxAge);
// Appends a journal entry; its failure is ignored.
void journaliser(serveur& srv, std::string quoi, std::string qui, std::string detail);

// The outermost guard: host of a loopback console, JSON body and origin of write requests.
Gestionnaire gardeRequete(bool boucle, Gestionnaire suivant);
// The handler behind HTTP basic authentication when the password is not empty;
// wrong passwords count under the sign-in's address rule of `freins` (none: no
// throttling), and a blocked address gets 429 before any comparison.
Gestionnaire protege(std::string jeton, std::shared_ptr<comptes::Tentatives> freins, Gestionnaire suivant);
// The reason to refuse a write request, or the empty text.
std::string refusEcriture(const Requete& r);
// Sets the five security headers.
void entetes(Reponse& w);
// Attaches a reader to the request.
void avecLecteur(Requete& r, lecteur l);
// Whether the reader administers the console.
bool administre(const lecteur& l);
// Whether the request came over TLS or through a proxy saying "https".
bool https(const Requete& r);
// The client's IP address: the connection's peer, or, when that peer is the
// request's named proxy, the last hop of its "X-Forwarded-For" when it is an IP address.
std::string adresseDe(const Requete& r);
// The canonical text of an IP address (brackets and white space around it
// removed, IPv4 mapped in IPv6 given as IPv4); none for anything else.
std::optional<std::string> adresseIP(std::string_view texte);
// Whether the path is open without a session in mode "compte".
bool routeOuverte(std::string_view chemin);
// Whether a Host value names this machine.
bool hoteLocal(std::string_view hote);
// Whether the request is the browser's return from Google sign-in: a GET of "/"
// with a non-empty "state" and a non-empty "code" or "error".
bool estRetourGoogle(const Requete& r);
// Whether the path is always served by the real console, whatever the session's mode.
bool routeReelle(std::string_view chemin);

// The exact texts of the guards.
inline constexpr std::string_view kCSP =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; "
    "frame-ancestors 'none'";

}  // namespace sorvane::web
