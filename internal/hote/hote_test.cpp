// The real window under Xvfb: the console of a generated index served on an
// in-memory listener (or over TLS for a paired server), the bridge connected
// to it, Instance then the window, driven through the host's test hook. Run
// with `--instance PATH` the program is a second launch; with
// `--sans-affichage` it starts the window without a display.
#include "hote/hote.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>

#include "fenetre/pont_test.h"

extern char** environ;

namespace sorvane::hote {
namespace {

using namespace std::chrono_literals;
using fenetre::IdFenetre;
namespace fs = std::filesystem;

std::string programme;

// Runs this program with the arguments: its exit status and how long it took.
std::pair<int, std::chrono::milliseconds> lancerSoi(std::vector<std::string> args) {
  args.insert(args.begin(), programme);
  std::vector<char*> v;
  for (auto& a : args) v.push_back(a.data());
  v.push_back(nullptr);
  const auto debut = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (::posix_spawn(&pid, programme.c_str(), nullptr, nullptr, v.data(), environ) != 0) return {-1, {}};
  int statut = 0;
  ::waitpid(pid, &statut, 0);
  return {WIFEXITED(statut) ? WEXITSTATUS(statut) : -1,
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - debut)};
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
    EXPECT_EQ(lancerSoi({"--instance", "/#fiche?id=3"}).first, 0);
    EXPECT_EQ(attendre(e, p, "location.hash", "\"#fiche?id=3\""), "\"#fiche?id=3\"");
    EXPECT_EQ(e.evaluer(p, "window.__marque"), "7");
    // Bad hand-overs only bring the window forward.
    auto prise = fenetre::PriseSession(*fenetre::DossierSession());
    EXPECT_TRUE(fenetre::TransmettreA(prise, fenetre::kEtiquette, fenetre::EncoderMessage("/" + std::string(70000, 'x')), 5s));
    EXPECT_TRUE(fenetre::TransmettreA(prise, fenetre::kEtiquette, "pas du json", 5s));
    EXPECT_TRUE(fenetre::Transmettre("fiche?id=9"));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(e.evaluer(p, "location.hash + ' ' + window.__marque"), "\"#fiche?id=3 7\"");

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

TEST(SansAffichage, LancerNamesTheHeadlessStart) {
  EXPECT_EQ(lancerSoi({"--sans-affichage"}).first, 0);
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
