// The real window under Xvfb: the console of a generated index served on an
// in-memory listener (or over TLS for a paired server), the bridge connected
// to it, Instance then the window, driven through the host's test hook. Run
// with `--instance PATH` the program is a second launch; with
// `--sans-affichage` it starts the window without a display.
#include "hote/hote.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <grp.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>

#include "fenetre/pont_test.h"

extern char** environ;

namespace sorvane::hote {
namespace {

using namespace std::chrono_literals;
using fenetre::IdFenetre;
namespace fs = std::filesystem;

std::string programme;

// What one run of this program gave.
struct Fils {
  int code = -1;
  std::string erreurs;
  std::chrono::milliseconds duree{};
};

// The environment of this process with `changes` applied: "NOM=valeur" sets, "NOM" removes.
std::vector<std::string> environnement(const std::vector<std::string>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const auto& c : changes) {
    const std::string nom = c.substr(0, c.find('='));
    std::erase_if(env, [&](const std::string& v) { return v.starts_with(nom + "="); });
    if (c.find('=') != std::string::npos) env.push_back(c);
  }
  return env;
}

std::vector<char*> pointeurs(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (auto& a : v) p.push_back(a.data());
  p.push_back(nullptr);
  return p;
}

// Runs this program with the arguments and the environment changes: its exit
// status, its error stream and how long it took.
Fils lancerSoi(std::vector<std::string> args, const std::vector<std::string>& changes = {}) {
  args.insert(args.begin(), programme);
  auto env = environnement(changes);
  auto argv = pointeurs(args), envp = pointeurs(env);
  int tube[2];
  if (::pipe2(tube, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, tube[1], STDERR_FILENO);
  const auto debut = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int lance = ::posix_spawn(&pid, programme.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(tube[1]);
  Fils f;
  char tampon[4096];
  for (ssize_t n; lance == 0 && ((n = ::read(tube[0], tampon, sizeof tampon)) > 0 || (n < 0 && errno == EINTR));)
    if (n > 0) f.erreurs.append(tampon, static_cast<std::size_t>(n));
  ::close(tube[0]);
  if (lance != 0) return f;
  int statut = 0;
  ::waitpid(pid, &statut, 0);
  f.code = WIFEXITED(statut) ? WEXITSTATUS(statut) : -1;
  f.duree = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - debut);
  return f;
}

// A loopback port free at the time of asking.
int portLibre() {
  plateforme::Descripteur fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd.fd(), reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

// Whether an HTTP server answers on the loopback port.
bool repondHTTP(int port) {
  plateforme::Descripteur fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  const std::string_view q = "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (::send(fd.fd(), q.data(), q.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(q.size())) return false;
  std::string r;
  char tampon[256];
  pollfd p{fd.fd(), POLLIN, 0};
  while (r.size() < 8 && ::poll(&p, 1, 10000) == 1) {
    ssize_t n = ::recv(fd.fd(), tampon, sizeof tampon, 0);
    if (n <= 0) break;
    r.append(tampon, static_cast<std::size_t>(n));
  }
  return r.starts_with("HTTP/1.");
}

// Waits until the script's JSON value is the one expected (at most 30 s: the
// sanitized build on a loaded machine is slow); gives the last one.
std::string attendre(Essai& e, IdFenetre f, const std::string& script, const std::string& attendu) {
  std::string v;
  for (auto fin = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < fin;) {
    v = e.evaluer(f, script);
    if (v == attendu) break;
    std::this_thread::sleep_for(50ms);
  }
  return v;
}

bool attendreQue(const std::function<bool()>& c, std::chrono::milliseconds d = 30s) {
  for (auto fin = std::chrono::steady_clock::now() + d; std::chrono::steady_clock::now() < fin;) {
    if (c()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return c();
}

// A click on a new link of the page.
std::string cliquer(const std::string& href, const std::string& cible) {
  return "(() => { const a = document.createElement('a'); a.href = " + nlohmann::json(href).dump() +
         "; a.target = " + nlohmann::json(cible).dump() +
         "; a.textContent = 'lien'; document.body.append(a); a.click(); a.remove(); return 1; })()";
}

constexpr const char* kBoite = "(() => { const h = document.querySelector('[data-sorvane=fermeture] h2'); "
                               "return h ? h.textContent : null; })()";
std::string bouton(const std::string& choix) {
  return "(() => { document.querySelector('[data-choix=" + choix + "]').click(); return 1; })()";
}

class Fenetre : public fenetre::Banc {
 protected:
  // A task of the shared registry that runs until ended or stopped.
  void tache(const std::string& nom) {
    fin_ = false;
    auto t = registre_->Lancer(nom, "", [this](std::stop_token st, const taches::Registre::Rapport&)
                                            -> Resultat<std::string> {
      while (!st.stop_requested() && !fin_) std::this_thread::sleep_for(10ms);
      return std::string("fini");
    });
    ASSERT_TRUE(t) << t.error().message();
  }
  Resultat<void> lancer(std::function<void(Essai&)> scenario) {
    fenetre::Options o;
    o.Pont_ = pont_.get();
    return LancerEssai(o, std::move(scenario));
  }
  std::atomic<bool> fin_{false};
};

TEST_F(Fenetre, ConsoleHandOverSecondWindowsDownloadsAndBackgroundClose) {
  brancherLocal();
  const fs::path partage = dossier_ / "partage";
  fs::create_directories(partage / "choisi");
  bool vu = false;
  auto r = lancer([&](Essai& e) {
    vu = true;
    const IdFenetre p = e.fenetres().at(0);
    EXPECT_EQ(attendre(e, p, "document.readyState", "\"complete\""), "\"complete\"");
    EXPECT_EQ(e.adresse(p), "sorvane://sorvane.localhost/");
    EXPECT_EQ(e.titre(p), "Sorvane");
    const char* captures = std::getenv("SORVANE_CAPTURES");
    const std::string png = std::string(captures ? captures : dossier_.c_str()) + "/fenetre-console.png";
    auto c = e.capture(p, png);
    EXPECT_TRUE(c) << c.error().message();
    EXPECT_GT(fs::exists(png) ? fs::file_size(png) : 0, 1000u);
    EXPECT_EQ(e.evaluer(p, "typeof window.__sorvane.choisirDossier"), "\"function\"");
    EXPECT_EQ(e.evaluer(p, "window.open('/rapport')"), "null");
    ASSERT_TRUE(attendreQue([&] { return e.fenetres().size() == 2; }));
    const IdFenetre s1 = e.fenetres().at(1);
    EXPECT_EQ(attendre(e, s1, "location.pathname", "\"/rapport\""), "\"/rapport\"");
    EXPECT_EQ(e.titre(s1), "Sorvane");

    // A second launch hands its path over and ends at once; the console changes only its hash.
    EXPECT_EQ(e.evaluer(p, "window.__marque = 7"), "7");
    // The child ends with 3 when its Instance took a second or more.
    EXPECT_EQ(lancerSoi({"--instance", "/#fiche?id=3"}).code, 0);
    EXPECT_EQ(attendre(e, p, "location.hash", "\"#fiche?id=3\""), "\"#fiche?id=3\"");
    EXPECT_EQ(e.evaluer(p, "window.__marque"), "7");
    // Bad hand-overs only bring the window forward.
    auto prise = fenetre::PriseSession(*fenetre::DossierSession());
    EXPECT_TRUE(fenetre::TransmettreA(prise, fenetre::kEtiquette, fenetre::EncoderMessage("/" + std::string(70000, 'x')), 5s));
    EXPECT_TRUE(fenetre::TransmettreA(prise, fenetre::kEtiquette, "pas du json", 5s));
    EXPECT_TRUE(fenetre::Transmettre("fiche?id=9"));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(e.evaluer(p, "location.hash + ' ' + window.__marque"), "\"#fiche?id=3 7\"");
    // A process of another user that reaches the socket is answered 0 and changes nothing. The
    // session folder and the socket are owner-only: opened to others for this one try.
    if (::geteuid() == 0) {
      const std::string session = *fenetre::DossierSession();
      ASSERT_EQ(::chmod(session.c_str(), 0711), 0);
      ASSERT_EQ(::chmod(prise.c_str(), 0666), 0);
      const Fils autre = lancerSoi({"--autre-utilisateur", "65534", "/#fiche?id=5"});
      ::chmod(prise.c_str(), 0600);
      ::chmod(session.c_str(), 0700);
      EXPECT_EQ(autre.code, 0) << autre.erreurs;
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(e.evaluer(p, "location.hash + ' ' + window.__marque"), "\"#fiche?id=3 7\"");
    }

    // A link for a new tab opens a second window 32 px right and down of the centred place; another host nothing.
    e.evaluer(p, cliquer("/rapport?b=1", "_blank"));
    ASSERT_TRUE(attendreQue([&] { return e.fenetres().size() == 3; }));
    const IdFenetre s2 = e.fenetres().at(2);
    auto cp = e.cadre(p), cs = e.cadre(s2);
    // Xvfb's screen, 1920 × 1080 with no window manager, is the work area.
    auto pp = fenetre::Placer({0, 0, 1920, 1080}, 96, true), ps = fenetre::Placer({0, 0, 1920, 1080}, 96, false);
    EXPECT_EQ(cs.x - cp.x, ps.x - pp.x) << cp.x << " " << cs.x;
    EXPECT_EQ(cs.y - cp.y, ps.y - pp.y) << cp.y << " " << cs.y;
    EXPECT_EQ(cs.l, ps.l);
    EXPECT_EQ(cp.l, pp.l);
    e.evaluer(p, cliquer("https://exemple.fr/", "_blank"));
    e.evaluer(p, "window.open('https://exemple.fr/')");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(e.fenetres().size(), 3u);
    EXPECT_EQ(e.adresse(p), "sorvane://sorvane.localhost/#fiche?id=3");

    // A CSV export is saved where the save chooser says.
    e.evaluer(p, cliquer("/api/journal?format=csv", ""));
    ASSERT_TRUE(attendreQue([&] { return e.selecteur().first == "Enregistrer le fichier"; }));
    e.repondre((dossier_ / "journal.csv").string());
    EXPECT_TRUE(attendreQue([&] { return fs::exists(dossier_ / "journal.csv") && fs::file_size(dossier_ / "journal.csv") > 0; }));

    // The folder chooser opens on the start folder; its promise gives the choice, or "" when cancelled.
    e.evaluer(p, "window.__sorvane.choisirDossier(" + nlohmann::json(partage.string() + "/").dump() +
                     ").then(v => { window.__choix = v; }); 1");
    ASSERT_TRUE(attendreQue([&] { return !e.selecteur().first.empty(); }));
    EXPECT_EQ(e.selecteur(), std::make_pair(std::string("Choisir un dossier"), partage.string()));
    e.repondre((partage / "choisi").string());
    EXPECT_EQ(attendre(e, p, "window.__choix", nlohmann::json((partage / "choisi").string()).dump()),
              nlohmann::json((partage / "choisi").string()).dump());
    e.evaluer(p, "window.__sorvane.choisirDossier('').then(v => { window.__choix = v; }); 1");
    ASSERT_TRUE(attendreQue([&] { return !e.selecteur().first.empty(); }));
    e.repondre("");
    EXPECT_EQ(attendre(e, p, "window.__choix", "\"\""), "\"\"");

    // A main-frame 303 lands where it points.
    e.evaluer(p, "location.href = '/essai/aller?vers=%2F'; 1");
    EXPECT_TRUE(attendreQue([&] { return e.adresse(p) == "sorvane://sorvane.localhost/"; })) << e.adresse(p) << " " << e.evaluer(p, "location.href + ' ' + document.readyState");
    EXPECT_EQ(attendre(e, p, "document.readyState", "\"complete\""), "\"complete\"");

    // Closing while a task runs asks in the page; "Annuler" keeps the window and the next close asks again.
    tache("Analyse");
    EXPECT_EQ(attendre(e, p, "document.readyState", "\"complete\""), "\"complete\"");
    e.fermer();
    EXPECT_EQ(attendre(e, p, kBoite, "\"Analyse en cours\""), "\"Analyse en cours\"");
    e.evaluer(p, bouton("annuler"));
    EXPECT_EQ(attendre(e, p, kBoite, "null"), "null");
    EXPECT_FALSE(e.fini());
    e.fermer();
    EXPECT_EQ(attendre(e, p, kBoite, "\"Analyse en cours\""), "\"Analyse en cours\"");
    e.evaluer(p, "document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'})); 1");
    EXPECT_EQ(attendre(e, p, kBoite, "null"), "null");

    // Background: minimised and titled; restoring resets the title and cancels the automatic close.
    e.fermer();
    EXPECT_EQ(attendre(e, p, kBoite, "\"Analyse en cours\""), "\"Analyse en cours\"");
    e.evaluer(p, bouton("arriere-plan"));
    EXPECT_TRUE(attendreQue([&] { return e.reduite(p); }));
    EXPECT_EQ(e.titre(p), "Sorvane — Analyse en cours");
    EXPECT_EQ(attendre(e, p, kBoite, "null"), "null");
    e.restaurer();
    EXPECT_EQ(e.titre(p), "Sorvane");
    e.fermer();
    EXPECT_EQ(attendre(e, p, kBoite, "\"Analyse en cours\""), "\"Analyse en cours\"");
    e.evaluer(p, bouton("arriere-plan"));
    EXPECT_TRUE(attendreQue([&] { return e.reduite(p); }));
    // The window closes by itself when the task ends.
    fin_ = true;
    EXPECT_TRUE(attendreQue([&] { return e.fini(); }, 20s));
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(vu);
}

TEST_F(Fenetre, InterruptClosesOnceTheTaskEnded) {
  brancherLocal();
  auto r = lancer([&](Essai& e) {
    const IdFenetre p = e.fenetres().at(0);
    EXPECT_EQ(attendre(e, p, "document.readyState", "\"complete\""), "\"complete\"");
    tache("Archivage");
    e.fermer();
    EXPECT_EQ(attendre(e, p, kBoite, "\"Archivage en cours\""), "\"Archivage en cours\"");
    e.evaluer(p, bouton("interrompre"));
    EXPECT_TRUE(attendreQue([&] { return e.fini(); }, 20s));
  });
  ASSERT_TRUE(r) << r.error().message();
  auto t = registre_->Courante();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Etat_, taches::EtatInterrompue);
}

// A page that navigates in place to another origin stays where it is: a web
// address goes to the browser, any other scheme nowhere, a new-tab link to
// another host still opens nothing.
TEST_F(Fenetre, OutsideNavigationsInPlaceGoToTheBrowserOnly) {
  brancherLocal();
  std::mutex m;
  std::vector<std::string> ouvertes;
  pont_->OuvrirNavigateur = [&](const std::string& url) -> Resultat<void> {
    std::lock_guard l(m);
    ouvertes.push_back(url);
    return {};
  };
  auto vues = [&] {
    std::lock_guard l(m);
    return ouvertes;
  };
  auto r = lancer([&](Essai& e) {
    const IdFenetre p = e.fenetres().at(0);
    EXPECT_EQ(attendre(e, p, "document.readyState", "\"complete\""), "\"complete\"");
    const std::string ici = e.adresse(p);
    ASSERT_TRUE(ici.starts_with("sorvane://sorvane.localhost/")) << ici;
    e.evaluer(p, "window.__reste = 7");
    for (const char* href : {"file:///etc/passwd", "ftp://exemple.fr/", "https://exemple.fr/page?x=1"})
      e.evaluer(p, cliquer(href, ""));
    e.evaluer(p, cliquer("https://exemple.net/", "_blank"));
    e.evaluer(p, "location.href = 'http://exemple.org/'");
    // The engine decides navigations in order: once the last one reached the browser, all were decided.
    EXPECT_TRUE(attendreQue([&] { return vues().size() >= 2; })) << vues().size();
    EXPECT_EQ(vues(), (std::vector<std::string>{"https://exemple.fr/page?x=1", "http://exemple.org/"}));
    EXPECT_EQ(e.adresse(p), ici);
    EXPECT_EQ(e.evaluer(p, "window.__reste"), "7");
    EXPECT_EQ(e.fenetres().size(), 1u);
    e.fermer();
    EXPECT_TRUE(attendreQue([&] { return e.fini(); }, 10s));
  });
  ASSERT_TRUE(r) << r.error().message();
}

TEST_F(Fenetre, PairedServerNeverAsksAndHasNoNativePicker) {
  auto [dossierCertificat, empreinte] = certificat("tls");
  const std::string adresse = servirTLS(dossierCertificat);
  pont_->BrancherPoste(adresse, empreinte, "2026-01-01T00:00:00Z");
  tache("Analyse");  // in this process's registry: not the server's, and never asked anyway
  auto r = lancer([&](Essai& e) {
    const IdFenetre p = e.fenetres().at(0);
    EXPECT_EQ(attendre(e, p, "document.readyState", "\"complete\""), "\"complete\"");
    EXPECT_EQ(e.evaluer(p, "typeof window.__sorvane"), "\"object\"");
    EXPECT_EQ(e.evaluer(p, "typeof window.__sorvane.choisirDossier"), "\"undefined\"");
    e.fermer();
    EXPECT_TRUE(attendreQue([&] { return e.fini(); }, 10s));
  });
  fin_ = true;
  ASSERT_TRUE(r) << r.error().message();
}

// The inspector's settings, each in a window of its own process (the engine
// reads the inspector port when its first context starts), the three at once.
TEST(Reglages, DeveloperToolsAndInspectorPortAreOnOnlyForTheirExactValues) {
  struct Cas {
    const char* outils;                              // SORVANE_OUTILS, absent when null
    std::function<std::optional<std::string>(const std::string&)> fichier;  // "essai.port" for the port
    bool attenduOutils, attenduPort;
  } cas[] = {
      {"1", [](const std::string& p) { return p + "\n"; }, true, true},
      {"1 ", [](const std::string& p) { return p.substr(0, 2) + " " + p.substr(2); }, false, false},
      {"true", [](const std::string&) { return std::nullopt; }, false, false},
  };
  const fs::path base = fs::temp_directory_path() / ("sorvane-reglages-" + std::to_string(::getpid()));
  fs::remove_all(base);
  std::vector<std::future<Fils>> fils;
  std::vector<int> ports;
  for (std::size_t i = 0; i < std::size(cas); ++i) {
    const fs::path d = base / std::to_string(i);
    fs::create_directories(d / "session");
    fs::permissions(d / "session", fs::perms::owner_all);
    fs::create_directories(d / "cache/sorvane");
    ports.push_back(portLibre());
    const std::string p = std::to_string(ports.back());
    if (auto f = cas[i].fichier(p)) std::ofstream(d / "cache/sorvane/essai.port") << *f;
    std::vector<std::string> env{cas[i].outils ? std::string("SORVANE_OUTILS=") + cas[i].outils : "SORVANE_OUTILS",
                                 "WEBKIT_INSPECTOR_HTTP_SERVER", "XDG_RUNTIME_DIR=" + (d / "session").string(),
                                 "XDG_CACHE_HOME=" + (d / "cache").string()};
    fils.push_back(std::async(std::launch::async, [d, p, env] {
      return lancerSoi({"--reglages", (d / "sortie").string(), p}, env);
    }));
  }
  for (std::size_t i = 0; i < std::size(cas); ++i) {
    const auto& c = cas[i];
    SCOPED_TRACE(std::string(c.outils ? c.outils : "(absent)") + " / " +
                 c.fichier(std::to_string(ports[i])).value_or("(sans fichier)"));
    const Fils f = fils[i].get();
    EXPECT_EQ(f.code, 0) << f.erreurs;
    std::ifstream in(base / std::to_string(i) / "sortie");
    std::string lu((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(lu, std::string("outils=") + (c.attenduOutils ? "1" : "0") + " port=" + (c.attenduPort ? "1" : "0"));
  }
  fs::remove_all(base);
}

// The session lock held by a process that offers no socket: a second launch
// tries 50 times, 200 ms apart, then says that Sorvane is starting.
TEST(Instance, LockHeldWithoutASocketGivesUpAfterItsFiftyTries) {
  const fs::path dossier = fs::temp_directory_path() / ("sorvane-occupe-" + std::to_string(::getpid()));
  fs::remove_all(dossier);
  fs::create_directories(dossier);
  fs::permissions(dossier, fs::perms::owner_all);
  // The holder: this program, holding the lock until its standard input closes.
  int entree[2], pret[2];
  ASSERT_EQ(::pipe2(entree, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(pret, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, entree[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pret[1], STDOUT_FILENO);
  std::vector<std::string> args{programme, "--tenir", fenetre::VerrouSession(dossier.string())};
  auto argv = pointeurs(args);
  pid_t tient = 0;
  ASSERT_EQ(::posix_spawn(&tient, programme.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(entree[0]);
  ::close(pret[1]);
  char c = 0;
  pollfd attente{pret[0], POLLIN, 0};
  ASSERT_EQ(::poll(&attente, 1, 60000), 1);
  ASSERT_EQ(::read(pret[0], &c, 1), 1);
  ASSERT_EQ(c, '1');

  const Fils f = lancerSoi({"--instance", "/#fiche?id=1"}, {"XDG_RUNTIME_DIR=" + dossier.string()});
  ::close(entree[1]);
  ::close(pret[0]);
  int statut = 0;
  ::waitpid(tient, &statut, 0);
  fs::remove_all(dossier);
  EXPECT_EQ(f.code, 2);
  EXPECT_EQ(f.erreurs, std::string(fenetre::kDejaEnCours) + "\n");
  EXPECT_GE(f.duree, 9500ms);
  EXPECT_LT(f.duree, 60s);
}

TEST(SansAffichage, LancerNamesTheHeadlessStart) {
  EXPECT_EQ(lancerSoi({"--sans-affichage"}).code, 0);
}

// ---- The window's own pages: from the home page to a paired TLS console, its
// certificate replaced, the server forgotten, a plain-HTTP address refused.

std::string js(const std::string& s) { return nlohmann::json(s).dump(); }
std::string texteDe(const std::string& selecteur) {
  return "(() => { const n = document.querySelector(" + js(selecteur) + "); return n ? n.textContent : null; })()";
}
std::string cliquerSur(const std::string& selecteur) {
  return "(() => { document.querySelector(" + js(selecteur) + ").click(); return 1; })()";
}
std::string saisir(const std::string& adresse) {
  return "(() => { document.getElementById('adresse').value = " + js(adresse) +
         "; document.getElementById('continuer').click(); return 1; })()";
}
constexpr const char* kGroupes = "[...document.querySelectorAll('#groupes span')].map(s => s.textContent).join(' ')";

// The fingerprint openssl prints for the certificate, in the shown form.
std::string empreinteOpenssl(const std::string& crt) {
  FILE* f = ::popen(("openssl x509 -in '" + crt + "' -noout -fingerprint -sha256 2>/dev/null").c_str(), "r");
  if (!f) return "";
  char b[256] = {};
  std::string s = std::fgets(b, sizeof b, f) ? b : "";
  ::pclose(f);
  auto egal = s.find('=');
  return egal == std::string::npos ? "" : fenetre::EmpreinteLisible(s.substr(egal + 1, s.find('\n') - egal - 1));
}

class Pages : public fenetre::Banc {};

TEST_F(Pages, PairingThroughTheWindow) {
  auto [premier, empreinte] = certificat("premier");
  auto [second, autre] = certificat("second");
  const std::string adresse = servirTLS(premier);
  const std::string local = "localhost:" + adresse.substr(adresse.rfind(':') + 1);
  const std::string lisible = empreinteOpenssl(premier + "/service.crt");
  ASSERT_EQ(lisible, fenetre::EmpreinteLisible(empreinte));
  const std::string fichier = pont_->FichierPoste;

  fenetre::Options o;
  o.Pont_ = pont_.get();
  auto r = LancerEssai(o, [&](Essai& e) {
    const IdFenetre p = e.fenetres().at(0);
    EXPECT_EQ(attendre(e, p, texteDe("h2"), js("Ce serveur de fichiers")), js("Ce serveur de fichiers"));
    EXPECT_EQ(e.adresse(p), "sorvane://sorvane.localhost/");

    // "Se connecter à un serveur", the TLS console's address: its fingerprint, subject and expiry.
    e.evaluer(p, cliquerSur("a[href='/_sorvane/connexion']"));
    EXPECT_EQ(attendre(e, p, "location.pathname", js("/_sorvane/connexion")), js("/_sorvane/connexion"));
    EXPECT_EQ(attendre(e, p, "document.activeElement.id", js("adresse")), js("adresse"));
    e.evaluer(p, saisir(local));
    EXPECT_EQ(attendre(e, p, "document.getElementById('certificat').hidden", "false"), "false");
    EXPECT_EQ(e.evaluer(p, kGroupes), js(lisible));
    EXPECT_EQ(e.evaluer(p, "document.querySelectorAll('#groupes span').length"), "16");
    EXPECT_EQ(e.evaluer(p, texteDe("#sujet")), js("localhost"));
    EXPECT_EQ(e.evaluer(p, texteDe("#sonde-adresse")), js(local));
    EXPECT_EQ(e.evaluer(p, "/^\\d\\d\\/\\d\\d\\/\\d{4}$/.test(document.getElementById('expire').textContent)"), "true");

    // "Accepter et se connecter": the pairing file, and the console of that server.
    e.evaluer(p, cliquerSur("#accepter"));
    EXPECT_EQ(attendre(e, p, "location.pathname", js("/")), js("/"));
    EXPECT_EQ(attendre(e, p, "document.readyState", js("complete")), js("complete"));
    EXPECT_EQ(attendre(e, p, "!!document.querySelector('script[src^=\"static/\"]')", "true"), "true");
    struct stat st{};
    EXPECT_EQ(::stat(fichier.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto lu = fenetre::LirePoste(fichier);
    ASSERT_TRUE(lu) << lu.error().message();
    EXPECT_EQ(lu->Adresse, local);
    EXPECT_EQ(lu->Empreinte, empreinte);
    EXPECT_FALSE(lu->Accepte.empty());

    // The server's certificate replaced: the certificate message and "Changer de serveur".
    consoles_.clear();
    servirTLS(second, adresse);
    e.evaluer(p, "location.reload(); 1");
    const std::string message =
        "Le serveur présente un autre certificat que celui accepté sur ce poste. Si le service a été réinstallé, "
        "comparez la nouvelle empreinte avec celle affichée sur le serveur avant de l'accepter.";
    EXPECT_EQ(attendre(e, p, texteDe("h1"), js(message)), js(message));
    e.evaluer(p, cliquerSur("a[href='/_sorvane/connexion']"));
    EXPECT_EQ(attendre(e, p, "document.getElementById('actuel').hidden", "false"), "false");
    EXPECT_EQ(e.evaluer(p, texteDe("#actuel-adresse")), js(local));
    EXPECT_EQ(e.evaluer(p, texteDe("#actuel-empreinte")), js(lisible));

    // "Oublier ce serveur": the file goes and the home page comes back.
    e.evaluer(p, cliquerSur("#oublier"));
    EXPECT_EQ(attendre(e, p, texteDe("h2"), js("Ce serveur de fichiers")), js("Ce serveur de fichiers"));
    EXPECT_FALSE(fs::exists(fichier));
    EXPECT_EQ(pont_->LeMode(), "");

    // A plain-HTTP address is refused in the error line.
    e.evaluer(p, "location.href = '/_sorvane/connexion'; 1");
    EXPECT_EQ(attendre(e, p, "document.getElementById('retour').hidden", "false"), "false");
    e.evaluer(p, saisir("http://srv"));
    EXPECT_EQ(attendre(e, p, texteDe("#erreur"), js("le service Sorvane ne parle que HTTPS")),
              js("le service Sorvane ne parle que HTTPS"));
    EXPECT_EQ(e.evaluer(p, "document.getElementById('certificat').hidden"), "true");
  });
  ASSERT_TRUE(r) << r.error().message();
}

}  // namespace
}  // namespace sorvane::hote

int main(int argc, char** argv) {
  using namespace sorvane;
  using namespace std::chrono_literals;
  sorvane::hote::programme = argv[0];
  // One session folder for the whole run, as a user's runtime folder is.
  const std::string session = std::filesystem::temp_directory_path() / ("sorvane-hote-" + std::to_string(::getppid()));
  if (!::getenv("SORVANE_ESSAI_SESSION")) {
    std::filesystem::remove_all(session);
    ::mkdir(session.c_str(), 0700);
    ::setenv("SORVANE_ESSAI_SESSION", session.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", session.c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (session + "/cache").c_str(), 1);
  }
  if (argc == 3 && std::string_view(argv[1]) == "--instance") {
    const auto debut = std::chrono::steady_clock::now();
    auto r = fenetre::Instance(argv[2]);
    if (!r) std::cerr << r.error().message() << '\n';
    if (r && !*r && std::chrono::steady_clock::now() - debut >= std::chrono::seconds(1)) return 3;
    return !r ? 2 : *r ? 1 : 0;
  }
  if (argc == 3 && std::string_view(argv[1]) == "--tenir") {
    // Holds the lock until standard input closes; says so with "1".
    plateforme::Descripteur fd(::open(argv[2], O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valide() || ::flock(fd.fd(), LOCK_EX | LOCK_NB) != 0) return 1;
    if (::write(STDOUT_FILENO, "1", 1) != 1) return 1;
    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
    return 0;
  }
  if (argc == 4 && std::string_view(argv[1]) == "--autre-utilisateur") {
    // As that user: 0 when the session's socket took the connection and answered 0.
    const auto uid = static_cast<uid_t>(std::stoul(argv[2]));
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) return 10;
    auto d = fenetre::DossierSession();
    if (!d) return 11;
    const std::string prise = fenetre::PriseSession(*d);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", prise.c_str());
    plateforme::Descripteur s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
      std::cerr << "connexion à " << prise << " : " << std::strerror(errno) << '\n';
      return 12;
    }
    const std::string contenu = fenetre::EncoderMessage(argv[3]);
    std::string trame(8, '\0');
    for (int i = 0; i < 4; ++i) {
      trame[i] = static_cast<char>((fenetre::kEtiquette >> (8 * i)) & 0xff);
      trame[4 + i] = static_cast<char>((contenu.size() >> (8 * i)) & 0xff);
    }
    trame += contenu;
    (void)!::send(s.fd(), trame.data(), trame.size(), MSG_NOSIGNAL);
    char r = 0;
    pollfd p{s.fd(), POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1 || ::recv(s.fd(), &r, 1, 0) != 1) return 13;
    return r == '0' ? 0 : 14;
  }
  if (argc == 4 && std::string_view(argv[1]) == "--reglages") {
    // A window on a bridge connected to nothing: whether its inspector is on and its port answers.
    auto pont = fenetre::NouveauPont();
    fenetre::Options o;
    o.Pont_ = pont.get();
    const int port = std::stoi(argv[3]);
    std::string vu = "!";
    auto r = hote::LancerEssai(o, [&](hote::Essai& e) {
      const bool outils = e.outils(e.fenetres().at(0));
      // The engine opens its inspector server when its context starts: before the first page.
      bool ecoute = hote::repondHTTP(port);
      for (int i = 0; !ecoute && std::getenv("WEBKIT_INSPECTOR_HTTP_SERVER") && i < 100; ++i) {
        std::this_thread::sleep_for(100ms);
        ecoute = hote::repondHTTP(port);
      }
      vu = std::string("outils=") + (outils ? "1" : "0") + " port=" + (ecoute ? "1" : "0");
    });
    if (!r) std::cerr << r.error().message() << '\n';
    std::ofstream(argv[2]) << vu;
    return r ? 0 : 1;
  }
  if (argc == 2 && std::string_view(argv[1]) == "--sans-affichage") {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    auto pont = fenetre::NouveauPont();
    fenetre::Options o;
    o.Pont_ = pont.get();
    auto r = hote::Lancer(o);
    return !r && r.error().message() == hote::kSansAffichage ? 0 : 1;
  }
  auto premier = fenetre::Instance("");
  if (!premier || !*premier) {
    std::cerr << "la session d'essai est déjà tenue\n";
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  const int r = RUN_ALL_TESTS();
  std::filesystem::remove_all(session);
  return r;
}
