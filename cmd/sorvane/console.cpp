// The "console" and "demarrer" commands over the console server.
#include "console.h"
#include "natif.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "cout/cout.h"
#include "oidc/oidc.h"
#include "rapport.h"
#include "rules/rules.h"
#include "sortant/sortant.h"
#include "texte/texte.h"
#include "web/web.h"

namespace sorvane::cmd {
namespace {

// Serves the web console of one index: from the flags of "console", from an installed
// configuration, or as a first-run assistant. Without a browser, cmdDemarrer reads the
// configuration and calls installer when there is none, else consoleInstallee, which turns it into
// flags for cmdConsole. There the order matters: signals are held before the index opens, the
// listener is given to ArretSurSignal before serving starts, and a signal closes that listener so
// that web::Servir returns. Running tasks are then stopped before the index closes.
std::unexpected<Echec> rate(Erreur e) { return std::unexpected(Echec(std::move(e))); }

// Unset and empty variables look alike to the callers. The value is copied, so it outlives the
// unsetenv that cmdConsole does next.
std::string variable(const char* nom) {
  const char* v = std::getenv(nom);
  return v ? std::string(v) : std::string();
}

// Creates the folder and its missing parents owner-only; an existing folder is kept as it is.
Resultat<void> creerDossier(const std::string& dossier) {
  // Made absolute so that the walk starts at the root: "/a/b" tries "/", then "/a", then "/a/b".
  std::filesystem::path p = std::filesystem::absolute(dossier);
  std::filesystem::path courant;
  for (const auto& partie : p) {
    courant /= partie;
    // Creating without looking first leaves no gap in which another process could make the folder.
    // EEXIST is also what an ordinary file of that name gives, which is why the type is checked
    // after the loop.
    if (::mkdir(courant.c_str(), 0700) != 0 && errno != EEXIST)
      return echecSysteme(errno, "création du dossier de configuration " + texte::q(courant.string()));
  }
  // stat follows links, so a link to a folder is accepted.
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return echecSysteme(errno, "lecture du dossier de configuration " + texte::q(dossier));
  if (!S_ISDIR(st.st_mode)) return echec(texte::q(dossier) + " n'est pas un dossier");
  return {};
}

// The one place where the hook lives, written by poserGoogleDeTest and read by modele. It is
// returned by reference so that an assignment lasts; no lock guards it, so it must be set before a
// start reads it.
std::function<std::shared_ptr<oidc::Fournisseur>()>& googleDeTest() {
  static std::function<std::shared_ptr<oidc::Fournisseur>()> f;
  return f;
}

// Stops a serving console on SIGTERM or SIGINT. Both are blocked in this thread,
// and so in every thread it starts afterwards, and taken by a thread of its own
// that closes the listener: serving then ends and the caller closes what it
// holds. The previous signal mask comes back on destruction.
class ArretSurSignal {
 public:
  ArretSurSignal() {
    sigemptyset(&signaux_);
    sigaddset(&signaux_, SIGTERM);
    sigaddset(&signaux_, SIGINT);
    // sigtimedwait needs the signals blocked, and blocking them before the thread starts lets it
    // inherit the mask. A thread with them unblocked could receive one and end the whole process
    // by default, with the index still open.
    pthread_sigmask(SIG_BLOCK, &signaux_, &avant_);
    fil_ = std::jthread([this](std::stop_token fin) {
      // The wait wakes every 100 ms to look at the stop request, so destruction without a signal
      // is held up by about that long at most.
      const timespec pas{0, 100'000'000};
      while (!fin.stop_requested())
        if (::sigtimedwait(&signaux_, nullptr, &pas) > 0) {
          // The flag and the listener change under one lock. Whichever comes first, the signal or
          // surveiller, the second to arrive sees the other's work and closes the listener.
          std::lock_guard l(m_);
          demande_ = true;
          if (ecoute_) ecoute_->Fermer();
          // One signal is enough. Another that arrives during the stop stays pending until the
          // destructor puts the old mask back.
          return;
        }
    });
  }
  ArretSurSignal(const ArretSurSignal&) = delete;
  ArretSurSignal& operator=(const ArretSurSignal&) = delete;
  ~ArretSurSignal() {
    fil_.request_stop();
    // The thread must be over before the mask is restored, so that it no longer competes for
    // signals meant to be handled the former way.
    fil_.join();
    pthread_sigmask(SIG_SETMASK, &avant_, nullptr);
  }
  // The listener a signal closes; closed at once when a signal came already.
  void surveiller(std::shared_ptr<web::Ecoute> e) {
    // The listener must not be null, since it is used at once when a stop was already asked for.
    std::lock_guard l(m_);
    ecoute_ = std::move(e);
    if (demande_) ecoute_->Fermer();
  }
  // Lets cmdConsole tell a requested stop from a server that ended by itself.
  bool demande() const {
    std::lock_guard l(m_);
    return demande_;
  }

