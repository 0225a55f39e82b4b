// The desktop start as the program runs it, under Xvfb: `demarrerNatif` with
// the real session lock and hand-over and the real window, driven through the
// host's test hook. A configured folder (the console served in memory, a card
// handed over by `sorvane fiche`, the service refused while the window is open,
// a qualification interrupted at the close), the window closing with a task
// still running, the index held by another process, no configuration (the home
// page and its installation, the paired server and its certificate replaced),
// and sign-ins kept across starts. Run with `--tenir-index
// PATH` the program holds that index's mutex until its standard input closes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "comptes/comptes.h"
#include "fenetre/appli.h"
#include "fenetre/pont_test.h"
#include "hote/hote.h"
#include "natif.h"
#include "programme.h"
#include "service/service.h"
#include "service_outils.h"

extern char** environ;

namespace sorvane::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fenetre::IdFenetre;

std::string programmeEssai;

// Waits until the script's JSON value is the one expected (at most 60 s: the
// sanitized build on a loaded machine is slow); gives the last one.
std::string attendre(hote::Essai& e, IdFenetre f, const std::string& script, const std::string& attendu) {
  std::string v;
  for (auto fin = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < fin;) {
    v = e.evaluer(f, script);
    if (v == attendu) break;
    std::this_thread::sleep_for(50ms);
  }
  return v;
}

