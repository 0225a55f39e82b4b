// The "service" command and the service's body.
#include "service.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "console.h"
#include "fenetre/appli.h"
#include "installation/installation.h"
#include "plateforme/systeme.h"
#include "rapport.h"
#include "rules/rules.h"
#include "service/service.h"
#include "store/store.h"
#include "texte/texte.h"
#include "web/web.h"

namespace sorvane::cmd {
namespace {

// Manages the background service from the command line and holds the body that it runs. The
// command checks its word and flags, then installs, removes, starts, stops or describes the
// service through the system's manager object, or runs the body itself. The body takes the index
// lock, opens the index, checks that accounts exist, listens, then serves from a second thread
// until that thread ends or a stop is requested. Shutdown runs in the opposite direction:
// listener, running task, serving thread, index, lock. The index lock is what keeps the service
// and the desktop window apart.
std::unexpected<Echec> rate(Erreur e) { return std::unexpected(Echec(std::move(e))); }

// The running executable; a ".com" beside which the same name in ".exe" lies gives that file.
Resultat<std::string> programmeInscrit() {
  std::string chemin(4096, '\0');
  // readlink adds no terminator; the count it returns sets the length below.
  const ssize_t n = ::readlink("/proc/self/exe", chemin.data(), chemin.size());
  if (n < 0) return echecSysteme(errno, "chemin du programme");
  chemin.resize(static_cast<std::size_t>(n));
  // The extension is compared in lower case, and the 4 cut off below is the length of ".com":
  // /opt/sorvane.com gives /opt/sorvane.exe if that exists, else stays as it is.
  if (texte::minuscules(texte::extensionDe(chemin)) == ".com") {
    const std::string exe = chemin.substr(0, chemin.size() - 4) + ".exe";
    struct stat st {};
    if (::stat(exe.c_str(), &st) == 0) return exe;
  }
  return chemin;
}

// Closes the body's index on every way out, after telling the test.
struct FermetureService {
  // Both are references, so the store and the test hooks must outlive this guard.
  store::Store& s;
  const TemoinsService& t;
  ~FermetureService() {
    if (t.etape) t.etape("fermeture de l'index");
    (void)s.Fermer();
  }
};

// The body's checks and its serving; the caller logs the refusal.
Resultat<void> servirVerifie(service::Journal& journal, const std::string& dossier, int port, const std::string& proxy,
                             std::stop_token arret,
                             const std::function<void()>& pret, const TemoinsService& t) {
  auto config = installation::Lire(dossier);
  if (!config) return std::unexpected(config.error());

  // Taken before the index is opened. The result has two levels: an error means the attempt
  // failed, an empty value means that someone else holds the lock.
  auto verrou = service::VerrouIndex(config->Index);
  if (!verrou) return std::unexpected(verrou.error());
  if (!*verrou) return echec("l'index est ouvert par la fenêtre Sorvane sur ce serveur : fermez-la, puis relancez le service");
  // Declared before the index guard, hence destroyed after it: the index is closed first and the
  // lock released next. Swapping the two would let another process take the lock while the index
  // is still open.
  struct Rendre {
    service::Liberation f;
    ~Rendre() { f(); }
  } rendre{**verrou};

  rules::Politique politique;
  if (!config->Politique.empty()) {
    auto lue = rules::ChargerPolitiqueFichier(config->Politique);
    if (lue.erreur) return echec(*lue.erreur);
    politique = std::move(lue.politique);
  }

  auto s = store::Ouvrir(config->Index);
  if (!s) return std::unexpected(s.error());
  FermetureService fermeture{**s, t};

  auto n = (*s)->NbComptes();
  // A failed count is treated like zero accounts; both refuse before the port is opened.
  if (!n || *n == 0) return echec("aucun compte dans l'index : le service refuse d'ouvrir la console au réseau");

  auto tls = service::ConfigTLS(dossier);
  if (!tls) return echec(Erreur::enveloppe("certificat", tls.error()));
  auto ecoute = web::EcouterTCP(":" + std::to_string(port), *tls);
  if (!ecoute) return std::unexpected(ecoute.error());
  // Shared because the serving thread uses the listener while this function keeps the means to
  // close it.
  std::shared_ptr<web::Ecoute> partagee = std::move(*ecoute);
  journal.Ecrire(fmt::format("console en HTTPS sur le port {}", port));

  // The registry is the body's own, so that a stop can interrupt its task
  // before the index closes.
  auto registre = std::make_shared<taches::Registre>();
  web::Options o = modele();
  o.Ecoute = partagee;
  o.Adresse = partagee->Adresse();
  o.Racine = config->Racine;
  o.Destination = config->Destination;
  o.Proxy = proxy;
  o.Politique = std::move(politique);
  // The cost loader reports a bad file on a stream; here the text is caught and sent to the log,
  // and the default costs apply.
  std::ostringstream avis;
  o.Cout = politiqueCout(config->Cout, avis);
  if (!avis.str().empty()) journal.Ecrire(texte::rogner(avis.str()));
  o.Taches = registre;
  auto srv = web::construire(**s, o);
  if (!srv) {
    // The port is already open at this point, so the listener is closed before giving up.
    partagee->Fermer();
    return std::unexpected(srv.error());
  }
  // Hands the registry to a test before readiness is announced, so the test holds it by the time
  // `pret` runs.
  if (t.registre) t.registre(registre);
  pret();

  // The mutex guards `fin`, which the serving thread fills once and this thread waits on. The
  // condition variable is the "any" kind because it is the one that accepts a stop token.
  std::mutex m;
  std::condition_variable_any cv;
  std::optional<Resultat<void>> fin;
  // The lambda is mutable so that the server can be moved out of it into servir. The other names
  // are captured by reference, which holds because the thread is joined before they go.
  std::thread travailleur([&, serveur = std::shared_ptr<web::serveur>(std::move(*srv))]() mutable {
    Resultat<void> r;
    try {
      r = web::servir(std::move(serveur), partagee);
    } catch (...) {
      // An exception leaving a thread would end the process; turned into an error, it also lets
      // `fin` be set and wakes the waiting thread.
      r = echec("console : erreur inattendue");
    }
    std::lock_guard l(m);
    fin = std::move(r);
    cv.notify_all();
  });

  Resultat<void> resultat;
  {
    std::unique_lock l(m);
    // Wakes when serving ends or a stop is requested, and returns whether `fin` is set. A stop
    // that comes first leaves the result at its default, success.
    if (cv.wait(l, arret, [&] { return fin.has_value(); })) resultat = *fin;
  }
  // An error that surfaces together with a stop is taken as part of stopping, not as a failure of
  // the service.
  if (arret.stop_requested() && !resultat) resultat = {};
  if (arret.stop_requested()) {
    // Closed before the join below, which waits for servir to return.
    partagee->Fermer();
    journal.Ecrire("arrêt demandé");
  }
  // Nothing may use the index once it closes: the running task is interrupted
  // and waited for, and the server's connection threads end before servir
  // returns. The control handler bounds the whole wait.
  const bool tacheEnCours = registre->Occupe();
  // Whether a task was running is read just above, since the wait below ends once none is. The
  // wait polls every 10 ms and sets no limit of its own.
  registre->Interrompre();
  while (registre->Occupe()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  travailleur.join();
  // Read after the wait, so that the state logged is the final one.
  auto courante = registre->Courante();
  // The log says which task the stop ended, and how.
  if (tacheEnCours && courante) journal.Ecrire("tâche « " + courante->Nom + " » : " + courante->Etat_);
  if (t.etape) t.etape("tâche " + (courante ? courante->Etat_ : std::string("aucune")));
  return resultat;
}

// Whether the desktop window of this session is open: it accepts an empty hand-over (and comes forward).
bool fenetreOuverte() { return fenetre::Transmettre(""); }

// Shared by all the command words. The port is still 64 bits wide here, so an oversized number is
// refused rather than cut down to a valid one.
Resultat<void> verifierArguments(const std::vector<std::string>& reste, std::int64_t port, const std::string& proxy) {
  if (!reste.empty()) return echec("sorvane service : argument en trop " + texte::q(reste.front()));
  if (port < 1 || port > 65535) return echec("--port : un port entre 1 et 65535 est attendu");
  if (!proxy.empty() && !web::adresseIP(proxy)) return echec("--proxy attend une adresse IP : " + texte::q(proxy));
  return {};
}

}  // namespace

// An IPv6 address has colons of its own and needs brackets: "::1" with 8443 gives "[::1]:8443",
// while "srv" gives "srv:8443".
std::string hotePort(std::string_view hote, int port) {
  const std::string h(hote);
  if (h.find(':') != std::string::npos) return "[" + h + "]:" + std::to_string(port);
  return h + ":" + std::to_string(port);
}

// Printed after an installation and by the state command, so both show the address and fingerprint
// in the same form.
void afficherAcces(std::ostream& o, std::string_view hote, int port, std::string_view empreinte) {
  o << "Sur chaque poste : Sorvane → « Se connecter à un serveur »\n\n"
    << "    adresse   : " << hotePort(hote, port) << '\n'
    << "    empreinte : " << service::Lisible(empreinte) << "\n\n"
    << "Le poste affiche l'empreinte à la première connexion : elle doit être celle-ci.\n"
    << std::flush;
}

Resultat<void> servirService(const std::string& dossier, int port, const std::string& proxy, std::stop_token arret,
                             const std::function<void()>& pret, const TemoinsService& temoins) {
  // Created before any check, so that a refusal has somewhere to be written; the error is logged
  // and also returned.
  service::Journal journal(dossier);
  auto r = servirVerifie(journal, dossier, port, proxy, std::move(arret), pret, temoins);
  if (!r) journal.Ecrire("refus : " + r.error().message());
  return r;
}

// The order matters: configuration and accounts are checked before anything is created, then come
// the certificate, the registration, the saved details and at last the start.
Resultat<void> serviceInstaller(Contexte& c, const std::string& dossier, int port, const std::string& proxy,
                                service::Gerant& g) {
  auto config = installation::Lire(dossier);
  if (!config) {
    // A missing configuration gets a message saying what to do; other read errors pass through as
    // they are.
    if (config.error().est(installation::ErrAucuneConfiguration().genre()))
      return echec(
          "Sorvane n'est pas encore installé sur ce serveur : ouvrez l'application une première fois, l'assistant "
          "crée la configuration");
    return std::unexpected(config.error());
  }
  {
    // This block opens the index just to count accounts. It is closed before the count is
    // examined, so every way out leaves it closed for the service, which opens the same index
    // itself.
    auto s = store::Ouvrir(config->Index);
    if (!s) return std::unexpected(s.error());
    auto n = (*s)->NbComptes();
    (void)(*s)->Fermer();
    if (!n) return echec(Erreur::enveloppe("comptage des comptes de " + config->Index, n.error()));
    if (*n == 0)
      return echec(
          "aucun compte dans l'index : le service n'ouvre la console qu'à des comptes (sorvane compte ajouter --nom … "
          "--role admin)");
  }
  auto empreinte = service::Engendrer(dossier, service::Hotes());
  if (!empreinte) return std::unexpected(empreinte.error());
  auto programme = programmeInscrit();
  if (!programme) return std::unexpected(programme.error());
  // The value inside tells whether the firewall rule was applied; false is not an error and leads
  // to the advice printed below.
  auto pareFeu = service::Installer(g, {*programme, port, dossier, proxy});
  if (!pareFeu) return std::unexpected(pareFeu.error());
  // Saves the port and fingerprint that the state command reads back later.
  if (auto e = service::EcrireInfo(dossier, {port, *empreinte, texte::rfc3339(std::time(nullptr))}); !e) return e;

  c.sortie << "Service Sorvane installé : démarrage automatique, relancé après un échec.\n";
  if (!*pareFeu)
    c.sortie << "Pare-feu : « nft » introuvable, la règle n'est pas appliquée : ouvrez le port TCP " << port
             << " vers ce serveur.\n";
  c.sortie << std::flush;
  // The window holds the index and the service would be refused its lock, so no start is tried. A
  // failed start is printed too, but not returned: the installation itself has succeeded.
  if (fenetreOuverte())
    c.sortie << "La fenêtre Sorvane est ouverte sur ce serveur : fermez-la, puis « sorvane service demarrer ».\n";
  else if (auto d = service::Demarrer(g); !d)
    c.sortie << "Le service ne démarre pas encore : " << d.error().message() << '\n';
  else
    c.sortie << "Service démarré.\n";
  c.sortie << '\n';
  afficherAcces(c.sortie, plateforme::NomHote().value_or(""), port, *empreinte);
  return {};
}

Resultat<void> serviceEtat(Contexte& c, const std::string& dossier, service::Gerant& g) {
  auto e = service::Etat(g);
  if (!e) return std::unexpected(e.error());
  if (!e->Installe) {
    c.sortie << "Service Sorvane : non installé.\n" << std::flush;
    return {};
  }
  c.sortie << (e->EnMarche ? "Service Sorvane : démarré.\n" : "Service Sorvane : arrêté.\n");
  // When the saved details cannot be read, the access lines are left out and the state alone is
  // shown.
  if (auto info = service::LireInfo(dossier)) {
    c.sortie << '\n';
    afficherAcces(c.sortie, plateforme::NomHote().value_or(""), info->Port, info->Empreinte);
  }
  c.sortie << std::flush;
  return {};
}

Fin cmdService(Contexte& c, std::span<const std::string> args) {
  if (args.empty()) return rate(Erreur("sorvane service installer|desinstaller|demarrer|arreter|etat"));
  const std::string& mot = args[0];
  // "executer" is accepted but absent from the messages; it reaches the last branch below, which
  // runs the service body.
  static const std::vector<std::string_view> mots = {"installer", "desinstaller", "demarrer",
                                                     "arreter",   "etat",         "executer"};
  if (std::find(mots.begin(), mots.end(), mot) == mots.end())
    return rate(Erreur("sorvane service : " + texte::q(mot) + " inconnu (installer, desinstaller, demarrer, arreter, etat)"));

  Drapeaux d("service");
  std::int64_t& port = d.entier("port", service::kPortParDefaut, "port HTTPS du service");
  std::string& proxy = d.texte("proxy", "",
                               "adresse IP du proxy inverse dont l'en-tête X-Forwarded-For est cru (aucun par défaut)");
  // The word itself is skipped. Flags are parsed and checked for every word, so "etat --port 0" is
  // refused although the state does not use the port.
  auto reste = d.analyser(args.subspan(1), c.erreurs);
  if (!reste) return std::unexpected(Echec(reste.error()));
  if (auto v = verifierArguments(*reste, port, proxy); !v) return rate(v.error());
  // The cast loses nothing, and the proxy address below can be dereferenced, because
  // verifierArguments has already accepted both.
  const int p = static_cast<int>(port);
  // The service keeps the address in the form it compares.
  const std::string px = proxy.empty() ? "" : *web::adresseIP(proxy);

  auto dossier = installation::Repertoire();
  if (!dossier) return rate(dossier.error());
  auto g = service::GerantDuSysteme();

  Resultat<void> r;
  if (mot == "installer") {
    r = serviceInstaller(c, *dossier, p, px, *g);
  } else if (mot == "desinstaller") {
    r = service::Desinstaller(*g);
    // The saved details are erased once the removal has succeeded; if either step fails, its error
    // is returned and the message is not printed.
    if (r) r = service::EffacerInfo(*dossier);
    if (r) c.sortie << "Service Sorvane retiré, port refermé. L'index et le certificat restent dans " << *dossier << ".\n";
  } else if (mot == "demarrer") {
    // Checked first because the service could not get the index lock while the window is open.
    if (fenetreOuverte()) r = echec("la fenêtre Sorvane est ouverte sur ce serveur et tient l'index : fermez-la d'abord");
    else r = service::Demarrer(*g);
    if (r) c.sortie << "Service Sorvane démarré.\n";
  } else if (mot == "arreter") {
    r = service::Arreter(*g);
    if (r) c.sortie << "Service Sorvane arrêté.\n";
  } else if (mot == "etat") {
    r = serviceEtat(c, *dossier, *g);
  } else {
    // Copied, like the port and proxy, so that the callback holds its own values and does not
    // refer to this function's variables.
    const std::string d = *dossier;
    r = service::Executer([d, p, px](std::stop_token arret, const std::function<void()>& pret) {
      return servirService(d, p, px, std::move(arret), pret);
    });
  }
  // Flushed before the result is examined, so that lines already printed come out ahead of a
  // returned error.
  c.sortie << std::flush;
  if (!r) return rate(r.error());
  return {};
}

}  // namespace sorvane::cmd