 private:
  sigset_t signaux_{}, avant_{};
  mutable std::mutex m_;
  bool demande_ = false;
  // Null until surveiller is called; a signal before that only sets demande_.
  std::shared_ptr<web::Ecoute> ecoute_;
  std::jthread fil_;
};

// True when a GET of the address answers 200 within two seconds.
bool repond(const std::string& url) { return statutGet(url, 2000) == 200; }

}  // namespace

long statutGet(const std::string& url, long delaiMs) {
  sortant::Reglages r;
  r.protocoles = "http";
  r.delaiMs = delaiMs;
  r.sansProxy = true;
  r.plafond = 0;  // only the status is wanted
  const sortant::Issue x = sortant::Executer({"GET", url, {}, ""}, r);
  // Whatever ends without a response gives 0, so repond treats a refused connection and an expired
  // delay alike, as no console.
  return x.fin == sortant::Fin::reponse ? x.statut : 0;
}

// Setting an empty function brings oidc::Google() back for the next modele().
void poserGoogleDeTest(std::function<std::shared_ptr<oidc::Fournisseur>()> f) { googleDeTest() = std::move(f); }

web::Options modele() {
  web::Options o;
  o.Version = std::string(kVersion);
  // Only the presence of the key is noted, not its value.
  o.Dov = !variable("SORVANE_DOV_CLE").empty();
  o.Relais = variable("SORVANE_RELAIS_URL");
  // The first call looks whether a hook is set; in the second, the extra parentheses run it, so
  // each start gets what the hook returns at that moment.
  o.Google = googleDeTest() ? googleDeTest()() : oidc::Google();
  return o;
}

// For an address beyond the machine with neither --jeton nor --sans-mot-de-passe: no account gives
// true, two accounts give false because each person signs in, and two accounts with a
// demonstration role give true again, since a demonstration has no sign-in.
bool tirerMotDePasse(const std::string& adresse, const std::string& jeton, bool sansMotDePasse,
                     std::int64_t comptes, const std::string& roleDemo) {
  return !web::Boucle(adresse) && jeton.empty() && !sansMotDePasse && (comptes == 0 || !roleDemo.empty());
}

Fin cmdConsole(Contexte& c, std::span<const std::string> args) {
  Drapeaux d("console");
  // The references receive their final values in analyser; until then they hold the defaults, so
  // nothing may be decided from them earlier.
  std::string& index = d.texte("index", std::string(kIndexParDefaut), "fichier d'index");
  std::string& adresse = d.texte("adresse", "127.0.0.1:8099", "adresse d'écoute");
  std::string& jeton = d.texte("jeton", "", "mot de passe de la console (engendré si l'écoute sort de la machine)");
  bool& sansMotDePasse = d.booleen(
      "sans-mot-de-passe", false,
      "exposer la console au réseau SANS mot de passe — à n'utiliser que pour une démonstration");
  std::string& racine = d.texte("racine", "", "racine proposée par défaut dans la console");
  bool& lecture = d.booleen("lecture-seule", false,
                            "interdire toute action depuis la console : elle montre, elle n'agit pas");
  std::string& serveur =
      d.texte("serveur", "", "nom du serveur de fichiers affiché (défaut : le nom de cette machine)");
  std::string& fichierCout = d.texte("cout", "", "fichier JSON : ce que le client paie aujourd'hui son stockage");
  std::string& fichierPolitique =
      d.texte("politique", "", "fichier JSON de politique (dont le cloisonnement des documents protégés)");
  std::string& destination = d.texte("destination", "", "destination d'archive proposée par défaut dans la console");
  std::string& site = d.texte("site", "", "adresse du site public : en démonstration, la marque Sorvane y ramène");
  std::string& proxy = d.texte("proxy", "",
                               "adresse IP du proxy inverse dont l'en-tête X-Forwarded-For est cru (aucun par défaut)");
  std::string& roleDemo = d.texte("role-demo", "",
                                  "montrer la console comme ce rôle, sans connexion, ou « choix » pour laisser le "
                                  "visiteur choisir (exige --lecture-seule)");
  if (auto r = d.analyser(args, c.erreurs); !r) return std::unexpected(Echec(r.error()));
  // A password handed over in the environment; nothing started from here inherits it.
  if (jeton.empty()) jeton = variable(std::string(kVariableJeton).c_str());
  ::unsetenv(std::string(kVariableJeton).c_str());

  // The flags and the policy file are checked before the index and the listener are opened, so a
  // refusal here leaves nothing to undo.
  if (!site.empty() && !site.starts_with("https://") && !site.starts_with("http://"))
    return rate(Erreur("--site attend une adresse http(s) : " + texte::q(site)));
  if (!proxy.empty() && !web::adresseIP(proxy))
    return rate(Erreur("--proxy attend une adresse IP : " + texte::q(proxy)));
  if (!roleDemo.empty() && !lecture)
    return rate(Erreur(
        "--role-demo exige --lecture-seule : une démonstration ne se connecte pas, elle ne doit rien pouvoir faire"));

  rules::Politique politique;
  if (!fichierPolitique.empty()) {
    auto lue = rules::ChargerPolitiqueFichier(fichierPolitique);
    if (lue.erreur) return rate(*lue.erreur);
    politique = std::move(lue.politique);
  }

  // Taken before the index opens, so that the index closes after any stop.
  ArretSurSignal arret;
  auto s = ouvrir(c, index);
  if (!s) return rate(s.error());
  // Locals are destroyed in reverse order: this guard goes before the store it refers to, and
  // arret goes last, so the signals are still held back while the index closes.
  FermetureIndex fermeture{**s};

  std::int64_t comptes = 0;
  if (auto n = (*s)->NbComptes()) comptes = *n;  // a failed count counts as no account

  web::Options o = modele();
  o.Jeton = jeton;
  if (tirerMotDePasse(adresse, jeton, sansMotDePasse, comptes, roleDemo)) {
    auto tire = web::NouveauJeton();
    // A failed draw ends the start, rather than exposing the console without the password it was
    // found to need.
    if (!tire) return rate(tire.error().contexte("tirage du mot de passe de la console"));
    // Replaces nothing the user chose: a password is drawn only when jeton is empty.
    o.Jeton = *tire;
    c.sortie << "Cette console est exposée au réseau : elle demande donc un mot de passe.\n\n"
             << "    utilisateur : sorvane\n"
             << "    mot de passe : " << *tire << "\n\n"
             << "Il change à chaque démarrage. Pour le fixer : --jeton <mot de passe>.\n";
  }
  if (roleDemo.empty()) {
    if (comptes == 0)
      c.sortie << "Cloisonnement inactif — aucun compte : qui ouvre la console voit tous les fichiers,\n"
               << "données personnelles comprises. Pour l'activer : sorvane compte ajouter --email \"…\" --role admin.\n";
    else
      c.sortie << comptes << " compte" << pluriel(comptes)
               << " dans l'index : chacun se connecte avec le sien, le mot de passe unique ne sert plus.\n";
  } else if (roleDemo == "choix") {
    c.sortie << "Démonstration : le visiteur choisit son rôle (direction par défaut), sans connexion, en lecture seule.\n";
  } else {
    c.sortie << "Démonstration : la console se lit comme le rôle " << roleDemo
             << ", sans connexion, en lecture seule.\n";
  }
  // Kept because two warnings depend on it: one only when the password was refused, the other for
  // every listener beyond the machine.
  const bool boucle = web::Boucle(adresse);
  if (sansMotDePasse && !boucle)
    c.sortie << "⚠ Console exposée au réseau SANS mot de passe : n'importe qui sur ce réseau\n"
             << "  peut lire l'inventaire, y compris la liste des fichiers à données personnelles.\n";
  // The console serves plain HTTP: beyond the machine, passwords cross the network in clear.
  if (!boucle)
    c.erreurs << "⚠ Console en HTTP non chiffré : mots de passe et fichiers passent en clair sur le réseau.\n"
              << std::flush;
  // Listening before the address is printed: whoever reads it can connect.
  auto ecoute = web::EcouterTCP(adresse);
  if (!ecoute) return rate(ecoute.error());
  // Shared because both the signal thread and the server use the listener, and either may be the
  // last to let go of it.
  std::shared_ptr<web::Ecoute> partagee = std::move(*ecoute);
  // A signal taken while the index was opening was only recorded; it closes the listener here.
  arret.surveiller(partagee);
  c.sortie << "Console sur http://" << adresse << '\n' << std::flush;

  // The registry is the command's own, so that a stop can interrupt the task
  // before the index closes.
  auto registre = std::make_shared<taches::Registre>();
  o.Ecoute = partagee;
  o.Taches = registre;
  o.Adresse = adresse;
  o.Racine = racine;
  o.Politique = std::move(politique);
  o.Lecture = lecture;
  o.Serveur = serveur;
  o.Cout = politiqueCout(fichierCout, c.erreurs);
  o.Site = site;
  o.RoleDemo = roleDemo;
  o.Destination = destination;
  o.Proxy = proxy;
  // Blocks until serving ends. The options are moved away, but registre keeps its own share of the
  // registry for the steps below.
  auto servi = web::Servir(**s, std::move(o));
  // Nothing may use the index once it closes: the running task is interrupted and waited for.
  const bool enCours = registre->Occupe();
  // enCours was read just before because the registry is no longer busy after the wait, and the
  // message about the interrupted task could not be decided then. The wait has no limit: a task
  // that is slow to stop delays the exit rather than losing its index.
  registre->Interrompre();
  while (registre->Occupe()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // After a signal the command succeeds whatever Servir returned, since closing the listener was
  // the way to stop it. Otherwise its error is passed on, once the tasks are over.
  if (arret.demande()) {
    auto courante = registre->Courante();
    if (enCours && courante)
      c.erreurs << "Arrêt demandé : tâche « " << courante->Nom << " » " << courante->Etat_ << ".\n" << std::flush;
    return {};
  }
  if (!servi) return rate(servi.error());
  return {};
}

Fin installer(Contexte& c, const std::string& dossier) {
  if (auto r = creerDossier(dossier); !r) return rate(r.error());
  // The folder must exist by now, as the index is placed according to it.
  auto s = store::Ouvrir(installation::IndexDe(dossier));
  if (!s) return rate(s.error());
  FermetureIndex fermeture{**s};

  auto ecoute = web::EcouterTCP("127.0.0.1:8099");
  // When the usual port cannot be had, port 0 lets the system choose a free one.
  if (!ecoute) ecoute = web::EcouterTCP("127.0.0.1:0");
  if (!ecoute) return rate(ecoute.error());
  std::shared_ptr<web::Ecoute> partagee = std::move(*ecoute);

  auto jeton = web::NouveauJeton();
  if (!jeton) {
    // Closes the port at once, as no server will take the listener over.
    partagee->Fermer();
    return rate(jeton.error().contexte("tirage du jeton d'installation"));
  }
  // The address is asked of the listener, since after the fallback only it knows the real port.
  // This must come before the listener is moved into the options.
  const std::string lien = "http://" + partagee->Adresse() + "/?installation=" + *jeton;
  c.sortie << "Sorvane 0.1.0 — installation\n\n"
           << "    configuration : " << dossier << '\n'
           << "    console       : " << lien << "\n\n"
           << "Gardez cette fenêtre ouverte : elle est la console.\n"
           << std::flush;

  web::Options o = modele();
  o.Ecoute = std::move(partagee);
  o.Politique = rules::PolitiqueParDefaut();
  o.Cout = cout::ParDefaut();
  o.Installation = dossier;
  // The same token as in the printed link, so that the server can recognise who opens it.
  o.JetonInstallation = *jeton;
  if (auto r = web::Servir(**s, std::move(o)); !r) return rate(r.error());
  return {};
}

Fin consoleInstallee(Contexte& c, const std::string& dossier, const installation::Config& config) {
  const std::string base = "http://" + config.Adresse + "/";
  // Starting twice is not an error: when a console answers 200 here, its address is shown and the
  // second start ends well, instead of trying to listen on a port already in use.
  if (repond(base + "api/installation")) {
    c.sortie << "Sorvane tourne déjà : " << base << '\n' << std::flush;
    return {};
  }
  c.sortie << "    configuration : " << dossier << '\n' << std::flush;
  // Each value is an argument of its own, so spaces in a path need no quoting. An empty policy,
  // root or destination equals the flag's default and changes nothing.
  std::vector<std::string> args = {"--index",  config.Index,  "--adresse",     config.Adresse,
                                   "--politique", config.Politique, "--racine", config.Racine,
                                   "--destination", config.Destination};
  if (!config.Cout.empty()) {
    args.push_back("--cout");
    args.push_back(config.Cout);
  }
  return cmdConsole(c, args);
}

Fin cmdDemarrer(Contexte& c, std::span<const std::string> args) {
  Drapeaux d("demarrer");
  bool& sansNavigateur = d.booleen("sans-navigateur", false, "ne pas ouvrir le navigateur");
  bool& connexion = d.booleen("connexion", false, "ouvrir sur « Se connecter à un serveur Sorvane »");
  if (auto r = d.analyser(args, c.erreurs); !r) return std::unexpected(Echec(r.error()));

  // --connexion matters only on this path: it chooses the page opened first. The headless starts
  // below do not look at it.
  if (!sansNavigateur) return demarrerNatif(c, connexion ? "/_sorvane/connexion" : "/");

  auto dossier = installation::Repertoire();
  if (!dossier) return rate(dossier.error());
  auto config = installation::Lire(*dossier);
  if (!config) {
    // Only the absence of a configuration starts the assistant. One that exists but cannot be read
    // is reported as an error, so a damaged file does not lead to a new installation.
    if (config.error().est(installation::ErrAucuneConfiguration().genre())) return installer(c, *dossier);
    return rate(config.error());
  }
  return consoleInstallee(c, *dossier, *config);
}

}  // namespace sorvane::cmd