bool attendreQue(const std::function<bool()>& c, std::chrono::milliseconds d = 60s) {
  for (auto fin = std::chrono::steady_clock::now() + d; std::chrono::steady_clock::now() < fin;) {
    if (c()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return c();
}

// A request of the page through the bridge; its status lands in window.__statut.
// The body lands in window.__corps.
std::string demander(const std::string& methode, const std::string& chemin, const std::string& corps) {
  return "(() => { window.__statut = 0; fetch(" + nlohmann::json(chemin).dump() + ", {method: " +
         nlohmann::json(methode).dump() + ", headers: {'Content-Type': 'application/json'}" +
         (corps.empty() ? std::string() : ", body: " + nlohmann::json(corps).dump()) +
         "}).then(r => r.text().then(t => { window.__corps = t; window.__statut = r.status; }), "
         "() => { window.__statut = -1; }); return 1; })()";
}

// Whether the console's page is the window's document, loaded.
constexpr const char* kConsole =
    "document.readyState === 'complete' && !!document.querySelector('#app') && "
    "!!document.querySelector('script[src=\"static/console.js\"]')";

constexpr const char* kBoite = "(() => { const h = document.querySelector('[data-sorvane=fermeture] h2'); "
                               "return h ? h.textContent : null; })()";
std::string bouton(const std::string& choix) {
  return "(() => { document.querySelector('[data-choix=" + choix + "]').click(); return 1; })()";
}

// The TCP sockets of this process that listen, but for the one given.
int ecoutesTCP(int sauf) {
  std::set<std::string> ecoutes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream f(table);
    std::string ligne;
    std::getline(f, ligne);
    while (std::getline(f, ligne)) {
      std::istringstream l(ligne);
      std::string n, local, distant, etat, files, minuteur, reprises, uid, delai, inode;
      l >> n >> local >> distant >> etat >> files >> minuteur >> reprises >> uid >> delai >> inode;
      if (etat == "0A") ecoutes.insert("socket:[" + inode + "]");
    }
  }
  std::error_code ec;
  ecoutes.erase(fs::read_symlink("/proc/self/fd/" + std::to_string(sauf), ec).string());
  int n = 0;
  for (const auto& d : fs::directory_iterator("/proc/self/fd")) {
    if (ecoutes.contains(fs::read_symlink(d.path(), ec).string())) ++n;
  }
  return n;
}

// This program holding an index's mutex until the object goes.
class Tenant {
 public:
  explicit Tenant(const std::string& index) {
    int entree[2], pret[2];
    if (::pipe2(entree, O_CLOEXEC) != 0 || ::pipe2(pret, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t a;
    posix_spawn_file_actions_init(&a);
    posix_spawn_file_actions_adddup2(&a, entree[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&a, pret[1], STDOUT_FILENO);
    std::string p = programmeEssai, option = "--tenir-index", chemin = index;
    char* argv[] = {p.data(), option.data(), chemin.data(), nullptr};
    if (::posix_spawn(&pid_, p.c_str(), &a, nullptr, argv, environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&a);
    ::close(entree[0]);
    ::close(pret[1]);
    entree_ = entree[1];
    char c = 0;
    pollfd attente{pret[0], POLLIN, 0};
    tient_ = pid_ && ::poll(&attente, 1, 60000) == 1 && ::read(pret[0], &c, 1) == 1 && c == '1';
    ::close(pret[0]);
  }
  ~Tenant() {
    if (entree_ >= 0) ::close(entree_);
    int statut = 0;
    if (pid_) ::waitpid(pid_, &statut, 0);
  }
  bool tient() const { return tient_; }

 private:
  pid_t pid_ = 0;
  int entree_ = -1;
  bool tient_ = false;
};

class Demarrage : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    base_ = fs::temp_directory_path() / ("sorvane-demarrage-" + std::to_string(::getpid()) + "-" + info->name());
    fs::remove_all(base_);
    conf_ = base_ / "conf";
    partage_ = base_ / "partage";
    fs::create_directories(conf_);
    fs::permissions(conf_, fs::perms::owner_all);
    fs::create_directories(partage_);
    index_ = (conf_ / "sorvane.db").string();
    ::setenv("SORVANE_CONFIG", conf_.c_str(), 1);
    // The pairing file and the session files of this test only.
    ::setenv("XDG_CONFIG_HOME", (base_ / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (base_ / "cache").c_str(), 1);
    std::ofstream(conf_ / "sorvane.json") << "{\"version\":1,\"racine\":" << nlohmann::json(partage_.string()).dump()
                                          << "}";
    poserSuiviLocale({[this](const std::shared_ptr<Locale>& l) { locale_ = l; },
                      [this](const std::string& e) {
                        std::lock_guard g(mu_);
                        etapes_.push_back(e);
                      }});
  }
  void TearDown() override {
    poserSuiviLocale({});
    locale_.reset();
    ::unsetenv("SORVANE_CONFIG");
    ::unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(base_);
  }

  // The window as the program opens it, with the scenario and the close protocol's limits.
  Fenetre fenetre(std::function<void(hote::Essai&)> scenario, fenetre::Delais delais = {}) {
    return Fenetre{[](const std::string& chemin) { return fenetre::Instance(chemin); },
                   [this, scenario = std::move(scenario), delais](fenetre::Pont& pont, const std::string& depart,
                                                                  const std::string& titre) -> Resultat<void> {
                     lancee_ = true;
                     return hote::LancerEssai(fenetre::Options{&pont, depart, titre, ""}, scenario, delais);
                   }};
  }
  std::vector<std::string> etapes() {
    std::lock_guard g(mu_);
    return etapes_;
  }
  // A listener over TLS on loopback (port 0: one the system picks) presenting a
  // certificate made in base_/<nom>: the listener and the fingerprint, or no
  // listener and the error.
  std::pair<std::shared_ptr<web::Ecoute>, std::string> ecouteTLS(const std::string& nom,
                                                                  const std::string& adresse = "127.0.0.1:0") {
    auto empreinte = service::Engendrer((base_ / nom).string(), {"localhost", "127.0.0.1"});
    if (!empreinte) return {nullptr, empreinte.error().message()};
    auto tls = service::ConfigTLS((base_ / nom).string());
    if (!tls) return {nullptr, tls.error().message()};
    auto ecoute = web::EcouterTCP(adresse, *tls);
    if (!ecoute) return {nullptr, ecoute.error().message()};
    return {std::shared_ptr<web::Ecoute>(std::move(*ecoute)), *empreinte};
  }
  // An index holding the account claire@exemple.fr, password "Bonjour-2026".
  static void ajouterClaire(store::Store& s) {
    auto h = comptes::Hacher("Bonjour-2026");
    ASSERT_TRUE(h);
    ASSERT_TRUE(s.AjouterCompteEmail("claire@exemple.fr", "claire", "admin", *h, ""));
  }
  bool mutexLibre() {
    auto v = service::VerrouIndex(index_);
    if (!v || !*v) return false;
    (**v)();
    return true;
  }

  fs::path base_, conf_, partage_;
  std::string index_;
  std::shared_ptr<Locale> locale_;
  std::mutex mu_;
  std::vector<std::string> etapes_;
  bool lancee_ = false;
  std::ostringstream erreurs_;
};

TEST_F(Demarrage, ConfiguredFolderServesInMemoryTakesTheCardKeepsTheServiceOffAndInterruptsAtTheClose) {
  ecrireVieuxComptesRendus(partage_);
  const std::string note = (partage_ / "compte rendu 1.txt").string();
  auto scan = lancer({"scan", "--racine", partage_.string(), "--index", index_});
  ASSERT_EQ(scan.code, 0) << scan.erreurs;
  {
    auto s = store::Ouvrir(index_);
    ASSERT_TRUE(s);
    ajouterClaire(**s);
    (void)(*s)->Fermer();
  }
  // The classification service: a loopback port that takes connections and never answers.
  const int muet = serviceMuet();
  ASSERT_GE(muet, 0);
  // The service as root manages it here: the state-file manager under a test root, a fake nft.
  fs::create_directories(base_ / "bin");
  std::ofstream(base_ / "bin/nft") << "#!/bin/sh\nexit 0\n";
  fs::permissions(base_ / "bin/nft", fs::perms::owner_all);
  const std::string chemin = std::getenv("PATH") ? std::getenv("PATH") : "";
  const std::string port = std::to_string(portLibre());

  const std::string partage = partage_.string();
  auto r = demarrerNatif(fenetre([&](hote::Essai& e) {
    const IdFenetre p = e.fenetres().at(0);
    EXPECT_EQ(attendre(e, p, kConsole, "true"), "true");
    EXPECT_EQ(e.adresse(p), "sorvane://sorvane.localhost/");
    // The console is served in this process, in memory: no TCP port is opened.
    EXPECT_EQ(ecoutesTCP(muet), 0);
    e.evaluer(p, demander("POST", "/api/connexion", R"({"email":"claire@exemple.fr","mdp":"Bonjour-2026"})"));
    EXPECT_EQ(attendre(e, p, "window.__statut", "200"), "200");
    e.evaluer(p, demander("GET", "/api/etat", ""));
    EXPECT_EQ(attendre(e, p, "window.__statut", "200"), "200");
    EXPECT_EQ(e.evaluer(p, "window.__marque = 7"), "7");

    // `sorvane fiche` from another process: it ends, the window's address names the card without a
    // reload, and the card's question answers it.
    auto fiche = lancer({"fiche", note});
    EXPECT_EQ(fiche.code, 0) << fiche.erreurs;
    const std::string carte = "new URLSearchParams(location.hash.slice(7)).get('chemin')";
    EXPECT_EQ(attendre(e, p, carte, nlohmann::json(note).dump()), nlohmann::json(note).dump());
    EXPECT_EQ(e.evaluer(p, "location.hash.startsWith('#fiche?') && window.__marque"), "7");
    e.evaluer(p, "window.__statut = 0; fetch('/api/fiche?chemin=' + encodeURIComponent(" + carte +
                     ")).then(r => r.text().then(t => { window.__corps = t; window.__statut = r.status; })); 1");
    EXPECT_EQ(attendre(e, p, "window.__statut", "200"), "200") << e.evaluer(p, "window.__corps");
    EXPECT_NE(e.evaluer(p, "window.__corps").find("compte rendu 1.txt"), std::string::npos);

    // The service is not started while the window of the session is open (it is managed as root).
    if (::geteuid() == 0) {
    ::setenv("SORVANE_SERVICE_RACINE", (base_ / "racine").c_str(), 1);
    ::setenv("PATH", ((base_ / "bin").string() + ":" + chemin).c_str(), 1);
    auto installe = lancer({"service", "installer", "--port", port});
    EXPECT_EQ(installe.code, 0) << installe.erreurs;
    EXPECT_TRUE(installe.sortie.starts_with(
        "Service Sorvane installé : démarrage automatique, relancé après un échec.\n"
        "La fenêtre Sorvane est ouverte sur ce serveur : fermez-la, puis « sorvane service demarrer ».\n\n"
        "Sur chaque poste"))
        << installe.sortie;
    EXPECT_TRUE(lancer({"service", "etat"}).sortie.starts_with("Service Sorvane : arrêté.\n"));
    auto demarre = lancer({"service", "demarrer"});
    EXPECT_EQ(demarre.code, 1);
    EXPECT_EQ(demarre.erreurs,
              "erreur : la fenêtre Sorvane est ouverte sur ce serveur et tient l'index : fermez-la d'abord\n");
    EXPECT_EQ(lancer({"service", "desinstaller"}).code, 0);
    ::unsetenv("SORVANE_SERVICE_RACINE");
    ::setenv("PATH", chemin.c_str(), 1);
    // The empty hand-over only brought the window forward.
    EXPECT_EQ(e.evaluer(p, carte + " + ' ' + window.__marque"), nlohmann::json(note + " 7").dump());
    }

    // A qualification runs; the close asks, and "Interrompre" closes once it has ended.
    e.evaluer(p, demander("POST", "/api/action/analyser", "{}"));
    EXPECT_EQ(attendre(e, p, "window.__statut", "200"), "200");
    pollfd attente{muet, POLLIN, 0};
    EXPECT_EQ(::poll(&attente, 1, 60000), 1);
    e.fermer();
    const std::string boite = nlohmann::json("Analyse de " + partage + " en cours").dump();
    EXPECT_EQ(attendre(e, p, kBoite, boite), boite);
    e.evaluer(p, bouton("interrompre"));
    EXPECT_TRUE(attendreQue([&] { return e.fini(); }));
  }), "/", erreurs_);
  ::close(muet);
  ::unsetenv("SORVANE_DOV_CLE");
  ::unsetenv("SORVANE_DOV_HOTE");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(locale_);
  ASSERT_TRUE(locale_->taches->Courante());
  EXPECT_EQ(locale_->taches->Courante()->Etat_, taches::EtatInterrompue);
  EXPECT_EQ(etapes(), (std::vector<std::string>{"tâche interrompue", "index fermé"}));
  EXPECT_TRUE(mutexLibre());
}

TEST_F(Demarrage, WindowClosedWithTheTaskStillRunningClosesTheIndexOnlyAfterIt) {
  std::atomic<bool> libre{false}, indexLu{false};
  // Two checks in place of 240: the window closes while the task still runs.
  fenetre::Delais delais;
  delais.essaisInterruption = 2;
  delais.pauseInterruption = 20ms;
  bool encoreOccupee = false;
  auto r = demarrerNatif(fenetre([&](hote::Essai& e) {
    const IdFenetre p = e.fenetres().at(0);
    EXPECT_EQ(attendre(e, p, "document.readyState", "\"complete\""), "\"complete\"");
    ASSERT_TRUE(locale_);
    // A task that looks at no cancellation, as an analysis: it ends in its own time, then reads the index.
    auto l = locale_;
    auto t = l->taches->Lancer("Essai", "", [&libre, &indexLu, l](std::stop_token, const taches::Registre::Rapport&)
                                               -> Resultat<std::string> {
      while (!libre) std::this_thread::sleep_for(10ms);
      std::this_thread::sleep_for(300ms);
      indexLu = l->index->NbComptes().has_value();
      return std::string("fini");
    });
    ASSERT_TRUE(t);
    e.fermer();
    EXPECT_EQ(attendre(e, p, kBoite, "\"Essai en cours\""), "\"Essai en cours\"");
    e.evaluer(p, bouton("interrompre"));
    EXPECT_TRUE(attendreQue([&] { return e.fini(); }));
    encoreOccupee = l->taches->Occupe();
    libre = true;
  }, delais), "/", erreurs_);
  libre = true;
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(encoreOccupee);
  EXPECT_TRUE(indexLu);
  EXPECT_EQ(etapes(), (std::vector<std::string>{"tâche interrompue", "index fermé"}));
  EXPECT_TRUE(mutexLibre());
}

TEST_F(Demarrage, IndexHeldByAnotherProcessShowsTheServiceItDescribesOrRefuses) {
  Tenant tenant(index_);
  ASSERT_TRUE(tenant.tient());
  // Without a description file: refused before any window.
  auto r = demarrerNatif(fenetre([](hote::Essai&) {}), "/", erreurs_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kIndexDejaOuvert);
  EXPECT_FALSE(lancee_);

  // The service's console over TLS on loopback, described in "service.json": the window reaches it pinned.
  auto s = store::Ouvrir((base_ / "service.db").string());
  ASSERT_TRUE(s);
  auto [e, empreinte] = ecouteTLS("certificat");
  ASSERT_TRUE(e) << empreinte;
  const std::string adresse = e->Adresse();
  {
    fenetre::ConsoleServie console(**s, e);
    const int port = std::stoi(adresse.substr(adresse.rfind(':') + 1));
    ASSERT_TRUE(service::EcrireInfo(conf_.string(), {port, empreinte, "2026-01-01T00:00:00+01:00"}));
    r = demarrerNatif(fenetre([&](hote::Essai& x) {
      const IdFenetre p = x.fenetres().at(0);
      EXPECT_EQ(attendre(x, p, kConsole, "true"), "true");
      x.evaluer(p, demander("GET", "/api/etat", ""));
      EXPECT_EQ(attendre(x, p, "window.__statut", "200"), "200");
      EXPECT_EQ(x.evaluer(p, "typeof window.__sorvane.choisirDossier"), "\"undefined\"");
      // A workstation's close never asks.
      x.fermer();
      EXPECT_TRUE(attendreQue([&] { return x.fini(); }));
    }), "/", erreurs_);
    EXPECT_TRUE(r) << r.error().message();
    EXPECT_FALSE(locale_);

    // Described with another fingerprint: the window shows the refusal, not that console.
    std::string autre = empreinte;
    autre[0] = autre[0] == '0' ? '1' : '0';
    ASSERT_TRUE(service::EcrireInfo(conf_.string(), {port, autre, "2026-01-01T00:00:00+01:00"}));
    r = demarrerNatif(fenetre([&](hote::Essai& x) {
      const IdFenetre p = x.fenetres().at(0);
      const std::string refus = "document.readyState === 'complete' && "
                                "document.body.innerText.includes('autre certificat que celui accepté')";
      EXPECT_EQ(attendre(x, p, refus, "true"), "true") << x.evaluer(p, "document.body.innerText");
      EXPECT_EQ(x.evaluer(p, kConsole), "false");
    }), "/", erreurs_);
    EXPECT_TRUE(r) << r.error().message();
  }
  (void)(*s)->Fermer();
}

// ---- No configuration: the home page, the pairing file, and sign-ins kept across starts.

std::string js(const std::string& s) { return nlohmann::json(s).dump(); }

constexpr const char* kAccueil = "(() => { const h = document.querySelector('h2'); "
                                 "return document.body.dataset.page === 'accueil' && h ? h.textContent : null; })()";
// Who the console's page shows: "connecté <name>", "connexion" for its sign-in form, "" before either.
constexpr const char* kLecteur =
    "(() => { const q = document.querySelector('.x-qui b'); if (q) return 'connecté ' + q.textContent; "
    "return document.querySelector('form[data-connexion] [name=mdp]') ? 'connexion' : ''; })()";
// Signs claire in through the console's form, "Rester connecté" ticked or not.
std::string seConnecter(bool garder) {
  return std::string("(() => { const f = document.querySelector('form[data-connexion]'); "
                     "f.querySelector('[name=email]').value = 'claire@exemple.fr'; "
                     "f.querySelector('[name=mdp]').value = 'Bonjour-2026'; "
                     "const g = f.querySelector('[name=garder]'); if (g.checked !== ") +
         (garder ? "true" : "false") + ") g.click(); f.querySelector('button[type=submit]').click(); return 1; })()";
}
constexpr const char* kErreurs = "[...document.querySelectorAll('[role=alert]')].map(n => n.textContent).join('')";

TEST_F(Demarrage, WithoutConfigurationTheHomePageInstallsHere) {
  fs::remove(conf_ / "sorvane.json");
  // A pairing file that does not read is no error: the home page shows.
  fs::create_directories(base_ / "config/sorvane");
  std::ofstream(base_ / "config/sorvane/poste.json") << "pas du json";
  auto r = demarrerNatif(fenetre([&](hote::Essai& e) {
    const IdFenetre p = e.fenetres().at(0);
    EXPECT_EQ(attendre(e, p, kAccueil, js("Ce serveur de fichiers")), js("Ce serveur de fichiers"));
  }), "/", erreurs_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(locale_);

  // No pairing file: "Installer ici" leads to the assistant, served in this process.
  fs::remove(base_ / "config/sorvane/poste.json");
  r = demarrerNatif(fenetre([&](hote::Essai& e) {
    const IdFenetre p = e.fenetres().at(0);
    EXPECT_EQ(attendre(e, p, kAccueil, js("Ce serveur de fichiers")), js("Ce serveur de fichiers"));
    e.evaluer(p, "document.getElementById('installer').click(); 1");
    const std::string etape = "(() => { const h = document.querySelector('.i-carte h2'); return h ? h.textContent : null; })()";
    EXPECT_EQ(attendre(e, p, etape, js("Compte administrateur")), js("Compte administrateur"))
        << e.evaluer(p, "document.body.innerText");
    EXPECT_EQ(e.adresse(p), "sorvane://sorvane.localhost/");
    EXPECT_EQ(e.evaluer(p, kErreurs), js(""));
    EXPECT_FALSE(mutexLibre());
  }), "/", erreurs_);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(locale_);
  EXPECT_TRUE(fs::exists(index_));
  EXPECT_EQ(etapes(), std::vector<std::string>{"index fermé"});
  EXPECT_TRUE(mutexLibre());
}

TEST_F(Demarrage, WithoutConfigurationTheAcceptedPairingOpensThatServerUntilItsCertificateChanges) {
  fs::remove(conf_ / "sorvane.json");
  auto s = store::Ouvrir((base_ / "serveur.db").string());
  ASSERT_TRUE(s);
  ajouterClaire(**s);
  auto [e, empreinte] = ecouteTLS("premier");
  ASSERT_TRUE(e) << empreinte;
  const std::string adresse = e->Adresse();
  const std::string local = "localhost:" + adresse.substr(adresse.rfind(':') + 1);
  const std::string sessions = fenetre::DossierSessions();
  {
    fenetre::ConsoleServie console(**s, e);
    // The pairing accepted from the home page's connection page; a sign-in with "Rester connecté".
    auto r = demarrerNatif(fenetre([&](hote::Essai& x) {
      const IdFenetre p = x.fenetres().at(0);
      EXPECT_EQ(attendre(x, p, kAccueil, js("Ce serveur de fichiers")), js("Ce serveur de fichiers"));
      x.evaluer(p, demander("POST", "/_sorvane/accepter",
                            nlohmann::json{{"adresse", local}, {"empreinte", fenetre::EmpreinteLisible(empreinte)}}.dump()));
      EXPECT_EQ(attendre(x, p, "window.__statut", "200"), "200") << x.evaluer(p, "window.__corps");
      x.evaluer(p, "location.replace('/'); 1");
      EXPECT_EQ(attendre(x, p, kLecteur, js("connexion")), js("connexion"));
      x.evaluer(p, seConnecter(true));
      EXPECT_EQ(attendre(x, p, kLecteur, js("connecté claire")), js("connecté claire"));
    }), "/", erreurs_);
    ASSERT_TRUE(r) << r.error().message();
    auto poste = fenetre::LirePoste((base_ / "config/sorvane/poste.json").string());
    ASSERT_TRUE(poste) << poste.error().message();
    EXPECT_EQ(poste->Adresse, local);
    EXPECT_EQ(poste->Empreinte, empreinte);
    EXPECT_TRUE(fs::exists(fenetre::fichierSessions(sessions, "poste " + local + " " + empreinte)));

    // The next start opens that server's console at once, still signed in.
    r = demarrerNatif(fenetre([&](hote::Essai& x) {
      const IdFenetre p = x.fenetres().at(0);
      EXPECT_EQ(attendre(x, p, kConsole, "true"), "true");
      EXPECT_EQ(attendre(x, p, kLecteur, js("connecté claire")), js("connecté claire"));
      x.evaluer(p, demander("GET", "/_sorvane/etat", ""));
      EXPECT_EQ(attendre(x, p, "window.__statut", "200"), "200");
      const auto etat = nlohmann::json::parse(x.evaluer(p, "window.__corps"), nullptr, false);
      EXPECT_EQ(nlohmann::json::parse(etat.is_string() ? etat.get<std::string>() : "", nullptr, false),
                (nlohmann::json{{"mode", "poste"}, {"adresse", local}, {"lisible", fenetre::EmpreinteLisible(empreinte)}}));
    }), "/", erreurs_);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(locale_);
  }

  // The server reinstalled with a new certificate on the same port: the window says so; paired
  // again with the new fingerprint, the console opens signed out, its session still valid on the server.
  auto [e2, autre] = ecouteTLS("second", adresse);
  ASSERT_TRUE(e2) << autre;
  {
    fenetre::ConsoleServie console(**s, e2);
    auto r = demarrerNatif(fenetre([&](hote::Essai& x) {
      const IdFenetre p = x.fenetres().at(0);
      const std::string refus = "document.readyState === 'complete' && "
                                "document.body.innerText.includes('autre certificat que celui accepté')";
      EXPECT_EQ(attendre(x, p, refus, "true"), "true") << x.evaluer(p, "document.body.innerText");
      x.evaluer(p, demander("POST", "/_sorvane/accepter",
                            nlohmann::json{{"adresse", local}, {"empreinte", autre}}.dump()));
      EXPECT_EQ(attendre(x, p, "window.__statut", "200"), "200") << x.evaluer(p, "window.__corps");
      x.evaluer(p, "location.replace('/'); 1");
      EXPECT_EQ(attendre(x, p, kLecteur, js("connexion")), js("connexion"));
      EXPECT_EQ(x.evaluer(p, kErreurs), js(""));
    }), "/", erreurs_);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(fenetre::LirePoste((base_ / "config/sorvane/poste.json").string())->Empreinte, autre);
  }
  (void)(*s)->Fermer();
}

TEST_F(Demarrage, LocalSignInKeptOnlyWithResterConnecteUntilSignedOut) {
  {
    auto s = store::Ouvrir(index_);
    ASSERT_TRUE(s);
    ajouterClaire(**s);
    (void)(*s)->Fermer();
  }
  const std::string dossier = fenetre::DossierSessions();
  const std::string fichier = fenetre::fichierSessions(dossier, "local");
  // One start of the window on the configured folder: the scenario runs once the console's page is there.
  auto ouvrir = [&](const std::function<void(hote::Essai&, IdFenetre)>& suite) {
    auto r = demarrerNatif(fenetre([&](hote::Essai& e) {
      const IdFenetre p = e.fenetres().at(0);
      EXPECT_EQ(attendre(e, p, kConsole, "true"), "true");
      suite(e, p);
    }), "/", erreurs_);
    EXPECT_TRUE(r) << r.error().message();
  };
  auto connecter = [&](hote::Essai& e, IdFenetre p, bool garder) {
    EXPECT_EQ(attendre(e, p, kLecteur, js("connexion")), js("connexion"));
    e.evaluer(p, seConnecter(garder));
    EXPECT_EQ(attendre(e, p, kLecteur, js("connecté claire")), js("connecté claire"));
  };

  // A plain sign-in is not kept.
  ouvrir([&](hote::Essai& e, IdFenetre p) { connecter(e, p, false); });
  EXPECT_FALSE(fs::exists(fichier));
  // The next start asks again; "Rester connecté" is kept, sealed: neither the cookie's name nor its value in clear.
  ouvrir([&](hote::Essai& e, IdFenetre p) { connecter(e, p, true); });
  ASSERT_TRUE(fs::exists(fichier));
  const auto retenues = fenetre::lireRetenues(fichier);
  ASSERT_EQ(retenues.size(), 1u);
  const std::string octets = lire(fichier);
  EXPECT_EQ(octets.find(retenues.begin()->first), std::string::npos);
  EXPECT_EQ(octets.find(retenues.begin()->second.valeur), std::string::npos);

  // The next start is signed in; signing out deletes the file.
  ouvrir([&](hote::Essai& e, IdFenetre p) {
    EXPECT_EQ(attendre(e, p, kLecteur, js("connecté claire")), js("connecté claire"));
    e.evaluer(p, "document.querySelector('[data-deconnexion]').click(); 1");
    EXPECT_EQ(attendre(e, p, kLecteur, js("connexion")), js("connexion"));
    EXPECT_TRUE(attendreQue([&] { return !fs::exists(fichier); }));
    connecter(e, p, true);
  });
  ASSERT_TRUE(fs::exists(fichier));

  // The file under another key (the user's key made anew): the start is signed out and shows no error.
  fs::remove(dossier + "/sessions.cle");
  ouvrir([&](hote::Essai& e, IdFenetre p) {
    EXPECT_EQ(attendre(e, p, kLecteur, js("connexion")), js("connexion"));
    EXPECT_EQ(e.evaluer(p, kErreurs), js(""));
  });
  EXPECT_TRUE(mutexLibre());
}

}  // namespace
}  // namespace sorvane::cmd

int main(int argc, char** argv) {
  using namespace sorvane;
  cmd::programmeEssai = argv[0];
  if (argc == 3 && std::string_view(argv[1]) == "--tenir-index") {
    auto v = service::VerrouIndex(argv[2]);
    if (!v || !*v) return 1;
    if (::write(STDOUT_FILENO, "1", 1) != 1) return 1;
    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
    (**v)();
    return 0;
  }
  // One session folder for the whole run, as a user's runtime folder is.
  const std::string session =
      std::filesystem::temp_directory_path() / ("sorvane-demarrage-" + std::to_string(::getpid()));
  std::filesystem::remove_all(session);
  ::mkdir(session.c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", session.c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (session + "/cache").c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  const int r = RUN_ALL_TESTS();
  std::filesystem::remove_all(session);
  return r;
}
